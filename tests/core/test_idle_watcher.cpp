#include "dovecot_fixture.h"
#include "gtest_qt.h"
#include "keyring_fixture.h"
#include "quillby/base/database.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/idle_watcher.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "scripted_imap_server.h"
#include "temp_root.h"
#include "waiting_store.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace quillby;
using namespace std::chrono_literals;

namespace {

class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override { keyring = std::make_unique<test::KeyringFixture>(); }
    void TearDown() override { keyring.reset(); }
    std::unique_ptr<test::KeyringFixture> keyring;
};

[[maybe_unused]] auto* const keyring_environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

const QByteArray GREETING = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n";
const QByteArray EXAMINED =
    "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 3] n\r\n{tag} OK [READ-ONLY] done\r\n";

QByteArray message(const QByteArray& subject)
{
    return "From: a@example.org\r\nSubject: " + subject + "\r\nDate: Wed, 05 Mar 2025 10:20:30 +0000\r\n\r\nbody\r\n";
}

// What a watcher said, in order: "new", "idling", "unsupported", "lost".
struct Heard {
    QStringList said;
    bool finished = false;
    [[nodiscard]] int count(const char* what) const { return int(said.count(QString::fromLatin1(what))); }
};

class IdleWatcherTest : public ::testing::Test {
protected:
    IdleWatcherTest() : db(root.file(QStringLiteral("quillby.sqlite3"))) {}

    qint64 add_account(const QString& user, int port, const QString& password)
    {
        const qint64 id = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                                    "VALUES('Почта','Generic IMAP','me@example.com','127.0.0.1',?,?)"),
                                     {port, user})
                              .last_insert_id;
        test::WaitingStore(store).save(id, password);
        return id;
    }
    Row account(qint64 id) { return db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {id}).at(0); }

    std::unique_ptr<IdleWatcher> watch(ImapService& imap, qint64 id, Heard& heard, IdleOptions options = fast())
    {
        auto watcher = std::make_unique<IdleWatcher>(db, imap, store, account(id), options);
        QObject::connect(watcher.get(), &IdleWatcher::new_mail, watcher.get(), [&heard, id](qint64 account) {
            EXPECT_EQ(account, id);
            heard.said << QStringLiteral("new");
        });
        QObject::connect(watcher.get(), &IdleWatcher::idling, watcher.get(),
                         [&heard] { heard.said << QStringLiteral("idling"); });
        QObject::connect(watcher.get(), &IdleWatcher::unsupported, watcher.get(),
                         [&heard] { heard.said << QStringLiteral("unsupported"); });
        QObject::connect(watcher.get(), &IdleWatcher::disconnected, watcher.get(),
                         [&heard] { heard.said << QStringLiteral("lost"); });
        QObject::connect(watcher.get(), &IdleWatcher::finished, watcher.get(), [&heard] { heard.finished = true; });
        watcher->start();
        return watcher;
    }

    static IdleOptions fast()
    {
        IdleOptions o;
        o.first_retry = 100ms;
        o.longest_retry = 400ms;
        return o;
    }

    std::unique_ptr<ImapService> scripted_service(const test::ScriptedImapServer& server)
    {
        ImapClientOptions options;
        options.ssl = server.certificates().client_configuration();
        return std::make_unique<ImapService>(
            db, root.file(QStringLiteral("staging")),
            [options](const QString& host, int port) { return connect_imap(host, port, options); });
    }

    test::TempRoot root;
    Database db;
    CredentialStore store;
};

std::string problems(const test::ScriptedImapServer& server)
{
    return server.problems().join(QStringLiteral("; ")).toStdString();
}

} // namespace

// Another client's APPEND reaches the idling session at once; the watcher does not wait for any timer.
TEST_F(IdleWatcherTest, AppendDuringIdleIsNewMailWithinSeconds)
{
    test::DovecotFixture server;
    server.deliver(message("before"));
    const qint64 id = add_account(server.user(), server.port(), server.password());
    ImapService imap(db, root.file(QStringLiteral("staging")), server.client_factory());
    Heard heard;
    const auto watcher = watch(imap, id, heard);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count("idling") == 1; }, 20000))
        << heard.said.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(heard.count("new"), 0) << "what was there before is the timer's";

    QElapsedTimer clock;
    clock.start();
    server.append("INBOX", message("pushed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count("new") == 1; }, 20000))
        << heard.said.join(QLatin1Char(',')).toStdString();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(watcher->mailbox(), QStringLiteral("INBOX"));
    watcher->stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return heard.finished; }, 5000));
    EXPECT_EQ(heard.count("lost"), 0);
}

