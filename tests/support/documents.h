#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <variant>
#include <vector>

// Builders of small but real office documents for tests: the bytes can be written to a staged file
// or attached to a test mail. Everything is generated in code; nothing comes from sample files.
namespace quillby::test {

// A text PDF (version 1.4, classic xref table) with one page per entry. A page's text is drawn line by
// line ('\n' starts a new line) in a monospaced standard font; characters outside ASCII are mapped
// through the font encoding, so Cyrillic text extracts as written. At most 128 distinct non-ASCII
// characters per document. An empty entry gives a page without any text.
[[nodiscard]] QByteArray make_pdf(const QStringList& pages);

// The first half of a PDF: the trailer, the xref table and most page objects are gone.
[[nodiscard]] QByteArray make_truncated_pdf();

// Hostile PDFs that take a reader's time or memory, both small files.
// One page holding `operators` text shows, each at a place of its own, out of reading order.
[[nodiscard]] QByteArray make_pdf_text_operators(int operators = 300000);
// One page whose content stream, compressed twice, inflates to `inflated_bytes` and more: a single
// string that does not end.
[[nodiscard]] QByteArray make_pdf_flate_bomb(qint64 inflated_bytes = qint64(8) << 30);

// DOCX body content: a paragraph or a table of paragraphs (rows of cells).
struct DocxTable {
    QList<QStringList> rows;
};
using DocxBlock = std::variant<QString, DocxTable>;

struct DocxDocument {
    std::vector<DocxBlock> body; // in document order; a QString is one body paragraph
    QString header;              // text of the default page header, none when empty
    QString footer;              // text of the default page footer, none when empty
};

// A DOCX (WordprocessingML) package. A paragraph's text is split over several runs; '\t' becomes a
// tab element and '\n' a line break inside the paragraph.
[[nodiscard]] QByteArray make_docx(const DocxDocument& document);
[[nodiscard]] QByteArray make_docx(const QStringList& paragraphs);

// XLSX cell values. A QString is stored in the shared string table; XlsxInlineString inline in the cell.
struct XlsxInlineString {
    QString text;
};
// A date and time stored as a serial number with a date number format (built-in format 14 when the
// time is midnight, a custom "yyyy-mm-dd hh:mm:ss" format otherwise).
struct XlsxDate {
    QDateTime value; // read as local wall time, no time zone involved
};
// A formula; `cached` is the value stored with it (absent: the file was never recalculated).
struct XlsxFormula {
    QString expression;
    std::optional<std::variant<double, QString, bool>> cached;
};
// Raw numeric text exactly as stored in <v> (for forms such as "1E3" or "5.0").
struct XlsxRawNumber {
    QString stored;
};
using XlsxValue = std::variant<QString, XlsxInlineString, double, bool, XlsxDate, XlsxFormula, XlsxRawNumber>;

struct XlsxSheet {
    QString name;
    std::map<int, std::map<int, XlsxValue>> cells; // row (1-based) -> column (1-based) -> value
    std::vector<int> empty_rows;                   // rows stored without cells (formatting only)
};

// An XLSX package with the sheets in workbook order. The worksheet part names and relationship ids are
// deliberately not in workbook order, so a reader must follow workbook.xml and its relationships.
[[nodiscard]] QByteArray make_xlsx(const std::vector<XlsxSheet>& sheets);

// A DOCX whose document.xml is one paragraph of `inflated_bytes` letters, compressed to a small
// fraction of that; the local and central headers claim an uncompressed size of 1000 bytes.
[[nodiscard]] QByteArray make_zip_bomb(qint64 inflated_bytes = qint64(64) << 20);

// A zip archive with the given entries (name -> bytes), deflated. Used by the builders above.
[[nodiscard]] QByteArray make_zip(const std::vector<std::pair<QString, QByteArray>>& entries);

} // namespace quillby::test
