#pragma once

#include <QString>

#include <array>

namespace quillby {

struct CategoryLabel {
    const char16_t* code;  // as classification stores it
    const char16_t* label; // the Russian word for it
};

// The categories that classification gives, with the words the users know them by.
inline constexpr std::array<CategoryLabel, 8> CATEGORY_LABELS = {{
    {u"Invoice", u"Счёт"},
    {u"Act", u"Акт"},
    {u"Contract", u"Договор"},
    {u"UPD", u"УПД"},
    {u"Report", u"Отчёт"},
    {u"Spreadsheet", u"Таблица"},
    {u"Image", u"Изображение"},
    {u"Other", u"Прочее"},
}};

// The Russian word for a category code; any other text (a category a rule gave) as it is.
[[nodiscard]] QString category_label(const QString& code);

// Whether a type a user wrote names the category: its code or its Russian word, compared with full
// case folding and with "ё" and "е" taken as one letter ("счет" names "Invoice"). Both arguments
// are already case-folded.
[[nodiscard]] bool names_category(const QString& folded_category, const QString& folded_wanted);

} // namespace quillby
