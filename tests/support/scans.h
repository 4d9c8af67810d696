#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

// Scans made in code: a page of text rendered to pixels as a scanner or a phone would give it.
namespace quillby::test {

// A page with these lines of text (an A4 page of make_pdf, rasterised by poppler) as a grey picture
// at `dpi`, on white.
[[nodiscard]] QImage scanned_page(const QStringList& lines, int dpi);

// The page as a phone photographs it: turned by `degrees`, a grey paper tone, and sensor grain of up
// to `noise` (0..1) of the grey range on every pixel (seeded, so the same call gives the same picture).
[[nodiscard]] QImage photographed(const QImage& page, double degrees, double noise, unsigned seed = 1);

// The picture's bytes: format "PNG", "JPG" or "TIFF"; quality for JPEG.
[[nodiscard]] QByteArray encoded(const QImage& image, const char* format, int quality = -1);

// A PDF without text whose one page shows a JPEG picture at `dpi` (DCT-encoded image XObject).
[[nodiscard]] QByteArray image_only_pdf(const QImage& page, int dpi, int quality = 85);

// A valid PNG of width x height one-bit pixels, all white, deflated to a few kilobytes per
// hundred megapixels: small on disk, enormous once decoded.
[[nodiscard]] QByteArray png_bomb(int width, int height);

// The lines of an invoice-like page.
[[nodiscard]] QStringList invoice_lines(const QString& number, const QString& date, const QString& total,
                                        const QString& company, const QString& title = QStringLiteral("Счет"));

} // namespace quillby::test
