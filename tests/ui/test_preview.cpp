// The preview dialog: the picture of the document, where each value came from, and what filing will do.
#include "documents.h"
#include "quillby/analysis/document_reader.h"
#include "quillby/analysis/parsing.h"
#include "quillby/analysis/rules.h"
#include "quillby/ui/palette_colours.h"
#include "quillby/ui/preview_dialog.h"
#include "ui_fixture.h"
#include "utf8_text.h"

#include <QBuffer>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextLayout>

using namespace quillby;
using namespace quillby::test;

namespace {

// A staged file and its record as intake would have made it: category and fields from its text.
class Staged {
public:
    // analyse: false for a file that takes in-process readers too long.
    Attachment item(const QString& name, const QByteArray& bytes, AttachmentStatus status = AttachmentStatus::New,
                    bool analyse = true)
    {
        Attachment a;
        a.id = 1;
        a.original_filename = name;
        a.subject = QStringLiteral("Документы");
        a.sender = QStringLiteral("anna@example.com");
        a.staging_path = write_file(dir.file(QStringLiteral("staging/1_") + name), bytes);
        a.size = bytes.size();
        a.checksum = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        a.status = status;
        const QString text = analyse ? extract_text(a.staging_path) : QString();
        const Classification c = classify(name, a.subject, text);
        a.category = c.category;
        a.confidence = c.confidence;
        const DocumentFields f = extract_fields(text, name);
        a.company = f.company;
        a.document_number = f.document_number;
        a.document_date = f.document_date;
        a.amount = f.amount;
        a.currency = f.currency;
        a.suggested_folder = dir.file(QStringLiteral("out"));
        a.suggested_name = name;
        return a;
    }

    TempRoot dir;
};

QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Waits until the dialog has read its file.
bool loaded(PreviewDialog& dialog)
{
    return QTest::qWaitFor([&] { return dialog.is_loaded(); }, 20000);
}

QString label(QDialog& dialog, const char* name)
{
    QLabel* found = child<QLabel>(&dialog, name);
    return found ? found->text() : QStringLiteral("<none>");
}

QString tool_tip(QDialog& dialog, const char* name)
{
    QWidget* found = child<QWidget>(&dialog, name);
    return found ? found->toolTip() : QStringLiteral("<none>");
}

// The texts the excerpt highlights.
QStringList highlighted(QPlainTextEdit* excerpt)
{
    QStringList out;
    for (const QTextEdit::ExtraSelection& selection : excerpt->extraSelections())
        out << selection.cursor.selectedText();
    out.sort();
    return out;
}

// The stored form of the value an edit corrects.
QString value_of(const Attachment& item, const QByteArray& edit)
{
    const std::map<QByteArray, QString Attachment::*> members = {{"company_edit", &Attachment::company},
                                                                 {"inn_edit", &Attachment::company_inn},
                                                                 {"number_edit", &Attachment::document_number},
                                                                 {"date_edit", &Attachment::document_date},
                                                                 {"amount_edit", &Attachment::amount}};
    const auto found = members.find(edit);
    return found == members.end() ? QStringLiteral("<no such edit>") : item.*found->second;
}

} // namespace

class PreviewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void picture_shows_the_document_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("dark_marks");
        QTest::newRow("pdf") << S("Счет 15.pdf") << make_pdf({S("Счет № 15 от 01.02.2024\nИТОГО: 1 200,00 руб.")})
                             << true;
        QTest::newRow("png") << QStringLiteral("scan.png") << png(120, 80) << false;
        QTest::newRow("png named jpg") << QStringLiteral("photo.JPG") << png(40, 40) << false;
    }
    void picture_shows_the_document()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, dark_marks);
        Staged staged;
        RecordingPrompter prompter;
        PreviewDialog dialog(staged.item(name, bytes), nullptr, prompter);
        dialog.show();
        QVERIFY(loaded(dialog));
        auto* picture = child<QLabel>(&dialog, "picture");
        QVERIFY(picture && picture->isVisible());
        const QImage shown = picture->pixmap().toImage();
        QVERIFY2(!shown.isNull(), qPrintable(picture->text()));
        QVERIFY(shown.width() > 20 && shown.height() > 20);
        // A rendered page is white paper with text on it; the image keeps its colour.
        int dark = 0, red = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QColor c = shown.pixelColor(x, y);
                dark += c.lightness() < 100;
                red += c.red() > 150 && c.green() < 80;
            }
        if (dark_marks)
            QVERIFY2(dark > 20, qPrintable(QString::number(dark)));
        else
            QVERIFY(red > shown.width() * shown.height() / 2);
    }

    void an_unreadable_picture_says_so()
    {
        Staged staged;
        RecordingPrompter prompter;
        PreviewDialog dialog(staged.item(QStringLiteral("broken.png"), "not an image"), nullptr, prompter);
        QVERIFY(loaded(dialog));
        auto* picture = child<QLabel>(&dialog, "picture");
        QVERIFY(picture->pixmap().isNull());
        QVERIFY2(picture->text().startsWith(S("Предпросмотр недоступен")), qPrintable(picture->text()));
    }

    // A scan's text is what intake recognised and remembered: shown in the excerpt, its values marked.
    void recognised_scans_show_their_text_marked_as_recognised()
    {
        Staged staged;
        RecordingPrompter prompter;
        const QString recognised = S("Счет № 145 от 03.03.2025\nПоставщик: ООО «Ромашка»\nИтого: 12 500,00 руб.");
        Attachment item = staged.item(QStringLiteral("IMG_2231.jpg"), png(120, 160));
        const DocumentFields f = extract_fields(recognised, item.original_filename);
        item.category = QStringLiteral("Invoice");
        item.document_number = f.document_number;
        item.document_date = f.document_date;
        item.company = f.company;
        item.amount = f.amount;
        item.currency = f.currency;
        TextExtractorOptions options = PreviewDialog::preview_extraction();
        options.recognition_cache = staged.dir.file(QStringLiteral("ocr"));
        write_file(staged.dir.file(QString(QStringLiteral("ocr/") + item.checksum + QStringLiteral(".txt"))),
                   recognised.toUtf8());

        PreviewDialog dialog(item, nullptr, prompter, options);
        QVERIFY(loaded(dialog));
        auto* excerpt = child<QPlainTextEdit>(&dialog, "excerpt");
        QVERIFY(excerpt->isVisibleTo(&dialog));
        QVERIFY(excerpt->toPlainText().contains(S("распознано со скана (OCR)")));
        QVERIFY(excerpt->toPlainText().contains(S("Счет № 145 от 03.03.2025")));
        // The form is known: the number is marked and explained where the title holds it.
        QVERIFY(highlighted(excerpt).contains(S("145")));
        QVERIFY2(tool_tip(dialog, "number_date")
                     .contains(S("номер из формы «счет на оплату», строка 1 (распознано): «Счет № 145 от 03.03.2025»")),
                 qPrintable(tool_tip(dialog, "number_date")));
        QVERIFY(label(dialog, "sources").contains(S("Сумма: из текста (распознано): «Итого: 12 500,00 руб.»")));
        QVERIFY(label(dialog, "sources").startsWith(S("Текст распознан со скана (OCR)")));

        // Nothing remembered for the file: an image without text.
        options.recognition_cache = staged.dir.file(QStringLiteral("elsewhere"));
        PreviewDialog plain(item, nullptr, prompter, options);
        QVERIFY(loaded(plain));
        QVERIFY(!child<QPlainTextEdit>(&plain, "excerpt")->isVisibleTo(&plain));
        QVERIFY(!label(plain, "sources").contains(S("распознано")));
        QVERIFY(tool_tip(plain, "number_date").contains(S("номер из сохранённого анализа")));
    }

    // What intake stored from a known form is explained by that form and the line that holds it.
    void forms_say_which_form_and_line_gave_each_value()
    {
        Staged staged;
        RecordingPrompter prompter;
        const QStringList lines = {S("ПАО СБЕРБАНК г. Москва          БИК   044525225"),
                                   S("Банк получателя                 Сч. № 30101810400000000225"),
                                   S("Счет на оплату № 161 от 5 декабря 2026 г."),
                                   S("Поставщик (Исполнитель): ООО «Ромашка», ИНН 5012345672, КПП 501201001"),
                                   S("Покупатель (Заказчик): ООО «Офис-Тест», ИНН 7728123459"),
                                   S("№  Товары (работы, услуги)   Кол-во  Ед.  Цена      Сумма"),
                                   S("1  Бумага                    10      пач  350,00    3 500,00"),
                                   S("                                     Всего к оплате: 3 500,00"),
                                   S("Всего наименований 1, на сумму 3 500,00 руб.")};
        Attachment item = staged.item(QStringLiteral("Счет 161.pdf"), make_pdf({lines.join(u'\n')}));
        const DocumentAnalysis read =
            analyse_document(item.original_filename, item.subject, extract_text(item.staging_path));
        QCOMPARE(read.reading.form, DocumentForm::PaymentInvoice);
        item.category = read.classification.category;
        item.confidence = read.classification.confidence;
        item.company = read.fields.company;
        item.company_inn = read.fields.inn;
        item.document_number = read.fields.document_number;
        item.document_date = read.fields.document_date;
        item.amount = read.fields.amount;
        item.currency = read.fields.currency;
        PreviewDialog dialog(item, nullptr, prompter);
        QVERIFY(loaded(dialog));
        const QString sources = label(dialog, "sources");
        QVERIFY2(sources.contains(S("Категория: форма «счет на оплату» → Invoice, HIGH")), qPrintable(sources));
        QVERIFY2(sources.contains(S("номер из формы «счет на оплату», стр. 1, строка 3: «Счет на оплату № 161 от 5 "
                                    "декабря 2026 г.»")),
                 qPrintable(sources));
        QVERIFY2(sources.contains(S("Компания: контрагент — Поставщик")), qPrintable(sources));
        QVERIFY2(sources.contains(S("ИНН: в той же строке, что и название (строка 4); контрольные цифры верны")),
                 qPrintable(sources));
        QVERIFY(!sources.contains(S("БИК")));
        QVERIFY(highlighted(child<QPlainTextEdit>(&dialog, "excerpt")).contains(S("ООО «Ромашка»")));

        // An exchange-format e-document: its values come from the XML, which the excerpt sums up.
        const QByteArray xml = S(R"xml(<?xml version="1.0" encoding="utf-8"?>
<Файл ИдФайл="ON_NSCHFDOPPR_1" ВерсФорм="5.01"><Документ КНД="1115131" Функция="СЧФДОП">
<СвСчФакт НомерСчФ="Т-88" ДатаСчФ="20.03.2026" КодОКВ="643">
<СвПрод><ИдСв><СвЮЛУч НаимОрг="ООО «Техснаб»" ИННЮЛ="6312345675" КПП="631201001"/></ИдСв></СвПрод>
<СвПокуп><ИдСв><СвЮЛУч НаимОрг="ООО «Офис-Тест»" ИННЮЛ="7728123459" КПП="772801001"/></ИдСв></СвПокуп>
</СвСчФакт><ТаблСчФакт><ВсегоОпл СтТовБезНДСВсего="15000.00" СтТовУчНалВсего="18000.00"/></ТаблСчФакт>
</Документ></Файл>)xml")
                                   .toUtf8();
        Attachment upd = staged.item(QStringLiteral("ON_NSCHFDOPPR_1.xml"), xml);
        upd.category = QStringLiteral("UPD");
        upd.confidence = QStringLiteral("HIGH");
        upd.company = S("ООО «Техснаб»");
        upd.company_inn = S("6312345675");
        upd.document_number = S("Т-88");
        PreviewDialog exchange(upd, nullptr, prompter, PreviewDialog::preview_extraction(), {},
                               {{S("7728123459"), S("ООО «Офис-Тест»")}});
        QVERIFY(loaded(exchange));
        const QString from_xml = label(exchange, "sources");
        QVERIFY2(from_xml.contains(S("Компания: контрагент — Продавец: из XML (НаимОрг)")), qPrintable(from_xml));
        QVERIFY2(from_xml.contains(S("номер из XML (НомерСчФ)")), qPrintable(from_xml));
        const QString summary = child<QPlainTextEdit>(&exchange, "excerpt")->toPlainText();
        QVERIFY2(summary.contains(S("Продавец: ООО «Техснаб», ИНН 6312345675")), qPrintable(summary));
        QVERIFY2(summary.contains(S("Покупатель: ООО «Офис-Тест», ИНН 7728123459")), qPrintable(summary));
    }

    void highlights_read_in_light_and_dark_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // Each value's highlight and the legend's swatches, under Fusion's light palette and a dark one.
    void highlights_read_in_light_and_dark()
    {
        QFETCH(bool, dark);
        const QString before = QApplication::style()->name();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(dark ? dark_palette() : QApplication::style()->standardPalette());
        const auto restore = qScopeGuard([before] {
            QApplication::setStyle(QStyleFactory::create(before));
            QApplication::setPalette(QApplication::style()->standardPalette());
        });
        Staged staged;
        RecordingPrompter prompter;
        const Attachment item =
            staged.item(QStringLiteral("schet.txt"),
                        S("Счет № 145 от 03.04.2024\nПоставщик ООО «Ромашка»\nИтого 1500 руб.\n").toUtf8());
        PreviewDialog dialog(item, nullptr, prompter);
        QVERIFY(loaded(dialog));
        auto* excerpt = child<QPlainTextEdit>(&dialog, "excerpt");
        const QList<QTextEdit::ExtraSelection> selections = excerpt->extraSelections();
        QCOMPARE(selections.size(), 4);
        QStringList colours;
        for (const QTextEdit::ExtraSelection& selection : selections) {
            const QColor background = selection.format.background().color();
            const QColor text = selection.format.foreground().color();
            QCOMPARE(text, excerpt->palette().color(QPalette::Text));
            const double ratio = contrast_ratio(background, text);
            QVERIFY2(ratio >= MIN_TEXT_CONTRAST,
                     qPrintable(selection.cursor.selectedText() + QLatin1Char(' ') + background.name()));
            colours << background.name();
        }
        // The legend names the same colours, with the excerpt's text on them.
        const QString legend = child<QLabel>(&dialog, "excerpt_legend")->text();
        static const QRegularExpression swatch(QStringLiteral("background:(#[0-9a-f]{6}); color:(#[0-9a-f]{6})"));
        int swatches = 0;
        for (auto match = swatch.globalMatch(legend); match.hasNext(); ++swatches) {
            const QRegularExpressionMatch m = match.next();
            const QColor background(m.captured(1));
            const double ratio = contrast_ratio(background, QColor(m.captured(2)));
            QVERIFY2(ratio >= MIN_TEXT_CONTRAST, qPrintable(m.captured(0)));
            QVERIFY2(colours.contains(background.name()),
                     qPrintable(m.captured(1) + QLatin1Char(' ') + colours.join(u' ')));
        }
        QCOMPARE(swatches, 4);
    }

    void office_files_show_their_text_with_the_values_marked()
    {
        Staged staged;
        RecordingPrompter prompter;
        XlsxSheet sheet{QStringLiteral("Лист1"), {}, {}};
        sheet.cells[1][1] = S("Счет № 145 от 03.04.2024");
        sheet.cells[2][1] = S("Поставщик ООО «Ромашка»");
        sheet.cells[3][1] = S("Итого");
        sheet.cells[3][2] = 1500.0;
        const Attachment item = staged.item(QStringLiteral("q.xlsx"), make_xlsx({sheet}));
        PreviewDialog dialog(item, nullptr, prompter);
        QVERIFY(loaded(dialog));
        auto* excerpt = child<QPlainTextEdit>(&dialog, "excerpt");
        QVERIFY(excerpt->isReadOnly());
        QVERIFY(!child<QLabel>(&dialog, "picture")->isVisibleTo(&dialog));
        QVERIFY(excerpt->toPlainText().startsWith(S("Счет № 145 от 03.04.2024\nПоставщик")));
        // The number as the form's title gives it; the rest as the stored values were found.
        QCOMPARE(highlighted(excerpt), (QStringList{S("03.04.2024"), S("145"), S("1500"), S("ООО «Ромашка")}));

        // No currency in the text: RUB is marked as assumed, and the tip says where the amount was read.
        QCOMPARE(label(dialog, "amount"), S("1500 RUB (предположено)"));
        QVERIFY(tool_tip(dialog, "amount").contains(S("из формы «счет на оплату», строка 3: «Итого 1500»")));
        // The same, readable without hovering.
        QVERIFY(
            label(dialog, "sources").contains(S("Сумма: из формы «счет на оплату», строка 3: «Итого 1500»; валюта")));
        QVERIFY(tool_tip(dialog, "amount").contains(S("предположены рубли")));
        QVERIFY(tool_tip(dialog, "number_date")
                    .contains(S("номер из формы «счет на оплату», строка 1: «Счет № 145 от 03.04.2024»")));
        QCOMPARE(label(dialog, "company"), S("ООО «Ромашка"));
        QVERIFY(tool_tip(dialog, "company").contains(S("закрывающая кавычка в тексте есть")));
        QVERIFY(tool_tip(dialog, "category").contains(S("ключевое слово «счет» из текста → Invoice")));
        QVERIFY(tool_tip(dialog, "category").contains(S("MEDIUM")));
    }

    void values_read_plainly_are_not_marked_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("category_tip");
        QTest::newRow("currency read") << S("Счет 7.txt") << QByteArray("ИТОГО: 100 USD") << S("100 USD") << S("—")
                                       << S("«счет» есть в имени файла → уверенность HIGH");
        QTest::newRow("quote never closed")
            << S("a.txt") << S("ПАО \"Техносфера\nсумма 5").toUtf8() << S("5 RUB (предположено)")
            << S("ПАО \"Техносфера (без закрывающей кавычки)") << S("ключевых слов нет, расширение не определяет тип");
        QTest::newRow("digits from the next line")
            << S("r.txt") << S("Дата Сумма\n01.04.2024 1000").toUtf8()
            << S("01.04 RUB (предположено; число со следующей строки)") << S("—") << S("ключевых слов нет");
        QTest::newRow("nothing") << S("notes.csv") << QByteArray("a,b") << S("—") << S("—")
                                 << S("по расширению .csv → Spreadsheet");
    }
    void values_read_plainly_are_not_marked()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, text);
        QFETCH(QString, amount);
        QFETCH(QString, company);
        QFETCH(QString, category_tip);
        Staged staged;
        RecordingPrompter prompter;
        PreviewDialog dialog(staged.item(name, text), nullptr, prompter);
        QVERIFY(loaded(dialog));
        QCOMPARE(label(dialog, "amount"), amount);
        QCOMPARE(label(dialog, "company"), company);
        QVERIFY2(tool_tip(dialog, "category").contains(category_tip), qPrintable(tool_tip(dialog, "category")));
        if (company.contains(S("кавычки")))
            QVERIFY(tool_tip(dialog, "company").contains(S("закрывающей кавычки нет")));
    }

    void values_are_checked_as_typed_data()
    {
        QTest::addColumn<QByteArray>("edit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: the value is fine
        QTest::addColumn<QString>("stored");
        const QString nbsp = QString(QChar(0xA0));
        QTest::newRow("date as stored") << QByteArray("date_edit") << S("2026-12-05") << QString() << S("2026-12-05");
        QTest::newRow("date with points") << QByteArray("date_edit") << S("05.12.2026") << QString() << S("2026-12-05");
        QTest::newRow("date without zeros") << QByteArray("date_edit") << S("5.1.2026") << QString() << S("2026-01-05");
        QTest::newRow("date cleared") << QByteArray("date_edit") << QString() << QString() << QString();
        QTest::newRow("date not in the calendar")
            << QByteArray("date_edit") << S("31.02.2026") << S("Такой даты нет в календаре") << QString();
        QTest::newRow("date month 13") << QByteArray("date_edit") << S("2026-13-01") << S("Такой даты нет в календаре")
                                       << QString();
        QTest::newRow("date in another form")
            << QByteArray("date_edit") << S("12/05/2026") << S("Дата — в виде 05.12.2026 или 2026-12-05") << QString();
        QTest::newRow("date two-digit year")
            << QByteArray("date_edit") << S("05.12.26") << S("Дата — в виде 05.12.2026 или 2026-12-05") << QString();
        QTest::newRow("inn of a company")
            << QByteArray("inn_edit") << S(" 7707083893 ") << QString() << S("7707083893");
        QTest::newRow("inn of a person") << QByteArray("inn_edit") << S("500100732259") << QString()
                                         << S("500100732259");
        QTest::newRow("inn cleared") << QByteArray("inn_edit") << QString() << QString() << QString();
        QTest::newRow("inn too short") << QByteArray("inn_edit") << S("770708389") << S("ИНН — 10 или 12 цифр")
                                       << QString();
        QTest::newRow("inn of 11 digits")
            << QByteArray("inn_edit") << S("77070838931") << S("ИНН — 10 или 12 цифр") << QString();
        QTest::newRow("inn with a letter")
            << QByteArray("inn_edit") << S("77070838a3") << S("ИНН — 10 или 12 цифр") << QString();
        QTest::newRow("inn check digit wrong")
            << QByteArray("inn_edit") << S("7707083894") << S("ИНН не проходит проверку контрольных цифр") << QString();
        QTest::newRow("amount with a comma")
            << QByteArray("amount_edit") << S("12 345,67") << QString() << S("12345.67");
        QTest::newRow("amount with a point")
            << QByteArray("amount_edit") << S("12345.67") << QString() << S("12345.67");
        QTest::newRow("amount with a dash")
            << QByteArray("amount_edit") << S("12 345-67") << QString() << S("12345.67");
        QTest::newRow("amount whole") << QByteArray("amount_edit") << S("12 345") << QString() << S("12345");
        QTest::newRow("amount with no-break spaces")
            << QByteArray("amount_edit") << QString(S("1") + nbsp + S("234") + nbsp + S("567,5")) << QString()
            << S("1234567.5");
        QTest::newRow("amount cleared") << QByteArray("amount_edit") << QString() << QString() << QString();
        QTest::newRow("amount grouped wrongly")
            << QByteArray("amount_edit") << S("12 34,56") << S("Сумма — число, например 12 345,67") << QString();
        QTest::newRow("amount with two separators")
            << QByteArray("amount_edit") << S("12,345,67") << S("Сумма — число, например 12 345,67") << QString();
        QTest::newRow("amount with a currency")
            << QByteArray("amount_edit") << S("1 200,00 руб.") << S("Сумма — число, например 12 345,67") << QString();
        QTest::newRow("amount of three decimals")
            << QByteArray("amount_edit") << S("10,125") << S("Сумма — число, например 12 345,67") << QString();
        QTest::newRow("amount too long") << QByteArray("amount_edit") << S("1234567890123456")
                                         << S("Сумма — не больше 15 цифр до запятой") << QString();
        QTest::newRow("number of 64") << QByteArray("number_edit") << QString(64, u'7') << QString()
                                      << QString(64, u'7');
        QTest::newRow("number of 65") << QByteArray("number_edit") << QString(65, u'7')
                                      << S("Номер — не длиннее 64 символов") << QString();
        QTest::newRow("number over two lines")
            << QByteArray("number_edit") << S("15\n16") << S("Номер — одной строкой, без переносов") << QString();
        QTest::newRow("company of 200") << QByteArray("company_edit") << QString(200, u'Я') << QString()
                                        << QString(200, u'Я');
        QTest::newRow("company of 201") << QByteArray("company_edit") << QString(201, u'Я')
                                        << S("Компания — не длиннее 200 символов") << QString();
        QTest::newRow("company trimmed") << QByteArray("company_edit") << S("  ИП Петров ") << QString()
                                         << S("ИП Петров");
    }
    void values_are_checked_as_typed()
    {
        QFETCH(QByteArray, edit);
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(QString, stored);
        Staged staged;
        RecordingPrompter prompter;
        Attachment item = staged.item(QStringLiteral("a.txt"), "text");
        item.company = S("ООО «Ромашка»");
        item.company_inn = QStringLiteral("7707083893");
        item.document_number = QStringLiteral("15");
        item.document_date = QStringLiteral("2024-02-01");
        item.amount = QStringLiteral("1200,00");
        item.currency = QStringLiteral("RUB");
        PreviewDialog dialog(item, nullptr, prompter);
        dialog.show();
        auto* field = child<QLineEdit>(&dialog, edit.constData());
        QVERIFY(field);
        QCOMPARE(field->text(), value_of(item, edit));
        QByteArray error_name = edit;
        error_name.replace("_edit", "_error");
        auto* message = child<QLabel>(&dialog, error_name.constData());
        QVERIFY(message);
        QVERIFY(message->isHidden());

        field->setText(text);
        QCOMPARE(message->text(), error);
        QCOMPARE(message->isVisible(), !error.isEmpty());
        QCOMPARE(dialog.apply()->isEnabled(), error.isEmpty());
        if (error.isEmpty())
            QCOMPARE(value_of(dialog.corrected(), edit), stored);
        else // nothing that cannot be stored gets into the record
            QCOMPARE(value_of(dialog.corrected(), edit), value_of(item, edit));

        // Putting the stored value back makes it good again.
        field->setText(value_of(item, edit));
        QVERIFY(message->isHidden());
        QVERIFY(dialog.apply()->isEnabled());
    }

    // The user's corrections pass through the rules again; a folder or name the user gave stays theirs.
    void the_suggestion_follows_the_corrected_values()
    {
        Staged staged;
        RecordingPrompter prompter;
        const QString root = staged.dir.file(QStringLiteral("out"));
        std::vector<nlohmann::ordered_json> rules{nlohmann::ordered_json::parse(
            R"({"id": 3, "conditions": {}, "actions": {"folder": "{company}", "rename": "{document_number} {company}.pdf"}})")};
        RuleRunner runner(std::move(rules), root);
        Attachment item = staged.item(QStringLiteral("scan.txt"), "text");
        item.received_at = QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC);
        item.company = S("ИП Петров");
        item.document_number = QStringLiteral("15");
        runner.apply(item);
        PreviewDialog dialog(item, nullptr, prompter, PreviewDialog::preview_extraction(),
                             [&runner](Attachment& a) { runner.apply(a); });
        QLineEdit* folder = dialog.folder();
        QLineEdit* name = dialog.filename();
        QCOMPARE(name->text(), S("15 ИП Петров.pdf"));

        child<QLineEdit>(&dialog, "company_edit")->setText(S("ИП Сидоров"));
        QCOMPARE(name->text(), S("15 ИП Сидоров.pdf"));
        QCOMPARE(folder->text(), QString(root + S("/ИП Сидоров")));
        child<QLineEdit>(&dialog, "number_edit")->setText(QStringLiteral("16"));
        QCOMPARE(name->text(), S("16 ИП Сидоров.pdf"));
        QVERIFY(!dialog.make_rule()->isEnabled()); // still the suggestion

        // A value that cannot be stored suggests nothing.
        child<QLineEdit>(&dialog, "number_edit")->setText(QString(65, u'1'));
        QCOMPARE(name->text(), S("16 ИП Сидоров.pdf"));
        child<QLineEdit>(&dialog, "number_edit")->setText(QStringLiteral("16"));

        // Typed by hand: the name no longer follows; the folder still does.
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("mine.pdf"));
        QCOMPARE(name->text(), QStringLiteral("mine.pdf"));
        child<QLineEdit>(&dialog, "company_edit")->setText(S("ИП Козлов"));
        QCOMPARE(name->text(), QStringLiteral("mine.pdf"));
        QCOMPARE(folder->text(), QString(root + S("/ИП Козлов")));
        QCOMPARE(dialog.corrected().suggested_name, S("16 ИП Козлов.pdf"));
        QVERIFY(dialog.make_rule()->isEnabled()); // the name differs from what the rules say now

        // A chosen folder is the user's too.
        prompter.directory = staged.dir.file(QStringLiteral("chosen"));
        child<QPushButton>(&dialog, "choose_folder")->click();
        child<QLineEdit>(&dialog, "company_edit")->setText(S("ИП Волков"));
        QCOMPARE(folder->text(), QDir::toNativeSeparators(prompter.directory));
        QCOMPARE(dialog.corrected().suggested_folder, QString(root + S("/ИП Волков")));
    }

    void corrected_values_say_so()
    {
        Staged staged;
        RecordingPrompter prompter;
        PreviewDialog dialog(staged.item(S("Счет 7.txt"), "ИТОГО: 100 USD"), nullptr, prompter);
        QVERIFY(loaded(dialog));
        QCOMPARE(label(dialog, "amount"), S("100 USD"));
        auto* amount = child<QLineEdit>(&dialog, "amount_edit");
        QCOMPARE(amount->text(), QStringLiteral("100"));

        amount->setText(S("1 500,50"));
        QCOMPARE(label(dialog, "amount"), S("1500.50 USD (исправлено вручную)"));
        QVERIFY(tool_tip(dialog, "amount").contains(S("исправлено вручную")));
        QVERIFY2(label(dialog, "sources").contains(S("Сумма: исправлено вручную")),
                 qPrintable(label(dialog, "sources")));
        // What the user left alone is explained as before.
        QVERIFY(label(dialog, "sources").contains(S("Категория: ключевое слово «счет» из имени файла")));
        QCOMPARE(label(dialog, "company"), S("—"));

        child<QLineEdit>(&dialog, "company_edit")->setText(S("ООО «Ромашка»"));
        QCOMPARE(label(dialog, "company"), S("ООО «Ромашка» (исправлено вручную)"));
        QVERIFY(label(dialog, "sources").contains(S("Компания: исправлено вручную")));
        child<QLineEdit>(&dialog, "date_edit")->setText(S("1.2.2024"));
        QCOMPARE(label(dialog, "number_date"), S("— / 2024-02-01 (исправлено вручную)"));
        QVERIFY(label(dialog, "sources").contains(S("Номер / дата: номер не найден; дата исправлена вручную")));

        // Typed back as it was read, the amount is the document's again.
        amount->setText(QStringLiteral("100"));
        QCOMPARE(label(dialog, "amount"), S("100 USD"));
        QVERIFY(label(dialog, "sources").contains(S("Сумма: из текста: «ИТОГО: 100 USD»")));
        QCOMPARE(dialog.corrected().currency, QStringLiteral("USD"));
        // An amount where none was: roubles, as the analysis assumes; none, no currency.
        amount->clear();
        QCOMPARE(label(dialog, "amount"), S("— (исправлено вручную)"));
        QCOMPARE(dialog.corrected().currency, QString());
    }

    void document_text_never_becomes_markup()
    {
        Staged staged;
        RecordingPrompter prompter;
        const QByteArray text = "ООО <b>Рога</b> <a href=\"https://example.com\">link</a> <img src=\"x.png\">\n"
                                "Итого 10 <i>руб</i>";
        PreviewDialog dialog(staged.item(QStringLiteral("x.txt"), text), nullptr, prompter);
        QVERIFY(loaded(dialog));
        auto* excerpt = child<QPlainTextEdit>(&dialog, "excerpt");
        QVERIFY(excerpt->toPlainText().startsWith(QString::fromUtf8(text)));
        for (QTextBlock block = excerpt->document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                QVERIFY(!it.fragment().charFormat().isAnchor());
        QCOMPARE(child<QLabel>(&dialog, "company")->textFormat(), Qt::PlainText);
        QVERIFY(label(dialog, "company").contains(QStringLiteral("<b>Рога</b>")));
        // Tool tips are rich text: what came from the document is escaped there.
        const QString company_tip = tool_tip(dialog, "company");
        QVERIFY2(company_tip.contains(QStringLiteral("&lt;b&gt;Рога&lt;/b&gt; &lt;a href=")), qPrintable(company_tip));
        QVERIFY(!company_tip.contains(QStringLiteral("<a ")) && !company_tip.contains(QStringLiteral("<img")));
    }

    void destination_note_says_what_filing_will_do()
    {
        Staged staged;
        RecordingPrompter prompter;
        const QByteArray content = make_pdf({S("Счет № 145")});
        Attachment item = staged.item(S("Счет_145.pdf"), content);
        const QString out = item.suggested_folder;
        PreviewDialog dialog(item, nullptr, prompter);
        auto* note = child<QLabel>(&dialog, "destination_note");
        QVERIFY(note->isHidden());

        // Another file under the name: the numbered name filing will take.
        write_file(out + S("/Счет_145.pdf"), "another document");
        child<QLineEdit>(&dialog, "filename")->setText(S("Счет_145.pdf "));
        child<QLineEdit>(&dialog, "filename")->setText(S("Счет_145.pdf"));
        QTRY_COMPARE(note->text(), S("Файл с таким именем уже есть — будет сохранён как «Счет_145 (1).pdf»"));
        QVERIFY(!note->isHidden());

        // The same content already there under another name.
        write_file(out + S("/filed before.pdf"), content);
        child<QLineEdit>(&dialog, "filename")->setText(S("Новый.pdf"));
        QTRY_COMPARE(note->text(), S("Такой же файл уже лежит в этой папке"));
        QVERIFY(note->toolTip().contains(QStringLiteral("filed before.pdf")));

        // Another folder: nothing in the way.
        child<QLineEdit>(&dialog, "folder")->setText(staged.dir.file(QStringLiteral("empty")));
        QTRY_VERIFY(note->isHidden());
    }

    void open_and_choose_folder()
    {
        Staged staged;
        RecordingPrompter prompter;
        const Attachment item = staged.item(QStringLiteral("a.txt"), "text");
        PreviewDialog dialog(item, nullptr, prompter);
        auto* open = child<QPushButton>(&dialog, "open");
        QVERIFY(open->isEnabled());
        open->click();
        QCOMPARE(prompter.opened, QStringList{item.staging_path});

        auto* folder = child<QLineEdit>(&dialog, "folder");
        prompter.directory.clear();
        child<QPushButton>(&dialog, "choose_folder")->click();
        QCOMPARE(folder->text(), item.suggested_folder);
        prompter.directory = staged.dir.file(QStringLiteral("chosen"));
        child<QPushButton>(&dialog, "choose_folder")->click();
        QCOMPARE(folder->text(), QDir::toNativeSeparators(prompter.directory));
        QCOMPARE(prompter.asked.mid(prompter.asked.size() - 2), (QStringList{S("Сохранить в"), item.suggested_folder}));
    }

    void only_documents_are_opened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<AttachmentStatus>("status");
        QTest::newRow("dangerous") << QStringLiteral("invoice.pdf.exe") << AttachmentStatus::Dangerous;
        // Not on the dangerous list, but the system's handler would run it.
        QTest::newRow("html application") << S("счет.hta") << AttachmentStatus::New;
        QTest::newRow("shortcut") << QStringLiteral("scan.lnk") << AttachmentStatus::New;
    }
    void only_documents_are_opened()
    {
        QFETCH(QString, name);
        QFETCH(AttachmentStatus, status);
        Staged staged;
        RecordingPrompter prompter;
        PreviewDialog dialog(staged.item(name, "MZ", status), nullptr, prompter);
        QVERIFY(dialog.is_loaded()); // nothing to wait for: the file is not read
        auto* open = child<QPushButton>(&dialog, "open");
        QVERIFY(!open->isEnabled());
        open->click();
        QVERIFY(prompter.opened.isEmpty());
        QVERIFY(child<QPushButton>(&dialog, "apply")->isEnabled()); // whether it may be filed is not the viewer's call
    }

    void closing_while_reading_does_not_wait_for_the_document()
    {
        Staged staged;
        RecordingPrompter prompter;
        const Attachment item =
            staged.item(QStringLiteral("hostile.pdf"), make_pdf_text_operators(), AttachmentStatus::New, false);
        QElapsedTimer timer;
        timer.start();
        {
            TextExtractorOptions options = PreviewDialog::preview_extraction();
            options.time_limit = std::chrono::milliseconds(600000);
            PreviewDialog dialog(item, nullptr, prompter, options);
            QTest::qWait(300);
            QVERIFY(!dialog.is_loaded());
        }
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
        // Whatever the loader still had to say went with the dialog.
        QTest::qWait(100);
    }
};

QTEST_MAIN(PreviewTest)
#include "test_preview.moc"
