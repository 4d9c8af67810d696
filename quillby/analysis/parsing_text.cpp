#include "quillby/analysis/parsing.h"

#include "quillby/analysis/rtf.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/app_log.h"
#include "quillby/base/file_kinds.h"
#include "quillby/base/platform.h"
#include "quillby/base/text.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <pugixml.hpp>
#include <zip.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillby {

namespace {

// Attachments are untrusted: every part read from an archive is bounded by the bytes actually
// inflated, because the sizes an archive declares can lie.
constexpr qint64 SMALL_PART_CAP = qint64(8) << 20;     // relationships, workbook, styles
constexpr qint64 DOCUMENT_PART_CAP = qint64(32) << 20; // word/document.xml, read whole
constexpr qint64 SHEET_PART_CAP = qint64(16) << 20;    // worksheets and shared strings, read as a prefix

constexpr int PDF_PAGES = 20;
constexpr int XLSX_SHEETS = 3;
constexpr int XLSX_ROWS = 50;
constexpr int XLSX_COLUMNS = 20;

// Any reader failure unwinds to extract_text, which turns it into the empty text.
struct ReadFailure {};

[[noreturn]] void fail()
{
    throw ReadFailure{};
}

bool is_regular_file(const QString& path)
{
    // A FIFO or device named like a document would block or never end.
    return QFileInfo(path).isFile();
}

// ---------------------------------------------------------------- PDF

void route_poppler_message(const std::string& message, void*)
{
    report_library_message(QtWarningMsg, "poppler", QString::fromStdString(message).trimmed());
}

ExtractedText pdf_text(const QString& path)
{
    static std::once_flag routed;
    std::call_once(routed, [] { poppler::set_debug_error_function(&route_poppler_message, nullptr); });

    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_file(QFile::encodeName(path).toStdString()));
    if (!document || document->is_locked())
        fail();
    const int pages = std::min(document->pages(), PDF_PAGES);
    ExtractedText out;
    for (int i = 0; i < pages; ++i) {
        const std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page)
            fail();
        const poppler::ustring text = page->text();
        QString page_text = QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data()), qsizetype(text.size()));
        // The text output device ends every page with a form feed; it is a page separator, not text.
        if (page_text.endsWith(QLatin1Char('\f')))
            page_text.chop(1);
        if (i > 0)
            out.text += QLatin1Char('\n');
        out.page_starts.push_back(out.text.size());
        out.text += page_text;
    }
    return out;
}

// ---------------------------------------------------------------- ZIP and XML helpers

class ZipArchive {
public:
    explicit ZipArchive(const QString& path)
    {
        int error = 0;
        m_zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
        if (!m_zip)
            fail();
    }
    ~ZipArchive() { zip_discard(m_zip); }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    [[nodiscard]] bool contains(const QString& name) const { return locate(name) >= 0; }

    // The whole entry; fails when it inflates to more than `cap` bytes.
    [[nodiscard]] QByteArray read(const QString& name, qint64 cap) const
    {
        bool truncated = false;
        QByteArray bytes = read_prefix(name, cap, &truncated);
        if (truncated)
            fail();
        return bytes;
    }

