#include "scans.h"

#include "documents.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTransform>
#include <QtEndian>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

namespace quillby::test {

QImage scanned_page(const QStringList& lines, int dpi)
{
    const QByteArray pdf = make_pdf({lines.join(QLatin1Char('\n'))});
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), int(pdf.size())));
    if (!document)
        throw std::runtime_error("scanned_page: the PDF does not load");
    const std::unique_ptr<poppler::page> page(document->create_page(0));
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_gray8);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    const QImage view(reinterpret_cast<const uchar*>(image.const_data()), image.width(), image.height(),
                      image.bytes_per_row(), QImage::Format_Grayscale8);
    QImage out = view.copy();
    out.setDotsPerMeterX(int(dpi / 0.0254));
    out.setDotsPerMeterY(int(dpi / 0.0254));
    return out;
}

QImage photographed(const QImage& page, double degrees, double noise, unsigned seed)
{
    const QImage turned =
        page.convertToFormat(QImage::Format_ARGB32).transformed(QTransform().rotate(degrees), Qt::SmoothTransformation);
    std::mt19937 random(seed);
    const int amplitude = int(noise * 255);
    std::uniform_int_distribution<int> grain(-amplitude, amplitude);
    QImage out(turned.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < turned.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(turned.constScanLine(y));
        uchar* into = out.scanLine(y);
        for (int x = 0; x < turned.width(); ++x) {
            // Paper is never white in a photo; the corners the turn uncovered are paper too.
            const int alpha = qAlpha(from[x]);
            int value = (qGray(from[x]) * alpha + 255 * (255 - alpha)) / 255;
            value = 30 + value * 200 / 255;
            into[x] = uchar(std::clamp(value + grain(random), 0, 255));
        }
    }
    out.setDotsPerMeterX(page.dotsPerMeterX());
    out.setDotsPerMeterY(page.dotsPerMeterY());
    return out;
}

QByteArray encoded(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        throw std::runtime_error("encoded: the picture cannot be written");
    return bytes;
}

QByteArray image_only_pdf(const QImage& page, int dpi, int quality)
{
    const QImage gray = page.convertToFormat(QImage::Format_Grayscale8);
    const QByteArray jpeg = encoded(gray, "JPG", quality);
    const double width_pt = 72.0 * gray.width() / dpi;
    const double height_pt = 72.0 * gray.height() / dpi;
    const QByteArray content =
        QStringLiteral("q %1 0 0 %2 0 0 cm /Im0 Do Q").arg(width_pt, 0, 'f', 2).arg(height_pt, 0, 'f', 2).toLatin1();
    const QList<QByteArray> objects = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        QStringLiteral(
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 %1 %2]/Resources<</XObject<</Im0 4 0 R>>>>/Contents 5 0 R>>")
            .arg(width_pt, 0, 'f', 2)
            .arg(height_pt, 0, 'f', 2)
            .toLatin1(),
        QStringLiteral("<</Type/XObject/Subtype/Image/Width %1/Height %2/ColorSpace/DeviceGray/BitsPerComponent 8"
                       "/Filter/DCTDecode/Length %3>>\nstream\n")
                .arg(gray.width())
                .arg(gray.height())
                .arg(jpeg.size())
                .toLatin1() +
            jpeg + "\nendstream",
        QStringLiteral("<</Length %1>>\nstream\n").arg(content.size()).toLatin1() + content + "\nendstream",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QByteArray xref = "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int i = 0; i < objects.size(); ++i) {
        xref += QByteArray::number(pdf.size()).rightJustified(10, '0') + " 00000 n \n";
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const QByteArray start = QByteArray::number(pdf.size());
    return pdf + xref + "trailer\n<</Size " + QByteArray::number(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
           start + "\n%%EOF\n";
}

namespace {

void png_chunk(QByteArray& png, const char* type, const QByteArray& data)
{
    char length[4];
    qToBigEndian(quint32(data.size()), length);
    png.append(length, 4);
    const QByteArray body = QByteArray(type, 4) + data;
    png.append(body);
    char crc[4];
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))), crc);
    png.append(crc, 4);
}

} // namespace

QByteArray png_bomb(int width, int height)
{
    QByteArray header(13, '\0');
    qToBigEndian(quint32(width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    header[8] = 1; // bit depth
    header[9] = 0; // greyscale
    // Each row: filter byte 0, then the pixels, all ones (white), streamed through deflate.
    const qsizetype row_bytes = 1 + (qsizetype(width) + 7) / 8;
    QByteArray row(row_bytes, char(0xff));
    row[0] = 0;
    z_stream stream{};
    deflateInit(&stream, 9);
    QByteArray compressed;
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = last ? 0 : uInt(row.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = uInt(chunk.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(chunk.constData(), chunk.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png_chunk(png, "IHDR", header);
    png_chunk(png, "IDAT", compressed);
    png_chunk(png, "IEND", {});
    return png;
}

QStringList invoice_lines(const QString& number, const QString& date, const QString& total, const QString& company,
                          const QString& title)
{
    return {QString(title + QStringLiteral(" № ") + number + QStringLiteral(" от ") + date),
            QString(),
            QString(QStringLiteral("Поставщик: ООО «") + company + QStringLiteral("»")),
            QStringLiteral("Покупатель: ИП Соколов А. В."),
            QString(),
            QStringLiteral("Наименование          Кол.     Сумма"),
            QStringLiteral("Услуги по договору      1     ") + total,
            QString(),
            QString(QStringLiteral("Итого: ") + total + QStringLiteral(" руб."))};
}

} // namespace quillby::test
