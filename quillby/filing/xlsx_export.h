#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quillby {

class Repository;
class Row;

struct XlsxNumber {
    QString decimal; // digits with an optional minus and fraction; anything else is written as text
};

// One cell: empty, text, a number written as decimal text ("12345.67"), a date, or a date and time
// taken as the wall clock it shows (convert to the reader's zone first).
using XlsxCell = std::variant<std::monostate, QString, XlsxNumber, QDate, QDateTime>;

// Writes a workbook of one sheet row by row. The sheet's XML goes to a temporary file as rows come,
// and is packed into the archive only by commit(), so memory does not grow with the rows. Nothing
// appears at the path before commit(), and a writer dropped without it leaves whatever stood there.
class XlsxWriter {
public:
    struct Column {
        QString header;
        double width; // in characters, as spreadsheets count them
    };

    // Throws FileSystemError when the temporary file cannot be made.
    XlsxWriter(const QString& path, const QString& sheet_name, const std::vector<Column>& columns);
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    // One row under the header; cells beyond the columns are not written. Throws FileSystemError.
    void add_row(const std::vector<XlsxCell>& cells);
    // Packs the archive and puts it at the path. Throws FileSystemError.
    void commit();

    // Text as a cell takes it: escaped for XML, and with what XML cannot hold written the way
    // spreadsheets read it back ("_x0001_").
    [[nodiscard]] static QByteArray cell_text(const QString& text);

private:
    void put(const QByteArray& bytes);
    // Writes what put() and add_row() gathered to the sheet's file.
    void write_pending();

    QString m_path;
    QString m_sheet_name;
    std::vector<Column> m_columns;
    std::vector<QByteArray> m_letters; // each column's letters, for the cells' references
    QByteArray m_pending;              // rows not yet in the file: written a megabyte at a time
    QTemporaryFile m_sheet;
    qint64 m_rows = 1; // the header
    bool m_committed = false;
};

// The filed copy's full path from an attachment row: its folder and name joined with the platform's
// separator, the bare name when the folder is empty.
[[nodiscard]] QString filed_destination(const Row& row);

// Told the rows written so far and the rows to write; false stops the export.
using ExportStep = std::function<bool(qint64 done, qint64 total)>;

// The filed attachments that the Processed search lists (every one, in its order) as an .xlsx
// workbook: the rows of the CSV log with typed cells, the filing time as a date and time in zone, the
// document date as a date, the amount as a number, and the currency. Returns the rows written, or
// nullopt when step stopped it, in which case nothing is written at the path.
// Throws FileSystemError or DatabaseError.
std::optional<qint64> export_log_xlsx(Repository& repo, const QString& search, const QString& path,
                                      const ExportStep& step = {}, const QTimeZone& zone = QTimeZone::systemTimeZone());

} // namespace quillby
