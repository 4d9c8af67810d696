#pragma once

#include <QString>

namespace quillby::patterns {

// The field patterns as searched, written with \s for Unicode whitespace; expand() writes the class
// out, because QRegularExpression's own \s misses U+001C..U+001F and takes U+180E.
//
// The number and taxpayer-number patterns use possessive quantifiers on their whitespace runs: in the
// plain form the optional runs can split one long run in every way, which is quadratic or cubic and
// hits the engine's match limit (reported as a failed search). The possessive forms give the same
// matches and the same group 1, because what follows each run can never start with whitespace.
inline constexpr char16_t NUMBER[] =
    u"(?:№|номер|invoice\\s*+(?:no\\.?|#)?)\\s*+[:№#-]?+\\s*+([A-ZА-Я0-9][\\w./-]{1,30})";
inline constexpr char16_t DATE[] = u"\\b([0-3]?\\d[./-][01]?\\d[./-](?:20)?\\d{2})\\b";
inline constexpr char16_t INN[] = u"\\bИНН\\s*+[:№]?+\\s*+(\\d{10}|\\d{12})\\b";
inline constexpr char16_t AMOUNT[] =
    u"(?:итого|сумма|total)\\s*[:=]?\\s*([\\d\\s]+(?:[.,]\\d{2})?)\\s*(₽|руб\\.?|RUB|USD|EUR)?";
inline constexpr char16_t COMPANY[] = u"\\b(?:ООО|АО|ПАО|ИП)\\s+[«\"]?([^\\n\"»]{2,80})";

// The pattern with every \s replaced by WHITESPACE_CLASS (by its members inside a character class).
[[nodiscard]] QString expand(const QString& pattern);

} // namespace quillby::patterns
