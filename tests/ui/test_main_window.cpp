// The window frame: tabs, the shared table behaviour, and that stored data it cannot use never
// keeps it from opening.
#include "ui_fixture.h"

#include "quillby/analysis/rules.h"
#include "quillby/base/repository.h"
#include "quillby/base/text.h"
#include "quillby/ui/main.h"
#include "quillby/ui/preview_dialog.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

using namespace quillby;
using namespace quillby::test;

class MainWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tabs_in_order()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QCOMPARE(w->windowTitle(), QStringLiteral("Quillby — вложения из почты в правильные папки"));
        // 1280x800, or the whole screen when it is smaller (the offscreen platform's is 800x600).
        QCOMPARE(w->size(), QSize(1280, 800).boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size()));
        auto* tabs = child<QTabWidget>(w.get(), "tabs");
        QVERIFY(tabs);
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i)
            titles << tabs->tabText(i);
        QCOMPARE(titles, (QStringList{QStringLiteral("Inbox"), QStringLiteral("Processed"), QStringLiteral("Rules"),
                                      QStringLiteral("Undo"), QStringLiteral("Accounts"), QStringLiteral("Settings"),
                                      QStringLiteral("Export")}));
        // Every named table exists, starts empty on an empty database, and nothing was asked.
        for (const char* name : {"inbox", "processed", "rule_table", "undo_table", "account_table"}) {
            auto* table = child<QTableView>(w.get(), name);
            QVERIFY2(table, name);
            QCOMPARE(row_count(table), 0);
        }
        QVERIFY(child<QLineEdit>(w.get(), "search"));
        QCOMPARE(child<QLineEdit>(w.get(), "output")->text(), seed.output);
        QVERIFY(prompter.shown.empty());
        // The timer is armed for 15 minutes and no synchronisation started with the window.
        QVERIFY(w->timer()->isActive());
        QCOMPARE(w->timer()->interval(), 900000);
        QVERIFY(!w->worker());
    }

    // "Справка" opens the guide that lies beside the program (in a build, the source tree's docs/).
    void help_opens_the_guide_data()
    {
        QTest::addColumn<bool>("viewer");
        QTest::newRow("the system opens it") << true;
        QTest::newRow("no viewer for it") << false;
    }
    void help_opens_the_guide()
    {
        QFETCH(bool, viewer);
        Seeded seed;
        RecordingPrompter prompter;
        prompter.open_succeeds = viewer;
        auto w = seed.window(prompter);
        auto* help = child<QMenu>(w.get(), "help_menu");
        QVERIFY(help);
        QCOMPARE(help->title(), QStringLiteral("&Справка"));
        QVERIFY(w->menuBar()->actions().contains(help->menuAction()));
        auto* guide = w->findChild<QAction*>(QStringLiteral("open_guide"));
        QVERIFY(guide && help->actions().contains(guide));
        QCOMPARE(guide->text(), QStringLiteral("&Руководство пользователя"));
        guide->trigger();
        QCOMPARE(prompter.opened, QStringList{guide_path()});
        QVERIFY(read_all(guide_path()).startsWith("# Quillby: руководство пользователя"));
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(viewer ? 0 : 1));
        if (!viewer) {
            QCOMPARE(shown[0].title, QStringLiteral("Справка"));
            QVERIFY(shown[0].text.contains(QDir::toNativeSeparators(guide_path())));
        }
    }

    void tables_select_rows_and_refuse_editing()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QTableWidget* t = w->table({QStringLiteral("A"), QStringLiteral("B")});
        QCOMPARE(t->horizontalHeaderItem(1)->text(), QStringLiteral("B"));
        QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(t->horizontalHeader()->stretchLastSection());
        // A long value keeps to its one line and ends in "…", rather than wrapping into a cut second line.
        QVERIFY(!t->wordWrap());
        QVERIFY(!w->selected_id(t));

        w->populate(t,
                    {{7, {QStringLiteral("a"), QStringLiteral("b")}}, {9, {QStringLiteral("c"), QStringLiteral("d")}}});
        QCOMPARE(t->rowCount(), 2);
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t));
        // A click on one cell selects its whole row, whose id every cell carries.
        const QRect second = t->visualItemRect(t->item(1, 1));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, second.center());
        QCOMPARE(t->selectedItems().size(), 2);
        QCOMPARE(w->selected_id(t), std::optional<qint64>(9));
        // A double click does not open an editor.
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, second.center());
        QVERIFY(!t->findChild<QLineEdit*>());

        // A shorter refill drops the surplus rows.
        w->populate(t, {{3, {QStringLiteral("x"), QStringLiteral("y")}}});
        QCOMPARE(t->rowCount(), 1);
        QCOMPARE(cell(t, 0, 0), QStringLiteral("x"));
        delete t;
    }

    // The row numbers' column is as wide as Qt's own header makes it, for short and long lists.
    // A click on a header sorts by its column, a second the other way, a third back to the model's
    // order; the sort stays over a refresh. Numbers within texts sort by value, dates by the stored
    // time, equal keys keep the model's order.
    void header_click_sorts_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("ascending");
        QTest::newRow("Inbox by file") << QStringLiteral("inbox") << 3
                                       << QStringList{QStringLiteral("счёт 2.pdf"), QStringLiteral("счёт 10.pdf"),
                                                      QStringLiteral("Счёт 100.pdf")};
        QTest::newRow("Inbox by date") << QStringLiteral("inbox") << 0
                                       << QStringList{display_time(QStringLiteral("2024-05-01T09:30:00+00:00")),
                                                      display_time(QStringLiteral("2024-05-02T09:30:00+00:00")),
                                                      display_time(QStringLiteral("2024-05-03T09:30:00+00:00"))};
        QTest::newRow("Inbox by equal types")
            << QStringLiteral("inbox") << 4
            << QStringList{QStringLiteral("Invoice (HIGH)"), QStringLiteral("Invoice (HIGH)"),
                           QStringLiteral("Invoice (HIGH)")};
        QTest::newRow("Processed by number")
            << QStringLiteral("processed") << 7
            << QStringList{QStringLiteral("9"), QStringLiteral("10"), QStringLiteral("100")};
        // Shown day first, they sort by the stored date.
        QTest::newRow("Processed by document date")
            << QStringLiteral("processed") << 1
            << QStringList{QStringLiteral("15.02.2024"), QStringLiteral("03.11.2024"), QStringLiteral("01.12.2024")};
        QTest::newRow("Undo by file") << QStringLiteral("undo_table") << 1
                                      << QStringList{QStringLiteral("счёт 2.pdf"), QStringLiteral("счёт 10.pdf"),
                                                     QStringLiteral("Счёт 100.pdf")};
        QTest::newRow("Accounts by last synchronisation")
            << QStringLiteral("account_table") << 4
            << QStringList{QStringLiteral("—"), display_time(QStringLiteral("2024-05-01 10:00:00")),
                           display_time(QStringLiteral("2024-05-02 10:00:00"))};
    }
    void header_click_sorts()
    {
        QFETCH(QString, list);
        QFETCH(int, column);
        QFETCH(QStringList, ascending);
        Seeded seed;
        RecordingPrompter prompter;
        const bool filed = list == QLatin1String("processed") || list == QLatin1String("undo_table");
        const QList<std::pair<QString, QString>> files = {{QStringLiteral("счёт 10.pdf"), QStringLiteral("10")},
                                                          {QStringLiteral("Счёт 100.pdf"), QStringLiteral("100")},
                                                          {QStringLiteral("счёт 2.pdf"), QStringLiteral("9")}};
        std::vector<qint64> ids;
        if (list == QLatin1String("account_table")) {
            for (const auto& [label, last] :
                 {std::pair{"А", "2024-05-02 10:00:00"}, std::pair{"Б", ""}, std::pair{"В", "2024-05-01 10:00:00"}})
                seed.db->execute(QStringLiteral("UPDATE accounts SET last_sync_at=NULLIF(?,'') WHERE id=?"),
                                 {QString::fromUtf8(last), seed.account(QString::fromUtf8(label))});
        } else {
            const qint64 account = seed.account();
            for (int i = 0; i < files.size(); ++i) {
                Seeded::Fields fields;
                fields.number = files[i].second;
                fields.date = QStringList{QStringLiteral("2024-12-01"), QStringLiteral("2024-02-15"),
                                          QStringLiteral("2024-11-03")}
                                  .at(i);
                ids.push_back(
                    seed.attachment(seed.message(account, QStringLiteral("2024-05-0%1T09:30:00+00:00").arg(3 - i)),
                                    files[i].first, files[i].first.toUtf8(), fields));
            }
        }
        auto w = seed.window(prompter);
        if (filed)
            for (std::size_t i = 0; i < ids.size(); ++i)
                w->processor().apply(ids[i], seed.output, files[static_cast<int>(i)].first);
        w->refresh_all();
        auto* view = child<QTableView>(w.get(), list.toLatin1().constData());
        w->tabs()->setCurrentWidget(view->parentWidget());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const auto texts = [&] {
            QStringList out;
            for (int r = 0; r < row_count(listed(view)); ++r)
                out << cell(view, r, column);
            return out;
        };
        const QStringList unsorted = texts();
        QHeaderView* header = view->horizontalHeader();
        const auto click = [&] {
            const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                            header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        };
        QVERIFY(header->isSortIndicatorShown());
        QCOMPARE(header->sortIndicatorSection(), -1);

        click();
        QCOMPARE(texts(), ascending);
        QCOMPARE(header->sortIndicatorSection(), column);
        if (column == 4 && list == QLatin1String("inbox"))
            QCOMPARE(cell(view, 0, 3), cell(w->inbox(), 0, 3)); // equal keys: still the model's order
        w->refresh_all();
        QCOMPARE(texts(), ascending);

        click();
        QStringList descending = ascending;
        std::reverse(descending.begin(), descending.end());
        if (column != 4 || list != QLatin1String("inbox"))
            QCOMPARE(texts(), descending);
        click();
        QCOMPARE(header->sortIndicatorSection(), -1);
        QCOMPARE(texts(), unsorted);
    }

    // The sort holds when "Показать ещё" brings more rows, and the selection and the buttons act on
    // the record shown, wherever the sort put it.
    void sorted_lists_keep_their_records()
    {
        Seeded seed;
        const std::vector<qint64> ids = seed.bulk(MainWindow::PAGE_ROWS + 5, QStringLiteral("NEW"));
        RecordingPrompter prompter;
        std::optional<qint64> previewed;
        prompter.on_dialog = [&](QDialog& d) {
            previewed = qobject_cast<PreviewDialog*>(&d)->corrected().id;
            return int(QDialog::Rejected);
        };
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        inbox->horizontalHeader()->setSortIndicator(3, Qt::DescendingOrder);
        QCOMPARE(cell(inbox, 0, 3), QStringLiteral("bulk0999.pdf"));
        child<QPushButton>(w.get(), "inbox_more")->click();
        QCOMPARE(row_count(inbox), MainWindow::PAGE_ROWS + 5);
        QCOMPARE(cell(inbox, 0, 3), QStringLiteral("bulk1004.pdf"));
        QVERIFY(select_id(inbox, ids.front()));
        QCOMPARE(selected_row(inbox), MainWindow::PAGE_ROWS + 4);
        QCOMPARE(selected_id(inbox), std::optional<qint64>(ids.front()));
        w->preview_selected();
        QCOMPARE(previewed, std::optional<qint64>(ids.front()));

        // Undo: the button follows the status of the row selected, not of the model's row in its place.
        Seeded filed_seed;
        auto filed_window = filed_seed.window(prompter);
        const qint64 account = filed_seed.account();
        const qint64 first = filed_seed.attachment(
            filed_seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")), QStringLiteral("a.pdf"), "a");
        const qint64 second = filed_seed.attachment(
            filed_seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")), QStringLiteral("b.pdf"), "b");
        filed_window->processor().apply(first, filed_seed.output, QStringLiteral("a.pdf"));
        filed_window->processor().apply(second, filed_seed.output, QStringLiteral("b.pdf"));
        filed_window->processor().undo(
            filed_seed.db->query(QStringLiteral("SELECT MAX(id) FROM actions")).front().at(0).toLongLong());
        filed_window->refresh_all();
        QTableView* undo = listed(filed_window->undo_table());
        QCOMPARE(cell(undo, 0, 3), QStringLiteral("UNDONE"));
        undo->horizontalHeader()->setSortIndicator(3, Qt::AscendingOrder);
        QCOMPARE(cell(undo, 0, 3), QStringLiteral("DONE"));
        select_row(undo, 0);
        QVERIFY(child<QPushButton>(filed_window.get(), "undo_button")->isEnabled());
        select_row(undo, 1);
        QVERIFY(!child<QPushButton>(filed_window.get(), "undo_button")->isEnabled());
    }

    void row_numbers_are_as_wide_as_qts_own()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        for (int rows : {0, 1, 9, 10, 150, 1000, 12345}) {
            std::unique_ptr<QTableWidget> ours(w->table({QStringLiteral("A")}));
            QTableWidget plain(0, 1);
            ours->setRowCount(rows);
            plain.setRowCount(rows);
            QCOMPARE(ours->verticalHeader()->sizeHint().width(), plain.verticalHeader()->sizeHint().width());
            QVERIFY(ours->verticalHeader()->sectionsClickable());
            QVERIFY(ours->verticalHeader()->highlightSections());
        }
    }

    // A button is enabled only when the selection of its table gives it something to act on.
    void action_buttons_follow_the_selection()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const qint64 done = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                            QStringLiteral("a.pdf"), "done", {QStringLiteral("PROCESSED")});
        const qint64 undone = seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")),
                                              QStringLiteral("b.pdf"));
        const qint64 done_action =
            seed.db
                ->execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,"
                                         "source_path,destination_path) VALUES(?,'COPY','s','d')"),
                          {done})
                .last_insert_id;
        const qint64 undone_action =
            seed.db
                ->execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path,"
                                         "status) VALUES(?,'COPY','s','d','UNDONE')"),
                          {undone})
                .last_insert_id;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto enabled = [&](const char* name) { return child<QPushButton>(w.get(), name)->isEnabled(); };
        const std::vector<const char*> buttons{"preview_button", "undo_button", "edit_account", "test_account",
                                               "delete_account"};
        // Nothing selected anywhere: only adding and synchronising remain.
        for (const char* name : buttons)
            QVERIFY2(!enabled(name), name);
        QVERIFY(enabled("add_account"));
        QVERIFY(enabled("sync_button"));

        struct Case {
            QTableView* table;
            qint64 id;
            QStringList on;
        };
        const std::vector<Case> cases{
            {w->inbox(), undone, {QStringLiteral("preview_button")}},
            {listed(w->undo_table()), done_action, {QStringLiteral("undo_button")}},
            {listed(w->undo_table()), undone_action, {}},
            {w->account_table(),
             account,
             {QStringLiteral("edit_account"), QStringLiteral("test_account"), QStringLiteral("delete_account")}},
        };
        for (const Case& c : cases) {
            QVERIFY(select_id(c.table, c.id));
            for (const char* name : buttons)
                QVERIFY2(enabled(name) == c.on.contains(QString::fromLatin1(name)), name);
            c.table->clearSelection();
            for (const char* name : buttons)
                QVERIFY2(!enabled(name), name);
        }
    }

    void background_switch_is_the_timer()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto* box = child<QCheckBox>(w.get(), "background");
        QSignalSpy changed(w.get(), &MainWindow::auto_sync_changed);
        QVERIFY(box->isChecked());
        box->setChecked(false);
        QVERIFY(!w->timer()->isActive());
        QVERIFY(!w->auto_sync());
        // The tray's pause entry goes through the same switch and the box follows it.
        w->set_auto_sync(true);
        QVERIFY(w->timer()->isActive());
        QVERIFY(box->isChecked());
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(0).at(0).toBool(), false);
        QCOMPARE(changed.at(1).at(0).toBool(), true);
    }

    // Scans are recognised unless switched off; the switch is stored, and a new window shows it.
    void recognition_switch_is_stored()
    {
        Seeded seed;
        RecordingPrompter prompter;
        {
            auto w = seed.window(prompter);
            auto* box = child<QCheckBox>(w.get(), "ocr");
            QVERIFY(box);
            QCOMPARE(box->text(), QStringLiteral("Распознавать сканы (OCR)"));
            QVERIFY(box->isChecked());
            box->setChecked(false);
            QCOMPARE(Settings(*seed.db).stored(SettingKey::Recognition), std::optional<Json>(false));
        }
        auto w = seed.window(prompter);
        QVERIFY(!child<QCheckBox>(w.get(), "ocr")->isChecked());
        child<QCheckBox>(w.get(), "ocr")->setChecked(true);
        QCOMPARE(Settings(*seed.db).stored(SettingKey::Recognition), std::optional<Json>(true));
        QVERIFY(prompter.shown.empty());
    }

    // A stored rule that can never be evaluated: the window opens, the rule counts as not matching,
    // and the status bar names it once.
    void survives_rules_that_cannot_be_evaluated_data()
    {
        QTest::addColumn<QString>("conditions");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<QString>("reason");
        QTest::newRow("invalid pattern") << QStringLiteral("{\"filename_regex\": \"([\"}") << QStringLiteral("{}")
                                         << QString();
        QTest::newRow("absolute folder") << QStringLiteral("{}") << QStringLiteral("{\"folder\": \"/etc\"}")
                                         << QStringLiteral("Absolute paths are forbidden");
        QTest::newRow("parent step") << QStringLiteral("{}") << QStringLiteral("{\"folder\": \"../x\"}")
                                     << QStringLiteral("Parent traversal is forbidden");
        QTest::newRow("unreadable JSON") << QStringLiteral("{broken") << QStringLiteral("{}") << QString();
    }
    void survives_rules_that_cannot_be_evaluated()
    {
        QFETCH(QString, conditions);
        QFETCH(QString, actions);
        QFETCH(QString, reason);
        Seeded seed;
        const qint64 account = seed.account();
        seed.attachment(seed.message(account, QStringLiteral("2024-05-01T10:00:00+00:00")), QStringLiteral("a.pdf"));
        seed.attachment(seed.message(account, QStringLiteral("2024-05-02T10:00:00+00:00")), QStringLiteral("b.pdf"));
        seed.db->execute(QStringLiteral("INSERT INTO rules(name,priority,conditions,actions) VALUES(?,?,?,?)"),
                         {QStringLiteral("Сломанное"), 1, conditions, actions});
        // A later, sound rule still applies.
        seed.db->execute(
            QStringLiteral("INSERT INTO rules(name,priority,conditions,actions) VALUES(?,?,?,?)"),
            {QStringLiteral("Всё"), 2, QStringLiteral("{}"),
             QStringLiteral("{\"folder\": \"ok\", \"rename\": \"{original_filename}\", \"category\": \"Act\"}")});

        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QTableView* inbox = w->inbox();
        QCOMPARE(row_count(inbox), 2);
        QCOMPARE(cell(inbox, 0, 3), QStringLiteral("b.pdf"));
        QCOMPARE(cell(inbox, 0, 4), QStringLiteral("Act (HIGH)"));
        QCOMPARE(full_folder(inbox, 0), QDir::toNativeSeparators(seed.output + QStringLiteral("/ok")));
        const QString message = w->statusBar()->currentMessage();
        QVERIFY2(message.contains(QStringLiteral("«Сломанное»")), qPrintable(message));
        QVERIFY2(message.contains(reason), qPrintable(message));
        QCOMPARE(message.count(QStringLiteral("Сломанное")), 1);
        QVERIFY(prompter.shown.empty());
        // Every table was filled despite the rule: the Rules tab lists both.
        QCOMPARE(w->rule_table()->rowCount(), 2);
    }

    // The Inbox passes over pattern rules that cannot match; what it suggests must equal what rule
    // matching alone gives, also for patterns that cannot be joined with others.
    void pattern_rules_agree_with_rule_matching()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const std::vector<std::pair<QString, QString>> mails = {
            {QStringLiteral("Договор 1-22"), QStringLiteral("a.pdf")},
            {QStringLiteral("xabab"), QStringLiteral("b.pdf")},
            {QStringLiteral("счёт 5"), QStringLiteral("c.pdf")},
            {QStringLiteral("Акт № 7"), QStringLiteral("d.pdf")},
            {QStringLiteral("plain"), QStringLiteral("t.XLSX")},
            {QStringLiteral("plain"), QStringLiteral("scan1.pdf")},
            {QStringLiteral("plain"), QStringLiteral("other.pdf")},
        };
        int day = 1;
        for (const auto& [subject, file] : mails)
            seed.attachment(
                seed.message(account, QStringLiteral("2024-05-%1T10:00:00+00:00").arg(day++, 2, 10, QLatin1Char('0')),
                             QStringLiteral("s@x.ru"), subject),
                file);
        const std::vector<std::pair<QString, QString>> rules = {
            {QStringLiteral("subject_regex"), QStringLiteral("^Договор\\s+1-\\d+$")},
            {QStringLiteral("subject_regex"), QStringLiteral("(ab)\\1")},
            {QStringLiteral("subject_regex"), QStringLiteral("(?-i)СЧЁТ|(?i)счёт")},
            {QStringLiteral("subject_regex"), QStringLiteral("№\\s*7\\b")},
            {QStringLiteral("filename_regex"), QStringLiteral("\\.xlsx$")},
            {QStringLiteral("filename_regex"), QStringLiteral("^scan")},
            {QStringLiteral("subject_regex"), QStringLiteral("never")},
        };
        int n = 0;
        for (const auto& [key, pattern] : rules) {
            Json conditions = Json::object();
            conditions[key.toStdString()] = pattern.toStdString();
            Json actions = Json::object();
            actions["folder"] = QString(QStringLiteral("r") + QString::number(++n)).toStdString();
            seed.db->execute(
                QStringLiteral("INSERT INTO rules(name,conditions,actions) VALUES(?,?,?)"),
                {QString::number(n), json_text(conditions, NonAscii::Keep), json_text(actions, NonAscii::Keep)});
        }

        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QCOMPARE(w->statusBar()->currentMessage(), QString());
        Repository repo(*seed.db);
        const auto stored = repo.rules();
        const auto rows = repo.attachments();
        QCOMPARE(row_count(w->inbox()), int(rows.size()));
        QStringList expected;
        QStringList shown;
        for (int r = 0; r < int(rows.size()); ++r) {
            Attachment item = Repository::attachment(rows[size_t(r)]);
            apply_rules(item, stored, seed.output);
            expected << item.suggested_folder;
            shown << full_folder(w->inbox(), r);
        }
        QCOMPARE(shown, expected);
        // Every rule but the last took one attachment, the last none.
        QStringList folders = shown;
        folders.removeDuplicates();
        QCOMPARE(folders.size(), 7);
    }
};

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
