#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillby {

// The running text of an RTF document: paragraphs and rows one a line, cells separated by tabs; font,
// colour and style tables, pictures, objects, headers, footers, notes and every \* destination left
// out. \'hh bytes are read in the document's code page (\ansicpg, windows-1252 without one) and \uN
// as UTF-16, skipping the \ucN replacement characters after it. At most max_chars code points.
// nullopt when the bytes do not start as RTF ("{\rtf"). Safe for any input: nesting, numbers and
// lengths are bounded.
[[nodiscard]] std::optional<QString> rtf_text(const QByteArray& bytes, int max_chars);

} // namespace quillby
