/*
 * Fills a scratch database with filed attachments, exports them with export_log_xlsx and reads the
 * result back with libzip and pugixml, so the checks rest on the stored XML. A typical test
 * inserts rows through filed(), exports into the temporary root, then opens a Workbook on that
 * path and looks cells up by reference. Row 1 is the header and newer messages come first, so the
 * received time given to an attachment decides the row it is expected in. Further tests cover a
 * stopped export, an unwritable path, the escaping of cell text and, on Linux, peak memory.
 */
#include "gtest_qt.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/repository.h"
#include "quillby/filing/xlsx_export.h"
#include "temp_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zip.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace quillby;

namespace {

// Three hours ahead of UTC on the dates used here, so the default filing time of 23:30 UTC has to
// show up on the next day.
const QTimeZone MOSCOW("Europe/Moscow");

// One entry of a zip archive, read whole; empty when the archive or the entry is missing.
QByteArray entry(const QString& archive, const char* name)
{
    int error = 0;
    // zip_discard closes the archive without writing to it. A unique_ptr skips its deleter for
    // null, so a failed open needs no cleanup.
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(
        zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &error), &zip_discard);
    if (!zip)
        return {};
    // Declared after the archive handle, so it is closed before the archive it reads from.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(zip.get(), name, 0), &zip_fclose);
    if (!file)
        return {};
    QByteArray out;
    char chunk[65536];
    // One read fills at most one chunk, so a larger part takes several rounds; a result of 0 marks
    // the end of the entry.
    for (zip_int64_t n; (n = zip_fread(file.get(), chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<qsizetype>(n));
    return out;
}

// A cell as a reader sees it: its type attribute, style number and text (the inline string or value).
struct Cell {
    // Empty for a number or date cell, which carries no type attribute; "<missing>" when the sheet
    // has no such cell.
    std::string type;
    int style = 0;
    std::string text;
};

// Parses the first sheet and the styles of an exported file once, then answers questions about
// cells by XPath. A style number from cell() is what format() expects.
class Workbook {
public:
    explicit Workbook(const QString& path)
    {
        const QByteArray sheet = entry(path, "xl/worksheets/sheet1.xml");
        const QByteArray styles = entry(path, "xl/styles.xml");
        // An absent part arrives here as an empty buffer, which pugixml does not accept as a
        // document, so parsed() is then false. The styles are not loaded when the sheet has
        // already failed.
        m_parsed = m_sheet.load_buffer(sheet.constData(), static_cast<size_t>(sheet.size())) &&
                   m_styles.load_buffer(styles.constData(), static_cast<size_t>(styles.size()));
    }

    [[nodiscard]] bool parsed() const { return m_parsed; }

    [[nodiscard]] Cell cell(const char* ref) const
    {
        // Matches the cell's own reference, not its position in the row, so a cell left out does
        // not shift the ones after it.
        const pugi::xml_node c =
            m_sheet.select_node((std::string("/worksheet/sheetData/row/c[@r='") + ref + "']").c_str()).node();
        // The marker keeps an absent cell apart from a number cell, whose type is an empty string.
        if (!c)
            return {"<missing>", 0, {}};
        // pugixml gives an empty string or 0 for an absent attribute, so a cell without a type or
        // style needs no special case.
        Cell out{c.attribute("t").value(), c.attribute("s").as_int(), {}};
        // Inline strings keep their text in is/t, other cells in v. Entities are already decoded
        // by the parser, so tests compare plain text.
        out.text = out.type == "inlineStr" ? c.child("is").child("t").text().get() : c.child("v").text().get();
        return out;
    }

    // Counts the header too, so an export of n attachments has n + 1 rows.
    [[nodiscard]] std::size_t rows() const { return m_sheet.select_nodes("/worksheet/sheetData/row").size(); }

    // The number format of a cell style: the format code of a custom format, else the built-in id.
    [[nodiscard]] std::string format(int style) const
    {
        // Style numbers count from 0 and XPath positions from 1: style 2 is xf[3].
        const pugi::xml_node xf =
            m_styles.select_node(("/styleSheet/cellXfs/xf[" + std::to_string(style + 1) + "]").c_str()).node();
        const std::string id = xf.attribute("numFmtId").value();
        // An id listed under numFmts has its format code there. With no such entry the id itself
        // is reported, for example "builtin 4".
        const pugi::xml_node custom =
            m_styles.select_node(("/styleSheet/numFmts/numFmt[@numFmtId='" + id + "']").c_str()).node();
        return custom ? custom.attribute("formatCode").value() : "builtin " + id;
    }

private:
    pugi::xml_document m_sheet;
    pugi::xml_document m_styles;
    bool m_parsed = false;
};

// GoogleTest builds a new fixture for each test, so the database, the temporary root and the uid
// counter start afresh.
class XlsxExport : public ::testing::Test {
protected:
    XlsxExport()
    {
        // The first account of an empty database gets id 1, the account_id written into the
        // messages of these tests.
        db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                  "VALUES('a','imap','a@x.ru','h','u')"));
    }

