#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace quillby {

// Pages of a scanned PDF that are recognised; the rest of a long scan is rarely about its kind.
inline constexpr int RECOGNISED_PAGES = 3;
// A PDF reads as a scan when its first pages carry fewer non-space characters than this on average.
inline constexpr int SCAN_TEXT_PER_PAGE = 20;
// Pictures are decoded only up to this many pixels (read from the header first): a decompression
// bomb or a giant panorama is refused before any memory goes to it.
inline constexpr qint64 MAX_SCAN_PIXELS = qint64(64) << 20;
inline constexpr int MAX_SCAN_SIDE = 30000;
// Recognition resolution; a photo is scaled so that its longer side is about that of an A4 page.
inline constexpr int RECOGNITION_DPI = 300;
inline constexpr int A4_LONG_SIDE_AT_300_DPI = 3508;

// Optical character recognition of scans with Tesseract (Russian and English). The model is loaded
// on the first call and kept for the object's life, which is what makes the helper process cheaper
// per page than starting the recogniser for each file. Parses the file in this process: the
// application calls it only inside the extraction helper, through TextExtractor::recognise.
class Recogniser {
public:
    Recogniser();
    ~Recogniser();
    Recogniser(const Recogniser&) = delete;
    Recogniser& operator=(const Recogniser&) = delete;

    // The recognised text of a picture (of the first RECOGNISED_PAGES pages of a multi-page TIFF), or of
    // the first RECOGNISED_PAGES pages of a PDF without a text layer (rendered at RECOGNITION_DPI); ""
    // for a PDF that has text, for anything refused by the size limits, for a blank page, on a failure,
    // and when budget is spent (the pages read by then are kept, and budget_spent, when given, is set).
    // A resolution stated per axis is believed down to 50 dpi (a fax has 98 or 196 lines per inch across
    // 204 dots). At most max_chars characters.
    [[nodiscard]] QString recognise(const QString& path, int max_chars, std::chrono::milliseconds budget,
                                    bool* budget_spent = nullptr);

    // False when the recogniser or its language data could not be loaded.
    [[nodiscard]] bool ready();

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // The scanned pages of a PDF without a text layer; "" for one that has text enough of its own.
    QString recognise_pdf(const QString& path, Deadline deadline, bool& spent);
    // The first pages of a picture or a fax, scaled to what recognition reads well.
    QString recognise_picture(const QString& path, Deadline deadline, bool& spent);

    struct Engine;
    std::unique_ptr<Engine> m_engine;
    bool m_tried = false;
};

} // namespace quillby
