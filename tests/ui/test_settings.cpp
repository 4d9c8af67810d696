// The Settings tab's own organisations, and the one-time offer of the organisation seen on most documents.
#include "quillby/base/organisations.h"
#include "quillby/ui/own_organisation_offer.h"
#include "quillby/ui/own_organisations_editor.h"
#include "ui_fixture.h"

#include <QLabel>

using namespace quillby;
using namespace quillby::test;

namespace {

// The ИНН is valid as it stands, and the editor checks it. With the weights 2, 4, 10, 3, 5, 9, 4,
// 6, 8 over 772812345 the sum is 185, and 185 mod 11 is 9, the last digit. A changed digit
// elsewhere needs a new last one.
const QString OFFICE = QStringLiteral("7728123459");
const QString OFFICE_NAME = QStringLiteral("ООО «Офис-Тест»");
// Written out in full instead of being joined from the two constants above, so the test holds the
// exact wording. The JSON texts in the tests repeat the values too and have to change along with
// them.
const QString OFFICE_QUESTION =
    QStringLiteral("Похоже, ваша организация — ООО «Офис-Тест», ИНН 7728123459. Запомнить?");

// The setting as stored, or "<none>" when it was never written.
QString stored(Database& db, const char* key)
{
    // The key is bound as a parameter, so the text passed in has to equal the stored key exactly.
    const std::vector<Row> rows =
        db.query(QStringLiteral("SELECT value FROM settings WHERE key=?"), {QLatin1String(key)});
    return rows.empty() ? QStringLiteral("<none>") : rows.front().text(QStringLiteral("value"));
}

// Returns the raw JSON text, so comparisons also fix the key order, the spacing after ":" and ","
// and the order of the organisations.
QString organisations_json(Database& db)
{
    return stored(db, "own_organisations");
}

// Stands in for a user typing into a cell, whether or not the cell already has an item.
void set_cell(QTableWidget* table, int row, int column, const QString& text)
{
    QTableWidgetItem* item = table->item(row, column);
    // QTableWidget returns null for a cell that was never filled. The new item then belongs to the
    // table, which deletes it.
    if (!item) {
        table->setItem(row, column, new QTableWidgetItem(text));
        return;
    }
    item->setText(text); // what the cell's editor does when the user commits
}

// Flattens each box to "kind: text", so one list comparison checks how many boxes came, in what
// order and with what wording. Titles are left out.
QStringList questions(const std::vector<Shown>& shown)
{
    QStringList out;
    for (const Shown& box : shown)
        out << QString(box.kind + QStringLiteral(": ") + box.text);
    return out;
}

} // namespace

// Each test builds its own Seeded database, prompter and window, so nothing carries over from one
// test to the next. The checks look at both sides of the editor: what its table shows and what the
// settings row holds.
class SettingsTest : public QObject {
    Q_OBJECT

    OwnOrganisationsEditor* editor(MainWindow& w) { return child<OwnOrganisationsEditor>(&w, "own_organisations"); }

private Q_SLOTS:
    // Follows one list through adding, typing, removing and reopening. There is no save step:
    // every committed cell is expected in the database straight away.
    void edits_are_stored_as_typed()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        OwnOrganisationsEditor* e = editor(*w);
        QVERIFY(e);
        QTableWidget* table = child<QTableWidget>(e, "own_organisations_table");
        // Nothing is stored yet, so the table opens without rows.
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("ИНН"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Название"));

        // An empty new row is not an organisation yet: nothing is written for it.
        child<QPushButton>(e, "add_own_organisation")->click();
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(organisations_json(*seed.db), QStringLiteral("<none>"));
        // The spaces around the number are typed on purpose: the stored ИНН is expected without
        // them. The name is still missing, yet the row counts as an organisation and is stored
        // with an empty name.
        set_cell(table, 0, 0, QStringLiteral(" 7728123459 "));
        QCOMPARE(organisations_json(*seed.db), QStringLiteral("[{\"inn\": \"7728123459\", \"name\": \"\"}]"));
        set_cell(table, 0, 1, OFFICE_NAME);
        child<QPushButton>(e, "add_own_organisation")->click();
        // A twelve-digit ИНН belongs to a person and ends in two check digits, here 0 and 9. Both
        // lengths have to be accepted in one list.
        set_cell(table, 1, 0, QStringLiteral("772812345609"));
        set_cell(table, 1, 1, QStringLiteral("ИП Иванов И. И."));
        // The stored list keeps the order of the table's rows.
        QCOMPARE(organisations_json(*seed.db),
                 QStringLiteral("[{\"inn\": \"7728123459\", \"name\": \"ООО «Офис-Тест»\"}, "
                                "{\"inn\": \"772812345609\", \"name\": \"ИП Иванов И. И.\"}]"));
        QVERIFY(child<QLabel>(e, "own_organisations_message")->isHidden());
        QVERIFY(prompter.shown.empty());

        // Removing a row stores the rest; a new window shows what was stored.
        select_row(table, 0);
        child<QPushButton>(e, "remove_own_organisation")->click();
        QCOMPARE(organisations_json(*seed.db),
                 QStringLiteral("[{\"inn\": \"772812345609\", \"name\": \"ИП Иванов И. И.\"}]"));
        // The second window is built on the same database while the first still exists, so its
        // rows can only come from what was stored.
        auto again = seed.window(prompter);
        QTableWidget* shown = child<QTableWidget>(editor(*again), "own_organisations_table");
        QCOMPARE(shown->rowCount(), 1);
        QCOMPARE(cell(shown, 0, 0), QStringLiteral("772812345609"));
        QCOMPARE(cell(shown, 0, 1), QStringLiteral("ИП Иванов И. И."));
    }

