#pragma once

#include <QString>

#include <array>
#include <utility>
#include <vector>

namespace quillby {

// Plain text of a PDF, DOCX, XLSX, CSV or TXT file within fixed limits; "" on any failure.
[[nodiscard]] QString extract_text(const QString& path, int max_chars = 100000);

// extract_text's text together with where each PDF page begins in it.
struct ExtractedText {
    QString text;
    // Index into text (UTF-16 units) of the first character of page 1, 2, ...; pages cut off by
    // max_chars are left out. Empty for formats without pages.
    std::vector<qsizetype> page_starts;
};

// The same text as extract_text, with its page boundaries.
[[nodiscard]] ExtractedText extract_document(const QString& path, int max_chars = 100000);

struct Classification {
    QString category;
    QString confidence;
};

struct KeywordRow {
    const char16_t* category;
    std::array<const char16_t*, 3> words; // unused slots are nullptr
};

// Categories tested in this order; words are lower case and matched as whole words.
inline constexpr std::array<KeywordRow, 5> KEYWORDS = {{
    {u"Invoice", {u"счет", u"счёт", u"invoice"}},
    {u"Act", {u"акт", u"act", nullptr}},
    {u"Contract", {u"договор", u"contract", nullptr}},
    {u"UPD", {u"упд", u"универсальный передаточный", nullptr}},
    {u"Report", {u"отчет", u"отчёт", u"report"}},
}};

[[nodiscard]] Classification classify(const QString& filename, const QString& subject, const QString& text = {});

struct DocumentFields {
    QString document_number, document_date, inn, amount, currency, company;
};

[[nodiscard]] DocumentFields extract_fields(const QString& text, const QString& filename = {});

// Where a detected value was read.
enum class Origin { None, FileName, Subject, Text };

struct Provenance {
    Origin origin = Origin::None;
    // Span of the whole match in the origin's own text (the file name, the subject or the document
    // text), in UTF-16 units; -1 when nothing was found.
    qsizetype start = -1;
    qsizetype length = 0;
    // 1-based PDF page of a Text match when page starts were given, else 0.
    int page = 0;
};

struct ExplainedFields {
    DocumentFields fields; // exactly what extract_fields gives
    Provenance number, date, inn, amount, company;
    bool currency_assumed = false;    // the amount had no currency: RUB was put in
    bool amount_across_lines = false; // the amount's digits run over a line break (another line's number)
    bool company_unclosed = false;    // the name opened a quote that the text never closed on its line
};

// extract_fields with the place of each value. page_starts: ExtractedText::page_starts of the text.
[[nodiscard]] ExplainedFields explain_fields(const QString& text, const QString& filename = {},
                                             const std::vector<qsizetype>& page_starts = {});

struct ExplainedClassification {
    Classification result;  // exactly what classify gives
    QString keyword;        // the word that decided; empty when the suffix or nothing did
    Provenance where;       // its first whole-word occurrence (file name, subject or text)
    QString file_name_word; // a word of the category inside the file name, which makes the guess sure
    QString suffix;         // the lower-case suffix that decided when no keyword did
};

[[nodiscard]] ExplainedClassification explain_classification(const QString& filename, const QString& subject,
                                                             const QString& text = {},
                                                             const std::vector<qsizetype>& page_starts = {});

// The 1-based page holding text index `at`, or 0 without page starts.
[[nodiscard]] int page_at(const std::vector<qsizetype>& page_starts, qsizetype at);

} // namespace quillby
