// The Rules tab: creating a rule through its dialog, and the dialog's refusals.
#include "ui_fixture.h"

#include "quillby/ui/rule_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

using namespace quillby;
using namespace quillby::test;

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
                                             "filename_contains,filename_regex,extension,detected_document_type")}));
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
        QTableWidget* inbox = w->inbox();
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