    // A filed attachment of a message received at `received`.
    void filed(const QString& received, const QString& company, const QString& amount, const QString& date,
               const QString& processed = QStringLiteral("2024-05-01 23:30:00"),
               const QString& status = QStringLiteral("PROCESSED"))
    {
        // The uid goes up with each call, so messages stay distinct even when they share a
        // received time.
        const qint64 message =
            db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                      "VALUES(1,'INBOX',?,?,'buh@romashka.ru','Счёт')"),
                       {++uid, received})
                .last_insert_id;
        // The bound values follow the column list, where the date comes before the amount, while
        // filed() takes the amount first. The received time doubles as the checksum.
        db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,content_type,"
                                  "size,checksum,staging_path,category,company,company_inn,document_number,"
                                  "document_date,amount,currency,suggested_folder,suggested_name,status,processed_at) "
                                  "VALUES(?,0,'Счёт 161.pdf','application/pdf',1,?,'/s','Invoice',?,'0274062111',"
                                  "'161',?,?,'RUB','/out/2024/05','Счёт 161.pdf',?,?)"),
                   {message, received, company, date, amount, status, processed});
    }

    // Members are built in this order and destroyed in reverse: the root must exist before the
    // database file is opened in it, and it outlives the database.
    test::TempRoot root;
    qint64 uid = 0;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    Repository repo{db};
};

} // namespace

