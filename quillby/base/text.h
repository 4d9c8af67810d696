#pragma once

#include <QString>

namespace quillby {

// Full Unicode case folding (ICU), not Qt's simple folding: "ß" folds to "ss".
[[nodiscard]] QString fold_case(const QString& text);

// Number of code points; QString::size() counts UTF-16 units.
[[nodiscard]] qsizetype code_point_count(const QString& text);

// The first n code points; never splits a surrogate pair.
[[nodiscard]] QString left_code_points(const QString& text, qsizetype n);

// Decodes UTF-8 with every invalid sequence replaced by U+FFFD; a leading BOM is kept as U+FEFF.
[[nodiscard]] QString decode_utf8_lenient(const QByteArray& bytes);

// The whitespace class of the application's patterns, written out because QRegularExpression's \s
// differs from Unicode White_Space on a few code points. Use inside a character class or as [..].
inline constexpr char16_t WHITESPACE_CLASS[] = u"[\\t\\n\\x0B\\f\\r\\x1C-\\x20\\x85\\xA0\\x{1680}\\x{2000}-\\x{200A}"
                                               u"\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// True for exactly the code points of WHITESPACE_CLASS.
[[nodiscard]] bool is_unicode_space(char32_t c);

// True when the text is not empty and holds only the ASCII digits 0 to 9.
[[nodiscard]] bool is_ascii_digits(QStringView text);

// The text without the characters of is_unicode_space at both ends.
[[nodiscard]] QString trim_unicode_space(const QString& text);

} // namespace quillby
