#include "quillby/analysis/recognition.h"

#include "quillby/analysis/extraction.h"
#include "quillby/analysis/parsing.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quillby {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A rendered PDF page never exceeds this on a side: an oversized page is rendered at a lower resolution.
constexpr int MAX_PAGE_PIXELS_SIDE = 5000;
// Under this, a deadline is not worth starting a page for.
constexpr milliseconds MIN_PAGE_TIME{200};

int non_space_count(const QString& text, qsizetype from, qsizetype to)
{
    int count = 0;
    for (qsizetype i = from; i < to; ++i)
        count += text.at(i).isSpace() ? 0 : 1;
    return count;
}

// A page with (almost) no ink has nothing to read; the check costs a small fraction of recognition.
// The picture is shrunk to blocks of about a millimetre, which averages sensor grain and
// speckle away while lines of text still darken their blocks well below the paper's median.
bool looks_blank(const QImage& gray, int dpi)
{
    const int block = std::max(1, dpi / 25);
    const QImage small = gray.scaled(std::max(1, gray.width() / block), std::max(1, gray.height() / block),
                                     Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    qint64 histogram[256] = {};
    for (int y = 0; y < small.height(); ++y) {
        const uchar* row = small.constScanLine(y);
        for (int x = 0; x < small.width(); ++x)
            ++histogram[row[x]];
    }
    const qint64 blocks = qint64(small.width()) * small.height();
    int paper = 0;
    for (qint64 seen = 0; paper < 255 && (seen += histogram[paper]) * 2 < blocks;)
        ++paper;
    qint64 ink = 0;
    for (int value = 0; value + 20 < paper; ++value)
        ink += histogram[value];
    return ink * 10000 < blocks;
}

// Sensor grain and JPEG noise break the recogniser's global threshold into speckle that hides the
// text; a light blur (binomial, sigma of one pixel) removes it while strokes of 200 dpi and more remain.
QImage smoothed(const QImage& gray)
{
    const int width = gray.width();
    const int height = gray.height();
    if (width < 5 || height < 5)
        return gray;
    static constexpr int taps[5] = {1, 4, 6, 4, 1};
    std::vector<quint16> across(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const uchar* row = gray.constScanLine(y);
        quint16* into = across.data() + size_t(y) * width;
        for (int x = 0; x < width; ++x) {
            int sum = 0;
            for (int k = -2; k <= 2; ++k)
                sum += taps[k + 2] * row[std::clamp(x + k, 0, width - 1)];
            into[x] = quint16(sum);
        }
    }
    QImage out(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        uchar* into = out.scanLine(y);
        for (int x = 0; x < width; ++x) {
            int sum = 0;
            for (int k = -2; k <= 2; ++k)
                sum += taps[k + 2] * across[size_t(std::clamp(y + k, 0, height - 1)) * width + x];
            into[x] = uchar((sum + 128) / 256);
        }
    }
    return out;
}

// The file's own resolution when it is believable, else that of an A4 page whose long side has this many pixels.
int scan_dpi(int stated, int longer_side)
{
    return stated >= 100 && stated <= 1200 ? stated : std::clamp(int(std::lround(longer_side / 11.69)), 70, 600);
}

// A resolution that a file states for one axis, when it is believable.
std::optional<int> stated_dpi(int value)
{
    return value >= 50 && value <= 1200 ? std::optional<int>(value) : std::nullopt;
}

struct ScanPage {
    QImage image; // grey
    int dpi = 0;
};

// The resolution a picture is recognised at: the finer axis's would overstate a fax of 204 x 98.
ScanPage at_stated_resolution(const QImage& gray, int dpi_x, int dpi_y)
{
    return {gray, std::min(dpi_x, dpi_y)};
}

struct TiffPage {
    QImage image; // grey, scaled to about 300 dpi of A4 when larger; null when refused
    int dpi = 0;
};

// The first page of a TIFF through Leptonica, when Qt has no TIFF reader: the header's size is checked
// before anything is decoded. nullopt for other files, and for TIFF when Qt reads it itself.
std::optional<TiffPage> tiff_page(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if ((suffix != QLatin1String("tif") && suffix != QLatin1String("tiff")) ||
        QImageReader::supportedImageFormats().contains("tiff"))
        return std::nullopt;
    TiffPage out;
    const QByteArray name = QFile::encodeName(path);
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
    if (pixReadHeader(name.constData(), &format, &width, &height, &bps, &spp, &colormap) != 0 ||
        !L_FORMAT_IS_TIFF(format) || width <= 0 || height <= 0 || width > MAX_SCAN_SIDE || height > MAX_SCAN_SIDE ||
        qint64(width) * height > MAX_SCAN_PIXELS)
        return out;
    const auto free_pix = [](PIX* pix) { pixDestroy(&pix); };
    std::unique_ptr<PIX, decltype(free_pix)> pix(pixRead(name.constData()), free_pix);
    if (!pix)
        return out;
    std::unique_ptr<PIX, decltype(free_pix)> gray(pixConvertTo8(pix.get(), 0), free_pix);
    if (!gray || pixGetDepth(gray.get()) != 8)
        return out;
    const int w = pixGetWidth(gray.get());
    const int h = pixGetHeight(gray.get());
    const int wpl = pixGetWpl(gray.get());
    const l_uint32* data = pixGetData(gray.get());
    QImage image(w, h, QImage::Format_Grayscale8);
    if (image.isNull())
        return out;
    for (int y = 0; y < h; ++y) {
        const l_uint32* line = data + qint64(y) * wpl;
        uchar* to = image.scanLine(y);
        for (int x = 0; x < w; ++x)
            to[x] = uchar(GET_DATA_BYTE(line, x));
    }
    const int longer = std::max(w, h);
    if (longer > A4_LONG_SIDE_AT_300_DPI) {
        image = image.scaled(image.size() * (double(A4_LONG_SIDE_AT_300_DPI) / longer), Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
        out.dpi = RECOGNITION_DPI;
        out.image = image;
    } else {
        const int guess = scan_dpi(0, longer);
        const ScanPage page = at_stated_resolution(image, stated_dpi(pixGetXRes(pix.get())).value_or(guess),
                                                   stated_dpi(pixGetYRes(pix.get())).value_or(guess));
        out.image = page.image;
        out.dpi = page.dpi;
    }
    return out;
}

// Transparent parts read as paper, not as black.
QImage to_gray_on_white(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_Grayscale8);
    QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* into = out.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            const int alpha = qAlpha(from[x]);
            into[x] = uchar((qGray(from[x]) * alpha + 255 * (255 - alpha)) / 255);
        }
    }
    return out;
}

