#pragma once

#include <QByteArray>
#include <QString>

#include <variant>
#include <vector>

// The binary office formats of Word and Excel 97-2003, as small as their readers accept: a compound
// file (MS-CFB, version 3) holding one stream per part, every stream padded to 4096 bytes so that no
// mini stream is needed.
namespace quillby::test {

// A Word 97 document (FIB 193, Russian) whose text is stored once, as UTF-16 (fExtChar), without a
// piece table; '\n' becomes the paragraph mark, and one ends the text.
[[nodiscard]] QByteArray make_doc(const QString& text);

struct XlsCell {
    int row = 0;    // 0-based
    int column = 0; // 0-based
    std::variant<QString, double> value;
};

// An Excel 97 (BIFF8) workbook with one worksheet of LABEL and NUMBER cells.
[[nodiscard]] QByteArray make_xls(const std::vector<XlsCell>& cells);

} // namespace quillby::test
