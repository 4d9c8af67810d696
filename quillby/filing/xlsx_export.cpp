#include "quillby/filing/xlsx_export.h"

#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/models.h"
#include "quillby/base/repository.h"
#include "quillby/base/text.h"

#include <QDir>
#include <QFile>

#include <zip.h>

#include <limits>

namespace quillby {

namespace {

// Cell styles, by their place in styles.xml.
constexpr int STYLE_DATETIME = 1;
constexpr int STYLE_DATE = 2;
constexpr int STYLE_AMOUNT = 3;
constexpr int STYLE_HEADER = 4;

// A spreadsheet cell holds at most this many characters.
constexpr qsizetype MAX_CELL_UNITS = 32767;

// How many rows go by between two calls of the export's step.
constexpr qint64 STEP_ROWS = 1000;

const char* const XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

const char* const CONTENT_TYPES =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "</Types>";

const char* const PACKAGE_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

const char* const WORKBOOK_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// The styles in STYLE_ order: the default, date and time, date, amount with two decimals, bold header.
const char* const STYLES =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"2\">"
    "<numFmt numFmtId=\"164\" formatCode=\"dd.mm.yyyy hh:mm\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"dd.mm.yyyy\"/>"
    "</numFmts>"
    "<fonts count=\"2\">"
    "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "</fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"5\">"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"4\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
    "</cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

// Column letters: A to Z, then AA, AB and on.
QByteArray column_name(std::size_t index)
{
    QByteArray name;
    for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
        name.prepend(static_cast<char>('A' + (n - 1) % 26));
    return name;
}

// Days since 30 December 1899 with the time of day as the fraction: how spreadsheets count dates.
QByteArray serial(const QDate& date, const QTime& time = QTime(0, 0))
{
    static const QDate epoch(1899, 12, 30);
    const double days = static_cast<double>(epoch.daysTo(date)) + time.msecsSinceStartOfDay() / 86400000.0;
    return QByteArray::number(days, 'f', 8);
}

bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// -?[0-9]+(\.[0-9]+)? and nothing else: read by hand, as a pattern match of every amount cost more
// than the rest of its cell.
bool is_decimal(const QString& text)
{
    qsizetype i = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    const auto digits = [&] {
        const qsizetype first = i;
        while (i < text.size() && is_digit(text.at(i)))
            ++i;
        return i > first;
    };
    if (!digits())
        return false;
    if (i == text.size())
        return true;
    if (text.at(i) != QLatin1Char('.'))
        return false;
    ++i;
    return digits() && i == text.size();
}

bool is_hex(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

QByteArray escape_code(char16_t unit)
{
    return QByteArray("_x") + QByteArray::number(unit, 16).toUpper().rightJustified(4, '0') + '_';
}

QString zip_message(zip_t* archive)
{
    return QString::fromUtf8(zip_strerror(archive));
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// An archive being written; discarded unless closed.
class Archive {
public:
    explicit Archive(const QString& path)
    {
        int error = 0;
        m_zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!m_zip) {
            zip_error_t reason;
            zip_error_init_with_code(&reason, error);
            const QString message = QString::fromUtf8(zip_error_strerror(&reason));
            zip_error_fini(&reason);
            throw FileSystemError(QString(native(path) + QStringLiteral(": ") + message));
        }
    }
    ~Archive()
    {
        if (m_zip)
            zip_discard(m_zip);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    void add_bytes(const char* name, const QByteArray& bytes)
    {
        // libzip copies nothing here: the bytes are kept until the archive is closed.
        m_kept.push_back(bytes);
        const QByteArray& kept = m_kept.back();
        zip_source_t* source = zip_source_buffer(m_zip, kept.constData(), static_cast<zip_uint64_t>(kept.size()), 0);
        add(name, source);
    }

    // The sheet, hundreds of megabytes for a long log, is packed at the fastest level: the default one
    // took longer than reading and writing every row, and saved a tenth of the size.
    void add_file(const char* name, const QString& file)
    {
        // -1: to the end of the file, read only when the archive is closed.
        const zip_int64_t index = add(name, zip_source_file(m_zip, QFile::encodeName(file).constData(), 0, -1));
        if (zip_set_file_compression(m_zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0)
            throw FileSystemError(zip_message(m_zip));
    }

    void close(const QString& path)
    {
        if (zip_close(m_zip) != 0)
            throw FileSystemError(QString(native(path) + QStringLiteral(": ") + zip_message(m_zip)));
        m_zip = nullptr;
    }

private:
    zip_int64_t add(const char* name, zip_source_t* source)
    {
        if (!source)
            throw FileSystemError(zip_message(m_zip));
        const zip_int64_t index = zip_file_add(m_zip, name, source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw FileSystemError(zip_message(m_zip));
        }
        return index;
    }

    zip_t* m_zip = nullptr;
    std::vector<QByteArray> m_kept;
};

// Text as a cell takes it (see XlsxWriter::cell_text), appended to out.
void append_cell_text(QByteArray& out, const QString& text)
{
    QString cut = text.left(MAX_CELL_UNITS);
    if (!cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    // Runs of characters that need nothing are converted at once: one conversion per character cost
    // more than the rest of a row.
    qsizetype plain = 0;
    const auto take_plain = [&](qsizetype end) {
        if (end > plain)
            out += QStringView(cut).mid(plain, end - plain).toUtf8();
    };
    const auto put = [&](qsizetype at, qsizetype length, const QByteArray& written) {
        take_plain(at);
        out += written;
        plain = at + length;
    };
    for (qsizetype i = 0; i < cut.size(); ++i) {
        const QChar c = cut.at(i);
        const char16_t u = c.unicode();
        if (u == u'&')
            put(i, 1, "&amp;");
        else if (u == u'<')
            put(i, 1, "&lt;");
        else if (u == u'>')
            put(i, 1, "&gt;");
        else if (u == u'"')
            put(i, 1, "&quot;");
        else if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0xFFFE || u == 0xFFFF)
            put(i, 1, escape_code(u));
        else if (c.isHighSurrogate() && i + 1 < cut.size() && cut.at(i + 1).isLowSurrogate())
            ++i; // a whole pair is written as it is
        else if (c.isSurrogate())
            put(i, 1, "\xEF\xBF\xBD"); // a lone half of a pair: the replacement character
        else if (u == u'_' && i + 6 < cut.size() && cut.at(i + 1) == QLatin1Char('x') && is_hex(cut.at(i + 2)) &&
                 is_hex(cut.at(i + 3)) && is_hex(cut.at(i + 4)) && is_hex(cut.at(i + 5)) &&
                 cut.at(i + 6) == QLatin1Char('_'))
            put(i, 1, "_x005F_"); // an underscore that would otherwise start an escape
    }
    take_plain(cut.size());
}

// The cells are appended to their row's bytes, which are written once.
void text_cell(QByteArray& out, const QByteArray& ref, const QString& text, int style = 0)
{
    out += "<c r=\"";
    out += ref;
    out += "\" t=\"inlineStr\"";
    if (style) {
        out += " s=\"";
        out += QByteArray::number(style);
        out += '"';
    }
    out += "><is><t xml:space=\"preserve\">";
    append_cell_text(out, text);
    out += "</t></is></c>";
}

void value_cell(QByteArray& out, const QByteArray& ref, const QByteArray& value, int style)
{
    out += "<c r=\"";
    out += ref;
    out += "\" s=\"";
    out += QByteArray::number(style);
    out += "\"><v>";
    out += value;
    out += "</v></c>";
}

// A stored amount as a decimal number: "12345.67" as the preview stores it, "12 345,67" as a
// document may give it; nullopt for anything else.
std::optional<QString> amount_decimal(const QString& stored)
{
    QString text;
    for (const QChar c : stored)
        if (!is_unicode_space(c.unicode()))
            text += c == QLatin1Char(',') ? QLatin1Char('.') : c;
    if (!is_decimal(text))
        return std::nullopt;
    return text;
}

// A zone's offset from UTC with the span of time it holds for, between two of the zone's
// transitions: the filing times of a log mostly fall in a few such spans, and each conversion of its
// own cost as much as the rest of the row.
class ZoneOffsets {
public:
    explicit ZoneOffsets(const QTimeZone& zone) : m_zone(zone) {}

    // when as the zone's wall clock shows it (kept as UTC, which no conversion moves).
    [[nodiscard]] QDateTime wall_clock(const QDateTime& when)
    {
        const qint64 at = when.toMSecsSinceEpoch();
        if (at < m_from || at >= m_until)
            learn(when);
        return QDateTime::fromMSecsSinceEpoch(at + qint64(m_offset) * 1000, Qt::UTC);
    }

private:
    void learn(const QDateTime& when)
    {
        m_offset = m_zone.offsetFromUtc(when);
        const qint64 at = when.toMSecsSinceEpoch();
        const QTimeZone::OffsetData next = m_zone.nextTransition(when);
        m_until = next.atUtc.isValid() ? next.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
        const QTimeZone::OffsetData previous = m_zone.previousTransition(when);
        m_from = previous.atUtc.isValid() ? previous.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
        // A time right at a transition: the span begins with it.
        if (m_zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(at - 1, Qt::UTC)) != m_offset)
            m_from = at;
        if (!m_zone.hasTransitions()) {
            m_from = std::numeric_limits<qint64>::min();
            m_until = std::numeric_limits<qint64>::max();
        } else if (m_from > at || m_until <= at) {
            m_from = at; // only this instant is known
            m_until = at + 1;
        }
    }

    QTimeZone m_zone;
    qint64 m_from = 0;
    qint64 m_until = 0;
    int m_offset = 0;
};

XlsxCell time_cell(const QString& stored, ZoneOffsets& zone)
{
    const QDateTime when = parse_iso_datetime(stored);
    if (!when.isValid())
        return stored.isEmpty() ? XlsxCell() : XlsxCell(stored);
    return zone.wall_clock(when);
}

// yyyy-MM-dd, as stored; the general parser costs more than the rest of the row.
QDate stored_date(const QString& stored)
{
    if (stored.size() != 10 || stored.at(4) != QLatin1Char('-') || stored.at(7) != QLatin1Char('-'))
        return {};
    const auto number = [&](qsizetype from, qsizetype length) {
        int value = 0;
        for (qsizetype i = from; i < from + length; ++i) {
            if (!is_digit(stored.at(i)))
                return -1;
            value = value * 10 + (stored.at(i).unicode() - u'0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    if (year < 0 || month < 0 || day < 0)
        return {};
    return QDate(year, month, day); // invalid for a day the month lacks
}

XlsxCell date_cell(const QString& stored)
{
    const QDate date = stored_date(stored);
    if (!date.isValid())
        return stored.isEmpty() ? XlsxCell() : XlsxCell(stored);
    return date;
}

XlsxCell text_or_empty(const QString& text)
{
    return text.isEmpty() ? XlsxCell() : XlsxCell(text);
}

// Thrown through the row visitor to stop the walk.
struct Stopped {};

} // namespace

XlsxWriter::XlsxWriter(const QString& path, const QString& sheet_name, const std::vector<Column>& columns)
    : m_path(path), m_sheet_name(sheet_name), m_columns(columns),
      m_sheet(QDir(QDir::tempPath()).filePath(QStringLiteral("quillby-sheet-XXXXXX.xml")))
{
    if (!m_sheet.open())
        throw FileSystemError(QString(native(m_sheet.fileTemplate()) + QStringLiteral(": ") + m_sheet.errorString()));
    QByteArray head = XML_HEAD;
    head += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<sheetViews><sheetView workbookViewId=\"0\">"
            "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
            "</sheetView></sheetViews><cols>";
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        const QByteArray n = QByteArray::number(static_cast<qulonglong>(i + 1));
        head += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + QByteArray::number(m_columns[i].width) +
                "\" customWidth=\"1\"/>";
    }
    head += "</cols><sheetData><row r=\"1\">";
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        m_letters.push_back(column_name(i));
        text_cell(head, m_letters.back() + '1', m_columns[i].header, STYLE_HEADER);
    }
    head += "</row>";
    put(head);
}

XlsxWriter::~XlsxWriter() = default;

namespace {
constexpr qsizetype PENDING_BYTES = 1 << 20;
} // namespace

void XlsxWriter::put(const QByteArray& bytes)
{
    m_pending += bytes;
    if (m_pending.size() >= PENDING_BYTES)
        write_pending();
}

void XlsxWriter::write_pending()
{
    if (m_sheet.write(m_pending) != m_pending.size())
        throw FileSystemError(QString(native(m_sheet.fileName()) + QStringLiteral(": ") + m_sheet.errorString()));
    m_pending.resize(0); // the capacity stays for the next rows
}

void XlsxWriter::add_row(const std::vector<XlsxCell>& cells)
{
    ++m_rows;
    const QByteArray r = QByteArray::number(m_rows);
    // Straight into the rows waiting for the file: no buffer of its own per row.
    QByteArray& out = m_pending;
    out += "<row r=\"";
    out += r;
    out += "\">";
    for (std::size_t i = 0; i < cells.size() && i < m_columns.size(); ++i) {
        const QByteArray ref = m_letters[i] + r;
        const XlsxCell& cell = cells[i];
        if (const auto* text = std::get_if<QString>(&cell)) {
            text_cell(out, ref, *text);
        } else if (const auto* number = std::get_if<XlsxNumber>(&cell)) {
            if (is_decimal(number->decimal))
                value_cell(out, ref, number->decimal.toLatin1(), STYLE_AMOUNT);
            else
                text_cell(out, ref, number->decimal);
        } else if (const auto* date = std::get_if<QDate>(&cell)) {
            if (date->isValid())
                value_cell(out, ref, serial(*date), STYLE_DATE);
        } else if (const auto* when = std::get_if<QDateTime>(&cell)) {
            if (when->isValid())
                value_cell(out, ref, serial(when->date(), when->time()), STYLE_DATETIME);
        }
    }
    out += "</row>\n";
    if (out.size() >= PENDING_BYTES)
        write_pending();
}

void XlsxWriter::commit()
{
    if (m_committed)
        return;
    put("</sheetData></worksheet>");
    write_pending();
    if (!m_sheet.flush())
        throw FileSystemError(QString(native(m_sheet.fileName()) + QStringLiteral(": ") + m_sheet.errorString()));

    const QByteArray workbook =
        QByteArray(XML_HEAD) +
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet name=\"" +
        cell_text(m_sheet_name) + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    // libzip writes a temporary file beside the target and renames it at close: the target is either
    // the old file or the whole new one.
    Archive archive(m_path);
    archive.add_bytes("[Content_Types].xml", QByteArray(XML_HEAD) + CONTENT_TYPES);
    archive.add_bytes("_rels/.rels", QByteArray(XML_HEAD) + PACKAGE_RELS);
    archive.add_bytes("xl/workbook.xml", workbook);
    archive.add_bytes("xl/_rels/workbook.xml.rels", QByteArray(XML_HEAD) + WORKBOOK_RELS);
    archive.add_bytes("xl/styles.xml", QByteArray(XML_HEAD) + STYLES);
    archive.add_file("xl/worksheets/sheet1.xml", m_sheet.fileName());
    archive.close(m_path);
    m_committed = true;
}

QByteArray XlsxWriter::cell_text(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() + 16);
    append_cell_text(out, text);
    return out;
}

QString filed_destination(const Row& row)
{
    const QString folder = row.text(QStringLiteral("suggested_folder"));
    const QString name = row.text(QStringLiteral("suggested_name"));
    if (folder.isEmpty())
        return name;
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()))
        return folder + name;
    return QString(folder + QDir::separator() + name);
}

std::optional<qint64> export_log_xlsx(Repository& repo, const QString& search, const QString& path,
                                      const ExportStep& step, const QTimeZone& zone)
{
    const AttachmentStatus filed = AttachmentStatus::Processed;
    const qint64 total = step ? repo.attachment_count(filed, search) : 0;
    if (step && !step(0, total))
        return std::nullopt;
    XlsxWriter sheet(path, QStringLiteral("Журнал"),
                     {{QStringLiteral("Дата подшивки"), 17},
                      {QStringLiteral("Отправитель"), 28},
                      {QStringLiteral("Файл"), 36},
                      {QStringLiteral("Категория"), 12},
                      {QStringLiteral("Компания"), 30},
                      {QStringLiteral("ИНН"), 13},
                      {QStringLiteral("Номер"), 12},
                      {QStringLiteral("Дата документа"), 15},
                      {QStringLiteral("Сумма"), 15},
                      {QStringLiteral("Валюта"), 8},
                      {QStringLiteral("Путь"), 60}});
    ZoneOffsets offsets(zone);
    qint64 written = 0;
    try {
        repo.each_filed_log_row(search, [&](const Row& row) {
            const QString amount = row.text(QStringLiteral("amount"));
            const std::optional<QString> decimal = amount_decimal(amount);
            sheet.add_row({
                time_cell(row.text(QStringLiteral("processed_at")), offsets),
                text_or_empty(row.text(QStringLiteral("sender"))),
                text_or_empty(row.text(QStringLiteral("original_filename"))),
                text_or_empty(row.text(QStringLiteral("category"))),
                text_or_empty(row.text(QStringLiteral("company"))),
                text_or_empty(row.text(QStringLiteral("company_inn"))),
                text_or_empty(row.text(QStringLiteral("document_number"))),
                date_cell(row.text(QStringLiteral("document_date"))),
                decimal ? XlsxCell(XlsxNumber{*decimal}) : text_or_empty(amount),
                text_or_empty(row.text(QStringLiteral("currency"))),
                text_or_empty(filed_destination(row)),
            });
            ++written;
            if (step && written % STEP_ROWS == 0 && !step(written, total))
                throw Stopped{};
        });
    } catch (const Stopped&) {
        return std::nullopt;
    }
    sheet.commit();
    if (step)
        (void)step(written, total);
    return written;
}

} // namespace quillby