// The recogniser often reads the Cyrillic "ООО" of a company name as zeros or Latin O's; before a
// quoted name it can only be the legal form.
QString tidy(QString text)
{
    static const QRegularExpression legal_form(QStringLiteral("(?<!\\w)[0OО]{3}(?=\\s*[«\"“„])"));
    text.replace(legal_form, QStringLiteral("ООО"));
    return text;
}

} // namespace

struct Recogniser::Engine {
    tesseract::TessBaseAPI api;

    // spent is set when the deadline cut the page short or left no time for it.
    QString read(const QImage& gray, int dpi, Clock::time_point deadline, bool& spent)
    {
        const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (gray.isNull())
            return {};
        if (left < MIN_PAGE_TIME) {
            spent = true;
            return {};
        }
        if (looks_blank(gray, dpi))
            return {};
        const QImage page = smoothed(gray);
        api.SetImage(page.constBits(), page.width(), page.height(), 1, int(page.bytesPerLine()));
        api.SetSourceResolution(dpi);
        tesseract::ETEXT_DESC monitor;
        monitor.set_deadline_msecs(int(std::min<qint64>(left.count(), 1 << 30)));
        QString text;
        if (api.Recognize(&monitor) == 0) {
            const std::unique_ptr<char[]> utf8(api.GetUTF8Text());
            if (utf8)
                text = QString::fromUtf8(utf8.get()).trimmed();
        }
        if (monitor.deadline_exceeded() || Clock::now() >= deadline)
            spent = true;
        api.Clear();
        return text;
    }
};

Recogniser::Recogniser() = default;
Recogniser::~Recogniser() = default;

bool Recogniser::ready()
{
    if (!m_tried) {
        m_tried = true;
        auto engine = std::make_unique<Engine>();
        // nullptr: the library's own data folder (or TESSDATA_PREFIX), where the language packages go.
        if (engine->api.Init(nullptr, "rus+eng", tesseract::OEM_LSTM_ONLY) == 0) {
            engine->api.SetPageSegMode(tesseract::PSM_AUTO);
            m_engine = std::move(engine);
        }
    }
    return m_engine != nullptr;
}

