/*
 * Runs the program's start-up function inside the test's own application, against a temporary data
 * folder, and checks the consent question, the window, the tray menu, the closing of interrupted
 * runs and the exit status. Steps to be taken while the program runs are queued before start-up is
 * entered, because it returns only when the program ends, and they have to end the event loop
 * themselves. The start-up tests share one database on disk and depend on their order: consent is
 * first declined, then accepted, and the later starts count on that stored answer. The last tests
 * call the functions that find the icon, the program folder and the data folder directly.
 */
#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/ui/main.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace quillby;

namespace {

// Answers the consent question and remembers what was asked.
class ConsentAnswer : public Prompter {
public:
    explicit ConsentAnswer(QMessageBox::StandardButton answer) : m_answer(answer) {}
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text) override
    {
        titles << title;
        texts << text;
        return m_answer;
    }
    // Title and text both go into titles, so an empty titles list proves that neither a question
    // nor a failure box was shown.
    void critical(QWidget*, const QString& title, const QString& text) override { titles << title << text; }
    QStringList titles;
    QStringList texts;

private:
    QMessageBox::StandardButton m_answer;
};

// Finds only an icon that hangs under the application object. If there are several, the last one
// in child order is taken; with none the result is null.
QSystemTrayIcon* tray_icon()
{
    const auto icons = qApp->findChildren<QSystemTrayIcon*>();
    return icons.isEmpty() ? nullptr : icons.last();
}

// Null when no window is open. The steps below use this to end the loop instead of waiting for a
// window that never came.
MainWindow* main_window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<MainWindow*>(w))
            return window;
    return nullptr;
}

// Runs start-up and, once the event loop turns, calls `inside` (which must end the loop).
int start(Prompter& prompter, const std::function<void()>& inside)
{
    // Has to be queued first, since run() does not return while the program is up.
    QTimer::singleShot(0, qApp, inside);
    return run(*qobject_cast<QApplication*>(qApp), prompter);
}

// Finds the entry by its exact visible text, so a reworded menu fails here. A failed check leaves
// only this helper: the test is marked as failed, but the calling steps go on.
void trigger(const QString& text)
{
    QSystemTrayIcon* tray = tray_icon();
    QVERIFY(tray && tray->contextMenu());
    for (QAction* action : tray->contextMenu()->actions())
        if (action->text() == text) {
            action->trigger();
            return;
        }
    QFAIL(qPrintable(QStringLiteral("no tray entry ") + text));
}

} // namespace

class StartupTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so each start finds the database and files the one before
    // it left. The folder is removed at the end.
    QTemporaryDir m_base;
    // The organisation and application names form the path below LOCALAPPDATA, so they have to
    // match the names set in initTestCase.
    QString root() const { return QDir(m_base.path()).filePath(QStringLiteral("Brantel/Quillby")); }

