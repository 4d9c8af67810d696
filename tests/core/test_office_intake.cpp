// The older office formats (DOC, XLS, RTF, ODT, ODS): their text through the helper, their fields through intake.
#include "documents.h"
#include "legacy_office.h"
#include "mime_builder.h"
#include "quillby/analysis/extraction.h"
#include "quillby/analysis/rtf.h"
#include "quillby/base/database.h"
#include "quillby/mail/message_intake.h"
#include "temp_root.h"

#include <QStringEncoder>

#include <functional>

#include <gtest/gtest.h>

using namespace quillby;
using namespace quillby::test;

namespace {

// Text as RTF writes it for a code page: bytes above ASCII as \'hh.
QByteArray rtf_escaped(const QString& text)
{
    QStringEncoder encode("windows-1251");
    // Naming the type converts at once; the encoder's call returns a lazy object, which auto would
    // keep.
    const QByteArray bytes = encode(text);
    QByteArray out;
    for (const char c : bytes) {
        // char may be signed, so without the cast a byte such as 0xD1, the "С" of "Счет", would be
        // negative and pass for ASCII. It becomes \'d1; bytes from 0x80 up have two hex digits, so
        // no padding is needed.
        if (quint8(c) < 0x80)
            out += c;
        else
            out += "\\'" + QByteArray::number(quint8(c), 16);
    }
    return out;
}

// The same as \uN with a replacement character after each.
QByteArray rtf_unicode(const QString& text)
{
    QByteArray out;
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            out += char(c.unicode());
        else
            out += "\\u" + QByteArray::number(qint16(c.unicode())) + '?';
    }
    return out;
}

QByteArray invoice_rtf()
{
    return "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fcharset204 Times New Roman;}}"
           "{\\colortbl;\\red0\\green0\\blue0;}{\\info{\\title " +
           rtf_escaped(QStringLiteral("Счет № 999")) + "}}{\\*\\generator Writer 1.0;}\\uc1\\pard\\f0\\fs24 " +
           rtf_escaped(QStringLiteral("Счет на оплату № 145 от 03.03.2025")) + "\\par\n" +
           rtf_unicode(QStringLiteral("Поставщик: ООО «Ромашка», ИНН 5012345672")) + "\\par " + "{\\header " +
           rtf_escaped(QStringLiteral("Лист 1")) + "}" + rtf_escaped(QStringLiteral("Итого к оплате:")) +
           "\\tab 12 500,00 \\'f0\\'f3\\'e1.\\par}";
}

// Serves the spreadsheet as well: only the body differs, and the mimetype entry names a text
// document for both. The body goes in unescaped, so it must be well-formed markup that uses the
// three prefixes declared here.
QByteArray odt(const QString& body)
{
    const QString xml =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                       "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\">"
                       "<office:body>") +
        body + QStringLiteral("</office:body></office:document-content>");
    return make_zip({{QStringLiteral("mimetype"), "application/vnd.oasis.opendocument.text"},
                     {QStringLiteral("content.xml"), xml.toUtf8()}});
}

// The footnote's "№ 999" has to be skipped, so that it cannot compete with 77. text:c="2" stands
// for two spaces, each table cell gets a line of its own, and the span must not break up the line
// with the total.
QByteArray act_odt()
{
    return odt(QStringLiteral(
        "<office:text><text:h>Акт № 77 от 14.02.2025</text:h>"
        "<text:p>Исполнитель:<text:s text:c=\"2\"/>ООО «Вектор»<text:note><text:note-body><text:p>№ 999</text:p>"
        "</text:note-body></text:note></text:p>"
        "<table:table><table:table-row><table:table-cell><text:p>Услуги</text:p></table:table-cell>"
        "<table:table-cell><text:p>8 400,00</text:p></table:table-cell></table:table-row></table:table>"
        "<text:list><text:list-item><text:p>Итого: <text:span>8 400,00</text:span> руб.</text:p></text:list-item>"
        "</text:list></office:text>"));
}

