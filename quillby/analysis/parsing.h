#pragma once

#include <QString>

#include <array>
#include <utility>

namespace quillby {

// Plain text of a PDF, DOCX, XLSX, CSV or TXT file within fixed limits; "" on any failure.
[[nodiscard]] QString extract_text(const QString& path, int max_chars = 100000);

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

} // namespace quillby