// Every filed attachment is one row under the header, newest message first, each value in a cell of
// its own type: the filing time and document date as dates, the amount as a number, ИНН as text.
TEST_F(XlsxExport, WritesTypedCellsForEachFiledAttachment)
{
    filed(QStringLiteral("2024-05-01T09:00:00+00:00"), QStringLiteral("ООО «Ромашка» & Co"), QStringLiteral("12345.67"),
          QStringLiteral("2024-04-30"));
    filed(QStringLiteral("2024-05-02T09:00:00+00:00"), QStringLiteral("ИП Иванов"), QStringLiteral("12 000,5"),
          QString(), QStringLiteral("2024-05-03 10:00:00"));
    // Its status is NEW, so although it is the newest message it must appear neither in the count
    // nor in the sheet.
    filed(QStringLiteral("2024-05-03T09:00:00+00:00"), QStringLiteral("Не подшит"), QStringLiteral("1"), QString(),
          QString(), QStringLiteral("NEW"));
    const QString path = root.file(QStringLiteral("log.xlsx"));

    // The result counts attachments without the header, hence 2 here and 3 rows below. The empty
    // argument passes no progress callback.
    EXPECT_EQ(export_log_xlsx(repo, QString(), path, {}, MOSCOW), 2);

    const Workbook book(path);
    ASSERT_TRUE(book.parsed());
    EXPECT_EQ(book.rows(), 3U);
    EXPECT_EQ(book.cell("A1").text, "Дата подшивки");
    EXPECT_EQ(book.cell("E1").text, "Компания");
    EXPECT_EQ(book.cell("K1").text, "Путь");

    const Cell filed_at = book.cell("A3");
    EXPECT_EQ(filed_at.type, "");
    EXPECT_EQ(filed_at.text, "45414.10416667"); // 02.05.2024 02:30 in Moscow
    EXPECT_EQ(book.format(filed_at.style), "dd.mm.yyyy hh:mm");
    // The ampersand has to be escaped in the XML and come back as a single character after
    // parsing.
    const Cell company = book.cell("E3");
    EXPECT_EQ(company.type, "inlineStr");
    EXPECT_EQ(company.text, "ООО «Ромашка» & Co");
    // Stored as a number it would lose its leading zero and read 274062111.
    EXPECT_EQ(book.cell("F3").text, "0274062111");
    EXPECT_EQ(book.cell("F3").type, "inlineStr");
    // A date without a time is a whole count of days from 30.12.1899: 30.04.2024 is 45412.
    const Cell date = book.cell("H3");
    EXPECT_EQ(date.text, "45412.00000000");
    EXPECT_EQ(book.format(date.style), "dd.mm.yyyy");
    const Cell amount = book.cell("I3");
    EXPECT_EQ(amount.type, "");
    EXPECT_EQ(amount.text, "12345.67");
    EXPECT_EQ(book.format(amount.style), "builtin 4");
    EXPECT_EQ(book.cell("J3").text, "RUB");
    // The path is the suggested folder and the suggested name joined, with the platform's
    // separators.
    EXPECT_EQ(book.cell("K3").text,
              QDir::toNativeSeparators(QStringLiteral("/out/2024/05/Счёт 161.pdf")).toStdString());

    // The newer message comes first; a document's own spacing and comma still give a number, and a
    // missing date leaves its cell out.
    EXPECT_EQ(book.cell("E2").text, "ИП Иванов");
    EXPECT_EQ(book.cell("I2").text, "12000.5");
    EXPECT_EQ(book.cell("I2").type, "");
    EXPECT_EQ(book.cell("H2").type, "<missing>");
    EXPECT_EQ(book.cell("C2").text, "Счёт 161.pdf");

    const QByteArray workbook = entry(path, "xl/workbook.xml");
    EXPECT_TRUE(workbook.contains("<sheet name=\"Журнал\"")) << workbook.toStdString();
    EXPECT_FALSE(entry(path, "[Content_Types].xml").isEmpty());
}

// The search of the Processed tab decides the rows, as for the CSV log.
TEST_F(XlsxExport, WritesOnlyWhatTheSearchLists)
{
    filed(QStringLiteral("2024-05-01T09:00:00+00:00"), QStringLiteral("Ромашка"), QString(), QString());
    filed(QStringLiteral("2024-05-02T09:00:00+00:00"), QStringLiteral("Лютик"), QString(), QString());
    const QString path = root.file(QStringLiteral("log.xlsx"));
    // The lower-case search finds the capitalised name, so matching ignores case for Cyrillic
    // letters too.
    EXPECT_EQ(export_log_xlsx(repo, QStringLiteral("лютик"), path, {}, MOSCOW), 1);
    const Workbook book(path);
    EXPECT_EQ(book.rows(), 2U);
    EXPECT_EQ(book.cell("E2").text, "Лютик");
}

// A value that is no date or number is kept as the text it is, not dropped.
TEST_F(XlsxExport, KeepsUntypedValuesAsText)
{
    filed(QStringLiteral("2024-05-01T09:00:00+00:00"), QStringLiteral("Ромашка"), QStringLiteral("около ста"),
          QStringLiteral("весной"), QStringLiteral("вчера"));
    const QString path = root.file(QStringLiteral("log.xlsx"));
    ASSERT_EQ(export_log_xlsx(repo, QString(), path, {}, MOSCOW), 1);
    const Workbook book(path);
    // The first element names the pair type, which lets the braced ones after it convert. The
    // three cells are the filing time, the document date and the amount.
    for (const auto& [ref, text] : {std::pair{"A2", "вчера"}, {"H2", "весной"}, {"I2", "около ста"}}) {
        EXPECT_EQ(book.cell(ref).type, "inlineStr") << ref;
        EXPECT_EQ(book.cell(ref).text, text) << ref;
    }
}

