#pragma once

#include <QString>

class QTimeZone;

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

// A stored UTC time, as the database stamps it ("2024-05-01 23:30:00") or as intake writes it
// ("2024-05-01T23:30:00+00:00"), as "dd.MM.yyyy HH:mm" in the given zone or the local one. Text that
// is no such time (empty, or written by hand) comes back unchanged.
[[nodiscard]] QString display_time(const QString& stored, const QTimeZone& zone);
[[nodiscard]] QString display_time(const QString& stored);

// A document's date as stored ("2024-05-01") as "01.05.2024"; anything else unchanged.
[[nodiscard]] QString display_date(const QString& stored);

} // namespace quillby