// Value attributes count before the shown text: "12 500,00" is read as 12500, and the date and the
// boolean have no text at all. The two repeated empty rows give two blank lines, while the empty
// cells before "Итого:" leave no trace. The last element stands for 1048570 empty rows, which must
// not lengthen the text.
QByteArray invoice_ods()
{
    return odt(QStringLiteral(
        "<office:spreadsheet><table:table table:name=\"Счет\">"
        "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Счет на оплату № 145 от "
        "03.03.2025</text:p></table:table-cell></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell/></table:table-row>"
        "<table:table-row><table:table-cell table:number-columns-repeated=\"2\"/>"
        "<table:table-cell office:value-type=\"string\"><text:p>Итого:</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"float\" office:value=\"12500\"><text:p>12 500,00</text:p>"
        "</table:table-cell><table:table-cell office:value-type=\"string\"><text:p>руб.</text:p></table:table-cell>"
        "</table:table-row><table:table-row><table:table-cell office:value-type=\"date\" "
        "office:date-value=\"2025-03-03T10:20:00\"/><table:table-cell office:value-type=\"boolean\" "
        "office:boolean-value=\"true\"/></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell/></table:table-row>"
        "</table:table></office:spreadsheet>"));
}

QByteArray contract_doc()
{
    return make_doc(QStringLiteral("Договор поставки № 12 от 01.02.2026\nг. Москва\n"
                                   "ООО «Гранит», ИНН 7810123451, именуемое в дальнейшем Поставщик"));
}

// Each entry is row, column and value. Row 1 is absent and gives no blank line, and the gap
// between columns 0 and 3 of row 2 gives a single space. The number 11500.0 is read as "11500".
QByteArray invoice_xls()
{
    return make_xls({{0, 0, QStringLiteral("Счет на оплату № 161 от 05.12.2026")},
                     {2, 0, QStringLiteral("Итого к оплате:")},
                     {2, 3, 11500.0},
                     {2, 4, QStringLiteral("руб.")},
                     {3, 1, QStringLiteral("Поставщик: ООО «Ромашка»")}});
}

struct TextCase {
    const char* name;
    QString file_name;
    // A function, so that the file is built when its test runs and not while the table is being
    // registered.
    std::function<QByteArray()> bytes;
    QString text;
};

class OfficeText : public testing::TestWithParam<TextCase> {};

TEST_P(OfficeText, IsReadInTheHelperAsTheOtherFormatsAre)
{
    TempRoot root;
    const QString path = write_file(root.file(GetParam().file_name), GetParam().bytes());
    TextExtractorOptions options;
    TextExtractor extractor(options);
    EXPECT_EQ(extractor.extract(path).toStdString(), GetParam().text.toStdString());
    // The helper must have been started in every case, also where the text comes back empty.
    EXPECT_NE(extractor.helper_pid(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, OfficeText,
    testing::Values(
        TextCase{"rtf", QStringLiteral("a.rtf"), invoice_rtf,
                 QStringLiteral("Счет на оплату № 145 от 03.03.2025\nПоставщик: ООО «Ромашка», ИНН 5012345672\n"
                                "Итого к оплате:\t12 500,00 руб.")},
        TextCase{"odt", QStringLiteral("a.odt"), act_odt,
                 QStringLiteral("Акт № 77 от 14.02.2025\nИсполнитель:  ООО «Вектор»\nУслуги\n8 400,00\n"
                                "Итого: 8 400,00 руб.")},
        TextCase{"ods", QStringLiteral("a.ODS"), invoice_ods,
                 QStringLiteral("Счет на оплату № 145 от 03.03.2025\n\n\nИтого: 12500 руб.\n2025-03-03 10:20:00 True")},
        TextCase{"doc", QStringLiteral("a.doc"), contract_doc,
                 QStringLiteral("Договор поставки № 12 от 01.02.2026\nг. Москва\n"
                                "ООО «Гранит», ИНН 7810123451, именуемое в дальнейшем Поставщик")},
        TextCase{
            "xls", QStringLiteral("a.xls"), invoice_xls,
            QStringLiteral("Счет на оплату № 161 от 05.12.2026\nИтого к оплате: 11500 руб.\nПоставщик: ООО «Ромашка»")},
        TextCase{"damaged doc", QStringLiteral("b.doc"), [] { return contract_doc().left(700); }, QString()},
        TextCase{"not RTF", QStringLiteral("b.rtf"), [] { return QByteArrayLiteral("plain words"); }, QString()}),
    [](const testing::TestParamInfo<TextCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

struct FieldsCase {
    const char* name;
    QString file_name;
    std::function<QByteArray()> bytes;
    QString expected; // category|document_number|document_date|amount
};

class OfficeIntake : public testing::TestWithParam<FieldsCase> {};

// File name, subject and mail text hold no number or date, and the mail's own date, 5 March 2025,
// is none of the expected ones, so a right field can only come from the document's content.
TEST_P(OfficeIntake, FieldsComeFromTheDocumentsText)
{
    TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                     "VALUES('a','p','e','h','u')"))
                               .last_insert_id;
    MessageIntake intake(db, root.file(QStringLiteral("staging")));
    const QByteArray raw = Mime::multipart("mixed", {Mime::text(QStringLiteral("см. вложение")),
                                                     Mime::attachment(GetParam().file_name, GetParam().bytes())})
                               .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                                        "Wed, 05 Mar 2025 10:20:30 +0300");
    ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 1);
    const Row row = db.query(QStringLiteral("SELECT * FROM attachments")).at(0);
    EXPECT_EQ(QStringList({row.text(QStringLiteral("category")), row.text(QStringLiteral("document_number")),
                           row.text(QStringLiteral("document_date")), row.text(QStringLiteral("amount"))})
                  .join(u'|')
                  .toStdString(),
              GetParam().expected.toStdString());
}