// Exactly the stored forms become numbers and dates; anything near them stays the text it is.
TEST_F(XlsxExport, TypesOnlyWhatReadsWhole)
{
    struct Case {
        const char* amount;
        const char* date;
        const char* amount_cell; // the value, or the text kept
        const char* date_cell;
    };
    // The first two cases are typed and the other four stay text; the checks below tell them apart
    // by index, so new typed cases belong at the front. 0.50 keeps its last zero. The rest fail by
    // a hair: no digit after the point, 30 February, two points, a one-digit month, a lone minus,
    // a trailing space, no digit before the point, full-width digits.
    const std::vector<Case> cases{
        {"-5", "2024-02-29", "-5", "45351.00000000"}, {"0.50", "1999-12-31", "0.50", "36525.00000000"},
        {"12.", "2024-02-30", "12.", "2024-02-30"},   {"1.2.3", "2024-5-01", "1.2.3", "2024-5-01"},
        {"-", "2024-05-01 ", "-", "2024-05-01 "},     {".5", "２０２４-05-01", ".5", "２０２４-05-01"}};
    // Each message is a day older than the one before, so case i lands in row i + 2. The index is
    // cast before negation because it is unsigned and would wrap.
    for (std::size_t i = 0; i < cases.size(); ++i)
        filed(QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC).addDays(-qint64(i)).toString(Qt::ISODate),
              QStringLiteral("Ромашка"), QString::fromUtf8(cases[i].amount), QString::fromUtf8(cases[i].date));
    const QString path = root.file(QStringLiteral("log.xlsx"));
    ASSERT_EQ(export_log_xlsx(repo, QString(), path, {}, MOSCOW), qint64(cases.size()));
    const Workbook book(path);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string row = std::to_string(i + 2);
        SCOPED_TRACE(cases[i].amount);
        const Cell amount = book.cell(("I" + row).c_str());
        const Cell date = book.cell(("H" + row).c_str());
        EXPECT_EQ(amount.text, cases[i].amount_cell);
        EXPECT_EQ(amount.type, i < 2 ? "" : "inlineStr");
        EXPECT_EQ(date.text, cases[i].date_cell);
        EXPECT_EQ(date.type, i < 2 ? "" : "inlineStr");
    }
}

// Filing times on either side of a zone's transitions, in an order that goes back and forth between
// them, show the wall clock of the moment each was filed.
TEST_F(XlsxExport, FilingTimesFollowTheZonesTransitions)
{
    const QTimeZone berlin("Europe/Berlin");
    // Berlin changes its clocks at 01:00 UTC. In March 00:59:59 shows as 01:59:59 and 01:00:00 as
    // 03:00:00; in October 00:59 shows as 02:59 and 01:00 as 02:00. The December time crosses into
    // the new year, at 00:30 on 1 January.
    const std::vector<QString> filed_at{QStringLiteral("2024-03-31 00:59:59"), QStringLiteral("2024-10-27 01:00:00"),
                                        QStringLiteral("2024-03-31 01:00:00"), QStringLiteral("2024-10-27 00:59:00"),
                                        QStringLiteral("2024-06-01 12:00:00"), QStringLiteral("2023-12-31 23:30:00"),
                                        QStringLiteral("2024-03-31 01:00:01")};
    for (std::size_t i = 0; i < filed_at.size(); ++i)
        filed(QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC).addDays(-qint64(i)).toString(Qt::ISODate),
              QStringLiteral("Ромашка"), QString(), QString(), filed_at[i]);
    const QString path = root.file(QStringLiteral("log.xlsx"));
    ASSERT_EQ(export_log_xlsx(repo, QString(), path, {}, berlin), qint64(filed_at.size()));
    const Workbook book(path);
    // Day 0 of the serial numbers, the base that makes 1 January 2024 come out as 45292.
    const QDate epoch(1899, 12, 30);
    for (std::size_t i = 0; i < filed_at.size(); ++i) {
        SCOPED_TRACE(filed_at[i].toStdString());
        // The stored text holds no zone, so it is read explicitly as UTC and then converted by Qt,
        // which supplies the expected wall clock.
        const QDateTime wall = QDateTime(QDate::fromString(filed_at[i].left(10), Qt::ISODate),
                                         QTime::fromString(filed_at[i].mid(11), QStringLiteral("HH:mm:ss")), Qt::UTC)
                                   .toTimeZone(berlin);
        // Whole days plus the fraction of the day: 00:30 on 1 January 2024 gives 45292.02083333.
        // Eight decimals are finer than a millisecond, so times one second apart differ.
        const double days = double(epoch.daysTo(wall.date())) + wall.time().msecsSinceStartOfDay() / 86400000.0;
        EXPECT_EQ(book.cell(("A" + std::to_string(i + 2)).c_str()).text,
                  QByteArray::number(days, 'f', 8).toStdString());
    }
}

