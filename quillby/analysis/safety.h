#pragma once

#include <QDateTime>
#include <QString>

namespace quillby {

// The most code points a cleaned name holds.
inline constexpr int MAX_NAME_LENGTH = 120;
// The longest suffix a cut keeps whole: an extension, not the rest of a sentence after a dot.
inline constexpr int MAX_KEPT_SUFFIX = 16;

// Any text to one safe file or folder name of at most max_length code points. A longer name loses the
// end of its stem: a suffix of at most MAX_KEPT_SUFFIX code points (".pdf") stays whole.
[[nodiscard]] QString sanitize_component(const QString& value, const QString& fallback = QStringLiteral("file"),
                                         int max_length = MAX_NAME_LENGTH);

// The longest file or folder name the file systems take: 255 bytes of UTF-8 on Linux and macOS,
// 255 UTF-16 units on Windows.
inline constexpr int MAX_NAME_UNITS = 255;

// stem + tail, with stem cut on a code-point boundary (and trailing spaces and dots dropped) so that
// the whole fits one name. tail (a " (2)" number, an extension) is kept whole.
[[nodiscard]] QString fit_name(const QString& stem, const QString& tail = {});

// A rendered folder template to cleaned components joined by '/'; "" when none.
// Throws AbsolutePathError "Absolute paths are forbidden" / ParentTraversalError "Parent traversal is
// forbidden", both InvalidValueError.
[[nodiscard]] QString safe_relative_path(const QString& value);

// A destination in the same folder that does not overwrite anything ("suffix", "skip", "timestamp").
// A numbered or stamped name keeps its " (n)" or stamp and its suffix whole within MAX_NAME_LENGTH
// code points, cutting the stem. Throws FileExistsError.
[[nodiscard]] QString unique_destination(const QString& path, const QString& strategy = QStringLiteral("suffix"));
// The same with the clock given, for the "timestamp" strategy.
[[nodiscard]] QString unique_destination(const QString& path, const QString& strategy, const QDateTime& now);

// Name: the text after the last '/' or '\'. Suffix: from the last dot of the name, unless that dot is
// its first or last character; keeps dot and case. Stem: the name without its suffix. Suffix and stem
// take the name of what they are given, so a folder's dots never count.
[[nodiscard]] QString file_name(const QString& path);
[[nodiscard]] QString file_suffix(const QString& name);
[[nodiscard]] QString file_stem(const QString& name);

} // namespace quillby
