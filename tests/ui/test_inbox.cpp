// The Inbox: suggestions, the preview that files, its refusals, and the output root.
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/organisations.h"
#include "quillby/ui/preview_dialog.h"
#include "quillby/ui/rule_dialog.h"
#include "ui_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>

#include <algorithm>

using namespace quillby;
using namespace quillby::test;

namespace {

// Reads the status from the database and not from a table on screen, so a test checks what was
// really stored. The id must belong to an existing row, because front() needs one; callers pass
// ids they have just seeded.
QString row_status(Database& db, qint64 id)
{
    return db.query(QStringLiteral("SELECT status FROM attachments WHERE id=?"), {id})
        .front()
        .text(QStringLiteral("status"));
}

// Takes the first column of the first row. COUNT(*) without GROUP BY gives one row even over an
// empty table, so front() has something to return and an empty table reads as 0.
qint64 count(Database& db, const QString& sql)
{
    return db.query(sql).front().at(0).toLongLong();
}

} // namespace

// Qt Test runs each private slot as a test of its own; a slot whose name ends in _data supplies
// the rows for the slot named without that ending. A test seeds a fresh database, sets up a
// RecordingPrompter that plays the user, builds the window and then drives it, comparing table
// cells, stored rows and files on disk. The prompter is declared before the window so that it
// outlives it, and on_dialog has to be set before the step that opens a dialog, since it edits the
// dialog and returns its result.
class InboxTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lists_with_suggestions()
    {
        Seeded seed;
        const qint64 account = seed.account();
        // This message is older than the processed one below. If the processed attachment were
        // listed, it would add a second row, so the row count of 1 and the checks on row 0 both
        // depend on the filter.
        const qint64 older = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                             QStringLiteral("Счёт 1.pdf"));
        const qint64 filed = seed.attachment(seed.message(account, QStringLiteral("2024-06-01T09:30:00+00:00")),
                                             QStringLiteral("x.pdf"), "x", {QStringLiteral("PROCESSED")});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        QCOMPARE(headers(inbox),
                 (QStringList{QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Тема"),
                              QStringLiteral("Файл"), QStringLiteral("Тип"), QStringLiteral("Папка"),
                              QStringLiteral("Имя"), QStringLiteral("Статус")}));
        // The processed attachment is left out.
        QCOMPARE(row_count(inbox), 1);
        // The negative lookup names the missing attachment, which the count of 1 cannot do: one
        // row would also be there if the wrong attachment had been left out.
        QVERIFY(!select_id(inbox, filed));
        QVERIFY(select_id(inbox, older));
        // Received at 09:30 UTC, shown in the local zone (CTest runs this in Moscow time, UTC+3).
        QCOMPARE(cell(inbox, 0, 0), QStringLiteral("01.05.2024 12:30"));
        QCOMPARE(cell(inbox, 0, 1), QStringLiteral("anna@example.com"));
        QCOMPARE(cell(inbox, 0, 2), QStringLiteral("Документы"));
        QCOMPARE(cell(inbox, 0, 4), QStringLiteral("Invoice (HIGH)"));
        // The year and month come from the date the message was received, so a message of
        // 2024-05-01 gives 2024/05. The full path is held apart from the cell text, which shows
        // only the part below the output root.
        QCOMPARE(full_folder(inbox, 0), QDir::toNativeSeparators(seed.output + QStringLiteral("/2024/05")));
        QCOMPARE(cell(inbox, 0, 5), QDir::toNativeSeparators(QStringLiteral("2024/05")));
        QCOMPARE(cell(inbox, 0, 7), QStringLiteral("NEW"));
        // An ordinary NEW row carries no icon at all: the role gives an invalid variant. Icons are
        // kept for rows that cannot be filed.
        QVERIFY(!cell_data(inbox, 0, 7, Qt::DecorationRole).isValid());
        QCOMPARE(tip(inbox, 0, 3), QStringLiteral("Счёт 1.pdf"));
    }

    // Follows one attachment from the Inbox through an edited preview to the archive, then checks
    // every place that must agree afterwards: the copy on disk, the attachment's row, and the
    // Inbox, Processed and Undo tables.
    void files_through_the_preview()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const qint64 id = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("scan.pdf"), "%PDF-1.4 scan");
        // A rule's category replaces the detected one and is written back on filing.
        seed.db->execute(QStringLiteral("INSERT INTO rules(name,conditions,actions) VALUES('r','{}',?)"),
                         {QStringLiteral("{\"folder\": \"{category}\", \"rename\": \"{original_filename}\", "
                                         "\"category\": \"Акт\"}")});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Deliberately not the folder the rule suggests. The rule gives the output root plus Акт,
        // so a copy found here proves that the text typed in the preview wins over the suggestion.
        const QString target = QString(seed.output + QStringLiteral("/Личное/2024"));

        QStringList seen;
        prompter.on_dialog = [&](QDialog& d) {
            // The texts are read before the edits below; read afterwards, they would show the
            // typed folder and name instead of the suggested ones. They are copied out here
            // because the dialog is only at hand inside this callback.
            seen << d.windowTitle() << child<QLabel>(&d, "found")->text() << child<QLabel>(&d, "category")->text()
                 << child<QLabel>(&d, "company")->text() << child<QLabel>(&d, "number_date")->text()
                 << child<QLineEdit>(&d, "folder")->text() << child<QLineEdit>(&d, "filename")->text()
                 << child<QPushButton>(&d, "apply")->text();
            child<QLineEdit>(&d, "folder")->setText(target);
            child<QLineEdit>(&d, "filename")->setText(QStringLiteral("Акт от мая.pdf"));
            return press_accept(d);
        };
        QVERIFY(select_id(w->inbox(), id));
        // Goes through the real button, so its connection to the preview is tested too; most other
        // tests call preview_selected() directly.
        child<QPushButton>(w.get(), "preview_button")->click();

        QCOMPARE(prompter.dialogs, 1);
        // The category is the rule's while the confidence stays HIGH. The dashes stand for a
        // company, a number and a date that this attachment does not have. The folder pattern
        // {category} has become Акт under the output root, and {original_filename} has kept
        // scan.pdf.
        QCOMPARE(seen, (QStringList{QStringLiteral("Preview — проверьте действие"), QStringLiteral("scan.pdf"),
                                    QStringLiteral("Акт / HIGH"), QStringLiteral("—"), QStringLiteral("— / —"),
                                    QDir::toNativeSeparators(seed.output + QStringLiteral("/Акт")),
                                    QStringLiteral("scan.pdf"), QStringLiteral("Применить")}));
        QVERIFY(prompter.shown.empty());
        const QString copy = QString(target + QStringLiteral("/Акт от мая.pdf"));
        // Comparing the bytes shows that the content arrived whole under the new name, not merely
        // that a file was created there.
        QCOMPARE(read_all(copy), QByteArray("%PDF-1.4 scan"));
        QCOMPARE(row_status(*seed.db, id), QStringLiteral("PROCESSED"));
        QCOMPARE(seed.db->query(QStringLiteral("SELECT category FROM attachments WHERE id=?"), {id})
                     .front()
                     .text(QStringLiteral("category")),
                 QStringLiteral("Акт"));
        // Every table was refreshed: the row left the Inbox and shows in Processed and Undo.
        QCOMPARE(row_count(w->inbox()), 0);
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, 8), copy);
        QCOMPARE(row_count(listed(w->undo_table())), 1);
        QCOMPARE(cell(listed(w->undo_table()), 0, 3), QStringLiteral("DONE"));
    }

    void files_the_corrected_values_data()
    {
        // The two rows differ only in whether a tax number is typed. With one, the name and number
        // are remembered as a counterparty; without one, the attachment is still filed with its
        // corrected company, but no counterparty is stored.
        QTest::addColumn<QString>("inn");
        QTest::addColumn<QString>("confirmed"); // the counterparty's name after filing; empty: none stored
        QTest::newRow("with a valid ИНН") << QStringLiteral("7707083893") << QStringLiteral("ИП Сидоров");
        QTest::newRow("without an ИНН") << QString() << QString();
    }
    void files_the_corrected_values()
    {
        QFETCH(QString, inn);
        QFETCH(QString, confirmed);
        Seeded seed;
        // These are the wrong readings to be corrected: each differs from what is typed in the
        // dialog, so a value that slipped through uncorrected would show up in the checks on the
        // stored row.
        Seeded::Fields fields;
        fields.company = QStringLiteral("ИП Петров");
        fields.number = QStringLiteral("1");
        fields.date = QStringLiteral("2024-05-01");
        const qint64 id = seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("scan.pdf"), "%PDF-1.4 scan", fields);
        // Both patterns use fields that the dialog changes. That makes the folder and the file
        // name depend on the corrections: with the seeded values they would be ИП Петров and 1 ИП
        // Петров.pdf.
        seed.db->execute(QStringLiteral("INSERT INTO rules(name,conditions,actions) VALUES('r','{}',?)"),
                         {QStringLiteral("{\"folder\": \"{company}\", \"rename\": \"{document_number} {company}.pdf\", "
                                         "\"category\": \"Акт\"}")});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QString suggested;
        prompter.on_dialog = [&](QDialog& d) {
            child<QLineEdit>(&d, "company_edit")->setText(QStringLiteral("ИП Сидоров"));
            child<QLineEdit>(&d, "inn_edit")->setText(inn);
            child<QLineEdit>(&d, "number_edit")->setText(QStringLiteral("15"));
            // Typed the way a user would write it, day first and without a leading zero. It has to
            // be stored as 2026-12-05, which also shows that 5 was taken as the day and 12 as the
            // month.
            child<QLineEdit>(&d, "date_edit")->setText(QStringLiteral("5.12.2026"));
            // A space between the thousands and a decimal comma; the stored form is 12345.67, with
            // neither the space nor the comma.
            child<QLineEdit>(&d, "amount_edit")->setText(QStringLiteral("12 345,67"));
            // Read after the edits, and the test does not type a file name itself. What stands
            // here is therefore the dialog's own recalculation from the corrected company and
            // number.
            suggested = child<QLineEdit>(&d, "filename")->text();
            return press_accept(d);
        };
        QVERIFY(select_id(w->inbox(), id));
        w->preview_selected();

        QCOMPARE(prompter.dialogs, 1);
        QVERIFY(prompter.shown.empty());
        // The window's rules followed the corrections, and the file went where they said.
        QCOMPARE(suggested, QStringLiteral("15 ИП Сидоров.pdf"));
        // The folder and the name both come from the rule applied to the corrected values, so the
        // path holds ИП Сидоров twice: once from {company} as the folder, once in the name after
        // the number 15.
        QCOMPARE(read_all(seed.output + QStringLiteral("/ИП Сидоров/15 ИП Сидоров.pdf")), QByteArray("%PDF-1.4 scan"));
        const Row row = seed.db
                            ->query(QStringLiteral("SELECT company,company_inn,document_number,document_date,amount,"
                                                   "currency,category,status FROM attachments WHERE id=?"),
                                    {id})
                            .front();
        QCOMPARE(row.text(QStringLiteral("company")), QStringLiteral("ИП Сидоров"));
        // For the row without a number this compares with an empty text, so leaving the field
        // empty must not bring in a number from anywhere else.
        QCOMPARE(row.text(QStringLiteral("company_inn")), inn);
        QCOMPARE(row.text(QStringLiteral("document_number")), QStringLiteral("15"));
        QCOMPARE(row.text(QStringLiteral("document_date")), QStringLiteral("2026-12-05"));
        QCOMPARE(row.text(QStringLiteral("amount")), QStringLiteral("12345.67"));
        // The test enters no currency, yet the stored amount has one.
        QCOMPARE(row.text(QStringLiteral("currency")), QStringLiteral("RUB"));
        QCOMPARE(row.text(QStringLiteral("category")), QStringLiteral("Акт"));
        QCOMPARE(row.text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
        const std::vector<Counterparty> counterparties = Counterparties(*seed.db).list();
        // One counterparty when a number was typed, none otherwise. The size_t conversions give
        // both sides of QCOMPARE the same type, which the macro requires.
        QCOMPARE(counterparties.size(), confirmed.isEmpty() ? size_t(0) : size_t(1));
        // front() may only be used when an entry is expected; in the row without a number the list
        // is empty.
        if (!confirmed.isEmpty()) {
            QCOMPARE(counterparties.front().inn, inn);
            QCOMPARE(counterparties.front().name, confirmed);
        }
        // Processed shows what the user corrected.
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, 5), QStringLiteral("ИП Сидоров"));
        QCOMPARE(cell(listed(w->processed()), 0, 6), inn);
        QCOMPARE(cell(listed(w->processed()), 0, 7), QStringLiteral("15"));
    }

    // Nothing that cannot be stored is filed: Применить waits for a good value.
    void an_invalid_value_keeps_the_attachment_unfiled()
    {
        Seeded seed;
        const qint64 id = seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("a.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        prompter.on_dialog = [](QDialog& d) {
            // Only the last digit differs from the valid 7707083893. For a ten-digit ИНН that
            // digit is a checksum: the weights 2, 4, 10, 3, 5, 9, 4, 6, 8 over the first nine
            // digits give 267, and 267 mod 11 is 3, so a final 4 cannot be right.
            child<QLineEdit>(&d, "inn_edit")->setText(QStringLiteral("7707083894"));
            return press_accept(d);
        };
        QVERIFY(select_id(w->inbox(), id));
        w->preview_selected();
        // The preview did open, so it was the value that stopped the filing and not a missing
        // selection.
        QCOMPARE(prompter.dialogs, 1);
        QCOMPARE(row_status(*seed.db, id), QStringLiteral("NEW"));
        // A filing leaves a record in actions, which Undo works from. An empty table shows that
        // nothing was even begun.
        QCOMPARE(count(*seed.db, QStringLiteral("SELECT COUNT(*) FROM actions")), 0);
    }

    void skip_and_no_selection_change_nothing()
    {
        Seeded seed;
        const qint64 id = seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("a.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Closes the preview without accepting it. The handler is in place before the first call
        // too, so the count of 0 dialogs there comes from the missing selection and not from a
        // missing handler.
        prompter.on_dialog = [](QDialog& d) {
            d.reject();
            return d.result();
        };
        // Called while no row is selected: it must return without opening a dialog.
        w->preview_selected();
        QCOMPARE(prompter.dialogs, 0);
        QVERIFY(select_id(w->inbox(), id));
        w->preview_selected();
        QCOMPARE(prompter.dialogs, 1);
        QCOMPARE(row_status(*seed.db, id), QStringLiteral("NEW"));
        QCOMPARE(count(*seed.db, QStringLiteral("SELECT COUNT(*) FROM actions")), 0);
        QCOMPARE(row_count(w->inbox()), 1);
        // Neither building the window nor looking at a preview creates the output folder, so a
        // user who only skips leaves no empty folders behind.
        QVERIFY(!QFileInfo::exists(seed.output));
    }

    // A refused filing keeps what the user corrected: it is stored before the copy is tried.
    void a_refused_filing_keeps_the_corrections()
    {
        Seeded seed;
        Seeded::Fields fields;
        // A duplicate can be previewed and edited, but filing it is refused after the dialog has
        // been accepted. That gives the one situation this test needs: accepted corrections
        // followed by a failure.
        fields.status = QStringLiteral("DUPLICATE");
        fields.company = QStringLiteral("ПАО СБЕРБАНК г. Москва");
        const qint64 id = seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("Счет 5.pdf"), "%PDF-1.4 copy", fields);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        prompter.on_dialog = [](QDialog& d) {
            child<QLineEdit>(&d, "company_edit")->setText(QStringLiteral("ООО «Ромашка»"));
            return press_accept(d);
        };
        QVERIFY(select_id(w->inbox(), id));
        w->preview_selected();
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].text, QStringLiteral("Attachment cannot be processed"));
        QCOMPARE(row_status(*seed.db, id), QStringLiteral("DUPLICATE"));
        // The status above is unchanged while the company is the corrected one, so the refusal
        // does not roll the edit back.
        QCOMPARE(
            seed.db->query(QStringLiteral("SELECT company FROM attachments WHERE id=?"), {id}).at(0).at(0).toString(),
            QStringLiteral("ООО «Ромашка»"));
        // The correction stays on the attachment: a name typed without an ИНН, for a file that was
        // refused, adds nothing to the counterparties.
        QCOMPARE(count(*seed.db, QStringLiteral("SELECT COUNT(*) FROM counterparties")), 0);
    }

    void refuses_duplicates_and_dangerous_data()
    {
        // Both statuses run through the same steps with the same file, so the refusal has to
        // follow from the stored status alone.
        QTest::addColumn<QString>("status");
        QTest::newRow("duplicate") << QStringLiteral("DUPLICATE");
        QTest::newRow("dangerous") << QStringLiteral("DANGEROUS");
    }
    void refuses_duplicates_and_dangerous()
    {
        QFETCH(QString, status);
        Seeded seed;
        Seeded::Fields fields;
        fields.status = status;
        const qint64 id = seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("run.exe"), "MZ", fields);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Accepts the preview without changes. The refusal must come from the filing itself, so it
        // holds even when the user agrees.
        prompter.on_dialog = press_accept;
        QVERIFY(select_id(w->inbox(), id));
        QCOMPARE(cell(w->inbox(), 0, 7), status);
        w->preview_selected();
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(shown[0].title, QStringLiteral("Обработка"));
        QCOMPARE(shown[0].text, QStringLiteral("Attachment cannot be processed"));
        QCOMPARE(row_status(*seed.db, id), status);
        // A refused attachment leaves no trace: no record for Undo to find, and below, no output
        // folder created on the way to the refusal.
        QCOMPARE(count(*seed.db, QStringLiteral("SELECT COUNT(*) FROM actions")), 0);
        QVERIFY(!QFileInfo::exists(seed.output));
    }

    void marks_rows_that_cannot_be_filed_data()
    {
        QTest::addColumn<QString>("status");
        // Says whether the other attachment with the same bytes is filed at present. It decides
        // between the two reasons for a duplicate; for a dangerous file the reason does not depend
        // on it.
        QTest::addColumn<bool>("filed_twin");
        QTest::addColumn<QString>("reason");
        QTest::newRow("dangerous") << QStringLiteral("DANGEROUS") << false
                                   << QStringLiteral("Исполняемый файл — не подшивается");
        QTest::newRow("duplicate of a filed copy")
            << QStringLiteral("DUPLICATE") << true << QStringLiteral("Уже подшит: /archive/2024/twin.pdf");
        QTest::newRow("duplicate whose copy was undone")
            << QStringLiteral("DUPLICATE") << false
            << QStringLiteral("Такой же файл уже подшивался; подшитая копия больше не числится");
    }
    void marks_rows_that_cannot_be_filed()
    {
        QFETCH(QString, status);
        QFETCH(bool, filed_twin);
        QFETCH(QString, reason);
        Seeded seed;
        const qint64 account = seed.account();
        Seeded::Fields fields;
        fields.status = status;
        // The marked attachment and its twin share their bytes and their name, while plain.pdf
        // serves as the ordinary row to compare with.
        const qint64 marked = seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")),
                                              QStringLiteral("twin.pdf"), "same bytes", fields);
        const qint64 plain = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                             QStringLiteral("plain.pdf"));
        // The earlier copy of the same content: filed (with its destination) or back to NEW after an undo.
        Seeded::Fields twin;
        twin.status = filed_twin ? QStringLiteral("PROCESSED") : QStringLiteral("NEW");
        const qint64 earlier = seed.attachment(seed.message(account, QStringLiteral("2023-01-01T09:30:00+00:00")),
                                               QStringLiteral("twin.pdf"), "same bytes", twin);
        // The destination is written in all cases, also when the twin is back to NEW. The reason
        // must therefore look at the twin's status: a leftover folder and name alone must not make
        // the tip say that the file is filed.
        seed.db->execute(QStringLiteral("UPDATE attachments SET suggested_folder='/archive/2024',"
                                        "suggested_name='twin.pdf' WHERE id=?"),
                         {earlier});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        // The rows are looked up by id, because their order follows the dates received and the
        // twin is listed as well when it is NEW. Selecting the second attachment moves the
        // selection, so each row number is read right after its own selection.
        QVERIFY(select_id(inbox, marked));
        const int row = selected_row(inbox);
        QVERIFY(select_id(inbox, plain));
        const int other = selected_row(inbox);

        QCOMPARE(tip(inbox, row, 7), reason);
        // The name's tip keeps the full file name on its first line and adds the reason on the
        // next, so a user who points at any of these cells learns why the row cannot be filed.
        QCOMPARE(tip(inbox, row, 3), QString(QStringLiteral("twin.pdf\n") + reason));
        // The folder's tip is its whole path, and the reason after it.
        QCOMPARE(tip(inbox, row, 5), QString(QDir::toNativeSeparators(seed.output + QStringLiteral("/2024/05")) +
                                             QLatin1Char('\n') + reason));
        QVERIFY(!cell_data(inbox, row, 7, Qt::DecorationRole).value<QIcon>().isNull());
        // Compared with an ordinary row instead of with a fixed colour, so the test holds whatever
        // colour marks the row.
        QVERIFY(cell_data(inbox, row, 0, Qt::BackgroundRole) != cell_data(inbox, other, 0, Qt::BackgroundRole));
        // An invalid variant converts to a null icon, so this passes both for no decoration and
        // for an empty one.
        QVERIFY(cell_data(inbox, other, 7, Qt::DecorationRole).value<QIcon>().isNull());
        QCOMPARE(tip(inbox, other, 7), QStringLiteral("NEW"));
    }

    // After filing: the status bar names the copy below the output root, and the row that moved up
    // into the filed row's place is selected (the new last row when the last one was filed).
    void filing_reports_and_keeps_the_place()
    {
        Seeded seed;
        const qint64 account = seed.account();
        std::vector<qint64> ids;
        // All three messages have the same time. The list then puts the attachment added last on
        // top: c.pdf, b.pdf, a.pdf, which is why b.pdf is expected in row 1.
        for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
            ids.push_back(seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QString::fromLatin1(name)));
        RecordingPrompter prompter;
        prompter.on_dialog = press_accept;
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        QCOMPARE(cell(inbox, 1, 3), QStringLiteral("b.pdf"));
        select_row(inbox, 1);
        w->preview_selected();
        QVERIFY(prompter.shown.empty());
        QCOMPARE(w->statusBar()->currentMessage(),
                 QString(QStringLiteral("Подшито: ") + QDir::toNativeSeparators(QStringLiteral("2024/05/b.pdf"))));
        QCOMPARE(row_count(inbox), 2);
        // Filing b.pdf from row 1 leaves c.pdf and a.pdf. The selection stays at row 1, where
        // a.pdf has moved up, so the user can go on filing downwards without selecting again.
        QCOMPARE(selected_row(inbox), 1);
        QCOMPARE(cell(inbox, 1, 3), QStringLiteral("a.pdf"));

        // No row is selected by the test here: the call works on the selection left by the first
        // filing. It files a.pdf, the last row, so row 1 no longer exists and the selection falls
        // back to row 0.
        w->preview_selected();
        QCOMPARE(row_count(inbox), 1);
        QCOMPARE(selected_row(inbox), 0);
        QCOMPARE(cell(inbox, 0, 3), QStringLiteral("c.pdf"));
    }

    // A row's menu: the bar's actions and opening the file, on the selected row only.
    void row_menu()
    {
        Seeded seed;
        const qint64 account = seed.account();
        seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")), QStringLiteral("new.pdf"),
                        "new");
        const qint64 picked = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                              QStringLiteral("picked.pdf"), "picked");
        RecordingPrompter prompter;
        // Empty until a preview opens, so the comparison below fails both when no preview came up
        // and when it showed another attachment.
        std::optional<qint64> previewed;
        prompter.on_dialog = [&](QDialog& d) {
            if (auto* preview = qobject_cast<PreviewDialog*>(&d))
                previewed = preview->corrected().id;
            // Rejecting files nothing, so the picked row is still listed for the next menu action.
            return int(QDialog::Rejected);
        };
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        // With this policy Qt builds the context menu from the actions added to the widget itself,
        // so the list read below is the menu that the user gets.
        QCOMPARE(inbox->contextMenuPolicy(), Qt::ActionsContextMenu);
        QStringList texts;
        // Nothing is selected yet, so each action has to be disabled; the action's text goes into
        // the failure message to show which one was not.
        for (const QAction* action : inbox->actions()) {
            texts << action->text();
            QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
        }
        QCOMPARE(texts, (QStringList{QStringLiteral("Просмотр"), QStringLiteral("Открыть"),
                                     QStringLiteral("Не документ"), QStringLiteral("Создать правило…")}));

        // The picked attachment is the older one and stands below new.pdf. An action that worked
        // on the first row, or on no particular row, would be caught here.
        QVERIFY(select_id(inbox, picked));
        child<QAction>(inbox, "preview_row")->trigger();
        QCOMPARE(previewed, std::optional<qint64>(picked));

        child<QAction>(inbox, "hide_row")->trigger();
        QCOMPARE(row_count(inbox), 1);
        QCOMPARE(cell(inbox, 0, 3), QStringLiteral("new.pdf"));
        // The hidden row took the selection with it. The menu must not stay enabled for new.pdf,
        // which the user has not chosen.
        QVERIFY(!child<QAction>(inbox, "hide_row")->isEnabled());
        QVERIFY(prompter.shown.empty());
    }

    void row_menu_opens_the_received_file_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("staged");
        // The table covers two kinds of refusal for the type, one for a file already marked
        // DANGEROUS and one for a NEW file whose extension is refused, and a third for a file that
        // is no longer there.
        QTest::addColumn<QString>("refusal"); // empty: the file goes to the viewer
        QTest::newRow("a document") << QStringLiteral("счёт.pdf") << QStringLiteral("NEW") << true << QString();
        QTest::newRow("a picture") << QStringLiteral("скан.png") << QStringLiteral("NEW") << true << QString();
        QTest::newRow("an executable") << QStringLiteral("счёт.exe") << QStringLiteral("DANGEROUS") << true
                                       << QStringLiteral("Исполняемый файл не открывается");
        QTest::newRow("a type the system may run") << QStringLiteral("счёт.hta") << QStringLiteral("NEW") << true
                                                   << QStringLiteral("Файлы этого типа из Quillby не открываются");
        QTest::newRow("a staged file gone") << QStringLiteral("счёт.pdf") << QStringLiteral("NEW") << false
                                            << QStringLiteral("Полученная копия не найдена");
    }
    void row_menu_opens_the_received_file()
    {
        QFETCH(QString, filename);
        QFETCH(QString, status);
        QFETCH(bool, staged);
        QFETCH(QString, refusal);
        Seeded seed;
        Seeded::Fields fields;
        fields.status = status;
        const qint64 id = seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          filename, "content", fields);
        // The fixture chooses where the received file lies, so the path is read back from the row
        // instead of being put together here.
        const QString path = seed.db->query(QStringLiteral("SELECT staging_path FROM attachments WHERE id=?"), {id})
                                 .front()
                                 .text(QStringLiteral("staging_path"));
        // Removed only after seeding, so the row still names a path at which nothing exists. The
        // file has to be looked for when the user asks to open it.
        if (!staged)
            QVERIFY(QFile::remove(path));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->inbox(), id));
        child<QAction>(w->inbox(), "open_row")->trigger();
        const auto shown = prompter.take();
        if (refusal.isEmpty()) {
            // The viewer gets the received copy itself, exactly once, and no message is shown
            // beside it.
            QCOMPARE(prompter.opened, QStringList{path});
            QCOMPARE(shown.size(), size_t(0));
        } else {
            // On a refusal nothing may reach the viewer; a message shown in addition to opening
            // the file would not be enough.
            QCOMPARE(prompter.opened, QStringList());
            QCOMPARE(shown.size(), size_t(1));
            QCOMPARE(shown[0].title, QStringLiteral("Открыть"));
            QCOMPARE(shown[0].text, QString(refusal + QStringLiteral(": ") + QDir::toNativeSeparators(path)));
        }
    }

    // "Создать правило…" opens the rule dialog on the row's sender, the row its example, and stores
    // what the user agrees to.
    void row_menu_makes_a_rule_for_the_sender()
    {
        Seeded seed;
        const qint64 account = seed.account();
        seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")), QStringLiteral("other.pdf"),
                        "other");
        const qint64 picked = seed.attachment(
            seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00"), QStringLiteral("buh@romashka.ru")),
            QStringLiteral("акт.pdf"), "act");
        RecordingPrompter prompter;
        QStringList seen;
        prompter.on_dialog = [&](QDialog& d) {
            // The callback gets whatever dialog is opened. Another kind is rejected, which leaves
            // seen empty and makes the comparison below fail instead of crashing on a null
            // pointer.
            auto* rule = qobject_cast<RuleDialog*>(&d);
            if (!rule)
                return int(QDialog::Rejected);
            // Brings the example and the match count up to date at once, so that the texts read
            // next do not depend on when the dialog would refresh them by itself.
            rule->update_preview();
            // section() with these arguments keeps what stands before the first closing bracket.
            // The example is thus compared only up to «акт.pdf» (подходит под условие, and the
            // text after it is left out of the test.
            seen << rule->windowTitle() << rule->field()->currentText() << rule->value()->text()
                 << rule->example()->text().section(QLatin1Char(')'), 0, 0) << rule->match_count()->text();
            return press_accept(d);
        };
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->inbox(), picked));
        child<QAction>(w->inbox(), "rule_from_row")->trigger();
        QCOMPARE(seen,
                 (QStringList{QStringLiteral("Новое правило"), QStringLiteral("sender_email"),
                              QStringLiteral("buh@romashka.ru"), QStringLiteral("«акт.pdf» (подходит под условие"),
                              QStringLiteral("Подходит вложений: 1 из 2")}));
        // The dialog was accepted unchanged, so the single stored condition is the one it was
        // opened with.
        const auto rules = seed.db->query(QStringLiteral("SELECT conditions FROM rules"));
        QCOMPARE(rules.size(), size_t(1));
        QCOMPARE(rules.front().text(QStringLiteral("conditions")),
                 QStringLiteral("{\"sender_email\": \"buh@romashka.ru\"}"));
        QVERIFY(prompter.shown.empty());
    }

    // New mail above the selected row, or the row leaving the list, must not put the buttons on
    // another attachment: "Не документ" acts at once.
    void a_refresh_keeps_the_selected_attachment()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const qint64 picked = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                              QStringLiteral("picked.pdf"), "picked");
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto* not_document = child<QPushButton>(w.get(), "not_document");
        QVERIFY(select_id(w->inbox(), picked));
        QCOMPARE(selected_row(w->inbox()), 0);

        // Newer mail sorts above the picked row and pushes it from row 0 to row 1. A selection
        // kept by row number would now be on new.pdf.
        seed.attachment(seed.message(account, QStringLiteral("2024-06-01T09:30:00+00:00")), QStringLiteral("new.pdf"),
                        "new");
        w->refresh_all();
        QCOMPARE(selected_row(w->inbox()), 1);
        QCOMPARE(selected_id(w->inbox()), std::optional<qint64>(picked));
        QVERIFY(not_document->isEnabled());

        not_document->click();
        QCOMPARE(row_count(w->inbox()), 1);
        QCOMPARE(cell(w->inbox(), 0, 3), QStringLiteral("new.pdf"));
        // The selection is cleared here and does not pass to the neighbour as it does after
        // filing. The button acts without a question, so a second click must not hide an
        // attachment that the user never chose.
        QCOMPARE(selected_row(w->inbox()), -1);
        QVERIFY(!not_document->isEnabled());
        QVERIFY(!child<QPushButton>(w.get(), "preview_button")->isEnabled());
    }

    // While a synchronisation stores mail the Inbox follows it: the selected attachment stays selected,
    // and the rows in view stay in view, whether the new rows sort above them or below. A list at its
    // start stays there, showing what arrives at the top.
    void following_mail_keeps_the_place_data()
    {
        QTest::addColumn<int>("top");             // the row scrolled to the top before; 0: the list's start
        QTest::addColumn<QString>("received_at"); // of the new mail
        QTest::newRow("at the start, newer mail") << 0 << QStringLiteral("2025-02-01T09:00:00+00:00");
        QTest::newRow("scrolled, newer mail above") << 100 << QStringLiteral("2025-02-01T09:00:00+00:00");
        QTest::newRow("scrolled, older mail below") << 100 << QStringLiteral("2020-02-01T09:00:00+00:00");
    }
    void following_mail_keeps_the_place()
    {
        QFETCH(int, top);
        QFETCH(QString, received_at);
        Seeded seed;
        // 300 rows are far more than a window of this height shows, so row 100 can be scrolled to
        // the top. Together with the 5 that arrive they still fit on one page, and paging plays no
        // part.
        const std::vector<qint64> ids = seed.bulk(300, QStringLiteral("NEW"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->resize(1000, 700);
        w->show();
        // Scroll positions and rowAt() depend on the laid-out size of the table, so the window has
        // to be really on screen before they are used.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTableView* inbox = w->inbox();
        // Three rows below the top one: in view, but not the row whose position is checked.
        // Keeping the selection and keeping the scroll position are thus tested apart.
        const qint64 picked = ids[static_cast<size_t>(top + 3)];
        QVERIFY(select_id(inbox, picked));
        inbox->scrollTo(inbox->model()->index(top, 0), QAbstractItemView::PositionAtTop);
        // Finds the row at the upper edge of the viewport and reads its attachment id. It is a
        // lambda because it is asked again after the new mail, when the same id may stand in
        // another row.
        const auto id_at_top = [&] { return cell_data(inbox, inbox->rowAt(0), 0, RECORD_ID_ROLE).toLongLong(); };
        QCOMPARE(id_at_top(), ids[static_cast<size_t>(top)]);

        const qint64 account = seed.account(QStringLiteral("Почта"));
        std::vector<qint64> arrived;
        for (int i = 0; i < 5; ++i)
            arrived.push_back(seed.attachment(seed.message(account, received_at), QStringLiteral("new%1.pdf").arg(i)));
        w->follow_inbox();

        QCOMPARE(row_count(inbox), 305);
        QCOMPARE(selected_id(inbox), std::optional<qint64>(picked));
        // At the start of the list the scroll bar stays at its minimum and the new rows come into
        // view above the old ones. Which of the five is on top does not matter, since all have the
        // same time.
        if (top == 0) {
            QCOMPARE(inbox->verticalScrollBar()->value(), inbox->verticalScrollBar()->minimum());
            QVERIFY(std::find(arrived.begin(), arrived.end(), id_at_top()) != arrived.end());
        } else {
            // With newer mail the attachment from row 100 is now in row 105, so the list has to
            // scroll five rows further to keep it on top; with older mail it stays in row 100 and
            // nothing may move. The id is the same in both cases.
            QCOMPARE(id_at_top(), ids[static_cast<size_t>(top)]);
        }
    }

    // A preview open while mail comes in is left as it is, and files the attachment it shows.
    void following_mail_leaves_an_open_preview_alone()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const qint64 id = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("scan.pdf"), "%PDF-1.4 scan");
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QStringList before;
        QStringList after;
        std::vector<qint64> arrived;
        // Collects what the preview shows and suggests, so the same three texts can be compared
        // before and after the mail comes in.
        const auto fields = [](QDialog& d) {
            return QStringList{child<QLabel>(&d, "found")->text(), child<QLineEdit>(&d, "folder")->text(),
                               child<QLineEdit>(&d, "filename")->text()};
        };
        prompter.on_dialog = [&](QDialog& d) {
            before = fields(d);
            // The new mail is later than scan.pdf and sorts above it, moving it from row 0 to row
            // 3 while the preview is open. Accepting by row number instead of by attachment would
            // file one of the new files.
            for (int i = 0; i < 3; ++i)
                arrived.push_back(seed.attachment(seed.message(account, QStringLiteral("2024-06-01T09:30:00+00:00")),
                                                  QStringLiteral("new%1.pdf").arg(i)));
            w->follow_inbox();
            after = fields(d);
            return press_accept(d);
        };
        QVERIFY(select_id(w->inbox(), id));
        w->preview_selected();

        QCOMPARE(prompter.dialogs, 1);
        QCOMPARE(after, before);
        QVERIFY(prompter.shown.empty());
        QCOMPARE(row_status(*seed.db, id), QStringLiteral("PROCESSED"));
        // The arrivals must still be unfiled; this together with the 3 rows left in the list shows
        // that exactly the previewed attachment went.
        for (const qint64 other : arrived)
            QCOMPARE(row_status(*seed.db, other), QStringLiteral("NEW"));
        QCOMPARE(row_count(w->inbox()), 3);
    }

    // Over an empty Inbox: first a mailbox, then a synchronisation; gone once rows are listed.
    void empty_inbox_hint()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto* hint = child<QLabel>(w.get(), "inbox_hint");
        // isHidden() and not isVisible(): the window is never shown in this test, and a child of
        // an unshown window is not visible in any case. isHidden() tells whether the hint itself
        // was hidden.
        QVERIFY(!hint->isHidden());
        QVERIFY2(hint->text().contains(QStringLiteral("Accounts")), qPrintable(hint->text()));

        const qint64 account = seed.account();
        w->refresh_all();
        QVERIFY(!hint->isHidden());
        QVERIFY2(hint->text().contains(QStringLiteral("Синхронизировать")), qPrintable(hint->text()));
        // The advice is replaced, not extended: once a mailbox exists, the hint must stop sending
        // the user to Accounts.
        QVERIFY(!hint->text().contains(QStringLiteral("Accounts")));

        seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")), QStringLiteral("a.pdf"));
        w->refresh_all();
        QVERIFY(hint->isHidden());
    }

    void numbers_a_name_that_is_taken()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const qint64 first = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                             QStringLiteral("report.pdf"), "first");
        const qint64 second = seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")),
                                              QStringLiteral("report.pdf"), "second");
        const QString folder = QString(seed.output + QStringLiteral("/2024/05"));
        // Placed on disk without any row in the database. The free name has to be found by looking
        // at the folder, not only at what was filed earlier.
        write_file(QString(folder + QStringLiteral("/report.pdf")), "already there");
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        prompter.on_dialog = press_accept;
        for (qint64 id : {first, second}) {
            QVERIFY(select_id(w->inbox(), id));
            w->preview_selected();
        }
        QVERIFY(prompter.shown.empty());
        // The file that was there first is untouched. The two attachments get the next free
        // numbers in the order of filing: (1) for the first, (2) for the second.
        QCOMPARE(read_all(folder + QStringLiteral("/report.pdf")), QByteArray("already there"));
        QCOMPARE(read_all(folder + QStringLiteral("/report (1).pdf")), QByteArray("first"));
        QCOMPARE(read_all(folder + QStringLiteral("/report (2).pdf")), QByteArray("second"));
        // The row holds the name that was really used, with its number, and not the report.pdf
        // that was suggested; otherwise it would point to a different file.
        QCOMPARE(seed.db->query(QStringLiteral("SELECT suggested_name FROM attachments WHERE id=?"), {second})
                     .front()
                     .text(QStringLiteral("suggested_name")),
                 QStringLiteral("report (2).pdf"));
    }

    // Filed rows newer than every unfiled one must not take the places of the unfiled ones.
    void unfiled_rows_behind_many_filed_ones_are_listed()
    {
        Seeded seed;
        // Five unfiled rows from 2020 stand behind a full page of later, filed ones. Were a page
        // cut first and the filed rows dropped afterwards, the Inbox would come out empty.
        seed.bulk(5, QStringLiteral("NEW"), QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
        seed.bulk(MainWindow::PAGE_ROWS, QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QCOMPARE(row_count(w->inbox()), 5);
        QCOMPARE(cell(w->inbox(), 0, 3), QStringLiteral("bulk0000.pdf"));
        QCOMPARE(cell(w->inbox(), 4, 3), QStringLiteral("bulk0004.pdf"));
        // All five fit on the first page, so the filed rows must not count as more to show either.
        QVERIFY(child<QPushButton>(w.get(), "inbox_more")->isHidden());
    }

    // "Показать ещё" adds the next page below; a refresh keeps what was loaded, and an old row from
    // there is filed like a new one.
    void show_more_loads_older_rows()
    {
        Seeded seed;
        const qint64 oldest = seed.attachment(seed.message(seed.account(), QStringLiteral("2020-01-01T00:00:00+00:00")),
                                              QStringLiteral("oldest.pdf"), "the oldest");
        // With the oldest one this makes 1003 unfiled rows: a page of 1000, then bulk1000,
        // bulk1001 and oldest.pdf. The first page therefore ends with bulk0999 in row 999.
        seed.bulk(MainWindow::PAGE_ROWS + 2, QStringLiteral("NEW"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        auto* more = child<QPushButton>(w.get(), "inbox_more");
        QCOMPARE(row_count(inbox), MainWindow::PAGE_ROWS);
        QCOMPARE(cell(inbox, MainWindow::PAGE_ROWS - 1, 3), QStringLiteral("bulk0999.pdf"));
        QVERIFY(!more->isHidden());
        QCOMPARE(more->text(), QStringLiteral("Показать ещё"));
        // The numbers are formatted through the Russian locale because it groups digits with a
        // special space; a literal with an ordinary space would not match.
        QCOMPARE(child<QLabel>(w.get(), "inbox_more_shown")->text(),
                 QString(QStringLiteral("Показано ") + QLocale(QLocale::Russian).toString(1000) +
                         QStringLiteral(" из ") + QLocale(QLocale::Russian).toString(1003)));
        // The row is in the database but not yet loaded, so it cannot be selected before the next
        // page is asked for.
        QVERIFY(!select_id(inbox, oldest));

        more->click();
        QCOMPARE(row_count(inbox), MainWindow::PAGE_ROWS + 3);
        // The first page is still in place above the added rows, so the button extends the list
        // and does not replace it.
        QCOMPARE(cell(inbox, 0, 3), QStringLiteral("bulk0000.pdf"));
        QCOMPARE(cell(inbox, MainWindow::PAGE_ROWS, 3), QStringLiteral("bulk1000.pdf"));
        QCOMPARE(cell(inbox, MainWindow::PAGE_ROWS + 2, 3), QStringLiteral("oldest.pdf"));
        QVERIFY(more->isHidden());

        prompter.on_dialog = press_accept;
        QVERIFY(select_id(inbox, oldest));
        w->preview_selected();
        QCOMPARE(prompter.dialogs, 1);
        QVERIFY(prompter.shown.empty());
        QCOMPARE(row_status(*seed.db, oldest), QStringLiteral("PROCESSED"));
        // Filing refreshes the table, and both pages are still there: 1003 rows less the filed
        // one, ending with bulk1001 in row 1001. A refresh that went back to one page would leave
        // 1000.
        QCOMPARE(row_count(inbox), MainWindow::PAGE_ROWS + 2);
        QCOMPARE(cell(inbox, MainWindow::PAGE_ROWS + 1, 3), QStringLiteral("bulk1001.pdf"));
        QVERIFY(more->isHidden());
    }

    // Counting a long Inbox takes longer than its page: the line under it comes without the total, the
    // total (a hidden content left out) follows from a thread of its own, and the next page takes it
    // without waiting.
    void the_count_under_a_long_inbox_follows_the_page()
    {
        Seeded seed;
        // Just above the number of rows from which the total is counted later, so the late path is
        // taken with as few rows as possible.
        const qint64 rows = InboxTab::COUNTED_LATER_ROWS + 5;
        const qint64 account = seed.account();
        // One statement makes all the messages through a recursive query counting from 1 to rows,
        // which is far quicker than seeding them one by one. The counter also serves as uid,
        // keeping the uids distinct.
        seed.db->execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
                                        "INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                        "SELECT ?,'INBOX',i,'2024-05-01T10:00:00+00:00','buh@romashka.ru','Счёт' "
                                        "FROM n"),
                         {rows, account});
        // One attachment for each message, with name and checksum made from the message id.
        // Distinct checksums keep them from being the same content, and the path leads nowhere
        // because no file is opened here.
        seed.db->execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                        "content_type,size,checksum,staging_path) SELECT id,0,'f'||id||'.pdf',"
                                        "'application/pdf',1,'c'||id,'/nowhere' FROM messages WHERE account_id=? "
                                        "ORDER BY id"),
                         {account});
        // Hides one content, that of message 7. The total must then be one less than the number of
        // rows, which shows that the late count applies the same filter as the list.
        HiddenAttachments(*seed.db).hide(QStringLiteral("c7"), QStringLiteral("f7.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto* shown = child<QLabel>(w.get(), "inbox_more_shown");
        const QLocale russian(QLocale::Russian);
        QCOMPARE(shown->text(), QString(QStringLiteral("Показано ") + russian.toString(1000)));
        QVERIFY(!child<QPushButton>(w.get(), "inbox_more")->isHidden());
        // QTRY_COMPARE keeps the event loop running until the text matches or time runs out, which
        // lets the result of the counting thread reach the label. The check before it saw the line
        // without a total.
        QTRY_COMPARE(shown->text(), QString(QStringLiteral("Показано ") + russian.toString(1000) +
                                            QStringLiteral(" из ") + russian.toString(rows - 1)));
        child<QPushButton>(w.get(), "inbox_more")->click();
        QCOMPARE(row_count(w->inbox()), 2 * MainWindow::PAGE_ROWS);
        // A plain comparison right after the click: the total is already known and has to be there
        // at once, while the number shown goes from 1000 to 2000.
        QCOMPARE(shown->text(), QString(QStringLiteral("Показано ") + russian.toString(2000) + QStringLiteral(" из ") +
                                        russian.toString(rows - 1)));
        // Mail coming in while the total is counted: the refreshes it brings end with the newest total.
        for (int more = 1; more <= 3; ++more) {
            // The uid goes on from the last one used, rows + 1 to rows + 3, so it does not collide
            // with the messages made above.
            seed.db->execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                            "VALUES(?,'INBOX',?,'2024-05-02T10:00:00+00:00','buh@romashka.ru','Акт')"),
                             {account, rows + more});
            seed.db->execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                            "content_type,size,checksum,staging_path) SELECT MAX(id),0,'new.pdf',"
                                            "'application/pdf',1,'n'||MAX(id),'/nowhere' FROM messages"));
            // The event loop does not run between these refreshes, so a later one can start while
            // an earlier count is still under way. An outdated total must not end up in the label.
            w->refresh_inbox();
        }
        // The total was rows - 1 with one content hidden, and three more attachments make rows +
        // 2. The number shown stays at 2000, since the refreshes keep the two loaded pages.
        QTRY_COMPARE(shown->text(), QString(QStringLiteral("Показано ") + russian.toString(2000) +
                                            QStringLiteral(" из ") + russian.toString(rows + 2)));
    }

    // The program's window fills only the first screen before it is painted, in a table already sized
    // for the whole page; the rest follows the first paint without moving a column.
    void the_first_screen_is_painted_before_the_rest_of_the_page()
    {
        const int first = MainWindow::FIRST_SCREEN_ROWS;
        Seeded seed;
        const std::vector<qint64> ids = seed.bulk(3 * first, QStringLiteral("NEW"));
        // Lies five rows below the first screen, so its marks can only be set by the part of the
        // page that comes later.
        const int dangerous = first + 5;
        seed.db->execute(QStringLiteral("UPDATE attachments SET status='DANGEROUS' WHERE id=?"),
                         {ids[static_cast<size_t>(dangerous)]});
        RecordingPrompter prompter;
        // Built directly, as the mode that fills the first screen first is an argument of the
        // constructor. The other tests get their window from the fixture.
        auto w = std::make_unique<MainWindow>(*seed.db, seed.root, &prompter, nullptr,
                                              MainWindow::FirstInbox::first_screen_first);
        // Looked up by name: the getter would finish the page.
        auto* raw = child<QTableView>(w.get(), "inbox");
        // The table has its full number of rows from the start, though only the first part holds
        // data. The scroll bar then has its final range, and filling in the rest adds no rows.
        QCOMPARE(row_count(raw), 3 * first);
        QCOMPARE(cell(raw, first - 1, 3), QStringLiteral("bulk%1.pdf").arg(first - 1, 4, 10, QLatin1Char('0')));
        // The first row past the screen exists but has no text yet. This proves that the page
        // really is unfinished here, without which the checks after painting would say nothing.
        QVERIFY(!cell_data(raw, first, 3, Qt::DisplayRole).isValid());
        QVERIFY(child<QPushButton>(w.get(), "inbox_more")->isHidden());
        const int columns = raw->model()->columnCount();
        QList<int> widths;
        // The widths are taken before the window is shown and compared once the page is complete.
        // The last column is left out of both steps, so its width may change.
        for (int j = 0; j < columns - 1; ++j)
            widths << raw->columnWidth(j);

        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The last row is awaited, so the whole rest has come in. Numbers are padded to four
        // digits to match the seeded names, as in bulk0007.pdf.
        QTRY_COMPARE(cell(raw, 3 * first - 1, 3),
                     QStringLiteral("bulk%1.pdf").arg(3 * first - 1, 4, 10, QLatin1Char('0')));
        QCOMPARE(row_count(raw), 3 * first);
        QCOMPARE(cell_data(raw, 3 * first - 1, 0, RECORD_ID_ROLE).toLongLong(), ids.back());
        // Marks go on the rows they belong to below the first screen too.
        const int status = columns - 1;
        QCOMPARE(cell(raw, dangerous, status), QStringLiteral("DANGEROUS"));
        QVERIFY(!cell_data(raw, dangerous, status, Qt::DecorationRole).value<QIcon>().isNull());
        // The row directly above has no icon, which would catch marks set one row off when the
        // rest of the page is filled in.
        QVERIFY(cell_data(raw, dangerous - 1, status, Qt::DecorationRole).value<QIcon>().isNull());
        QVERIFY(tip(raw, dangerous, 0).contains(QStringLiteral("Исполняемый файл")));
        for (int j = 0; j < columns - 1; ++j)
            QCOMPARE(raw->columnWidth(j), widths[j]);
    }

    // Such a window that is never painted gets the rest of its page all the same, and asking for the
    // table finishes it at once; the count under a long list comes with the rest of the page. Any
    // other window has its whole page when it is built.
    void the_rest_of_the_first_page_comes_unpainted_or_when_asked()
    {
        Seeded seed;
        seed.bulk(MainWindow::PAGE_ROWS + 5, QStringLiteral("NEW"));
        RecordingPrompter prompter;
        auto first_screen = [&] {
            return std::make_unique<MainWindow>(*seed.db, seed.root, &prompter, nullptr,
                                                MainWindow::FirstInbox::first_screen_first);
        };
        auto unpainted = first_screen();
        // Looked up by name for the same reason as in the test before: inbox() would complete the
        // page and there would be nothing left to wait for.
        auto* raw = child<QTableView>(unpainted.get(), "inbox");
        auto* count = child<QLabel>(unpainted.get(), "inbox_more_shown");
        QCOMPARE(row_count(raw), MainWindow::PAGE_ROWS);
        QVERIFY(!child<QPushButton>(unpainted.get(), "inbox_more")->isHidden());
        QVERIFY(!cell_data(raw, MainWindow::PAGE_ROWS - 1, 3, Qt::DisplayRole).isValid());
        // The window is not shown, so no paint can set off the rest; running the event loop has to
        // be enough.
        QTRY_COMPARE(cell(raw, MainWindow::PAGE_ROWS - 1, 3), QStringLiteral("bulk0999.pdf"));
        // Compared without waiting: once the last row is in, the total under the list must be
        // there as well. 1000 of the 1005 rows are shown.
        QCOMPARE(count->text(), QString(QStringLiteral("Показано ") + QLocale(QLocale::Russian).toString(1000) +
                                        QStringLiteral(" из ") + QLocale(QLocale::Russian).toString(1005)));

        auto asked = first_screen();
        // No event loop runs between building this window and reading the cell, so the call to
        // inbox() itself has to finish the page.
        QCOMPARE(cell(asked->inbox(), MainWindow::PAGE_ROWS - 1, 3), QStringLiteral("bulk0999.pdf"));
        QVERIFY(!child<QPushButton>(asked.get(), "inbox_more")->isHidden());

        auto built = seed.window(prompter);
        // The fixture's window is read through the child's name, so the getter cannot complete
        // anything: the full page has to be there from construction.
        QCOMPARE(cell(child<QTableView>(built.get(), "inbox"), MainWindow::PAGE_ROWS - 1, 3),
                 QStringLiteral("bulk0999.pdf"));

        // When the rest cannot be read, the window says so and leaves no empty rows standing.
        auto failing = first_screen();
        // Renamed after the first screen was read and before the rest is, so only the second read
        // fails. This stands last in the test because the database is of no use to a window
        // afterwards.
        seed.db->execute(QStringLiteral("ALTER TABLE messages RENAME TO messages_gone"));
        QTRY_VERIFY(failing->statusBar()->currentMessage().startsWith(QStringLiteral("Inbox: ")));
        // The table shrinks from a full page to the rows that were really read. Their contents
        // stay usable, as the first row shows.
        QCOMPARE(row_count(failing->inbox()), MainWindow::FIRST_SCREEN_ROWS);
        QCOMPARE(cell(failing->inbox(), 0, 3), QStringLiteral("bulk0000.pdf"));
    }

    // The selected attachment was deleted (with its account) since the last refresh.
    void preview_of_a_row_that_is_gone_asks_to_refresh()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const qint64 gone = seed.attachment(seed.message(account, QStringLiteral("2020-01-01T00:00:00+00:00")),
                                            QStringLiteral("gone.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->inbox(), gone));
        // The window is not refreshed after this, so its table still lists and selects an
        // attachment that the database no longer has.
        seed.db->execute(QStringLiteral("DELETE FROM accounts WHERE id=?"), {account});
        prompter.on_dialog = press_accept;
        w->preview_selected();
        // The missing row is noticed before a preview is built, so the user sees the request to
        // refresh and no dialog with empty fields.
        QCOMPARE(prompter.dialogs, 0);
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].title, QStringLiteral("Обработка"));
        QVERIFY2(shown[0].text.contains(QStringLiteral("Обновите")), qPrintable(shown[0].text));
        QCOMPARE(count(*seed.db, QStringLiteral("SELECT COUNT(*) FROM actions")), 0);
    }

    void choosing_the_output_root()
    {
        Seeded seed;
        seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                        QStringLiteral("a.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto* output = child<QLineEdit>(w.get(), "output");

        prompter.directory.clear(); // cancelled
        child<QPushButton>(w.get(), "choose_output")->click();
        // The folder dialog starts from the current output root. After the cancel the field keeps
        // its old text: an empty answer is not taken as a new root.
        QCOMPARE(prompter.asked, (QStringList{QStringLiteral("Папка для документов"), seed.output}));
        QCOMPARE(output->text(), seed.output);

        const QString chosen = QString(seed.dir.path() + QStringLiteral("/Архив"));
        prompter.directory = chosen;
        child<QPushButton>(w.get(), "choose_output")->click();
        QCOMPARE(output->text(), chosen);
        // Choosing a folder does three things at once: it fills the field, stores the setting and,
        // as the next check shows without an explicit refresh, recalculates the suggested folders.
        QCOMPARE(Settings(*seed.db).text(SettingKey::OutputRoot), std::optional<QString>(chosen));
        QCOMPARE(full_folder(w->inbox(), 0), QDir::toNativeSeparators(chosen + QStringLiteral("/2024/05")));

        // Typed by hand: used from the next refresh on, not stored.
        output->setText(QStringLiteral("/elsewhere"));
        w->refresh_inbox();
        QCOMPARE(full_folder(w->inbox(), 0), QStringLiteral("/elsewhere/2024/05"));
        QCOMPARE(cell(w->inbox(), 0, 5), QStringLiteral("2024/05"));
        // An empty root gives folders without a root part; they are shown as they are.
        output->setText(QString());
        w->refresh_inbox();
        QCOMPARE(cell(w->inbox(), 0, 5), QStringLiteral("2024/05"));
        QCOMPARE(full_folder(w->inbox(), 0), QStringLiteral("2024/05"));
        // Neither the typed path nor the emptied field has reached the settings; the folder picked
        // in the dialog is still the stored one.
        QCOMPARE(Settings(*seed.db).text(SettingKey::OutputRoot), std::optional<QString>(chosen));
    }
};

// Supplies main() with an application object and runs the slots. The class with Q_OBJECT is
// declared in a .cpp file, so the code that moc generates for it has to be included here, after
// the class.
QTEST_MAIN(InboxTest)
#include "test_inbox.moc"