    // Each row gives a number to type and the message it must produce. The first three are wrong
    // in themselves; the last is refused only because of the row above it.
    void refused_inn_is_not_stored_data()
    {
        QTest::addColumn<QString>("inn");
        QTest::addColumn<QString>("message");
        // Differs from the valid number only in its last digit: 0 where the checksum asks for 9.
        QTest::newRow("check digits") << QStringLiteral("7728123450")
                                      << QStringLiteral("ИНН 7728123450 не проходит проверку контрольных цифр");
        QTest::newRow("person's check digits")
            << QStringLiteral("772812345600")
            << QStringLiteral("ИНН 772812345600 не проходит проверку контрольных цифр");
        QTest::newRow("too short") << QStringLiteral("77281")
                                   << QStringLiteral("ИНН 77281 должен состоять из 10 или 12 цифр");
        // This ИНН is valid and would be stored on its own. The test has already stored it as the
        // first row, so typing it again makes the duplicate.
        QTest::newRow("same ИНН twice") << OFFICE << QStringLiteral("ИНН 7728123459 указан дважды");
    }
    void refused_inn_is_not_stored()
    {
        QFETCH(QString, inn);
        QFETCH(QString, message);
        Seeded seed;
        // Stored before the window is built, so the table opens with this organisation in row 0
        // and the refused number goes into row 1.
        OwnOrganisations(*seed.db).store({{OFFICE, OFFICE_NAME}});
        // Kept to show that one refused row holds back the whole write and leaves the earlier list
        // as it was.
        const QString before = organisations_json(*seed.db);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        OwnOrganisationsEditor* e = editor(*w);
        QTableWidget* table = child<QTableWidget>(e, "own_organisations_table");
        auto* label = child<QLabel>(e, "own_organisations_message");
        QVERIFY(label->isHidden());

        child<QPushButton>(e, "add_own_organisation")->click();
        set_cell(table, 1, 0, inn);
        QCOMPARE(label->text(), message);
        QVERIFY(!label->isHidden());
        QCOMPARE(organisations_json(*seed.db), before);
        // Said beside the editor, never in a box.
        QVERIFY(prompter.shown.empty());
        // The row stays as typed, and correcting it stores the list and clears the message.
        QCOMPARE(cell(table, 1, 0), inn);
        // Passes the check: the weighted sum over 770708389 is 267, and 267 mod 11 is 3, the last
        // digit. The name stays empty, as in the stored text below.
        set_cell(table, 1, 0, QStringLiteral("7707083893"));
        QVERIFY(label->isHidden());
        QCOMPARE(organisations_json(*seed.db),
                 QStringLiteral("[{\"inn\": \"7728123459\", \"name\": \"ООО «Офис-Тест»\"}, "
                                "{\"inn\": \"7707083893\", \"name\": \"\"}]"));
    }