    // At most `cap` bytes from the start of the entry; `truncated` tells whether more followed.
    [[nodiscard]] QByteArray read_prefix(const QString& name, qint64 cap, bool* truncated) const
    {
        const zip_int64_t index = locate(name);
        if (index < 0)
            fail();
        zip_file_t* file = zip_fopen_index(m_zip, zip_uint64_t(index), 0);
        if (!file)
            fail();
        QByteArray bytes;
        std::array<char, 65536> chunk{};
        *truncated = false;
        while (true) {
            const zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
            if (n < 0) {
                zip_fclose(file);
                fail();
            }
            if (n == 0)
                break;
            const qint64 room = cap - bytes.size();
            if (n > room) {
                bytes.append(chunk.data(), qsizetype(room));
                *truncated = true;
                break;
            }
            bytes.append(chunk.data(), qsizetype(n));
        }
        zip_fclose(file);
        return bytes;
    }

private:
    [[nodiscard]] zip_int64_t locate(const QString& name) const
    {
        // Part names of office packages compare without regard to case.
        return zip_name_locate(m_zip, name.toUtf8().constData(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
    }

    zip_t* m_zip = nullptr;
};

// Parses XML; a parse error is a failure unless the buffer was cut on purpose, in which case the
// part parsed before the cut is kept and the caller decides whether it is enough.
void parse_xml(pugi::xml_document& document, const QByteArray& bytes, bool truncated)
{
    const pugi::xml_parse_result result = document.load_buffer(
        bytes.constData(), size_t(bytes.size()), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!result && !truncated)
        fail();
}

// Namespace prefixes vary between writers; elements are recognised by local name.
const char* local_name(const pugi::xml_node& node)
{
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

bool is(const pugi::xml_node& node, const char* name)
{
    return node.type() == pugi::node_element && std::strcmp(local_name(node), name) == 0;
}

pugi::xml_node child(const pugi::xml_node& node, const char* name)
{
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (is(c, name))
            return c;
    return {};
}

pugi::xml_attribute attribute(const pugi::xml_node& node, const char* name)
{
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const char* n = a.name();
        const char* colon = std::strrchr(n, ':');
        if (std::strcmp(colon ? colon + 1 : n, name) == 0)
            return a;
    }
    return {};
}

QString utf8(const char* text)
{
    return QString::fromUtf8(text);
}

QString node_text(const pugi::xml_node& node)
{
    QString out;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
            out += utf8(c.value());
    return out;
}

// Depth-first walk without recursion (crafted documents can nest deeply). `visit` returns false to skip
// an element's subtree.
template <typename Visit>
void walk(const pugi::xml_node& root, Visit visit)
{
    pugi::xml_node node = root.first_child();
    while (node && node != root) {
        const bool descend = visit(node);
        if (descend && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling())
            node = node.parent();
        if (node && node != root)
            node = node.next_sibling();
    }
}

struct Relationship {
    QString type;
    QString target; // resolved part name, without leading slash
};

QString folder_of(const QString& part)
{
    const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : part.left(slash + 1);
}

QString resolve_part(const QString& base_folder, const QString& target)
{
    const QString joined = target.startsWith(QLatin1Char('/')) ? target.mid(1) : base_folder + target;
    QStringList parts;
    for (const QString& piece : joined.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String("."))
            continue;
        if (piece == QLatin1String("..")) {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << piece;
    }
    return parts.join(QLatin1Char('/'));
}

// Relationships of `part` (from its _rels/<name>.rels), by id in file order; none when the file is absent.
std::vector<std::pair<QString, Relationship>> relationships(const ZipArchive& zip, const QString& part)
{
    const QString folder = folder_of(part);
    const QString rels = folder + QStringLiteral("_rels/") + part.mid(folder.size()) + QStringLiteral(".rels");
    std::vector<std::pair<QString, Relationship>> out;
    if (!zip.contains(rels))
        return out;
    pugi::xml_document document;
    parse_xml(document, zip.read(rels, SMALL_PART_CAP), false);
    for (pugi::xml_node r = child(document, "Relationships").first_child(); r; r = r.next_sibling()) {
        if (!is(r, "Relationship") || utf8(r.attribute("TargetMode").value()) == QLatin1String("External"))
            continue;
        out.emplace_back(
            utf8(r.attribute("Id").value()),
            Relationship{utf8(r.attribute("Type").value()), resolve_part(folder, utf8(r.attribute("Target").value()))});
    }
    return out;
}

QString target_of_type(const std::vector<std::pair<QString, Relationship>>& rels, QLatin1String type_end)
{
    for (const auto& [id, rel] : rels)
        if (rel.type.endsWith(type_end))
            return rel.target;
    return {};
}

QString main_part(const ZipArchive& zip, const QString& fallback)
{
    const QString target = target_of_type(relationships(zip, QString()), QLatin1String("/officeDocument"));
    return target.isEmpty() ? fallback : target;
}

// ---------------------------------------------------------------- DOCX

QString paragraph_text(const pugi::xml_node& paragraph)
{
    QString out;
    walk(paragraph, [&](const pugi::xml_node& node) {
        if (node.type() != pugi::node_element)
            return false;
        const char* name = local_name(node);
        // Properties hold tab stops, not tabs; drawings, text boxes and embedded objects are not the
        // paragraph's own text; moved-from text is repeated where it was moved to.
        static constexpr const char* skipped[] = {"pPr",       "rPr",         "drawing",          "pict",
                                                  "object",    "txbxContent", "AlternateContent", "moveFrom",
                                                  "instrText", "delText"};
        for (const char* s : skipped)
            if (std::strcmp(name, s) == 0)
                return false;
        if (std::strcmp(name, "t") == 0) {
            out += node_text(node);
            return false;
        }
        if (std::strcmp(name, "tab") == 0)
            out += QLatin1Char('\t');
        else if (std::strcmp(name, "br") == 0 || std::strcmp(name, "cr") == 0)
            out += QLatin1Char('\n');
        return true;
    });
    return out;
}

// Tables inside table cells deeper than this are left out: real documents nest two or three levels,
// a crafted one could nest thousands.
constexpr int DOCX_TABLE_DEPTH = 8;

// The paragraphs read so far, one a line, up to enough UTF-16 units for max_chars code points (the rest
// would be cut anyway).
class DocxLines {
public:
    explicit DocxLines(int max_chars) : m_limit(2 * qsizetype(max_chars)) {}

    [[nodiscard]] bool full() const { return m_text.size() >= m_limit; }

    void add(const pugi::xml_node& paragraph) { add_text(paragraph_text(paragraph)); }

    void add_text(const QString& text)
    {
        if (!m_first)
            m_text += QLatin1Char('\n');
        m_first = false;
        m_text += text;
    }

    [[nodiscard]] QString take() { return std::move(m_text); }

private:
    qsizetype m_limit;
    QString m_text;
    bool m_first = true;
};

// The paragraphs of the body or of a table cell in document order; a table is read row by row, cell by
// cell, each cell's own tables at the next depth.
void docx_blocks(const pugi::xml_node& container, int depth, DocxLines& lines)
{
    for (pugi::xml_node node = container.first_child(); node && !lines.full(); node = node.next_sibling()) {
        if (is(node, "p")) {
            lines.add(node);
            continue;
        }
        if (!is(node, "tbl") || depth >= DOCX_TABLE_DEPTH)
            continue;
        for (pugi::xml_node row = node.first_child(); row && !lines.full(); row = row.next_sibling()) {
            if (!is(row, "tr"))
                continue;
            for (pugi::xml_node cell = row.first_child(); cell && !lines.full(); cell = cell.next_sibling())
                if (is(cell, "tc"))
                    docx_blocks(cell, depth + 1, lines);
        }
    }
}

QString docx_text(const QString& path, int max_chars)
{
    const ZipArchive zip(path);
    const QString part = main_part(zip, QStringLiteral("word/document.xml"));
    pugi::xml_document document;
    parse_xml(document, zip.read(part, DOCUMENT_PART_CAP), false);
    const pugi::xml_node body = child(child(document, "document"), "body");
    if (!body)
        fail();
    DocxLines lines(max_chars);
    docx_blocks(body, 0, lines);
    return lines.take();
}

// ---------------------------------------------------------------- XLSX

bool is_builtin_date_format(int id)
{
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A number format shows a date or time when its first section uses a date or time code outside
// quoted text, escapes and bracketed modifiers (colours, locales, conditions); [h], [mm], [ss] are
// elapsed-time codes.
bool is_date_format_code(const QString& code)
{
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (c == u';')
            return false;
        if (c == u'"') {
            const qsizetype end = code.indexOf(QLatin1Char('"'), i + 1);
            if (end < 0)
                return false;
            i = end;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            ++i;
        } else if (c == u'[') {
            const qsizetype end = code.indexOf(QLatin1Char(']'), i + 1);
            if (end < 0)
                return false;
            const QString inner = code.mid(i + 1, end - i - 1).toLower();
            if (!inner.isEmpty() &&
                (inner.count(QLatin1Char('h')) == inner.size() || inner.count(QLatin1Char('m')) == inner.size() ||
                 inner.count(QLatin1Char('s')) == inner.size()))
                return true;
            i = end;
        } else if (QStringLiteral("dmyhsDMYHS").contains(c)) {
            return true;
        }
    }
    return false;
}

// Per cell-format index: whether numbers in it are dates.
std::vector<bool> date_styles(const ZipArchive& zip, const QString& part)
{
    std::vector<bool> out;
    if (part.isEmpty() || !zip.contains(part))
        return out;
    pugi::xml_document document;
    parse_xml(document, zip.read(part, SMALL_PART_CAP), false);
    const pugi::xml_node sheet = child(document, "styleSheet");
    QHash<int, bool> custom;
    for (pugi::xml_node f = child(sheet, "numFmts").first_child(); f; f = f.next_sibling())
        if (is(f, "numFmt"))
            custom.insert(f.attribute("numFmtId").as_int(-1),
                          is_date_format_code(utf8(f.attribute("formatCode").value())));
    for (pugi::xml_node xf = child(sheet, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
        if (!is(xf, "xf"))
            continue;
        const int id = xf.attribute("numFmtId").as_int(0);
        out.push_back(custom.contains(id) ? custom.value(id) : is_builtin_date_format(id));
    }
    return out;
}

// The text of a string item (<si> or <is>): its runs, without phonetic guides.
QString string_item_text(const pugi::xml_node& item)
{
    QString out;
    walk(item, [&](const pugi::xml_node& node) {
        if (node.type() != pugi::node_element || is(node, "rPh"))
            return false;
        if (is(node, "t")) {
            out += node_text(node);
            return false;
        }
        return true;
    });
    return out;
}

QString date_time_text(const QDateTime& value)
{
    return value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A serial date of the 1900 system (with its phantom 29 February 1900) or of the 1904 system.
std::optional<QString> serial_date_text(double serial, bool date1904)
{
    if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0)
        return std::nullopt;
    const qint64 seconds = std::llround(serial * 86400.0);
    const qint64 days = seconds / 86400;
    const int time = int(seconds % 86400);
    QDate date;
    if (date1904)
        date = QDate(1904, 1, 1).addDays(days);
    else if (days >= 61 || days == 0)
        date = QDate(1899, 12, 30).addDays(days);
    else if (days == 60)
        date = QDate(1900, 2, 28);
    else
        date = QDate(1899, 12, 31).addDays(days);
    return date_time_text(QDateTime(date, QTime(0, 0).addSecs(time)));
}

QString number_text(double value)
{
    if (value == 0)
        return QStringLiteral("0");
    // Shortest round-trip digits in plain decimal notation: whole numbers come out without a point.
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

struct RawCell {
    QString type;
    QString value; // <v>, or the inline string
    bool has_value = false;
    int style = 0;
};

struct SheetRows {
    int rows = 0;                                           // lines this sheet gives
    std::map<int, std::array<RawCell, XLSX_COLUMNS>> cells; // row -> columns 1..20
};

int column_of(const char* reference, int fallback)
{
    int column = 0;
    const char* p = reference;
    for (; *p >= 'A' && *p <= 'Z'; ++p) {
        column = column * 26 + (*p - 'A' + 1);
        if (column > 16384)
            return -1;
    }
    return column == 0 ? fallback : column;
}

SheetRows read_sheet(const ZipArchive& zip, const QString& part)
{
    bool truncated = false;
    const QByteArray bytes = zip.read_prefix(part, SHEET_PART_CAP, &truncated);
    pugi::xml_document document;
    parse_xml(document, bytes, truncated);
    const pugi::xml_node data = child(child(document, "worksheet"), "sheetData");
    if (!data && !truncated)
        fail();
    SheetRows sheet;
    bool beyond = false;
    int row_number = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
        if (!is(row, "row"))
            continue;
        const int r = row.attribute("r").as_int(row_number + 1);
        if (r <= 0)
            fail();
        if (r > XLSX_ROWS) {
            beyond = true;
            break;
        }
        row_number = r;
        sheet.rows = std::max(sheet.rows, r);
        int column = 0;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (!is(c, "c"))
                continue;
            column = column_of(c.attribute("r").value(), column + 1);
            if (column < 1)
                fail();
            if (column > XLSX_COLUMNS)
                continue;
            RawCell cell;
            cell.type = utf8(c.attribute("t").value());
            cell.style = c.attribute("s").as_int(0);
            if (cell.type == QLatin1String("inlineStr")) {
                const pugi::xml_node item = child(c, "is");
                cell.has_value = bool(item);
                cell.value = string_item_text(item);
            } else if (const pugi::xml_node v = child(c, "v")) {
                cell.has_value = true;
                cell.value = node_text(v);
            }
            sheet.cells[r][size_t(column - 1)] = cell;
        }
    }
    // A cut part is usable only when it reached past the last row read; the rows before are whole.
    if (truncated && !beyond)
        fail();
    // A stored row past the limit means the sheet runs on: every row up to the limit gets its line.
    if (beyond)
        sheet.rows = XLSX_ROWS;
    return sheet;
}

std::vector<QString> shared_strings(const ZipArchive& zip, const QString& part, int needed)
{
    std::vector<QString> out;
    if (needed <= 0)
        return out;
    if (part.isEmpty())
        fail();
    bool truncated = false;
    const QByteArray bytes = zip.read_prefix(part, SHEET_PART_CAP, &truncated);
    pugi::xml_document document;
    parse_xml(document, bytes, truncated);
    for (pugi::xml_node si = child(document, "sst").first_child(); si; si = si.next_sibling())
        if (is(si, "si"))
            out.push_back(string_item_text(si));
    // After a cut the last item may be incomplete: only the items before it count.
    if (truncated && !out.empty())
        out.pop_back();
    if (int(out.size()) < needed)
        fail();
    return out;
}

QString cell_text(const RawCell& cell, const std::vector<QString>& strings, const std::vector<bool>& dates,
                  bool date1904)
{
    if (!cell.has_value)
        return {};
    const QString& type = cell.type;
    if (type == QLatin1String("s")) {
        bool ok = false;
        const int index = cell.value.trimmed().toInt(&ok);
        if (!ok || index < 0 || size_t(index) >= strings.size())
            fail();
        return strings[size_t(index)];
    }
    if (type == QLatin1String("inlineStr") || type == QLatin1String("str") || type == QLatin1String("e"))
        return cell.value;
    if (type == QLatin1String("b")) {
        const QString v = cell.value.trimmed();
        return v == QLatin1String("1") || v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
                   ? QStringLiteral("True")
                   : QStringLiteral("False");
    }
    if (type == QLatin1String("d")) {
        const QString v = cell.value.trimmed();
        QDateTime when = QDateTime::fromString(v, Qt::ISODateWithMs);
        if (!when.isValid()) {
            const QDate day = QDate::fromString(v, Qt::ISODate);
            if (day.isValid())
                when = QDateTime(day, QTime(0, 0));
        }
        return when.isValid() ? date_time_text(QDateTime(when.date(), when.time())) : v;
    }
    const QString v = cell.value.trimmed();
    if (v.isEmpty())
        return {};
    bool ok = false;
    const qlonglong whole = v.toLongLong(&ok);
    const bool is_date = cell.style >= 0 && size_t(cell.style) < dates.size() && dates[size_t(cell.style)];
    if (ok && !is_date)
        return QString::number(whole);
    const double number = v.toDouble(&ok);
    if (!ok)
        fail();
    if (is_date) {
        if (const std::optional<QString> text = serial_date_text(number, date1904))
            return *text;
    }
    return number_text(number);
}

QString xlsx_text(const QString& path)
{
    const ZipArchive zip(path);
    const QString workbook_part = main_part(zip, QStringLiteral("xl/workbook.xml"));
    const auto rels = relationships(zip, workbook_part);
    pugi::xml_document workbook;
    parse_xml(workbook, zip.read(workbook_part, SMALL_PART_CAP), false);
    const pugi::xml_node root = child(workbook, "workbook");
    const QString date1904_value = utf8(child(root, "workbookPr").attribute("date1904").value());
    const bool date1904 = date1904_value == QLatin1String("1") || date1904_value == QLatin1String("true");

    // Worksheets in workbook order; chart sheets and macro sheets are not worksheets.
    QStringList sheet_parts;
    for (pugi::xml_node sheet = child(root, "sheets").first_child(); sheet && sheet_parts.size() < XLSX_SHEETS;
         sheet = sheet.next_sibling()) {
        if (!is(sheet, "sheet"))
            continue;
        const QString id = utf8(attribute(sheet, "id").value());
        for (const auto& [rel_id, rel] : rels) {
            if (rel_id == id) {
                if (rel.type.endsWith(QLatin1String("/worksheet")))
                    sheet_parts << rel.target;
                break;
            }
        }
    }

    std::vector<SheetRows> sheets;
    int needed_strings = 0;
    for (const QString& part : sheet_parts) {
        sheets.push_back(read_sheet(zip, part));
        for (const auto& [row, cells] : sheets.back().cells)
            for (const RawCell& cell : cells)
                if (cell.has_value && cell.type == QLatin1String("s"))
                    needed_strings = std::max(needed_strings, cell.value.trimmed().toInt() + 1);
    }
    const std::vector<QString> strings =
        shared_strings(zip, target_of_type(rels, QLatin1String("/sharedStrings")), needed_strings);
    const std::vector<bool> dates = date_styles(zip, target_of_type(rels, QLatin1String("/styles")));

    QStringList lines;
    for (const SheetRows& sheet : sheets) {
        for (int r = 1; r <= sheet.rows; ++r) {
            const auto it = sheet.cells.find(r);
            QStringList values;
            if (it != sheet.cells.end()) {
                for (const RawCell& cell : it->second) {
                    const QString text = cell_text(cell, strings, dates, date1904);
                    if (!text.isEmpty())
                        values << text;
                }
            }
            lines << values.join(QLatin1Char(' '));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- ODT and ODS

// Lists and tables nested deeper than this are left out, as in DOCX.
constexpr int ODF_DEPTH = 8;
// A run of spaces (<text:s text:c="N"/>) longer than this is a crafted one.
constexpr int ODF_MAX_SPACES = 100;

QString odf_paragraph_text(const pugi::xml_node& paragraph)
{
    QString out;
    walk(paragraph, [&](const pugi::xml_node& node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            out += utf8(node.value());
            return false;
        }
        if (node.type() != pugi::node_element)
            return false;
        const char* name = local_name(node);
        // Notes, comments, frames and change marks are not the paragraph's own running text.
        static constexpr const char* skipped[] = {"note",       "annotation", "frame",       "change-start",
                                                  "change-end", "change",     "bookmark-ref"};
        for (const char* s : skipped)
            if (std::strcmp(name, s) == 0)
                return false;
        if (std::strcmp(name, "s") == 0) {
            out += QString(std::clamp(attribute(node, "c").as_int(1), 1, ODF_MAX_SPACES), QLatin1Char(' '));
            return false;
        }
        if (std::strcmp(name, "tab") == 0)
            out += QLatin1Char('\t');
        else if (std::strcmp(name, "line-break") == 0)
            out += QLatin1Char('\n');
        return true;
    });
    return out;
}

// Paragraphs and headings in document order; lists item by item, tables row by row and cell by cell.
void odt_blocks(const pugi::xml_node& container, int depth, DocxLines& lines)
{
    for (pugi::xml_node node = container.first_child(); node && !lines.full(); node = node.next_sibling()) {
        if (is(node, "p") || is(node, "h")) {
            lines.add_text(odf_paragraph_text(node));
            continue;
        }
        if (depth >= ODF_DEPTH)
            continue;
        static constexpr const char* containers[] = {"list",       "list-item",         "list-header", "section",
                                                     "table",      "table-header-rows", "table-rows",  "table-row",
                                                     "table-cell", "table-row-group",   "index-body"};
        for (const char* c : containers) {
            if (is(node, c)) {
                odt_blocks(node, depth + 1, lines);
                break;
            }
        }
    }
}

pugi::xml_node odf_body(const ZipArchive& zip, pugi::xml_document& document, const char* kind, qint64 cap)
{
    parse_xml(document, zip.read(QStringLiteral("content.xml"), cap), false);
    const pugi::xml_node body = child(child(child(document, "document-content"), "body"), kind);
    if (!body)
        fail();
    return body;
}

QString odt_text(const QString& path, int max_chars)
{
    const ZipArchive zip(path);
    pugi::xml_document document;
    const pugi::xml_node body = odf_body(zip, document, "text", DOCUMENT_PART_CAP);
    DocxLines lines(max_chars);
    odt_blocks(body, 0, lines);
    return lines.take();
}

// A cell's value as the XLSX reader gives it: numbers in plain form, dates as YYYY-MM-DD HH:MM:SS,
// logical values as True or False, anything else as its shown text.
QString ods_cell_text(const pugi::xml_node& cell)
{
    const QString type = utf8(attribute(cell, "value-type").value());
    if (type == QLatin1String("float") || type == QLatin1String("percentage") || type == QLatin1String("currency")) {
        bool ok = false;
        const double number = utf8(attribute(cell, "value").value()).toDouble(&ok);
        if (ok)
            return number_text(number);
    } else if (type == QLatin1String("date")) {
        const QString value = utf8(attribute(cell, "date-value").value());
        QDateTime when = QDateTime::fromString(value, Qt::ISODateWithMs);
        if (!when.isValid())
            when = QDateTime(QDate::fromString(value, Qt::ISODate), QTime(0, 0));
        if (when.isValid())
            return date_time_text(QDateTime(when.date(), when.time()));
    } else if (type == QLatin1String("boolean")) {
        const QString value = utf8(attribute(cell, "boolean-value").value());
        return value == QLatin1String("true") ? QStringLiteral("True") : QStringLiteral("False");
    }
    QStringList paragraphs;
    for (pugi::xml_node p = cell.first_child(); p; p = p.next_sibling())
        if (is(p, "p"))
            paragraphs << odf_paragraph_text(p);
    return paragraphs.join(QLatin1Char(' '));
}

struct OdsSheet {
    std::map<int, QStringList> rows; // row (1-based) -> values of columns 1..20 with a value, in order
    bool beyond = false;             // a value stands after row 50
};

// Rows of a table, rows in row groups included; repeated rows and cells count as often as repeated.
void ods_rows(const pugi::xml_node& container, int depth, int& row, OdsSheet& sheet)
{
    for (pugi::xml_node node = container.first_child(); node && row <= XLSX_ROWS; node = node.next_sibling()) {
        if (is(node, "table-header-rows") || is(node, "table-rows") || is(node, "table-row-group")) {
            if (depth < ODF_DEPTH)
                ods_rows(node, depth + 1, row, sheet);
            continue;
        }
        if (!is(node, "table-row"))
            continue;
        const int repeated = std::clamp(attribute(node, "number-rows-repeated").as_int(1), 1, 1 << 24);
        QStringList values;
        int column = 0;
        for (pugi::xml_node cell = node.first_child(); cell && column < XLSX_COLUMNS; cell = cell.next_sibling()) {
            if (!is(cell, "table-cell") && !is(cell, "covered-table-cell"))
                continue;
            const int times = std::clamp(attribute(cell, "number-columns-repeated").as_int(1), 1, XLSX_COLUMNS);
            const QString text = ods_cell_text(cell);
            for (int i = 0; i < times && column < XLSX_COLUMNS; ++i, ++column)
                if (!text.isEmpty())
                    values << text;
        }
        if (!values.isEmpty()) {
            for (int i = 0; i < repeated && row + i <= XLSX_ROWS; ++i)
                sheet.rows[row + i] = values;
            if (qint64(row) + repeated - 1 > XLSX_ROWS)
                sheet.beyond = true;
        }
        row = int(std::min<qint64>(qint64(row) + repeated, XLSX_ROWS + 1));
        if (row > XLSX_ROWS && !values.isEmpty())
            sheet.beyond = true;
    }
}

QString ods_text(const QString& path)
{
    const ZipArchive zip(path);
    pugi::xml_document document;
    const pugi::xml_node body = odf_body(zip, document, "spreadsheet", SHEET_PART_CAP);
    QStringList lines;
    int sheets = 0;
    for (pugi::xml_node table = body.first_child(); table && sheets < XLSX_SHEETS; table = table.next_sibling()) {
        if (!is(table, "table"))
            continue;
        ++sheets;
        OdsSheet sheet;
        int row = 1;
        ods_rows(table, 0, row, sheet);
        // Repeated empty rows pad every sheet to the end: lines run to the last row with a value.
        const int count = sheet.beyond ? XLSX_ROWS : (sheet.rows.empty() ? 0 : sheet.rows.rbegin()->first);
        for (int r = 1; r <= count; ++r) {
            const auto it = sheet.rows.find(r);
            lines << (it == sheet.rows.end() ? QString() : it->second.join(QLatin1Char(' ')));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- DOC and XLS through catdoc

// A converter that takes longer is stuck on a crafted file; the helper's own limit would end it later.
constexpr std::chrono::milliseconds CONVERTER_TIME{15000};

// What the program prints for the file, at most max_bytes of it. It runs as a child of this process
// (inside the helper: under the helper's memory limit) without a shell, with the path as one argument.
QByteArray converted(const char* program, QStringList arguments, const QString& path, qint64 max_bytes)
{
    const QString executable = QStandardPaths::findExecutable(QLatin1String(program));
    if (executable.isEmpty())
        fail();
    // Absolute, so it can never read as an option.
    arguments << QFileInfo(path).absoluteFilePath();
    QString error;
    const std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::start(executable, arguments, &error);
    if (!child)
        fail();
    const auto deadline = std::chrono::steady_clock::now() + CONVERTER_TIME;
    QByteArray out;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child->kill();
            fail();
        }
        const auto read = child->read_some(out, std::min(left, std::chrono::milliseconds(100)));
        if (out.size() >= max_bytes) {
            // Enough for the text's limit; the rest is not wanted.
            child->kill();
            out.truncate(max_bytes);
            return out;
        }
        if (read == platform::ChildProcess::Read::Closed)
            break;
    }
    if (child->ending() != QLatin1String("exit code 0"))
        fail();
    return out;
}

// Word and Excel 97-2003 files are compound files. catdoc prints any other file as it stands, so
// nothing else goes to it: a PDF under a .doc name must not come out as its raw bytes.
void require_compound_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(8) != QByteArray::fromHex("D0CF11E0A1B11AE1"))
        fail();
}

QString doc_text(const QString& path, int max_chars)
{
    require_compound_file(path);
    // -w: a paragraph is one line, as in the other readers.
    QString text =
        decode_utf8_lenient(converted("catdoc", {QStringLiteral("-w"), QStringLiteral("-d"), QStringLiteral("utf-8")},
                                      path, qint64(max_chars) * 4 + 8));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text.trimmed();
}

// One CSV record of xls2csv's output (every cell quoted) from `at`, moving it past the record.
QStringList csv_record_at(const QString& text, qsizetype& at)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (; at < text.size(); ++at) {
        const QChar c = text.at(at);
        if (quoted) {
            if (c == u'"' && at + 1 < text.size() && text.at(at + 1) == u'"') {
                field += c;
                ++at;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            fields << field;
            field.clear();
        } else if (c == u'\n') {
            ++at;
            break;
        } else if (c != u'\r') {
            field += c;
        }
    }
    fields << field;
    return fields;
}

QString xls_text(const QString& path, int max_chars)
{
    require_compound_file(path);
    const QString output =
        decode_utf8_lenient(converted("xls2csv",
                                      {QStringLiteral("-d"), QStringLiteral("utf-8"), QStringLiteral("-q"),
                                       QStringLiteral("3"), QStringLiteral("-f"), QStringLiteral("%Y-%m-%d %H:%M:%S")},
                                      path, qint64(max_chars) * 8 + 4096));
    QStringList lines;
    const QStringList sheets = output.split(QLatin1Char('\f'));
    for (qsizetype s = 0; s < std::min<qsizetype>(sheets.size(), XLSX_SHEETS); ++s) {
        const QString& sheet = sheets.at(s);
        QStringList rows;
        qsizetype at = sheet.startsWith(QLatin1Char('\n')) && s > 0 ? 1 : 0;
        while (at < sheet.size() && rows.size() < XLSX_ROWS) {
            QStringList values;
            const QStringList fields = csv_record_at(sheet, at);
            for (qsizetype c = 0; c < std::min<qsizetype>(fields.size(), XLSX_COLUMNS); ++c)
                if (!fields.at(c).isEmpty())
                    values << fields.at(c);
            rows << values.join(QLatin1Char(' '));
        }
        // Trailing empty rows are the converter's padding, not the sheet's.
        while (!rows.isEmpty() && rows.constLast().isEmpty())
            rows.removeLast();
        lines << rows;
    }
    return lines.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- CSV and TXT

// An RTF file is read whole up to a bound: its markup is several times its text.
constexpr qint64 RTF_FILE_CAP = qint64(64) << 20;

QString rtf_file_text(const QString& path, int max_chars)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail();
    const std::optional<QString> text = rtf_text(file.read(RTF_FILE_CAP), max_chars);
    if (!text)
        fail();
    return *text;
}

QString plain_text(const QString& path, int max_chars)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail();
    // max_chars code points come from at most four bytes each (a line end from two), so a prefix of
    // that length decodes to the same first max_chars characters as the whole file.
    const qint64 limit = std::min<qint64>(file.size(), qint64(max_chars) * 4 + 8);
    const QByteArray bytes = file.read(limit);
    if (bytes.size() != limit)
        fail();
    QString text = decode_utf8_lenient(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

} // namespace

QString extract_text(const QString& path, int max_chars)
{
    return extract_document(path, max_chars).text;
}

ExtractedText extract_document(const QString& path, int max_chars)
{
    const FileKindInfo* kind = file_kind_of_name(file_name(path));
    if (!kind || (kind->traits & TextReadable) == 0 || max_chars <= 0 || !is_regular_file(path))
        return {};
    try {
        ExtractedText out;
        switch (kind->kind) {
        case FileKind::Pdf: out = pdf_text(path); break;
        case FileKind::Word: out.text = docx_text(path, max_chars); break;
        case FileKind::Spreadsheet: out.text = xlsx_text(path); break;
        case FileKind::OpenText: out.text = odt_text(path, max_chars); break;
        case FileKind::OpenSpreadsheet: out.text = ods_text(path); break;
        case FileKind::Rtf: out.text = rtf_file_text(path, max_chars); break;
        case FileKind::LegacyWord: out.text = doc_text(path, max_chars); break;
        case FileKind::LegacySpreadsheet: out.text = xls_text(path, max_chars); break;
        case FileKind::Csv:
        case FileKind::PlainText: out.text = plain_text(path, max_chars); break;
        default: return {}; // a readable kind without a reader here reads as no text
        }
        out.text = left_code_points(out.text, max_chars);
        // A page that starts after the cut is not in the text; one that starts exactly at it is empty there.
        while (!out.page_starts.empty() && out.page_starts.back() > out.text.size())
            out.page_starts.pop_back();
        return out;
    } catch (...) {
        // poppler, pugixml and the standard library may throw (bad_alloc among them).
        return {};
    }
}

} // namespace quillby
