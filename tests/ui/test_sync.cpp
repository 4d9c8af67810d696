// The synchronisation runner against a real Dovecot, with passwords in a private keyring.
#include "ui_fixture.h"

#include "bus_relay.h"
#include "dovecot_fixture.h"
#include "keyring_fixture.h"
#include "mime_builder.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/idle_watcher.h"
#include "quillby/mail/sync_run.h"
#include "quillby/ui/account_dialog.h"
#include "quillby/ui/account_model.h"
#include "quillby/ui/connection_test.h"
#include "quillby/ui/sync_controller.h"
#include "scripted_imap_server.h"
#include "waiting_store.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <functional>
#include <utility>

using namespace quillby;
using namespace quillby::test;

namespace {

// Builds one raw message: a short text and one attachment per name. The content is made from the
// name alone, so the same name gives the same bytes in any message and different names give
// different bytes. The test with hidden contents needs this. With no names the message has no
// attachments.
QByteArray mail(const QString& subject, const std::vector<QString>& files)
{
    std::vector<Mime> parts{Mime::text(QStringLiteral("см. вложение"))};
    for (const QString& f : files)
        parts.push_back(Mime::attachment(f, QString(QStringLiteral("content of ") + f).toUtf8(), "application/pdf"));
    return Mime::multipart("mixed", std::move(parts))
        .message(QStringLiteral("Анна <anna@example.org>"), subject, "Wed, 05 Mar 2025 10:20:30 +0000");
}

// Reads the first column of the first row. The statement has to return a row, which COUNT(*)
// always does; a plain SELECT needs a matching one.
qint64 scalar(Database& db, const QString& sql)
{
    return db.query(sql).front().at(0).toLongLong();
}

// A prompter whose critical box stays open while while_open runs (the test's steps, driving the
// event loop as a modal box would), and which counts how many boxes were open at once.
class LingeringPrompter : public RecordingPrompter {
public:
    // The box is recorded before the steps run, so shown already counts it while it is open.
    void critical(QWidget* parent, const QString& title, const QString& text) override
    {
        RecordingPrompter::critical(parent, title, text);
        ++open;
        most_open = std::max(most_open, open);
        // Lowers the count on every way out of this function, so open returns to 0 when the box
        // closes.
        auto closed = qScopeGuard([this] { --open; });
        if (while_open) {
            // Taken out before it is called, so a second box, opened during the steps or later,
            // does not run them again and closes at once.
            const auto steps = std::exchange(while_open, nullptr);
            steps();
        }
    }
    // How many boxes are open now, and below it the highest number reached. A value of 1 in
    // most_open proves that no box was opened over another.
    int open = 0;
    int most_open = 0;
    std::function<void()> while_open;
};

} // namespace