// Stopped half-way, the export leaves the file that stood at the path as it was, and nothing beside it.
TEST_F(XlsxExport, StoppedLeavesTheOldFile)
{
    // 1500 rows put the stop at 1000 in the middle of the export, with rows still to come.
    db.transaction([this] {
        for (int i = 0; i < 1500; ++i)
            filed(QStringLiteral("2024-05-01T09:00:00+00:00"), QStringLiteral("Ромашка"), QString(), QString());
    });
    const QString path = root.file(QStringLiteral("log.xlsx"));
    test::write_file(path, "old");
    std::vector<std::pair<qint64, qint64>> steps;
    // Returning false asks the export to stop: the call at 0 lets it go on, the call at 1000 ends
    // it.
    const auto stop_at_first_thousand = [&steps](qint64 done, qint64 total) {
        steps.emplace_back(done, total);
        return done < 1000;
    };
    // A stopped export returns no value, which differs from the 0 of an export that found nothing.
    EXPECT_EQ(export_log_xlsx(repo, QString(), path, stop_at_first_thousand, MOSCOW), std::nullopt);
    EXPECT_EQ((steps), (std::vector<std::pair<qint64, qint64>>{{0, 1500}, {1000, 1500}}));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("old"));
    // A leftover temporary file whose name starts with that of the target would show up as a
    // second entry.
    EXPECT_EQ(QDir(root.path()).entryList({QStringLiteral("log*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("log.xlsx")});

    // Let run, it replaces the old file and reports the end.
    steps.clear();
    EXPECT_EQ(export_log_xlsx(
                  repo, QString(), path,
                  [&steps](qint64 done, qint64 total) {
                      steps.emplace_back(done, total);
                      return true;
                  },
                  MOSCOW),
              1500);
    // The total is no multiple of 1000, so the last report has to come from the end of the run and
    // not from a regular step.
    EXPECT_EQ(steps.back(), (std::pair<qint64, qint64>{1500, 1500}));
    EXPECT_EQ(Workbook(path).rows(), 1501U);
}

// An empty log is still a complete workbook, and its count is 0.
TEST_F(XlsxExport, NothingFiledGivesTheHeaderAlone)
{
    const QString path = root.file(QStringLiteral("log.xlsx"));
    EXPECT_EQ(export_log_xlsx(repo, QString(), path, {}, MOSCOW), 0);
    const Workbook book(path);
    ASSERT_TRUE(book.parsed());
    EXPECT_EQ(book.rows(), 1U);
    EXPECT_EQ(book.cell("A1").text, "Дата подшивки");
}

// Nothing creates the folder "missing" in the temporary root, so no file can be opened there.
TEST_F(XlsxExport, UnwritablePathIsAFileSystemFailure)
{
    EXPECT_THROW((void)export_log_xlsx(repo, QString(), root.file(QStringLiteral("missing/log.xlsx")), {}, MOSCOW),
                 FileSystemError);
}

// The label names the case in the test list, text is the input, and written is the expected UTF-8
// with its escapes.
struct TextCase {
    const char* label;
    QString text;
    QByteArray written;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. It makes a failure print the label instead of the raw object.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.label;
}

class CellText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CellText, IsWhatXmlAndSpreadsheetsRead)
{
    EXPECT_EQ(XlsxWriter::cell_text(GetParam().text), GetParam().written);
}

// A control character becomes _xHHHH_, so text that already looks like this has its first
// underscore escaped, or a reader would turn _x0041_ into A. An underscore without four hex digits
// after its x stays as it is. Half a surrogate pair becomes U+FFFD. The split literals stop a hex
// escape from swallowing the letter after it. Labels become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CellText,
    ::testing::Values(TextCase{"markup", QStringLiteral("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;"},
                      TextCase{"cyrillic", QStringLiteral("Счёт"), QStringLiteral("Счёт").toUtf8()},
                      TextCase{"control",
                               QStringLiteral("a\x01"
                                              "b"),
                               "a_x0001_b"},
                      TextCase{"tab_and_newline_kept", QStringLiteral("a\tb\nc"), "a\tb\nc"},
                      TextCase{"escape_lookalike", QStringLiteral("_x0041_"), "_x005F_x0041_"},
                      TextCase{"plain_underscore", QStringLiteral("a_x_b"), "a_x_b"},
                      TextCase{"pair", QString::fromUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
                      TextCase{"lone_half", QString(QChar(0xD83D) + QStringLiteral("a")),
                               "\xEF\xBF\xBD"
                               "a"},
                      TextCase{"formula_stays_text", QStringLiteral("=SUM(A1)"), "=SUM(A1)"}),
    [](const auto& info) { return std::string(info.param.label); });

#ifdef Q_OS_LINUX
namespace {

// The process's peak resident memory in KiB, from /proc; -1 when not readable.
qint64 peak_kib()
{
    std::ifstream status("/proc/self/status");
    // The line reads "VmHWM:", blanks, a number and "kB". stoll skips the blanks and stops at the
    // unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// Starts a new peak from the present size; false when the kernel does not offer it.
bool reset_peak()
{
    // Writing 5 resets the peak to the present resident size. The flush is needed because a
    // refusal by the kernel shows only when the buffered byte is really written.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

} // namespace

// 100,000 rows are about 90 MB of sheet XML: held in memory they would show in the peak, streamed
// through a file they do not.
TEST_F(XlsxExport, MemoryDoesNotGrowWithTheRows)
{
    // SQLite generates the messages itself, one per second of a day; the hour wraps after 86,400,
    // so later rows repeat earlier times.
    db.execute(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
        "SELECT 1,'INBOX',i,printf('2024-05-01T%02d:%02d:%02d+00:00',i/3600%24,i/60%60,i%60),'buh@romashka.ru','Счёт' "
        "FROM n"));
    // One attachment for each message; the id goes into the names, the number and the checksum so
    // that rows differ.
    db.execute(QStringLiteral(
        "INSERT INTO attachments(message_id,attachment_index,original_filename,content_type,size,checksum,staging_path,"
        "category,company,company_inn,document_number,document_date,amount,currency,suggested_folder,suggested_name,"
        "status,processed_at) SELECT id,0,'Акт сверки взаиморасчётов № '||id||'.pdf','application/pdf',1,id,'/s',"
        "'Act','ООО «Ромашка и партнёры»','7728123459',id,'2024-04-30','12345.67','RUB',"
        "'/home/user/Документы/Quillby/Акты/2024/05','Акт сверки взаиморасчётов № '||id||'.pdf','PROCESSED',"
        "'2024-05-02 10:00:00' FROM messages"));
    const QString path = root.file(QStringLiteral("big.xlsx"));
    // Must come after the rows are inserted, or the peak of filling the database would hide what
    // the export adds.
    if (!reset_peak())
        GTEST_SKIP() << "the kernel keeps no resettable peak";
    const qint64 before = peak_kib();
    ASSERT_GT(before, 0);
    EXPECT_EQ(export_log_xlsx(
                  repo, QString(), path, [](qint64, qint64) { return true; }, MOSCOW),
              100000);
    const qint64 grown = peak_kib() - before;
    // The bound is 40 MiB, half the least sheet size accepted below, so a sheet held whole in
    // memory would exceed it.
    EXPECT_LT(grown, 40 * 1024) << "peak grew by " << grown << " KiB";
    EXPECT_GT(QFileInfo(path).size(), 1000000);
    zip_stat_t sheet;
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(
        zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, nullptr), &zip_discard);
    ASSERT_TRUE(zip);
    ASSERT_EQ(zip_stat(zip.get(), "xl/worksheets/sheet1.xml", 0, &sheet), 0);
    // The size is that of the uncompressed XML. If rows became shorter, the memory bound above
    // could hold without proving anything.
    EXPECT_GT(sheet.size, zip_uint64_t(80) * 1024 * 1024) << "the sheet is smaller than the bound would need";
}
#endif