    // The offer as the window makes it after a run: which situations ask, and what each answer leaves.
    void offers_the_likely_organisation_once_data()
    {
        QTest::addColumn<QStringList>("tally"); // the own side's ИНН of each document read
        QTest::addColumn<bool>("own_set");
        QTest::addColumn<bool>("already_offered");
        QTest::addColumn<bool>("answer_yes");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QString>("organisations");
        QTest::addColumn<QString>("offered");
        // OFFICE has two of the three documents, which is enough to ask. The last two rows of the
        // table take away one condition each: the lead of one ИНН, or the number of documents.
        const QStringList majority{OFFICE, OFFICE, QStringLiteral("7707083893")};
        const QString stored_office = QStringLiteral("[{\"inn\": \"7728123459\", \"name\": \"ООО «Офис-Тест»\"}]");
        const QStringList asked{QString(QStringLiteral("question: ") + OFFICE_QUESTION)};
        QTest::newRow("yes stores it") << majority << false << false << true << asked << stored_office
                                       << QStringLiteral("true");
        // A refusal is remembered as well: the list stays empty but the offered flag is set, so
        // the question does not come back.
        QTest::newRow("no stores nothing")
            << majority << false << false << false << asked << QStringLiteral("[]") << QStringLiteral("true");
        // With an organisation already set no question comes, and the flag stays unwritten because
        // nothing was offered.
        QTest::newRow("own organisations set")
            << majority << true << false << true << QStringList{}
            << QStringLiteral("[{\"inn\": \"7707083893\", \"name\": \"ПАО Банк\"}]") << QStringLiteral("<none>");
        QTest::newRow("asked before") << majority << false << true << true << QStringList{} << QStringLiteral("[]")
                                      << QStringLiteral("true");
        // Three documents, but each ИНН has only one of them, and one document has none at all.
        QTest::newRow("no majority") << QStringList{OFFICE, QStringLiteral("7707083893"), QString()} << false << false
                                     << true << QStringList{} << QStringLiteral("[]") << QStringLiteral("<none>");
        QTest::newRow("too few documents") << QStringList{OFFICE, OFFICE} << false << false << true << QStringList{}
                                           << QStringLiteral("[]") << QStringLiteral("<none>");
    }
    // Sets up the counted documents, the stored list and the flag, then reports two finished runs
    // to the window and compares questions, settings and table with the row's expectations.
    void offers_the_likely_organisation_once()
    {
        QFETCH(QStringList, tally);
        QFETCH(bool, own_set);
        QFETCH(bool, already_offered);
        QFETCH(bool, answer_yes);
        QFETCH(QStringList, asked);
        QFETCH(QString, organisations);
        QFETCH(QString, offered);
        Seeded seed;
        OwnSideTally counted(*seed.db);
        for (const QString& inn : tally)
            counted.count(inn, inn == OFFICE ? OFFICE_NAME : QStringLiteral("ПАО Банк"));
        OwnOrganisations(*seed.db).store(
            own_set ? std::vector<OwnOrganisation>{{QStringLiteral("7707083893"), QStringLiteral("ПАО Банк")}}
                    : std::vector<OwnOrganisation>{});
        if (already_offered)
            Settings(*seed.db).set_flag(SettingKey::OwnOrganisationsOffered, true);
        RecordingPrompter prompter;
        // The second answer is there only for a question that must not come. If the second run
        // asked after all, the list of questions below would show it.
        prompter.answers = {answer_yes ? QMessageBox::Yes : QMessageBox::No, QMessageBox::Yes};
        auto w = seed.window(prompter);

        // Two runs: whatever the first answer, the second asks nothing.
        const QVariantMap totals{{QStringLiteral("accounts"), 1}, {QStringLiteral("attachments"), 0}};
        // The slot is called by its name, and invokeMethod returns false if no slot matches these
        // arguments. The direct connection makes the call finish, with any box answered, before
        // the next run.
        for (int run = 0; run < 2; ++run)
            QVERIFY(QMetaObject::invokeMethod(w.get(), "sync_done", Qt::DirectConnection, Q_ARG(QVariantMap, totals),
                                              Q_ARG(QStringList, QStringList())));
        // Taken after both runs, so a single expected entry means one question in total.
        QCOMPARE(questions(prompter.take()), asked);
        QCOMPARE(organisations_json(*seed.db), organisations);
        QCOMPARE(stored(*seed.db, "own_organisations_offered"), offered);
        // The Settings tab shows what was stored without reopening the window.
        QTableWidget* table = child<QTableWidget>(editor(*w), "own_organisations_table");
        const std::vector<OwnOrganisation> listed = OwnOrganisations(*seed.db).list();
        QCOMPARE(table->rowCount(), int(listed.size()));
        // front() may not be called on an empty list, and several rows end with none.
        if (!listed.empty())
            QCOMPARE(cell(table, 0, 0), listed.front().inn);
    }

    // A run where no mailbox could be read asks nothing.
    void failed_run_offers_nothing()
    {
        Seeded seed;
        OwnSideTally counted(*seed.db);
        // Counts just enough documents for an offer, so the failed run is the only thing left that
        // can hold the question back.
        for (int i = 0; i < OwnSideTally::MIN_DOCUMENTS; ++i)
            counted.count(OFFICE, OFFICE_NAME);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QVariantMap totals{{QStringLiteral("accounts"), 0}};
        const QStringList failures{QStringLiteral("Сервер недоступен")};
        QVERIFY(QMetaObject::invokeMethod(w.get(), "sync_done", Qt::DirectConnection, Q_ARG(QVariantMap, totals),
                                          Q_ARG(QStringList, failures)));
        QCOMPARE(questions(prompter.take()), QStringList{QStringLiteral("critical: Сервер недоступен")});
        // The flag stays unwritten, so the offer is still open for a later run that succeeds.
        QCOMPARE(stored(*seed.db, "own_organisations_offered"), QStringLiteral("<none>"));
        // The function on its own: asked now, with the exact text.
        prompter.answers = {QMessageBox::Yes};
        QCOMPARE(offer_own_organisation(*seed.db, prompter, w.get()), true);
        QCOMPARE(questions(prompter.take()), QStringList{QString(QStringLiteral("question: ") + OFFICE_QUESTION)});
        // The first call stored the organisation and returned true. The second finds it settled,
        // returns false and shows no box.
        QCOMPARE(offer_own_organisation(*seed.db, prompter, w.get()), false);
        QVERIFY(prompter.shown.empty());
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include below it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(SettingsTest)
#include "test_settings.moc"
