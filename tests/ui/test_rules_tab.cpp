// The Rules tab: creating a rule through its dialog, and the dialog's refusals.
#include "ui_fixture.h"

#include "quillby/analysis/rules.h"
#include "quillby/ui/rule_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

using namespace quillby;
using namespace quillby::test;

namespace {

// Two senders' attachments: bill.pdf from x.ru (1 May 2024) and photo.pdf from y.ru (2 May 2024).
void seed_two(Seeded& seed)
{
    const qint64 account = seed.account();
    seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00"), QStringLiteral("a@x.ru"),
                                 QStringLiteral("Счёт от Ромашки")),
                    QStringLiteral("bill.pdf"));
    seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00"), QStringLiteral("b@y.ru"),
                                 QStringLiteral("Привет")),
                    QStringLiteral("photo.pdf"));
}

int inbox_row(QTableView* inbox, const QString& file)
{
    for (int r = 0; r < row_count(inbox); ++r)
        if (cell(inbox, r, 3) == file)
            return r;
    return -1;
}

QString folder_of(MainWindow& w, const QString& file)
{
    return full_folder(w.inbox(), inbox_row(w.inbox(), file));
}

} // namespace

class RulesTabTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void new_rule_changes_the_inbox_at_once()
    {
        Seeded seed;
        const qint64 account = seed.account();
        seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00"), QStringLiteral("a@x.ru"),
                                     QStringLiteral("Счёт от Ромашки")),
                        QStringLiteral("bill.pdf"));
        seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00"), QStringLiteral("b@x.ru"),
                                     QStringLiteral("Привет")),
                        QStringLiteral("photo.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QCOMPARE(w->rule_table()->rowCount(), 0);

        QStringList defaults;
        prompter.on_dialog = [&](QDialog& d) {
            defaults << d.windowTitle() << child<QLineEdit>(&d, "folder")->text()
                     << child<QLineEdit>(&d, "rename")->text() << child<QCheckBox>(&d, "trusted")->text();
            auto* field = child<QComboBox>(&d, "field");
            QStringList keys;
            for (int i = 0; i < field->count(); ++i)
                keys << field->itemText(i);
            defaults << keys.join(QLatin1Char(','));
            field->setCurrentText(QStringLiteral("subject_contains"));
            child<QLineEdit>(&d, "value")->setText(QStringLiteral("ромашк"));
            child<QLineEdit>(&d, "folder")->setText(QStringLiteral("Поставщики/{YYYY}"));
            child<QLineEdit>(&d, "category")->setText(QStringLiteral("Счёт"));
            child<QCheckBox>(&d, "trusted")->setChecked(true);
            return press_accept(d);
        };
        child<QPushButton>(w.get(), "add_rule")->click();
        QCOMPARE(defaults,
                 (QStringList{QStringLiteral("Новое правило"), QStringLiteral("{category}/{YYYY}/{MM}"),
                              QStringLiteral("{document_date}_{category}_{document_number}_{company}.{extension}"),
                              QStringLiteral("Разрешить Auto Process"),
                              QStringLiteral("sender_email,sender_domain,subject_contains,subject_regex,"
                                             "filename_contains,filename_regex,extension,detected_document_type,"
                                             "detected_company,detected_inn")}));
        QVERIFY(prompter.shown.empty());

        const Row stored = seed.db->query(QStringLiteral("SELECT * FROM rules")).front();
        QCOMPARE(stored.text(QStringLiteral("name")), QStringLiteral("Правило"));
        QCOMPARE(stored.integer(QStringLiteral("priority")), 100);
        QCOMPARE(stored.text(QStringLiteral("conditions")), QStringLiteral("{\"subject_contains\": \"ромашк\"}"));
        QCOMPARE(stored.text(QStringLiteral("actions")),
                 QStringLiteral("{\"folder\": \"Поставщики/{YYYY}\", \"rename\": "
                                "\"{document_date}_{category}_{document_number}_{company}.{extension}\", "
                                "\"category\": \"Счёт\"}"));

        QTableWidget* rules = w->rule_table();
        QCOMPARE(rules->rowCount(), 1);
        QCOMPARE(cell(rules, 0, 0), QStringLiteral("100"));
        QCOMPARE(cell(rules, 0, 1), QStringLiteral("Правило"));
        QCOMPARE(cell(rules, 0, 2), QStringLiteral("{\"subject_contains\": \"ромашк\"}"));
        QCOMPARE(cell(rules, 0, 4), QStringLiteral("Да"));

        // The Inbox follows at once: only the matching attachment changed.
        QTableView* inbox = w->inbox();
        QCOMPARE(cell(inbox, 1, 3), QStringLiteral("bill.pdf"));
        QCOMPARE(cell(inbox, 1, 4), QStringLiteral("Счёт (HIGH)"));
        QCOMPARE(full_folder(inbox, 1), QDir::toNativeSeparators(seed.output + QStringLiteral("/Поставщики/2024")));
        QCOMPARE(cell(inbox, 0, 4), QStringLiteral("Invoice (HIGH)"));
        QCOMPARE(full_folder(inbox, 0), QDir::toNativeSeparators(seed.output + QStringLiteral("/2024/05")));
    }

    // Any SQL client can store a real or a text priority; the tab shows it as stored, also when a
    // rule's JSON is broken and the rows are listed as stored.
    void lists_a_stored_priority_as_it_is_data()
    {
        QTest::addColumn<QString>("priority");
        QTest::addColumn<QString>("conditions");
        QTest::addColumn<QString>("shown");
        QTest::newRow("real beyond 64 bits")
            << QStringLiteral("1e30") << QStringLiteral("{}") << QStringLiteral("1e+30");
        QTest::newRow("fraction") << QStringLiteral("2.5") << QStringLiteral("{}") << QStringLiteral("2.5");
        QTest::newRow("negative") << QStringLiteral("-5") << QStringLiteral("{}") << QStringLiteral("-5");
        QTest::newRow("text") << QStringLiteral("'x'") << QStringLiteral("{}") << QStringLiteral("x");
        QTest::newRow("real, broken JSON")
            << QStringLiteral("1e30") << QStringLiteral("{broken") << QStringLiteral("1e+30");
    }
    void lists_a_stored_priority_as_it_is()
    {
        QFETCH(QString, priority);
        QFETCH(QString, conditions);
        QFETCH(QString, shown);
        Seeded seed;
        seed.db->execute(QString(QStringLiteral("INSERT INTO rules(name,priority,conditions) VALUES('r',") + priority +
                                 QStringLiteral(",?)")),
                         {conditions});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QCOMPARE(w->rule_table()->rowCount(), 1);
        QCOMPARE(cell(w->rule_table(), 0, 0), shown);
    }

    void cancel_stores_nothing()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        prompter.on_dialog = [](QDialog& d) {
            child<QLineEdit>(&d, "name")->setText(QStringLiteral("x"));
            d.reject();
            return d.result();
        };
        w->add_rule();
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM rules")).front().at(0).toLongLong(), 0);
    }

    // A rule that could never be evaluated is refused with a message; the dialog stays open, and the
    // corrected rule is then accepted.
    void refuses_a_rule_that_cannot_be_evaluated_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mentions");
        QTest::addColumn<QString>("explains");
        QTest::newRow("invalid subject pattern")
            << QStringLiteral("subject_regex") << QStringLiteral("(счёт") << QStringLiteral("{YYYY}")
            << QStringLiteral("регулярное выражение") << QStringLiteral("позиция");
        QTest::newRow("invalid file-name pattern")
            << QStringLiteral("filename_regex") << QStringLiteral("[a-") << QStringLiteral("{YYYY}")
            << QStringLiteral("регулярное выражение") << QStringLiteral("позиция");
        QTest::newRow("absolute folder") << QStringLiteral("extension") << QStringLiteral("pdf")
                                         << QStringLiteral("/etc/{YYYY}")
                                         << QStringLiteral("Absolute paths are forbidden")
                                         << QStringLiteral("относительным");
        QTest::newRow("drive letter") << QStringLiteral("extension") << QStringLiteral("pdf") << QStringLiteral("C:/x")
                                      << QStringLiteral("Absolute paths are forbidden")
                                      << QStringLiteral("относительным");
        QTest::newRow("parent step") << QStringLiteral("extension") << QStringLiteral("pdf")
                                     << QStringLiteral("{category}/../../x")
                                     << QStringLiteral("Parent traversal is forbidden") << QStringLiteral("«..»");
    }
    void refuses_a_rule_that_cannot_be_evaluated()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, folder);
        QFETCH(QString, mentions);
        QFETCH(QString, explains);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        std::vector<Shown> refusal;
        bool open_after_refusal = false;
        prompter.on_dialog = [&](QDialog& d) {
            child<QComboBox>(&d, "field")->setCurrentText(field);
            child<QLineEdit>(&d, "value")->setText(value);
            child<QLineEdit>(&d, "folder")->setText(folder);
            const int first = press_accept(d);
            refusal = prompter.take();
            open_after_refusal = first != QDialog::Accepted;
            // The user corrects both fields and confirms again.
            child<QLineEdit>(&d, "value")->setText(QStringLiteral("pdf"));
            child<QLineEdit>(&d, "folder")->setText(QStringLiteral("{YYYY}"));
            return press_accept(d);
        };
        w->add_rule();
        QVERIFY(open_after_refusal);
        QCOMPARE(refusal.size(), size_t(1));
        QCOMPARE(refusal[0].title, QStringLiteral("Новое правило"));
        QVERIFY2(refusal[0].text.contains(mentions), qPrintable(refusal[0].text));
        QVERIFY2(refusal[0].text.contains(explains), qPrintable(refusal[0].text));
        QVERIFY(prompter.shown.empty());
        const auto rows = seed.db->query(QStringLiteral("SELECT conditions FROM rules"));
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().text(QStringLiteral("conditions")),
                 QString(QStringLiteral("{\"") + field + QStringLiteral("\": \"pdf\"}")));
    }

    // Editing, switching off and deleting a rule each change the Inbox at once; the actions read as text.
    void edit_switch_and_delete_follow_in_the_inbox()
    {
        Seeded seed;
        seed_two(seed);
        seed.db->execute(QStringLiteral("INSERT INTO rules(name,conditions,actions) VALUES('Икс',?,?)"),
                         {QStringLiteral("{\"sender_domain\": \"x.ru\", \"min_size\": 1}"),
                          QStringLiteral("{\"folder\": \"A/{YYYY}\", \"rename\": \"{filename}.{extension}\", "
                                         "\"category\": \"Счёт\", \"skip\": false}")});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QString out = seed.output;
        QTableWidget* rules = w->rule_table();
        QCOMPARE(cell(rules, 0, 3), QStringLiteral("Категория: Счёт · Папка: A/{YYYY} · Имя: {filename}.{extension}"));
        QCOMPARE(rules->item(0, 3)->toolTip(),
                 QStringLiteral("{\"folder\": \"A/{YYYY}\", \"rename\": \"{filename}.{extension}\", "
                                "\"category\": \"Счёт\", \"skip\": false}"));
        QCOMPARE(folder_of(*w, QStringLiteral("bill.pdf")), QDir::toNativeSeparators(out + QStringLiteral("/A/2024")));

        auto* toggle = child<QCheckBox>(w.get(), "toggle_rule");
        QVERIFY(!toggle->isEnabled());
        rules->selectRow(0);
        QVERIFY(toggle->isEnabled() && toggle->isChecked());

        QStringList loaded;
        prompter.on_dialog = [&](QDialog& d) {
            loaded << d.windowTitle() << child<QLineEdit>(&d, "name")->text()
                   << child<QComboBox>(&d, "field")->currentText() << child<QLineEdit>(&d, "value")->text()
                   << child<QComboBox>(&d, "field_2")->currentText() << child<QLineEdit>(&d, "value_2")->text()
                   << child<QLineEdit>(&d, "folder")->text() << child<QLineEdit>(&d, "category")->text()
                   << QString::number(child<QSpinBox>(&d, "priority")->value());
            child<QLineEdit>(&d, "folder")->setText(QStringLiteral("B/{MM}"));
            child<QSpinBox>(&d, "priority")->setValue(5);
            return press_accept(d);
        };
        child<QPushButton>(w.get(), "edit_rule")->click();
        QCOMPARE(loaded, (QStringList{QStringLiteral("Изменить правило"), QStringLiteral("Икс"),
                                      QStringLiteral("sender_domain"), QStringLiteral("x.ru"),
                                      QStringLiteral("min_size"), QStringLiteral("1"), QStringLiteral("A/{YYYY}"),
                                      QStringLiteral("Счёт"), QStringLiteral("100")}));
        QVERIFY(prompter.shown.empty());
        // The edited parts change; the second condition, shown and left alone, keeps its stored number,
        // and what the dialog does not show (skip) stays.
        const Row stored = seed.db->query(QStringLiteral("SELECT * FROM rules")).front();
        QCOMPARE(stored.integer(QStringLiteral("priority")), 5);
        QCOMPARE(stored.text(QStringLiteral("conditions")),
                 QStringLiteral("{\"sender_domain\": \"x.ru\", \"min_size\": 1}"));
        QCOMPARE(stored.text(QStringLiteral("actions")),
                 QStringLiteral("{\"folder\": \"B/{MM}\", \"rename\": \"{filename}.{extension}\", "
                                "\"category\": \"Счёт\", \"skip\": false}"));
        QCOMPARE(cell(rules, 0, 0), QStringLiteral("5"));
        w->tabs()->setCurrentIndex(2);
        QCOMPARE(folder_of(*w, QStringLiteral("bill.pdf")), QDir::toNativeSeparators(out + QStringLiteral("/B/05")));
        QCOMPARE(folder_of(*w, QStringLiteral("photo.pdf")),
                 QDir::toNativeSeparators(out + QStringLiteral("/2024/05")));

        // Switched off: still listed, no longer applied; switched on again: applied again.
        rules->selectRow(0);
        toggle->click();
        QCOMPARE(seed.db->query(QStringLiteral("SELECT enabled FROM rules")).front().at(0).toLongLong(), 0);
        QCOMPARE(rules->rowCount(), 1);
        QCOMPARE(folder_of(*w, QStringLiteral("bill.pdf")), QDir::toNativeSeparators(out + QStringLiteral("/2024/05")));
        rules->selectRow(0);
        QVERIFY(!toggle->isChecked());
        toggle->click();
        QCOMPARE(folder_of(*w, QStringLiteral("bill.pdf")), QDir::toNativeSeparators(out + QStringLiteral("/B/05")));

        // Deleting asks first; "No" keeps the rule.
        rules->selectRow(0);
        child<QPushButton>(w.get(), "delete_rule")->click();
        std::vector<Shown> asked = prompter.take();
        QCOMPARE(asked.size(), size_t(1));
        QCOMPARE(asked[0].kind, QStringLiteral("question"));
        QVERIFY2(asked[0].text.contains(QStringLiteral("«Икс»")), qPrintable(asked[0].text));
        QCOMPARE(rules->rowCount(), 1);
        prompter.answers.push_back(QMessageBox::Yes);
        child<QPushButton>(w.get(), "delete_rule")->click();
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM rules")).front().at(0).toLongLong(), 0);
        QCOMPARE(rules->rowCount(), 0);
        QCOMPARE(folder_of(*w, QStringLiteral("bill.pdf")), QDir::toNativeSeparators(out + QStringLiteral("/2024/05")));
        QCOMPARE(cell(w->inbox(), inbox_row(w->inbox(), QStringLiteral("bill.pdf")), 4),
                 QStringLiteral("Invoice (HIGH)"));
    }

    // The example renders the templates for the attachment selected in the Inbox, and the count follows
    // the condition as typed, after a pause; an invalid pattern shows its error instead of a count.
    void example_and_count_follow_typing()
    {
        Seeded seed;
        seed_two(seed);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->inbox()->selectRow(inbox_row(w->inbox(), QStringLiteral("bill.pdf")));
        const QString out = seed.output;

        struct Step {
            const char* field;
            const char* value;
            const char* folder;
            QString count;   // the text of match_count, or a part of it
            QString example; // a part of the example
        };
        const std::vector<Step> steps = {
            {"sender_domain", "x.ru", "{category}/{YYYY}/{MM}", QStringLiteral("Подходит вложений: 1 из 2"),
             QString(QStringLiteral("Папка: ") + QDir::toNativeSeparators(QStringLiteral("Invoice/2024/05")))},
            {"sender_domain", "", "{YYYY}", QStringLiteral("Подходит вложений: 2 из 2"),
             QStringLiteral("Имя: _2024-05-01_Invoice__Unknown__Unknown.pdf")},
            {"filename_regex", "^photo", "{sender_domain}", QStringLiteral("Подходит вложений: 1 из 2"),
             QStringLiteral("(под условие не подходит)")},
            {"filename_regex", "(photo", "{YYYY}", QStringLiteral("регулярное выражение"), QString()},
            {"subject_contains", "счёт", "../x", QStringLiteral("Parent traversal is forbidden"), QString()},
        };
        QStringList seen;
        bool waits = false;
        prompter.on_dialog = [&](QDialog& d) {
            auto* count = child<QLabel>(&d, "match_count");
            auto* example = child<QLabel>(&d, "example");
            for (const Step& step : steps) {
                const QString before = count->text() + example->text();
                child<QComboBox>(&d, "field")->setCurrentText(QString::fromLatin1(step.field));
                child<QLineEdit>(&d, "value")->setText(QString::fromUtf8(step.value));
                child<QLineEdit>(&d, "folder")->setText(QString::fromLatin1(step.folder));
                // Nothing is recomputed before the pause.
                waits = waits || count->text() + example->text() == before;
                (void)QTest::qWaitFor([&] { return count->text().contains(step.count); }, 2000);
                seen << count->text() << example->text();
            }
            d.reject();
            return d.result();
        };
        child<QPushButton>(w.get(), "add_rule")->click();
        QVERIFY(waits);
        QCOMPARE(seen.size(), qsizetype(2 * steps.size()));
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const QString& count = seen[qsizetype(2 * i)];
            const QString& example = seen[qsizetype(2 * i + 1)];
            QVERIFY2(count.contains(steps[i].count), qPrintable(count));
            QVERIFY2(example.contains(steps[i].example), qPrintable(example));
            QVERIFY2(example.contains(QStringLiteral("«bill.pdf»")) || steps[i].example.isEmpty(), qPrintable(example));
        }
        QCOMPARE(seen[0], QStringLiteral("Подходит вложений: 1 из 2"));
        QVERIFY2(seen[5].contains(QStringLiteral("x.ru")), qPrintable(seen[5]));
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM rules")).front().at(0).toLongLong(), 0);
    }

    // Each key is explained beside it and still stored as the key; the placeholder list is the one
    // rendering knows, and a click inserts at the cursor of the template field last in focus.
    void explains_keys_and_inserts_placeholders()
    {
        RuleDialog dialog(nullptr);
        dialog.field()->setCurrentText(QStringLiteral("filename_regex"));
        QCOMPARE(dialog.field()->currentText(), QStringLiteral("filename_regex"));
        QCOMPARE(child<QLabel>(&dialog, "field_label")->text(), QStringLiteral("имя файла, регулярное выражение"));
        dialog.field()->setCurrentText(QStringLiteral("detected_inn"));
        QCOMPARE(child<QLabel>(&dialog, "field_label")->text(), QStringLiteral("ИНН контрагента"));
        for (const QString& key : RuleDialog::CONDITION_KEYS)
            QVERIFY2(!RuleDialog::key_label(key).isEmpty(), qPrintable(key));

        Attachment item;
        item.received_at = QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC);
        item.original_filename = QStringLiteral("a.pdf");
        QStringList known;
        for (const auto& [name, value] : context(item))
            known << QString(QLatin1Char('{') + name + QLatin1Char('}'));
        QListWidget* list = dialog.placeholders();
        QStringList listed;
        for (int i = 0; i < list->count(); ++i)
            listed << list->item(i)->data(Qt::UserRole).toString();
        QCOMPARE(listed, known);

        dialog.rename()->setText(QStringLiteral("ab"));
        dialog.rename()->setCursorPosition(1);
        QFocusEvent focus(QEvent::FocusIn);
        QApplication::sendEvent(dialog.rename(), &focus);
        const auto click = [list](int row) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
        };
        dialog.show();
        click(0);
        QCOMPARE(dialog.rename()->text(), QStringLiteral("a{YYYY}b"));
        QCOMPARE(dialog.folder()->text(), QStringLiteral("{category}/{YYYY}/{MM}"));
        QApplication::sendEvent(dialog.folder(), &focus);
        dialog.folder()->setCursorPosition(0);
        click(10);
        QCOMPARE(dialog.folder()->text(), QStringLiteral("{company}{category}/{YYYY}/{MM}"));
    }

    // A corrected folder and name become a rule, shown in the rule dialog first, that files the next
    // attachment from the same sender the same way.
    void rule_from_a_correction_files_the_next_attachment()
    {
        Seeded seed;
        const qint64 account = seed.account();
        Seeded::Fields first;
        first.company = QStringLiteral("Ромашка");
        first.number = QStringLiteral("15");
        const qint64 bill = seed.attachment(seed.message(account, QStringLiteral("2025-03-10T09:30:00+00:00"),
                                                         QStringLiteral("buh@romashka.ru"), QStringLiteral("Счёт")),
                                            QStringLiteral("scan_0042.pdf"), "%PDF-1.4 one", first);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QString out = seed.output;

        QStringList offered;
        QStringList in_dialog;
        prompter.on_dialog = [&](QDialog& d) {
            auto* make_rule = child<QCheckBox>(&d, "make_rule");
            if (make_rule) {
                offered << QString::number(make_rule->isEnabled()) << QString::number(make_rule->isChecked());
                child<QLineEdit>(&d, "folder")->setText(out + QStringLiteral("/Бухгалтерия/Ромашка/2025"));
                child<QLineEdit>(&d, "filename")->setText(QStringLiteral("Счёт 15 (заказ 202515).pdf"));
                offered << QString::number(make_rule->isEnabled());
                make_rule->setChecked(true);
                return press_accept(d);
            }
            in_dialog << d.windowTitle() << child<QComboBox>(&d, "field")->currentText()
                      << child<QLineEdit>(&d, "value")->text() << child<QLineEdit>(&d, "folder")->text()
                      << child<QLineEdit>(&d, "rename")->text() << child<QLabel>(&d, "match_count")->text()
                      << child<QLabel>(&d, "example")->text();
            return press_accept(d);
        };
        QVERIFY(select_id(w->inbox(), bill));
        child<QPushButton>(w.get(), "preview_button")->click();
        QCOMPARE(offered, (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1")}));
        QVERIFY2(prompter.shown.empty(), prompter.shown.empty() ? "" : qPrintable(prompter.shown[0].text));
        QCOMPARE(read_all(out + QStringLiteral("/Бухгалтерия/Ромашка/2025/Счёт 15 (заказ 202515).pdf")),
                 QByteArray("%PDF-1.4 one"));
        QCOMPARE(in_dialog, (QStringList{QStringLiteral("Новое правило"), QStringLiteral("sender_domain"),
                                         QStringLiteral("romashka.ru"), QStringLiteral("Бухгалтерия/{company}/{YYYY}"),
                                         QStringLiteral("Счёт {document_number} (заказ 202515).{extension}"),
                                         QStringLiteral("Подходит вложений: 0 из 0"),
                                         QString(QStringLiteral("«scan_0042.pdf» (подходит под условие)\nПапка: ") +
                                                 QDir::toNativeSeparators(QStringLiteral("Бухгалтерия/Ромашка/2025")) +
                                                 QStringLiteral("\nИмя: Счёт 15 (заказ 202515).pdf"))}));
        QCOMPARE(w->rule_table()->rowCount(), 1);

        // The next invoice from another address at the same domain.
        Seeded::Fields second;
        second.company = QStringLiteral("Ромашка");
        second.number = QStringLiteral("77");
        const qint64 next = seed.attachment(seed.message(account, QStringLiteral("2026-01-05T09:30:00+00:00"),
                                                         QStringLiteral("kassa@romashka.ru"), QStringLiteral("Счёт")),
                                            QStringLiteral("scan_0099.pdf"), "%PDF-1.4 two", second);
        w->refresh_inbox();
        QVERIFY(select_id(w->inbox(), next));
        prompter.on_dialog = press_accept;
        child<QPushButton>(w.get(), "preview_button")->click();
        QVERIFY(prompter.shown.empty());
        QCOMPARE(read_all(out + QStringLiteral("/Бухгалтерия/Ромашка/2026/Счёт 77 (заказ 202515).pdf")),
                 QByteArray("%PDF-1.4 two"));
        QCOMPARE(prompter.dialogs, 3);
    }

    // A second and a third condition row: the rule takes only what all of them hold for; a key chosen
    // twice is refused, a removed row is forgotten, and the rows are stored in their order.
    void several_conditions_all_hold()
    {
        Seeded seed;
        seed_two(seed);
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QString out = seed.output;
        QStringList counts;
        std::vector<Shown> refusal;
        prompter.on_dialog = [&](QDialog& d) {
            auto& dialog = static_cast<RuleDialog&>(d);
            auto* count = child<QLabel>(&d, "match_count");
            const auto settled = [&](const QString& text) {
                (void)QTest::qWaitFor([&] { return count->text() == text; }, 2000);
                counts << count->text();
            };
            child<QComboBox>(&d, "field")->setCurrentText(QStringLiteral("extension"));
            child<QLineEdit>(&d, "value")->setText(QStringLiteral("pdf"));
            child<QLineEdit>(&d, "folder")->setText(QStringLiteral("Ромашка/{YYYY}"));
            settled(QStringLiteral("Подходит вложений: 2 из 2"));

            child<QPushButton>(&d, "add_condition")->click();
            QComboBox* second = child<QComboBox>(&d, "field_2");
            // A new row starts on a key no row uses yet.
            counts << second->currentText();
            second->setCurrentText(QStringLiteral("subject_contains"));
            child<QLineEdit>(&d, "value_2")->setText(QStringLiteral("ромашк"));
            settled(QStringLiteral("Подходит вложений: 1 из 2"));

            child<QPushButton>(&d, "add_condition")->click();
            child<QComboBox>(&d, "field_3")->setCurrentText(QStringLiteral("extension"));
            child<QLineEdit>(&d, "value_3")->setText(QStringLiteral("doc"));
            press_accept(d);
            refusal = prompter.take();

            child<QComboBox>(&d, "field_3")->setCurrentText(QStringLiteral("detected_document_type"));
            child<QLineEdit>(&d, "value_3")->setText(QStringLiteral("Акт"));
            settled(QStringLiteral("Подходит вложений: 0 из 2"));
            child<QPushButton>(&d, "remove_condition_3")->click();
            counts << QString::number(dialog.condition_count());
            settled(QStringLiteral("Подходит вложений: 1 из 2"));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            counts << QString::number(d.findChildren<QLineEdit*>(QStringLiteral("value_3")).size());
            return press_accept(d);
        };
        child<QPushButton>(w.get(), "add_rule")->click();
        QCOMPARE(counts,
                 (QStringList{QStringLiteral("Подходит вложений: 2 из 2"), QStringLiteral("sender_email"),
                              QStringLiteral("Подходит вложений: 1 из 2"), QStringLiteral("Подходит вложений: 0 из 2"),
                              QStringLiteral("2"), QStringLiteral("Подходит вложений: 1 из 2"), QStringLiteral("0")}));
        QCOMPARE(refusal.size(), size_t(1));
        QVERIFY2(refusal[0].text.contains(QStringLiteral("«extension» выбрано дважды")), qPrintable(refusal[0].text));
        QCOMPARE(
            seed.db->query(QStringLiteral("SELECT conditions FROM rules")).front().text(QStringLiteral("conditions")),
            QStringLiteral("{\"extension\": \"pdf\", \"subject_contains\": \"ромашк\"}"));
        QCOMPARE(folder_of(*w, QStringLiteral("bill.pdf")),
                 QDir::toNativeSeparators(out + QStringLiteral("/Ромашка/2024")));
        QCOMPARE(folder_of(*w, QStringLiteral("photo.pdf")),
                 QDir::toNativeSeparators(out + QStringLiteral("/2024/05")));
    }

    // The type is found by its Russian word as well as by its code.
    void type_condition_takes_the_russian_word()
    {
        RuleDialog dialog(nullptr);
        dialog.field()->setCurrentText(QStringLiteral("detected_document_type"));
        QVERIFY2(dialog.value()->placeholderText().contains(QStringLiteral("Акт")),
                 qPrintable(dialog.value()->placeholderText()));
        Attachment act;
        act.id = 1;
        act.received_at = QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC);
        act.original_filename = QStringLiteral("a.pdf");
        act.category = QStringLiteral("Act");
        Attachment bill = act;
        bill.id = 2;
        bill.category = QStringLiteral("Invoice");
        dialog.set_samples({act, bill}, 1, QStringLiteral("/out"));
        dialog.value()->setText(QStringLiteral("акт"));
        dialog.update_preview();
        QCOMPARE(dialog.match_count()->text(), QStringLiteral("Подходит вложений: 1 из 2"));
        dialog.value()->setText(QStringLiteral("Счет"));
        dialog.update_preview();
        QCOMPARE(dialog.match_count()->text(), QStringLiteral("Подходит вложений: 1 из 2"));
        QVERIFY2(dialog.example()->text().contains(QStringLiteral("(под условие не подходит)")),
                 qPrintable(dialog.example()->text()));
    }

    void accepts_what_evaluates()
    {
        RuleDialog dialog(nullptr);
        for (const QString& folder : {QStringLiteral(""), QStringLiteral("{category}/{YYYY}/{MM}"),
                                      QStringLiteral("a/./b"), QStringLiteral("..x/y..")}) {
            dialog.folder()->setText(folder);
            QVERIFY2(!dialog.problem(), qPrintable(folder));
        }
        dialog.field()->setCurrentText(QStringLiteral("subject_regex"));
        dialog.value()->setText(QStringLiteral("(?<!\\d)№\\s*\\d+"));
        QVERIFY(!dialog.problem());
        // Outside the pattern keys, a bracket is just text.
        dialog.field()->setCurrentText(QStringLiteral("subject_contains"));
        dialog.value()->setText(QStringLiteral("(["));
        QVERIFY(!dialog.problem());
    }
};

QTEST_MAIN(RulesTabTest)
#include "test_rules_tab.moc"