// The first chosen mailbox is the one watched, its name sent in modified UTF-7.
TEST_F(IdleWatcherTest, WatchesTheFirstChosenMailbox)
{
    test::ScriptedImapServer server;
    server.send(GREETING)
        .expect("LOGIN \"me\" \"pw\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 IDLE] in\r\n")
        .expect("EXAMINE \"&BCEERwQ1BEIEMA-\"")
        .send(EXAMINED)
        .expect("IDLE")
        .send("+ idling\r\n")
        .pause(150)
        .send("* 1 EXPUNGE\r\n* 2 EXISTS\r\n"); // one went, one came: still two, but one is new
    server.start();
    const qint64 id = add_account(QStringLiteral("me"), server.port(), QStringLiteral("pw"));
    db.execute(QStringLiteral("UPDATE accounts SET mailboxes=? WHERE id=?"),
               {QStringLiteral("[\"\\u0421\\u0447\\u0435\\u0442\\u0430\", \"INBOX\"]"), id});
    const auto imap = scripted_service(server);
    Heard heard;
    const auto watcher = watch(*imap, id, heard);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count("new") == 1; }, 20000)) << problems(server);
    EXPECT_EQ(heard.said, (QStringList{QStringLiteral("idling"), QStringLiteral("new")}));
    EXPECT_EQ(watcher->mailbox(), QStringLiteral("Счета"));
    EXPECT_EQ(problems(server), "");
}

// A server without IDLE is not watched: the watcher signs out and ends, and the timer covers the account.
TEST_F(IdleWatcherTest, ServerWithoutIdleIsLeftToTheTimer)
{
    test::ScriptedImapServer server;
    server.send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n")
        .expect("LOGIN \"me\" \"pw\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n") // what counts is what the session offers
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK bye\r\n");
    server.start();
    const qint64 id = add_account(QStringLiteral("me"), server.port(), QStringLiteral("pw"));
    const auto imap = scripted_service(server);
    Heard heard;
    const auto watcher = watch(*imap, id, heard);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.finished; }, 20000)) << problems(server);
    EXPECT_EQ(heard.said, QStringList{QStringLiteral("unsupported")});
    QTest::qWait(300); // longer than any retry: nobody comes back
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(problems(server), "");
}

// A dropped connection is opened again after the pause; mail that came meanwhile (a higher UIDNEXT) is
// news, and IDLE is ended and begun again before its time is up.
TEST_F(IdleWatcherTest, DroppedConnectionReconnectsAndIdleIsRenewed)
{
    test::ScriptedImapServer server;
    server.send(GREETING)
        .expect("LOGIN \"me\" \"pw\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 IDLE] in\r\n")
        .expect("EXAMINE \"INBOX\"")
        .send(EXAMINED)
        .expect("IDLE")
        .send("+ idling\r\n")
        .expect_line("DONE") // renewed
        .send("{tag} OK done\r\n")
        .expect("IDLE")
        .send("+ idling\r\n")
        .close()
        .accept()
        .send(GREETING)
        .expect("LOGIN \"me\" \"pw\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 IDLE] in\r\n")
        .expect("EXAMINE \"INBOX\"")
        .send("* 3 EXISTS\r\n* OK [UIDNEXT 4] n\r\n{tag} OK [READ-ONLY] done\r\n")
        .expect("IDLE")
        .send("+ idling\r\n");
    server.start();
    const qint64 id = add_account(QStringLiteral("me"), server.port(), QStringLiteral("pw"));
    const auto imap = scripted_service(server);
    Heard heard;
    IdleOptions options = fast();
    options.renew_after = 300ms;
    QElapsedTimer clock;
    clock.start();
    const auto watcher = watch(*imap, id, heard, options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count("idling") == 2; }, 20000))
        << heard.said.join(QLatin1Char(',')).toStdString() << " / " << problems(server);
    EXPECT_EQ(heard.said, (QStringList{QStringLiteral("idling"), QStringLiteral("lost"), QStringLiteral("new"),
                                       QStringLiteral("idling")}));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_GE(clock.elapsed(), 300 + 100) << "the renewal and the pause before reconnecting";
    EXPECT_EQ(problems(server), "");
}

// A refused sign-in is tried again only after the longest pause, so a changed password does not lock
// the account; the password is read anew for each attempt.
TEST_F(IdleWatcherTest, RefusedSignInWaitsTheLongestPauseAndReadsThePasswordAgain)
{
    test::ScriptedImapServer server;
    server.send(GREETING)
        .expect("LOGIN \"me\" \"old\"")
        .send("{tag} NO [AUTHENTICATIONFAILED] no\r\n")
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK bye\r\n")
        .close()
        .accept()
        .send(GREETING)
        .expect("LOGIN \"me\" \"new\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 IDLE] in\r\n")
        .expect("EXAMINE \"INBOX\"")
        .send(EXAMINED)
        .expect("IDLE")
        .send("+ idling\r\n");
    server.start();
    const qint64 id = add_account(QStringLiteral("me"), server.port(), QStringLiteral("old"));
    const auto imap = scripted_service(server);
    Heard heard;
    IdleOptions options = fast();
    options.longest_retry = 1500ms;
    QElapsedTimer clock;
    clock.start();
    const auto watcher = watch(*imap, id, heard, options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count("lost") == 1; }, 20000)) << problems(server);
    test::WaitingStore(store).save(id, QStringLiteral("new"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count("idling") == 1; }, 20000)) << problems(server);
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_EQ(problems(server), "");
}