// An amount keeps the form it was read in: "12 500,00" as text gives 12500.00, a numeric cell
// gives 12500. The contract names no total, so its line ends in "|". Dates are day first:
// 05.12.2026 becomes 2026-12-05.
INSTANTIATE_TEST_SUITE_P(
    Formats, OfficeIntake,
    testing::Values(
        FieldsCase{"rtf", QStringLiteral("document.rtf"), invoice_rtf,
                   QStringLiteral("Invoice|145|2025-03-03|12500.00")},
        FieldsCase{"odt", QStringLiteral("document.odt"), act_odt, QStringLiteral("Act|77|2025-02-14|8400.00")},
        FieldsCase{"ods", QStringLiteral("document.ods"), invoice_ods, QStringLiteral("Invoice|145|2025-03-03|12500")},
        FieldsCase{"doc", QStringLiteral("document.doc"), contract_doc, QStringLiteral("Contract|12|2026-02-01|")},
        FieldsCase{"xls", QStringLiteral("document.xls"), invoice_xls, QStringLiteral("Invoice|161|2026-12-05|11500")}),
    [](const testing::TestParamInfo<FieldsCase>& info) { return std::string(info.param.name); });

TEST(Rtf, BoundsHoldForHostileInput)
{
    // A reader that called itself for each group without a limit could run out of stack at 100000
    // levels.
    const QByteArray deep = QByteArray(100000, '{') + "\\rtf1 x" + QByteArray(100000, '}');
    // Groups too deep to follow are read as skipped; the text after them is read again.
    EXPECT_EQ(rtf_text("{\\rtf1" + deep + " y}", 100), QStringLiteral("y"));
    // A code beyond 64 bits, an unknown control word and a pair that is not hex: each is dropped,
    // and reading goes on to "ok".
    EXPECT_EQ(rtf_text("{\\rtf1 \\u99999999999999999999? \\ucx \\'zz ok}", 100), QStringLiteral("ok"));
    EXPECT_EQ(rtf_text("{\\rtf1 " + QByteArray(5000, 'a') + "}", 10), QString(10, QLatin1Char('a')));
    // No code page has the number 99999, so a default has to step in; 0xE9 is "é" in Windows-1252
    // and Latin-1 alike.
    EXPECT_EQ(rtf_text("{\\rtf1\\ansicpg99999 \\'e9}", 10), QStringLiteral("é"));
}

} // namespace
