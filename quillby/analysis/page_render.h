#pragma once

#include <QByteArray>
#include <QString>

namespace quillby {

// A picture as 32-bit pixels 0xAARRGGBB, row after row without padding, each stored little-endian.
struct PageImage {
    int width = 0;
    int height = 0;
    QByteArray pixels; // width * height * 4 bytes
    [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
};

// The largest picture render_first_page makes and TextExtractor accepts.
inline constexpr int MAX_RENDER_SIDE = 2000;

// The first page of a PDF on white, scaled to fit max_width x max_height (at most 150 dots per inch);
// empty on any failure. Parses the document in this process: the application calls it only inside
// the extraction helper, through TextExtractor::render_first_page.
[[nodiscard]] PageImage render_first_page(const QString& path, int max_width, int max_height);

} // namespace quillby