QString Recogniser::recognise_pdf(const QString& path, Deadline deadline, bool& spent)
{
    // Only a PDF whose first pages are (nearly) without text is a scan.
    const ExtractedText layer = extract_document(path, 100000);
    const int pages = std::min<int>(RECOGNISED_PAGES, int(std::max<size_t>(1, layer.page_starts.size())));
    const qsizetype end =
        layer.page_starts.size() > size_t(pages) ? layer.page_starts[size_t(pages)] : layer.text.size();
    if (non_space_count(layer.text, 0, end) >= SCAN_TEXT_PER_PAGE * pages)
        return {};
    if (!poppler::page_renderer::can_render() || !ready())
        return {};
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_file(QFile::encodeName(path).toStdString()));
    if (!document || document->is_locked())
        return {};
    QString out;
    for (int i = 0; i < std::min(RECOGNISED_PAGES, document->pages()); ++i) {
        if (Clock::now() >= deadline) {
            spent = true;
            break;
        }
        const std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page)
            continue;
        const poppler::rectf box = page->page_rect(poppler::crop_box);
        const double longer = std::max(box.width(), box.height());
        if (!(longer >= 1.0))
            continue;
        const double dpi = std::min<double>(RECOGNITION_DPI, 72.0 * MAX_PAGE_PIXELS_SIDE / longer);
        poppler::page_renderer renderer;
        renderer.set_render_hint(poppler::page_renderer::antialiasing);
        renderer.set_paper_color(0xffffffff);
        renderer.set_image_format(poppler::image::format_gray8);
        const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
        if (!image.is_valid() || image.format() != poppler::image::format_gray8)
            continue;
        const QImage gray(reinterpret_cast<const uchar*>(image.const_data()), image.width(), image.height(),
                          image.bytes_per_row(), QImage::Format_Grayscale8);
        const QString text = m_engine->read(gray, int(std::lround(dpi)), deadline, spent);
        if (!text.isEmpty())
            out += (out.isEmpty() ? QString() : QStringLiteral("\n\n")) + text;
    }
    return out;
}

QString Recogniser::recognise_picture(const QString& path, Deadline deadline, bool& spent)
{
    if (const auto tiff = tiff_page(path); tiff.has_value()) {
        // Qt reads TIFF only with its optional plugins; Leptonica, which comes with Tesseract, always can.
        if (tiff->image.isNull() || !ready())
            return {};
        return m_engine->read(tiff->image, tiff->dpi, deadline, spent);
    }
    QImageReader reader(path);
    reader.setAutoTransform(true); // a phone's EXIF orientation
    // A fax comes as a multi-page TIFF; its first pages say what it is.
    const int pages = std::clamp(reader.imageCount(), 1, RECOGNISED_PAGES);
    QString out;
    for (int page = 0; page < pages; ++page) {
        if (page > 0 && !reader.jumpToNextImage())
            break;
        if (Clock::now() >= deadline) {
            spent = true;
            break;
        }
        const QSize size = reader.size(); // from the header, before anything is decoded
        if (!size.isValid() || size.width() > MAX_SCAN_SIDE || size.height() > MAX_SCAN_SIDE ||
            qint64(size.width()) * size.height() > MAX_SCAN_PIXELS)
            break;
        const int longer = std::max(size.width(), size.height());
        const bool shrunk = longer > A4_LONG_SIDE_AT_300_DPI;
        if (shrunk) {
            const double factor = double(A4_LONG_SIDE_AT_300_DPI) / longer;
            reader.setScaledSize(
                QSize(std::max(1, int(size.width() * factor)), std::max(1, int(size.height() * factor))));
        } else {
            reader.setScaledSize(QSize());
        }
        const QImage image = reader.read();
        if (image.isNull() || !ready())
            break;
        ScanPage scan{to_gray_on_white(image), RECOGNITION_DPI};
        if (!shrunk) {
            const int guess = scan_dpi(0, std::max(image.width(), image.height()));
            scan = at_stated_resolution(scan.image,
                                        stated_dpi(int(std::lround(image.dotsPerMeterX() * 0.0254))).value_or(guess),
                                        stated_dpi(int(std::lround(image.dotsPerMeterY() * 0.0254))).value_or(guess));
        }
        const QString text = m_engine->read(scan.image, scan.dpi, deadline, spent);
        if (!text.isEmpty())
            out += (out.isEmpty() ? QString() : QStringLiteral("\n\n")) + text;
    }
    return out;
}

QString Recogniser::recognise(const QString& path, int max_chars, milliseconds budget, bool* budget_spent)
{
    const auto deadline = Clock::now() + budget;
    bool spent = false;
    if (!is_scan_candidate(path) || !QFileInfo(path).isFile())
        return {};
    try {
        const QString out = QFileInfo(path).suffix().toLower() == QLatin1String("pdf")
                                ? recognise_pdf(path, deadline, spent)
                                : recognise_picture(path, deadline, spent);
        if (budget_spent)
            *budget_spent = spent;
        return tidy(out).left(max_chars);
    } catch (...) {
        // Allocation failures under the helper's memory limit among them.
        return {};
    }
}

} // namespace quillby
