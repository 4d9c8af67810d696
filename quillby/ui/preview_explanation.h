#pragma once

#include "quillby/analysis/document_reader.h"
#include "quillby/analysis/parsing.h"
#include "quillby/base/models.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillby {

// What the preview's texts are decided from: no widget here, so each decision can be checked alone.

// What the analysis of the staged file says about its values, kept to explain them again after a
// correction.
struct PreviewEvidence {
    QString text;
    ExplainedFields fields;
    ExplainedClassification decided;
    DocumentReading reading; // the form as the document reader read it (or the XML)
    bool recognised = false; // the text is what recognition read from a scan
    bool final = false;      // the staged file has been read; before that only the names are known
};

// Analyses the staged file's text (or takes its XML reading) as intake would have, for `original`.
[[nodiscard]] PreviewEvidence gather_evidence(const Attachment& original, const QString& text,
                                              const std::vector<qsizetype>& page_starts,
                                              const std::optional<DocumentReading>& structured, bool recognised,
                                              bool final, const std::vector<OwnOrganisation>& own);

// Which values the user changed from the record as given.
struct HandEdits {
    bool company = false;
    bool inn = false;
    bool number = false;
    bool date = false;
    bool amount = false;
};

// One row's explanation: the lines of its tool tip and of "Откуда значения", and the marks in the row.
struct RowExplanation {
    QStringList lines;
    QStringList marks;
    friend bool operator==(const RowExplanation&, const RowExplanation&) = default;
};

// Everything the rows and "Откуда значения" say about the values as they are now.
struct PreviewExplanation {
    QStringList category; // the category row's tool tip lines
    RowExplanation company;
    QStringList inn;
    RowExplanation number_date;
    RowExplanation amount;
    // The rows' texts, with their marks.
    QString category_row;
    QString company_row;
    QString number_date_row;
    QString amount_row;
    QStringList sources; // the lines of "Откуда значения"
};

// original: the record as given, what "исправлено вручную" is measured against; item: with the
// user's corrections.
[[nodiscard]] PreviewExplanation explain_preview(const Attachment& original, const Attachment& item,
                                                 const PreviewEvidence& evidence, const HandEdits& by_hand);

// The category row's text.
[[nodiscard]] QString category_row(const Attachment& item);

// Where the document reader found a value: the form, the page, the line and its words, or the XML's
// attribute.
[[nodiscard]] QString read_in_form(const DocumentReading& reading, const ReadValue& value, const QString& text,
                                   bool recognised);

// An e-document has no printed text: what its XML says, as lines a person reads.
[[nodiscard]] QString structured_summary(const DocumentReading& reading);

// Highlight colours of the excerpt, one per value, and the names the legend gives them.
struct ExcerptMark {
    const char* name;
    const char* colour;
};
inline constexpr ExcerptMark NUMBER_MARK{"номер", "#ffe08a"};
inline constexpr ExcerptMark DATE_MARK{"дата", "#b9e2ff"};
inline constexpr ExcerptMark AMOUNT_MARK{"сумма", "#c6efc0"};
inline constexpr ExcerptMark COMPANY_MARK{"компания", "#f7c9e3"};
// In the legend's order.
inline constexpr ExcerptMark EXCERPT_MARKS[] = {NUMBER_MARK, DATE_MARK, AMOUNT_MARK, COMPANY_MARK};

// A text range [from, to) shown at excerpt index `at`.
struct ExcerptSegment {
    qsizetype from = 0;
    qsizetype to = 0;
    qsizetype at = 0;
    friend bool operator==(const ExcerptSegment&, const ExcerptSegment&) = default;
};

// The start of the text with page marks between PDF pages, and where each piece of the text stands in it.
struct PreviewExcerpt {
    QString text;
    std::vector<ExcerptSegment> segments;
};

// limit: the excerpt's length in UTF-16 units before its closing "…"; a pair is never cut. An
// e-document shows its XML summary instead.
[[nodiscard]] PreviewExcerpt preview_excerpt(const QString& text, const std::vector<qsizetype>& page_starts,
                                             bool recognised, const std::optional<DocumentReading>& structured,
                                             qsizetype limit);

// A stretch of the excerpt [start, end) to colour.
struct HighlightSpan {
    qsizetype start = 0;
    qsizetype end = 0;
    const char* colour = nullptr;
};

// Each stored value is marked where the analysis that gave it found it, when that part of the text is shown.
[[nodiscard]] std::vector<HighlightSpan> highlight_spans(const std::vector<ExcerptSegment>& segments,
                                                         const Attachment& original, const PreviewEvidence& evidence);

// The lower-case suffix of a path's file name, with its dot.
[[nodiscard]] QString lower_suffix(const QString& path);
[[nodiscard]] bool is_image_suffix(const QString& suffix);
// What is handed to the system's viewer: document and picture types only. The system's handler for
// anything else may run it (.hta, .lnk, .jar, .desktop), and the dangerous list cannot name them all.
[[nodiscard]] bool is_viewable_suffix(const QString& suffix);
// Why "Открыть" keeps the item's staged file from the system's viewer; empty when it may go there.
[[nodiscard]] QString staged_open_refusal(const Attachment& item);

} // namespace quillby