// The keyring, the relay and the Dovecot server are started once and shared by all tests, while
// each test has its own database and window. Tests that need other mail use their own server or
// mailbox, because the counts here rest on the shared INBOX staying as it was filled.
class SyncTest : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyringFixture> m_keyring;
    // Every credential call of this program goes through it, so a test can make the store slow.
    std::unique_ptr<BusRelay> m_relay;
    std::unique_ptr<DovecotFixture> m_server;
    CredentialStore m_credentials;
    // Built on m_credentials, so it has to be declared after it: members are constructed in the
    // order of their declaration.
    const WaitingStore m_store{m_credentials};

    // Adds an account for a Dovecot server and stores its password. A period of 0 days leaves the
    // search without a date limit, which matters because the test mails carry a fixed date.
    qint64 add_account(Seeded& seed, const DovecotFixture& server, const QString& password, const QString& label)
    {
        const qint64 id =
            seed.db
                ->execute(
                    QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,sync_period_days) "
                                   "VALUES(?,'Generic IMAP','tester@localhost',?,?,?,0)"),
                    {label, server.host(), server.port(), server.user()})
                .last_insert_id;
        // Comes after the insert because the password is filed under the new row's id.
        m_store.save(id, password);
        return id;
    }

    // The user name "me" and the password "pw" have to match the LOGIN lines the scripted servers
    // expect. The period is left at its default, so a test whose script goes as far as the search
    // sets it to 0 itself.
    qint64 add_scripted_account(Seeded& seed, int port, const QString& provider)
    {
        const qint64 id = seed.db
                              ->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                                       "VALUES('Скрипт',?,'me@example.com','127.0.0.1',?,'me')"),
                                        {provider, port})
                              .last_insert_id;
        m_store.save(id, QStringLiteral("pw"));
        return id;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The keyring comes first, since the relay is built on the address of its bus.
        m_keyring = std::make_unique<KeyringFixture>();
        m_relay = std::make_unique<BusRelay>(m_keyring->bus_address());
        m_server = std::make_unique<DovecotFixture>();
        // The window builds its clients with Qt's defaults; make those trust the test CA.
        QSslConfiguration::setDefaultConfiguration(m_server->ssl_configuration());
        // Three messages with 2, 1 and 0 attachments. This is where the count of 3 per account
        // comes from in the tests below.
        m_server->deliver(mail(QStringLiteral("Счета"), {QStringLiteral("Счёт 1.pdf"), QStringLiteral("Счёт 2.pdf")}));
        m_server->deliver(mail(QStringLiteral("Акт"), {QStringLiteral("Акт.pdf")}));
        m_server->deliver(mail(QStringLiteral("Просто письмо"), {}));
    }
    void cleanupTestCase()
    {
        // Taken down in the reverse order, so the relay is gone before the bus it connects to.
        m_server.reset();
        m_relay.reset();
        m_keyring.reset();
    }

    // One full run from the button to the filled Inbox, then a second run that finds nothing new.
    void sync_fills_the_inbox()
    {
        Seeded seed;
        const qint64 id = add_account(seed, *m_server, m_server->password(), QStringLiteral("Dovecot"));
        // An account with an empty password is left out without a word.
        add_account(seed, *m_server, QString(), QStringLiteral("Без пароля"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        child<QPushButton>(w.get(), "sync_button")->click();
        QVERIFY(w->worker());
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 3"));
        // Of the two accounts only the one with a password became a job, and the other caused no
        // box either.
        QCOMPARE(w->worker()->jobs().size(), size_t(1));
        QVERIFY(prompter.shown.empty());
        QCOMPARE(row_count(w->inbox()), 3);
        QStringList files;
        for (int r = 0; r < 3; ++r)
            files << cell(w->inbox(), r, 3);
        // Sorted because the test does not fix the order of the Inbox rows.
        files.sort();
        QCOMPARE(files,
                 (QStringList{QStringLiteral("Акт.pdf"), QStringLiteral("Счёт 1.pdf"), QStringLiteral("Счёт 2.pdf")}));
        QVERIFY(select_id(w->account_table(), id));
        QVERIFY(cell(w->account_table(), w->account_table()->currentIndex().row(), 4) != QStringLiteral("—"));

        // Nothing new the second time.
        SyncRun* first = w->worker();
        // Cleared so that the text waited for below has to come from the second run.
        w->statusBar()->clearMessage();
        w->sync();
        QVERIFY(w->worker() != first);
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 0"));
        // The same mail read again adds no rows.
        QCOMPARE(row_count(w->inbox()), 3);
    }

    // Documents stored unread (no helper could start) and messages given up are named after the count.
    void status_line_names_what_was_left_data()
    {
        QTest::addColumn<int>("given_up");
        QTest::addColumn<int>("unread");
        QTest::addColumn<QString>("shown");
        // Parts with a count of zero are left out of the line altogether.
        QTest::newRow("all read") << 0 << 0 << QStringLiteral("Найдено вложений: 3");
        QTest::newRow("unread") << 0 << 2
                                << QStringLiteral(
                                       "Найдено вложений: 3 · Не прочитано документов: 2 (помощник не запустился)");
        QTest::newRow("both") << 1 << 2
                              << QStringLiteral(
                                     "Найдено вложений: 3 · не удалось получить писем: 1 (подробности в журнале) · "
                                     "Не прочитано документов: 2 (помощник не запустился)");
    }
    // Hands the window made-up totals in place of a real run, so counts that are hard to bring
    // about can be checked without a server.
    void status_line_names_what_was_left()
    {
        QFETCH(int, given_up);
        QFETCH(int, unread);
        QFETCH(QString, shown);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QVariantMap totals{{QStringLiteral("accounts"), 1},
                                 {QStringLiteral("attachments"), 3},
                                 {QStringLiteral("given_up"), given_up},
                                 {QStringLiteral("unread"), unread}};
        QVERIFY(QMetaObject::invokeMethod(w.get(), "sync_done", Qt::DirectConnection, Q_ARG(QVariantMap, totals),
                                          Q_ARG(QStringList, QStringList())));
        // The slot was called directly and has returned, so the line is final and nothing has to
        // be waited for.
        QCOMPARE(w->statusBar()->currentMessage(), shown);
    }

    // One account's failure is its own: the accounts after it are synchronised, their count is shown
    // and the tables refreshed, and one box lists every failed account.
    void failing_accounts_do_not_stop_the_others()
    {
        // Listens only to be given a port number and closes again, so that connecting to this port
        // is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closed_port = closed.serverPort();
        closed.close();
        Seeded seed;
        // The labels are numbered so the order can be checked: good, wrong password, good, no
        // server. A good account thus follows a failing one.
        const qint64 first = add_account(seed, *m_server, m_server->password(), QStringLiteral("1 Первый"));
        add_account(seed, *m_server, QStringLiteral("wrong"), QStringLiteral("2 Неверный пароль"));
        const qint64 third = add_account(seed, *m_server, m_server->password(), QStringLiteral("3 Третий"));
        const qint64 gone = add_account(seed, *m_server, m_server->password(), QStringLiteral("4 Нет сервера"));
        seed.db->execute(QStringLiteral("UPDATE accounts SET port=? WHERE id=?"), {closed_port, gone});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->sync();
        // Waits with the event loop running, since the outcome arrives from the worker as an
        // event.
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        QCOMPARE(prompter.shown[0].kind, QStringLiteral("critical"));
        QCOMPARE(prompter.shown[0].title, QStringLiteral("Синхронизация"));
        // One paragraph per account: its failure, then what to do about it.
        const QStringList lines = prompter.shown[0].text.split(QStringLiteral("\n\n"));
        // Two failures share one box. They are told apart by the blank line between them and come
        // in the order of the accounts.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(QStringLiteral("2 Неверный пароль: ")), qPrintable(lines[0]));
        QVERIFY2(lines[0].contains(QStringLiteral("Authentication failed")), qPrintable(lines[0]));
        QVERIFY2(lines[1].startsWith(QStringLiteral("4 Нет сервера: ")), qPrintable(lines[1]));
        // Both good accounts took in the three attachments, each under its own account.
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 6"));
        // Two good accounts with three attachments each give six rows, although the mail is the
        // same.
        QCOMPARE(row_count(w->inbox()), 6);
        for (const qint64 id : {first, third})
            QCOMPARE(scalar(*seed.db, QString(QStringLiteral("SELECT COUNT(*) FROM sync_runs WHERE status='DONE' "
                                                             "AND account_id=") +
                                              QString::number(id))),
                     1);
        // With the two finished runs above this makes four: each account has a run recorded, and a
        // failed connection is recorded like a refused password.
        QCOMPARE(scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM sync_runs WHERE status='ERROR'")), 2);
    }

    // While a failure box is open, timer runs go on but open no second box; once it is closed, the
    // next failure is shown again.
    void a_timer_run_opens_no_second_box()
    {
        // The wrong password makes every run fail, so each run would open a box if nothing held it
        // back.
        Seeded seed;
        add_account(seed, *m_server, QStringLiteral("wrong"), QStringLiteral("Неверный"));
        LingeringPrompter prompter;
        auto w = seed.window(prompter);
        bool ran = false;
        // These steps run inside the first box's critical() call, on the window's thread. A failed
        // check only leaves the lambda, but then ran stays false and the wait for it below fails.
        prompter.while_open = [&] {
            SyncRun* first = w->worker();
            QTRY_VERIFY(!first->isRunning());
            // The second failure goes to the log instead of a box. Announcing the warning
            // beforehand also makes the test fail if it never comes.
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("still shown.*Authentication failed")));
            // The {} fills the private argument of QTimer's timeout signal, so the test can emit a
            // tick without waiting for the real interval.
            Q_EMIT w->timer()->timeout({});
            SyncRun* second = w->worker();
            QVERIFY(second != first);
            QTRY_VERIFY(!second->isRunning());
            // Its outcome has been posted; deliver it while the first box is still open.
            QCoreApplication::sendPostedEvents();
            // Still the one box that is open: the second run ended without adding another.
            QCOMPARE(prompter.shown.size(), size_t(1));
            ran = true;
        };
        w->sync();
        QTRY_VERIFY(ran);
        // The box has closed again, and at no time were two open.
        QCOMPARE(prompter.open, 0);
        QCOMPARE(prompter.most_open, 1);
        // The suppressed box did not suppress the run: both attempts are recorded.
        QCOMPARE(scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM sync_runs")), 2);

        // With the first box closed this failure is shown as usual. The steps were used up, so the
        // second box closes at once.
        Q_EMIT w->timer()->timeout({});
        QTRY_COMPARE(prompter.shown.size(), size_t(2));
        QCOMPARE(prompter.shown[1].title, QStringLiteral("Синхронизация"));
    }

    // The passwords are read by the run, off the window's thread: while the store is slow (its answers
    // are held back) the window's timers run, and a timer tick then starts nothing: one run with every
    // job follows the read.
    void a_tick_during_the_password_reads_is_dropped()
    {
        Seeded seed;
        add_account(seed, *m_server, m_server->password(), QStringLiteral("Первый"));
        add_account(seed, *m_server, m_server->password(), QStringLiteral("Второй"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        bool ticked = false;
        SyncRun* started_by_tick = nullptr;
        // Has to come before the start, so that the very first password answer is held back.
        m_relay->hold();
        w->sync();
        SyncRun* run = w->worker();
        QVERIFY(run);
        {
            // Lets the answers through even if a check in this block fails. The relay is shared,
            // and the tests that follow would otherwise wait on it.
            auto released = qScopeGuard([this] { m_relay->release(); });
            // Inside the first read's wait: its answer has come and is held back.
            QTRY_VERIFY(m_relay->held_bytes() > 0);
            // The job list is filled only after the passwords are read, so it is still empty
            // although the run exists.
            QVERIFY(run->jobs().empty());
            Q_EMIT w->timer()->timeout({});
            started_by_tick = w->worker();
            ticked = true;
        }
        QVERIFY(ticked);
        // The tick left the same run in place instead of replacing it.
        QCOMPARE(started_by_tick, run);
        // Both accounts are in the one run: two times three attachments.
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 6"));
        QCOMPARE(w->worker(), run);
        QCOMPARE(w->worker()->jobs().size(), size_t(2));
        // One record per account, so the dropped tick left nothing behind.
        QCOMPARE(scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM sync_runs")), 2);
        QVERIFY(prompter.shown.empty());
    }

    void connection_test_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        // The password is written out here, since this is what the Dovecot server has to accept.
        QTest::newRow("right password") << QStringLiteral("secret-pw") << QStringLiteral("information")
                                        << QStringLiteral("Подключение успешно");
        QTest::newRow("wrong password") << QStringLiteral("wrong") << QStringLiteral("critical")
                                        << QStringLiteral("Authentication failed");
    }
    // Presses the test button for a selected account and waits for its one box. Success and
    // refusal differ in the kind of box and the text, while the title is the same.
    void connection_test()
    {
        QFETCH(QString, password);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        Seeded seed;
        const qint64 id = add_account(seed, *m_server, password, QStringLiteral("Dovecot"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->account_table(), id));
        child<QPushButton>(w.get(), "test_account")->click();
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        const auto shown = prompter.take();
        QCOMPARE(shown[0].kind, kind);
        QCOMPARE(shown[0].title, QStringLiteral("IMAP"));
        // Only a part of the text is compared, because a failure message carries more than the
        // server's own words.
        QVERIFY2(shown[0].text.contains(text), qPrintable(shown[0].text));
    }

    // The status line holds a marker text before the run. It has to be unchanged afterwards: a run
    // in which the only account failed shows a box but no count.
    void a_failing_run_is_shown()
    {
        Seeded seed;
        add_account(seed, *m_server, QStringLiteral("wrong"), QStringLiteral("Dovecot"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->statusBar()->showMessage(QStringLiteral("before"));
        w->sync();
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        QCOMPARE(prompter.shown[0].kind, QStringLiteral("critical"));
        QCOMPARE(prompter.shown[0].title, QStringLiteral("Синхронизация"));
        QVERIFY2(prompter.shown[0].text.contains(QStringLiteral("Authentication failed")),
                 qPrintable(prompter.shown[0].text));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("before"));
    }

    // A server that accepts and never answers keeps the run going as long as the test wants.
    void triggers_and_deletes_during_a_run()
    {
        // Accepts connections at the system level but sends no greeting, so the worker stays in
        // its wait until the test closes the connection.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        Seeded seed;
        const qint64 id =
            seed.db
                ->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                         "VALUES('Silent','Generic IMAP','x@localhost','127.0.0.1',?,'x')"),
                          {silent.serverPort()})
                .last_insert_id;
        m_store.save(id, QStringLiteral("pw"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->sync();
        SyncRun* running = w->worker();
        QVERIFY(running && running->isRunning());
        // From here on the worker is known to be connected, so the checks below really take place
        // during the run.
        QTRY_VERIFY(silent.hasPendingConnections());

        // Neither a second trigger (button, tray, timer) nor the Inbox button starts another worker.
        w->sync();
        child<QPushButton>(w.get(), "sync_button")->click();
        Q_EMIT w->timer()->timeout({});
        // The button, a direct call and a timer tick all leave the first worker in place.
        QCOMPARE(w->worker(), running);

        // The account cannot be deleted under the running worker.
        QVERIFY(select_id(w->account_table(), id));
        // A Yes is ready in case the window asks for confirmation. Only the warning may come, and
        // the account has to remain.
        prompter.answers = {QMessageBox::Yes};
        w->delete_account();
        auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("warning"));
        QVERIFY2(shown[0].text.contains(QStringLiteral("синхронизация")), qPrintable(shown[0].text));
        QCOMPARE(scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM accounts")), 1);

        // The server hangs up: the run fails, is shown once, and the next trigger starts a new run.
        delete silent.nextPendingConnection();
        // The outcome follows by event after the thread has ended, so the box is waited for
        // separately.
        QTRY_VERIFY(!running->isRunning());
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        QCOMPARE(prompter.shown[0].title, QStringLiteral("Синхронизация"));
        // With the server closed the next run is refused quickly instead of hanging as the first
        // one did.
        silent.close();
        w->sync();
        QVERIFY(w->worker() != running);
        // Waits for the new run to end before the window and the database go out of scope.
        QTRY_VERIFY(!w->worker()->isRunning());
    }

    // The bar names account, mailbox and how far the run is, advances, and its button stops the run the
    // way quitting does, without a failure box.
    void progress_advances_and_cancel_stops_the_run()
    {
        // A server of its own, since the 600 messages would upset the counts the other tests
        // expect from the shared one.
        DovecotFixture server;
        // The default configuration holds for the whole process. It is saved here and put back by
        // the guard below, so later tests trust the shared server again.
        const QSslConfiguration shared = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(server.ssl_configuration());
        auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(shared); });
        // So many messages that the run is still going when the test comes to stop it. Each has
        // one attachment.
        for (int i = 0; i < 600; ++i)
            server.deliver(mail(QString(QStringLiteral("Письмо ") + QString::number(i)), {QStringLiteral("f.txt")}));
        Seeded seed;
        add_account(seed, server, server.password(), QStringLiteral("Много"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Needed for the visibility checks: isVisible() is false for any child of a window that
        // was never shown.
        w->show();
        auto* bar = child<QProgressBar>(w.get(), "sync_progress");
        auto* cancel = child<QPushButton>(w.get(), "sync_cancel");
        QVERIFY(bar && cancel);
        QVERIFY(!bar->isVisible());
        w->sync();
        QVERIFY(bar->isVisible() && cancel->isVisible());
        // Two waits: the first sees the bar start, the second sees it move on from the value read
        // in between.
        QTRY_VERIFY(bar->value() >= 1);
        const int first = bar->value();
        QTRY_VERIFY(bar->value() > first);
        QCOMPARE(bar->maximum(), 600);
        // The position is matched as any number, because the run goes on while the test looks.
        const QRegularExpression text(QStringLiteral("^Много · INBOX · (\\d+) из 600$"));
        QVERIFY2(text.match(bar->format()).hasMatch(), qPrintable(bar->format()));
        // Tells a run that was simply too quick from a cancel that does not work.
        QVERIFY2(w->worker()->isRunning(), "the run ended before it could be stopped");

        cancel->click();
        // SYNC_STOPPED is kept as UTF-16 text with a length, so it is made into a QString for the
        // comparison.
        QTRY_COMPARE(w->statusBar()->currentMessage(), QString::fromUtf16(SYNC_STOPPED.utf16(), SYNC_STOPPED.size()));
        QVERIFY(!w->worker()->isRunning());
        QVERIFY(!bar->isVisible() && !cancel->isVisible());
        QVERIFY(prompter.shown.empty());
        // A stopped run is recorded with the same status as a failed one; only the missing box
        // sets it apart for the user.
        const Row run = seed.db->query(QStringLiteral("SELECT * FROM sync_runs")).front();
        QCOMPARE(run.text(QStringLiteral("status")), QStringLiteral("ERROR"));
        const qint64 stored = scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM messages"));
        // More than none and fewer than all: the run had begun to store and was stopped on the
        // way. The messages already stored are kept.
        QVERIFY(stored > 0 && stored < 600);
        // What came in before the stop is listed.
        QCOMPARE(row_count(w->inbox()), int(stored));
    }

    // The Inbox lists what a long run has stored while the run goes on, and the end of the run still
    // shows its count. The server holds back its second message long enough to see the first listed.
    void rows_come_in_while_the_run_goes_on()
    {
        const QByteArray first = mail(QStringLiteral("Первое"), {QStringLiteral("Счёт 1.pdf")});
        const QByteArray second = mail(QStringLiteral("Второе"), {QStringLiteral("Счёт 2.pdf")});
        // Builds the server's answer to one fetch. The number in braces is the exact byte count of
        // the message that follows, since the client reads that many bytes; a message of 500 bytes
        // gives "{500}". The same number serves as sequence number and UID. {tag} stays in the
        // text for the scripted server to fill in.
        const auto answer = [](int seq, const QByteArray& raw) -> QByteArray {
            return "* " + QByteArray::number(seq) + " FETCH (UID " + QByteArray::number(seq) + " RFC822 {" +
                   QByteArray::number(raw.size()) + "}\r\n" + raw + ")\r\n{tag} OK Fetch completed.\r\n";
        };
        // The time between the two messages. The first wait below is shorter than this and the
        // second longer, so both depend on it.
        constexpr int HELD_BACK_MS = 5000;
        ScriptedImapServer server;
        // A conversation in fixed order: each expect has to match the client's next command before
        // the next answer goes out. The pause sits between the second fetch and its answer, when
        // the first message has already been delivered.
        server.send("* OK ready\r\n")
            .expect("LOGIN \"me\" \"pw\"")
            .send("{tag} OK signed in\r\n")
            .expect("EXAMINE \"INBOX\"")
            .send("* 2 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed.\r\n")
            .expect("UID SEARCH UID 1:*")
            .send("* SEARCH 1 2\r\n{tag} OK Search completed.\r\n")
            .expect("UID FETCH 1 (RFC822)")
            .send(answer(1, first))
            .expect("UID FETCH 2 (RFC822)")
            .pause(HELD_BACK_MS)
            .send(answer(2, second))
            .expect("LOGOUT")
            .send("* BYE\r\n{tag} OK bye\r\n");
        server.start();
        const QSslConfiguration shared = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(server.certificates().client_configuration());
        auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(shared); });
        Seeded seed;
        const qint64 id = add_scripted_account(seed, server.port(), QStringLiteral("Generic IMAP"));
        // With 0 days the client searches for "UID 1:*" as the script expects, with no date in the
        // command.
        seed.db->execute(QStringLiteral("UPDATE accounts SET sync_period_days=0 WHERE id=?"), {id});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QCOMPARE(row_count(w->inbox()), 0);
        // A marker text, to show that the status line is left alone while the run is still going.
        w->statusBar()->showMessage(QStringLiteral("до синхронизации"));

        w->sync();
        // Waits at most 4500 ms, less than the 5000 ms the second message is held back, so a row
        // seen here cannot come from the end of the run. If the run ends early, the wait stops too
        // and the next check names the reason.
        QTRY_VERIFY_WITH_TIMEOUT(row_count(w->inbox()) > 0 || !w->worker()->isRunning(), HELD_BACK_MS - 500);
        QVERIFY2(w->worker()->isRunning(), "the first row came only with the end of the run");
        QCOMPARE(row_count(w->inbox()), 1);
        QCOMPARE(cell(w->inbox(), 0, 3), QStringLiteral("Счёт 1.pdf"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("до синхронизации"));

        // Allows 15000 ms in all: the rest of the pause and ample time to finish.
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 2"),
                                  HELD_BACK_MS + 10000);
        QCOMPARE(row_count(w->inbox()), 2);
        QVERIFY(prompter.shown.empty());
        // Lists where the client left the script, so an unexpected command shows up even if the
        // rows are right.
        QVERIFY2(server.problems().isEmpty(), qPrintable(server.problems().join(QStringLiteral("; "))));
    }

    // Only a run nobody started by hand tells of what it brought; one that brought nothing is quiet.
    void a_timer_run_announces_new_documents()
    {
        // The same run twice, each time with a fresh database: first started by hand, which must
        // stay silent, then by the timer.
        for (const bool by_timer : {false, true}) {
            Seeded seed;
            add_account(seed, *m_server, m_server->password(), QStringLiteral("Dovecot"));
            RecordingPrompter prompter;
            auto w = seed.window(prompter);
            // Set up before the run starts, so that no signal is missed.
            QSignalSpy arrived(w.get(), &MainWindow::documents_arrived);
            if (by_timer)
                Q_EMIT w->timer()->timeout({});
            else
                w->sync();
            QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 3"));
            QCOMPARE(arrived.size(), by_timer ? 1 : 0);
            if (by_timer) {
                QCOMPARE(arrived[0][0].toInt(), 3);
                // A second tick on the same mail finds nothing. The number of signals has to stay
                // at 1, the one from the first tick.
                Q_EMIT w->timer()->timeout({});
                QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 0"));
                QCOMPARE(arrived.size(), 1);
            }
        }
    }

    // Contents the user hid are no news: the tray counts what the Inbox will show.
    void a_timer_run_leaves_hidden_contents_out_of_its_news()
    {
        // The checksum of one attachment, taken from a first run with its own database. Its
        // content depends only on its name and the server is the same, so the checksum also holds
        // for the second database.
        QString act;
        {
            Seeded first;
            add_account(first, *m_server, m_server->password(), QStringLiteral("Dovecot"));
            RecordingPrompter prompter;
            auto w = first.window(prompter);
            w->sync();
            QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 3"));
            act = first.db
                      ->query(QStringLiteral("SELECT checksum FROM attachments WHERE original_filename=?"),
                              {QStringLiteral("Акт.pdf")})
                      .front()
                      .at(0)
                      .toString();
        }
        Seeded seed;
        add_account(seed, *m_server, m_server->password(), QStringLiteral("Dovecot"));
        // Hidden before the window and the run exist, so the document is already unwanted when it
        // arrives.
        HiddenAttachments(*seed.db).hide(act, QStringLiteral("Акт.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QSignalSpy arrived(w.get(), &MainWindow::documents_arrived);
        Q_EMIT w->timer()->timeout({});
        // The status line counts everything found, 3. The signal and the Inbox leave out the
        // hidden one and give 2.
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 3"));
        QCOMPARE(arrived.size(), 1);
        QCOMPARE(arrived[0][0].toInt(), 2);
        QCOMPARE(row_count(w->inbox()), 2);
    }

    // The test runs off the GUI thread: while the server holds its greeting, timers fire, the tab says
    // it is testing, and cancelling ends the test at once with nothing shown.
    void connection_test_keeps_the_window_responsive_and_can_be_cancelled()
    {
        ScriptedImapServer server;
        // The greeting comes only after 4 seconds. The limit of 2500 ms below is shorter, so a
        // cancel that waited for the server would be noticed.
        server.pause(4000).send("* OK ready\r\n");
        server.start();
        const QSslConfiguration shared = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(server.certificates().client_configuration());
        auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(shared); });
        Seeded seed;
        const qint64 id = add_scripted_account(seed, server.port(), QStringLiteral("Generic IMAP"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->show();
        QVERIFY(select_id(w->account_table(), id));
        auto* test = child<QPushButton>(w.get(), "test_account");
        auto* cancel = child<QPushButton>(w.get(), "cancel_test");
        auto* status = child<QLabel>(w.get(), "test_status");
        test->click();
        QVERIFY(w->connection_test() && w->connection_test()->isRunning());
        bool ticked = false;
        // This timer belongs to the window's thread and fires only if that thread's event loop is
        // free. The test is still running afterwards, so it did not just end quickly.
        QTimer::singleShot(50, w.get(), [&] { ticked = true; });
        QTRY_VERIFY(ticked);
        QVERIFY(w->connection_test()->isRunning());
        QVERIFY(!test->isEnabled());
        QVERIFY(!cancel->isHidden());
        QVERIFY2(status->text().startsWith(QStringLiteral("Проверка подключения к 127.0.0.1:")),
                 qPrintable(status->text()));

        QElapsedTimer clock;
        clock.start();
        cancel->click();
        // Read straight after the click: the text changes at once, before the test's thread has
        // ended.
        QCOMPARE(status->text(), QStringLiteral("Проверка подключения отменена"));
        QTRY_VERIFY(!w->connection_test()->isRunning());
        QVERIFY2(clock.elapsed() < 2500, "the cancelled test waited for the server");
        QTRY_VERIFY(test->isEnabled());
        QVERIFY(cancel->isHidden());
        // Delivers whatever the ended test may still have queued, so that a late box would be seen
        // by the next check.
        QCoreApplication::sendPostedEvents();
        QVERIFY(prompter.shown.empty());
    }

    // The test reads the password on its own thread: the click does not wait for a store that holds its
    // answer back, the window's timers run meanwhile, and cancelling ends the test at once with nothing
    // shown. Once the store answers again, the next test signs in with the stored password.
    void connection_test_reads_the_password_off_the_window_thread()
    {
        Seeded seed;
        const qint64 id = add_account(seed, *m_server, m_server->password(), QStringLiteral("Dovecot"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->account_table(), id));
        auto* test = child<QPushButton>(w.get(), "test_account");
        {
            // From here the store's answers are held back, so the test stays in its password read
            // and does not get as far as the server.
            m_relay->hold();
            auto released = qScopeGuard([this] { m_relay->release(); });
            QElapsedTimer clock;
            clock.start();
            test->click();
            // If the click read the password itself, it would be stuck here until the relay let
            // go.
            QVERIFY2(clock.elapsed() < 1000, "the click waited for the store");
            QVERIFY(w->connection_test() && w->connection_test()->isRunning());
            // The store has answered and the relay is holding it: the test is now really in its
            // wait.
            QTRY_VERIFY(m_relay->held_bytes() > 0);
            bool ticked = false;
            QTimer::singleShot(50, w.get(), [&] { ticked = true; });
            QTRY_VERIFY(ticked);
            QVERIFY(w->connection_test()->isRunning());
            // Started afresh so that only the time from the cancel to the end is measured.
            clock.restart();
            child<QPushButton>(w.get(), "cancel_test")->click();
            QTRY_VERIFY(!w->connection_test()->isRunning());
            QVERIFY2(clock.elapsed() < 2500, "the cancelled test waited for the store");
        }
        // The button comes back only once the cancelled test has been dealt with, and a click on a
        // disabled button would do nothing.
        QTRY_VERIFY(test->isEnabled());
        test->click();
        // Exactly one box: the cancelled test added none, so this one belongs to the second test.
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        QCOMPARE(prompter.shown[0].kind, QStringLiteral("information"));
        QCOMPARE(prompter.shown[0].text, QStringLiteral("Подключение успешно"));
    }

    // Saving an account does not wait for the credential store: while the store holds its answers back,
    // the accepted dialog's account is listed at once, and its password is stored once the store answers.
    void an_account_is_saved_without_waiting_for_the_store()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Called in place of showing the dialog: it fills in the fields and returns what pressing
        // the accept button gave. The cast to a reference throws if another dialog is opened.
        prompter.on_dialog = [](QDialog& d) {
            auto& dialog = dynamic_cast<AccountDialog&>(d);
            dialog.email()->setText(QStringLiteral("slow@example.org"));
            dialog.host()->setText(QStringLiteral("imap.example.org"));
            dialog.password()->setText(QStringLiteral("slow-pw"));
            return press_accept(d);
        };
        {
            m_relay->hold();
            auto released = qScopeGuard([this] { m_relay->release(); });
            QElapsedTimer clock;
            clock.start();
            w->add_account();
            QVERIFY2(clock.elapsed() < 1000, "saving the account waited for the store");
            // The row is listed while the password is still on its way to the store.
            QCOMPARE(row_count(w->account_table()), 1);
            // Shows that the store was asked at all, so the speed above does not come from leaving
            // the password out.
            QTRY_VERIFY(m_relay->held_bytes() > 0);
        }
        const qint64 id = scalar(*seed.db, QStringLiteral("SELECT id FROM accounts"));
        // The relay is open again, and the password arrives some time later, so it is asked for
        // until it matches.
        QTRY_COMPARE(m_store.get(id), std::optional<QString>(QStringLiteral("slow-pw")));
        QVERIFY(prompter.shown.empty());
        QCOMPARE(row_count(w->account_table()), 1);
    }

    // A Gmail answer to a wrong or ordinary password is shown with what to do about it, in the test's
    // box and, from the stored last error, in the Accounts tab.
    void gmail_refusal_is_explained()
    {
        ScriptedImapServer server;
        // A single sign-in that is refused. The client still has to log out properly, or the
        // script would not be followed to its end.
        server.send("* OK ready\r\n")
            .expect("LOGIN \"me\" \"pw\"")
            .send("{tag} NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n")
            .expect("LOGOUT")
            .send("* BYE\r\n{tag} OK bye\r\n");
        server.start();
        const QSslConfiguration shared = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(server.certificates().client_configuration());
        auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(shared); });
        Seeded seed;
        // The account is marked as Gmail while its host is this machine, so the advice cannot
        // depend on Google's server name.
        const qint64 id = add_scripted_account(seed, server.port(), QStringLiteral("Gmail"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->show();
        // Turns to the tab that holds the account table. The tab is found through the table's
        // parent, so its position may change.
        w->tabs()->setCurrentIndex(w->tabs()->indexOf(w->account_table()->parentWidget()));
        QVERIFY(select_id(w->account_table(), id));
        child<QPushButton>(w.get(), "test_account")->click();
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        QCOMPARE(prompter.shown[0].kind, QStringLiteral("critical"));
        QCOMPARE(prompter.shown[0].title, QStringLiteral("IMAP"));
        // The server's own words come first, then a blank line, then the advice.
        QVERIFY2(prompter.shown[0].text.startsWith(
                     QStringLiteral("[AUTHENTICATIONFAILED] Invalid credentials (Failure)\n\n")),
                 qPrintable(prompter.shown[0].text));
        QVERIFY2(prompter.shown[0].text.contains(QStringLiteral("«Пароли приложений» аккаунта Google")),
                 qPrintable(prompter.shown[0].text));

        // Written straight into the database in place of a failed run. The stored text is the
        // server's answer alone, so the advice has to be added when it is displayed.
        seed.db->execute(QStringLiteral("UPDATE accounts SET last_error=? WHERE id=?"),
                         {QStringLiteral("[AUTHENTICATIONFAILED] Invalid credentials (Failure)"), id});
        // The table does not notice a direct change to the database. The selection is made again
        // afterwards because the row index below is taken from it.
        w->refresh_accounts();
        QVERIFY(select_id(w->account_table(), id));
        const QModelIndex error =
            w->account_table()->model()->index(w->account_table()->currentIndex().row(), AccountModel::LAST_ERROR);
        // The cell shows the stored answer unchanged, and only the tooltip carries the advice.
        QCOMPARE(error.data().toString(), QStringLiteral("[AUTHENTICATIONFAILED] Invalid credentials (Failure)"));
        const QString tip = error.data(Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains(QStringLiteral("«Пароли приложений»")), qPrintable(tip));
    }

    // Quitting mid-run: the worker stops between messages and the run is recorded as interrupted.
    void quitting_during_a_run()
    {
        DovecotFixture server;
        const QSslConfiguration shared = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(server.ssl_configuration());
        // Enough messages for the run to be unfinished when the window goes.
        for (int i = 0; i < 400; ++i)
            server.deliver(mail(QString(QStringLiteral("Письмо ") + QString::number(i)), {QStringLiteral("f.txt")}));
        Seeded seed;
        add_account(seed, server, server.password(), QStringLiteral("Много"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->sync();
        QVERIFY(w->worker());
        // Limits the wait for the first stored message to 20 seconds, so a run that never gets
        // going cannot hang the test.
        QElapsedTimer clock;
        clock.start();
        // The window's thread keeps its events going: the run's password read is answered there.
        while (scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM messages")) == 0 && w->worker()->isRunning() &&
               clock.elapsed() < 20000)
            QTest::qWait(1);
        // Only a run that is still going can show what quitting does to it.
        QVERIFY2(w->worker()->isRunning(), "the run ended before the window was closed");
        // Destroys the window in the middle of the run. By the time this returns, the worker has
        // to have stopped and recorded its end, because the database is read right after.
        w.reset();
        QSslConfiguration::setDefaultConfiguration(shared);
        const Row run = seed.db->query(QStringLiteral("SELECT * FROM sync_runs")).front();
        QCOMPARE(run.text(QStringLiteral("status")), QStringLiteral("ERROR"));
        QVERIFY2(run.text(QStringLiteral("error")).contains(QStringLiteral("прервана")),
                 qPrintable(run.text(QStringLiteral("error"))));
        // An interrupted run gets an end time too and is not left looking as if it were still
        // going.
        QVERIFY(!run.is_null(QStringLiteral("finished_at")));
        QVERIFY(scalar(*seed.db, QStringLiteral("SELECT COUNT(*) FROM messages")) < 400);
        QVERIFY(prompter.shown.empty());
    }

    // New mail in the watched mailbox is in the Inbox within seconds, with the 15-minute timer far off;
    // the pause holds push as it holds the timer.
    void push_puts_new_mail_in_the_inbox_without_a_timer_tick()
    {
        // A mailbox of its own, so the other tests' INBOX stays as they expect it.
        m_server->create_over_imap("Push");
        Seeded seed;
        const qint64 id = add_account(seed, *m_server, m_server->password(), QStringLiteral("Dovecot"));
        // The setting is a JSON list of names. It limits the account to the new mailbox, so the
        // three attachments in INBOX do not show up here.
        seed.db->execute(QStringLiteral("UPDATE accounts SET mailboxes='[\"Push\"]' WHERE id=?"), {id});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        SyncController& sync = w->sync_controller();
        w->start_push();
        QVERIFY(sync.watcher(id));
        // The test has to know that the watcher is waiting on the server before it adds mail;
        // otherwise the mail could be found in another way than by push.
        QSignalSpy idling(sync.watcher(id), &IdleWatcher::idling);
        QVERIFY(idling.wait(20000));
        QVERIFY(!w->worker()); // watching is no synchronisation

        m_server->append("Push", mail(QStringLiteral("Пришло"), {QStringLiteral("Новый счёт.pdf")}));
        // A generous limit for the way from the server's notice through the run it starts to the
        // row in the Inbox.
        QTRY_COMPARE_WITH_TIMEOUT(row_count(w->inbox()), 1, 20000);
        QCOMPARE(cell(w->inbox(), 0, 3), QStringLiteral("Новый счёт.pdf"));
        // Less than a minute of the timer's interval has gone by. With 15 minutes, or 900000 ms,
        // more than 840000 ms have to be left.
        QVERIFY(w->timer()->remainingTime() > SyncController::SYNC_INTERVAL_MS - 60000);
        QVERIFY(prompter.shown.empty());

        w->set_auto_sync(false);
        // The pause removes the watcher altogether instead of just silencing it.
        QVERIFY(!sync.watcher(id));
        w->set_auto_sync(true);
        QVERIFY(sync.watcher(id));
        // Resuming gives the account a watcher again, so the signal has to be watched for anew on
        // that object.
        QSignalSpy idling_again(sync.watcher(id), &IdleWatcher::idling);
        QVERIFY(idling_again.wait(20000));
        m_server->append("Push", mail(QStringLiteral("Ещё"), {QStringLiteral("Акт 2.pdf")}));
        QTRY_COMPARE_WITH_TIMEOUT(row_count(w->inbox()), 2, 20000);
    }

    // A server without IDLE is left to the timer: its watcher signs out once, and the tick synchronises.
    void without_idle_the_timer_synchronises()
    {
        ScriptedImapServer server;
        // The greeting offers IDLE, but the list sent after sign-in does not, and the later one
        // has to count. The watcher therefore logs out, and the script goes on with a second
        // connection for the timer's run. That one is refused on purpose, so the run ends early
        // with a text the test can recognise.
        server.send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n")
            .expect("LOGIN \"me\" \"pw\"")
            .send("{tag} OK [CAPABILITY IMAP4rev1] in\r\n")
            .expect("LOGOUT")
            .send("* BYE\r\n{tag} OK bye\r\n")
            .close()
            .accept()
            .send("* OK [CAPABILITY IMAP4rev1] ready\r\n")
            .expect("LOGIN \"me\" \"pw\"")
            .send("{tag} NO [AUTHENTICATIONFAILED] not today\r\n")
            .expect("LOGOUT")
            .send("* BYE\r\n{tag} OK bye\r\n");
        server.start();
        QSslConfiguration::setDefaultConfiguration(server.certificates().client_configuration());
        // Puts back the configuration of the shared server, even if a check fails on the way.
        auto trust_dovecot_again =
            qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(m_server->ssl_configuration()); });
        Seeded seed;
        const qint64 id = add_scripted_account(seed, server.port(), QStringLiteral("Generic IMAP"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->start_push();
        QVERIFY(w->sync_controller().watcher(id));
        QSignalSpy unsupported(w->sync_controller().watcher(id), &IdleWatcher::unsupported);
        // Waited for before the tick, so the watcher's connection comes first, as in the script.
        QVERIFY(unsupported.wait(20000));
        // Giving up on push does not start a run by itself.
        QVERIFY(!w->worker());
        Q_EMIT w->timer()->timeout({});
        QVERIFY(w->worker());
        QTRY_COMPARE_WITH_TIMEOUT(prompter.shown.size(), size_t(1), 20000);
        // These words occur only in the answer to the second connection, so the tick's run did
        // reach the server.
        QVERIFY(prompter.shown[0].text.contains(QStringLiteral("not today")));
        // One connection from the watcher and one from the run: the watcher did not try again.
        QCOMPARE(server.connections(), 2);
        QVERIFY2(server.problems().isEmpty(), qPrintable(server.problems().join(QStringLiteral("; "))));
    }
};

// Each of the three test files has its own main() and is therefore built as a program of its own.
QTEST_MAIN(SyncTest)
#include "test_sync.moc"