private Q_SLOTS:
    // Runs before the other tests. The variable has to point to the temporary folder before the
    // first start, or that start would use the user's real data.
    void initTestCase()
    {
        QVERIFY(m_base.isValid());
        qputenv("LOCALAPPDATA", m_base.path().toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Brantel"));
        QCoreApplication::setApplicationName(QStringLiteral("Quillby"));
    }

    // Must stay the first start: the folder is still empty, so the consent question has to come.
    void declined_consent_ends_with_zero_and_stores_nothing()
    {
        ConsentAnswer no(QMessageBox::No);
        bool window_seen = false;
        const int status = start(no, [&] {
            window_seen = main_window() != nullptr;
            QCoreApplication::exit(5); // only reached if start-up wrongly went on
        });
        QCOMPARE(status, 0);
        QVERIFY(!window_seen);
        QCOMPARE(no.titles, QStringList{QStringLiteral("Первый запуск Quillby")});
        QCOMPARE(no.texts.value(0), QStringLiteral("Продолжая, вы принимаете EULA и Privacy Notice Quillby. Почтовые "
                                                   "данные и вложения обрабатываются локально.\n\nПродолжить?"));
        // The log is there even though consent was refused, so it is opened regardless of the
        // answer.
        QVERIFY(QFileInfo::exists(QDir(root()).filePath(QStringLiteral("quillby.log"))));
        Database db(QDir(root()).filePath(QStringLiteral("quillby.sqlite3")));
        // nullopt means that nothing was written. A stored false would not pass, so the question
        // comes again at the next start.
        QCOMPARE(Settings(db).stored(SettingKey::LegalAccepted), std::nullopt);
    }

    void accepted_consent_shows_window_and_tray_then_exit_entry_ends_with_zero()
    {
        ConsentAnswer yes(QMessageBox::Yes);
        QStringList entries;
        bool pause_checkable = false;
        // Starts as true, the opposite of what is expected, so the check below fails if no
        // checkable entry is ever seen. The other flags start as false for the same reason.
        bool pause_checked = true;
        bool paused_stops_timer = false;
        bool resumed_starts_timer = false;
        QString title;
        const int status = start(yes, [&] {
            MainWindow* window = main_window();
            // Without a window the tray steps cannot run. Ending the loop with 7 makes the status
            // check fail instead of leaving the test hanging.
            if (!window) {
                QCoreApplication::exit(7);
                return;
            }
            title = window->windowTitle();
            for (QAction* action : tray_icon()->contextMenu()->actions()) {
                entries << action->text();
                if (action->isCheckable()) {
                    pause_checkable = true;
                    pause_checked = action->isChecked();
                }
            }
            // Triggered twice: the entry is checkable, so the first time stops the automatic runs
            // and the second starts them again. The state is read after each step.
            trigger(QStringLiteral("Приостановить автообработку"));
            paused_stops_timer = !window->auto_sync();
            trigger(QStringLiteral("Приостановить автообработку"));
            resumed_starts_timer = window->auto_sync();
            // Ends the event loop, so start() returns with the status under test.
            trigger(QStringLiteral("Выход"));
        });
        QCOMPARE(status, 0);
        QCOMPARE(title, QStringLiteral("Quillby — вложения из почты в правильные папки"));
        // The extra parentheses keep the commas of the list from being read as separate macro
        // arguments.
        QCOMPARE(entries, (QStringList{QStringLiteral("Открыть Quillby"), QStringLiteral("Синхронизировать сейчас"),
                                       QStringLiteral("Приостановить автообработку"), QStringLiteral("Выход")}));
        QVERIFY(pause_checkable);
        QVERIFY(!pause_checked);
        QVERIFY(paused_stops_timer);
        QVERIFY(resumed_starts_timer);
        Database db(QDir(root()).filePath(QStringLiteral("quillby.sqlite3")));
        QCOMPARE(Settings(db).stored(SettingKey::LegalAccepted), std::optional<Json>(true));
        QVERIFY(QFileInfo(QDir(root()).filePath(QStringLiteral("staging"))).isDir());
    }

    // Relies on the consent stored by the test before it. The prompter would answer No, and any
    // box at all would leave a title behind.
    void second_start_asks_nothing_and_closing_the_window_ends_with_zero()
    {
        ConsentAnswer unused(QMessageBox::No);
        const int status = start(unused, [] {
            if (MainWindow* window = main_window())
                window->close();
            else
                QCoreApplication::exit(7);
        });
        QCOMPARE(status, 0);
        QVERIFY(unused.titles.isEmpty());
    }

    // Clicking the tray's notice of new documents brings the window up on its Inbox.
    void the_tray_notice_leads_to_the_inbox()
    {
        ConsentAnswer unused(QMessageBox::No);
        int before = -1;
        int after = -1;
        const int status = start(unused, [&] {
            MainWindow* window = main_window();
            if (!window || !tray_icon()) {
                QCoreApplication::exit(7);
                return;
            }
            // Moves to the last tab first. The Inbox has index 0, so without this step the change
            // to it could not be seen.
            window->tabs()->setCurrentIndex(window->tabs()->count() - 1);
            before = window->tabs()->currentIndex();
            // Emitted by hand in place of a real click on the desktop's notice.
            Q_EMIT tray_icon()->messageClicked();
            after = window->tabs()->currentIndex();
            window->close();
        });
        QCOMPARE(status, 0);
        QVERIFY(before > 0);
        QCOMPARE(after, 0);
    }

    // A run a killed process left "RUNNING" is closed at the next start, but not while another
    // instance (here: a lock held by this process) may still be running it.
    void runs_left_running_are_closed_at_start_unless_another_instance_runs()
    {
        const QString path = QDir(root()).filePath(QStringLiteral("quillby.sqlite3"));
        qint64 run = 0;
        {
            Database db(path);
            // Only the account is given, so the status comes from the table's default, which the
            // first check below expects to be "RUNNING". The block closes this connection before
            // start-up opens its own.
            run = db.execute(QStringLiteral("INSERT INTO sync_runs(account_id) VALUES(1)")).last_insert_id;
        }
        // Opens the database anew for each look, so it reads what start-up left on disk.
        const auto status = [&] {
            Database db(path);
            return db.query(QStringLiteral("SELECT status, error FROM sync_runs WHERE id=?"), {run}).at(0);
        };
        ConsentAnswer unused(QMessageBox::No);
        const auto close_window = [] {
            if (MainWindow* window = main_window())
                window->close();
            else
                QCoreApplication::exit(7);
        };
        {
            // The lock lasts until the end of this block. The start inside it still succeeds but
            // must leave the run alone; the start after it finds the lock free and closes the run
            // as failed.
            QLockFile other(QDir(root()).filePath(QStringLiteral("quillby.lock")));
            QVERIFY(other.tryLock(0));
            QCOMPARE(start(unused, close_window), 0);
            QCOMPARE(status().text(QStringLiteral("status")), QStringLiteral("RUNNING"));
        }
        QCOMPARE(start(unused, close_window), 0);
        QCOMPARE(status().text(QStringLiteral("status")), QStringLiteral("ERROR"));
        QCOMPARE(status().text(QStringLiteral("error")),
                 QStringLiteral("Прервано: приложение закрыто во время синхронизации"));
    }

    void application_icon_comes_from_the_resources_folder()
    {
        const QString icon = resource(QStringLiteral("quillby-dev.ico"));
        QVERIFY2(QFileInfo::exists(icon), qPrintable(icon));
        QVERIFY(!QIcon(icon).isNull());
    }

    // The program folder of an installed tree is its data folder; of a flat one, the program's own
    // folder; a program elsewhere falls back on this source tree.
    void program_folder_of_installed_flat_and_build_trees()
    {
        QTemporaryDir prefix;
        const QDir top(prefix.path());
        const QString bin = top.filePath(QStringLiteral(QUILLBY_TEST_INSTALL_BINDIR));
        // cleanPath resolves "." and ".." in the configured path, since the comparison below is
        // between plain strings.
        const QString data = QDir::cleanPath(top.filePath(QStringLiteral(QUILLBY_TEST_INSTALL_DATADIR)));
        QVERIFY(QDir().mkpath(bin));
        // Neither folder holds resources yet, so this is the fallback to the source tree, shown by
        // the icon found there.
        const QString source = program_folder(bin);
        QVERIFY2(QFileInfo::exists(QDir(source).filePath(QStringLiteral("resources/quillby-dev.ico"))),
                 qPrintable(source));

        // The order of the steps matters. First only the data folder has resources and is chosen;
        // then the program's own folder gets them too, and the last check shows that it wins when
        // both exist.
        QVERIFY(QDir().mkpath(QDir(data).filePath(QStringLiteral("resources"))));
        QCOMPARE(program_folder(bin), data);
        QVERIFY(QDir().mkpath(QDir(bin).filePath(QStringLiteral("resources"))));
        QCOMPARE(program_folder(bin), bin);
    }

    void data_root_follows_localappdata_or_home()
    {
        QTemporaryDir home;
        // The environment belongs to the whole process, so both variables are put back at the end.
        const QByteArray saved_home = qgetenv("HOME");
        const QByteArray saved_local = qgetenv("LOCALAPPDATA");
        qputenv("HOME", home.path().toLocal8Bit());
        qunsetenv("LOCALAPPDATA");
        QCOMPARE(QFileInfo(data_root()).absoluteFilePath(),
                 QFileInfo(QDir(home.path()).filePath(QStringLiteral("Brantel/Quillby"))).absoluteFilePath());
        // Asking for the path also creates the folder.
        QVERIFY(QFileInfo(data_root()).isDir());

        // Set but empty: relative to the working directory.
        const QString cwd = QDir::currentPath();
        // With an empty variable the result is a relative path, so the working directory moves to
        // the temporary folder first and the new folder lands there.
        QDir::setCurrent(home.path());
        qputenv("LOCALAPPDATA", QByteArray());
        QCOMPARE(data_root(), QStringLiteral("Brantel/Quillby"));
        QVERIFY(QFileInfo(QDir(home.path()).filePath(QStringLiteral("Brantel/Quillby"))).isDir());
        QDir::setCurrent(cwd);
        qputenv("HOME", saved_home);
        qputenv("LOCALAPPDATA", saved_local);
    }
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
