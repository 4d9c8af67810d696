#include "quillby/analysis/page_render.h"

#include "quillby/analysis/safety.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace quillby {

namespace {

constexpr double MAX_DPI = 150.0;
// A page smaller than this (in points) is damaged or a trick; it is not scaled up without end.
constexpr double MIN_PAGE_POINTS = 1.0;

} // namespace

PageImage render_first_page(const QString& path, int max_width, int max_height)
{
    if (file_suffix(file_name(path)).toLower() != QLatin1String(".pdf") || !QFileInfo(path).isFile())
        return {};
    max_width = std::clamp(max_width, 1, MAX_RENDER_SIDE);
    max_height = std::clamp(max_height, 1, MAX_RENDER_SIDE);
    try {
        if (!poppler::page_renderer::can_render())
            return {};
        const std::unique_ptr<poppler::document> document(
            poppler::document::load_from_file(QFile::encodeName(path).toStdString()));
        if (!document || document->is_locked() || document->pages() < 1)
            return {};
        const std::unique_ptr<poppler::page> page(document->create_page(0));
        if (!page)
            return {};
        const poppler::rectf box = page->page_rect(poppler::crop_box);
        double width_pt = box.width();
        double height_pt = box.height();
        const poppler::page::orientation_enum orientation = page->orientation();
        if (orientation == poppler::page::landscape || orientation == poppler::page::seascape)
            std::swap(width_pt, height_pt);
        if (!(width_pt >= MIN_PAGE_POINTS) || !(height_pt >= MIN_PAGE_POINTS))
            return {};
        const double dpi = std::min({MAX_DPI, 72.0 * max_width / width_pt, 72.0 * max_height / height_pt});

        poppler::page_renderer renderer;
        renderer.set_render_hint(poppler::page_renderer::antialiasing);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
        renderer.set_paper_color(0xffffffff);
        renderer.set_image_format(poppler::image::format_argb32);
        const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
        if (!image.is_valid() || image.format() != poppler::image::format_argb32 || image.width() <= 0 ||
            image.height() <= 0)
            return {};

        // Rounding may add a pixel; the picture never exceeds what was asked.
        PageImage out;
        out.width = std::min(image.width(), max_width);
        out.height = std::min(image.height(), max_height);
        out.pixels.resize(qsizetype(out.width) * out.height * 4);
        const char* source = image.const_data();
        for (int y = 0; y < out.height; ++y) {
            const char* row = source + qsizetype(y) * image.bytes_per_row();
            char* into = out.pixels.data() + qsizetype(y) * out.width * 4;
            for (int x = 0; x < out.width; ++x) {
                quint32 pixel = 0;
                std::memcpy(&pixel, row + 4 * x, 4);
                qToLittleEndian(pixel, into + 4 * x);
            }
        }
        return out;
    } catch (...) {
        // Allocation failures under the helper's memory limit among them.
        return {};
    }
}

} // namespace quillby
