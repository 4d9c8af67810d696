#include "bus_relay.h"
#include "full_disk.h"
#include "gtest_qt.h"
#include "keyring_fixture.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/mailbox_state.h"
#include "quillby/mail/oauth_providers.h"
#include "quillby/mail/sign_in_help.h"
#include "quillby/mail/sync_run.h"
#include "scripted_imap_server.h"
#include "temp_root.h"
#include "waiting_store.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

using namespace quillby;

namespace {

class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override { keyring = std::make_unique<test::KeyringFixture>(); }
    void TearDown() override { keyring.reset(); }
    std::unique_ptr<test::KeyringFixture> keyring;
};

[[maybe_unused]] auto* const keyring_environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

const QString REFUSAL = QStringLiteral("[AUTHENTICATIONFAILED] Invalid credentials (Failure)");

// What one run reported.
struct Outcome {
    std::optional<SyncTotals> totals;
    QStringList failures;
    std::optional<QString> failed;
    bool finished = false;
};

class SyncRunTest : public ::testing::Test {
protected:
    SyncRunTest() : db(root.file(QStringLiteral("quillby.sqlite3"))) {}

    qint64 add_account(const QString& label, const QString& provider, int port)
    {
        return db
            .execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                    "VALUES(?,?,'me@example.com','127.0.0.1',?,'me')"),
                     {label, provider, port})
            .last_insert_id;
    }

    // A service whose clients trust the scripted server.
    std::unique_ptr<ImapService> service(const test::ScriptedImapServer& server)
    {
        ImapClientOptions options;
        options.ssl = server.certificates().client_configuration();
        return std::make_unique<ImapService>(
            db, root.file(QStringLiteral("staging")),
            [options](const QString& host, int port) { return connect_imap(host, port, options); });
    }

    // Runs every enabled account, as the window hands them over, and waits for the run's end.
    Outcome run(ImapService& imap, bool stop_first = false)
    {
        SyncRun sync(db, imap, credentials, db.query(QStringLiteral("SELECT * FROM accounts ORDER BY id")));
        Outcome outcome;
        QObject::connect(&sync, &SyncRun::done, &sync, [&](const SyncTotals& totals, const QStringList& failures) {
            outcome.totals = totals;
            outcome.failures = failures;
        });
        QObject::connect(&sync, &SyncRun::failed, &sync, [&](const QString& message) { outcome.failed = message; });
        QObject::connect(&sync, &SyncRun::finished, &sync, [&] { outcome.finished = true; });
        if (stop_first)
            sync.request_stop();
        sync.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.finished; }, 30000));
        jobs = sync.jobs().size();
        return outcome;
    }

    test::TempRoot root;
    Database db;
    CredentialStore credentials;
    const test::WaitingStore store{credentials};
    std::size_t jobs = 0;
};

} // namespace

// The password is read by the run; an account without one is left out without a word, and a
// refused one is named with the server's message and what to do about it.
TEST_F(SyncRunTest, FailuresNameTheAccountAndExplain)
{
    test::ScriptedImapServer server;
    server.send("* OK ready\r\n")
        .expect("LOGIN \"me\" \"pw\"")
        .send("{tag} NO " + REFUSAL.toUtf8() + "\r\n")
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK bye\r\n");
    server.start();
    const qint64 without = add_account(QStringLiteral("Без пароля"), QStringLiteral("Generic IMAP"), server.port());
    store.remove(without);
    const qint64 refused = add_account(QStringLiteral("Почта"), QStringLiteral("Gmail"), server.port());
    store.save(refused, QStringLiteral("pw"));
    const auto imap = service(server);

    const Outcome outcome = run(*imap);

    EXPECT_FALSE(outcome.failed);
    ASSERT_TRUE(outcome.totals);
    EXPECT_EQ(outcome.totals->accounts, 0);
    EXPECT_EQ(outcome.totals->attachments, 0);
    const QString help =
        sign_in_help(QStringLiteral("Gmail"), QStringLiteral("127.0.0.1"), SignInProblem::LoginRefused, REFUSAL);
    ASSERT_FALSE(help.isEmpty());
    EXPECT_EQ(outcome.failures, QStringList{QStringLiteral("Почта: ") + REFUSAL + QStringLiteral("\n") + help});
    EXPECT_EQ(jobs, 1U);
    EXPECT_TRUE(server.problems().isEmpty()) << server.problems().join(QStringLiteral("; ")).toStdString();
}

// A stop asked for before the first account ends the run as stopped; no account is tried.
TEST_F(SyncRunTest, AStopBeforeTheFirstAccountTriesNone)
{
    test::ScriptedImapServer server;
    server.send("* OK ready\r\n");
    server.start();
    store.save(add_account(QStringLiteral("Первый"), QStringLiteral("Generic IMAP"), server.port()),
               QStringLiteral("pw"));
    const auto imap = service(server);

    const Outcome outcome = run(*imap, true);

    EXPECT_EQ(outcome.failed, SYNC_STOPPED.toString());
    EXPECT_FALSE(outcome.totals);
    EXPECT_TRUE(server.received().isEmpty());
    EXPECT_EQ(db.query(QStringLiteral("SELECT COUNT(*) FROM sync_runs")).front().at(0).toLongLong(), 0);
}

// An account that signs in through the browser and has no tokens waits for a sign-in: not tried.
TEST_F(SyncRunTest, AnOAuthAccountWithoutTokensIsNotTried)
{
    test::ScriptedImapServer server;
    server.send("* OK ready\r\n");
    server.start();
    const qint64 id = add_account(QStringLiteral("Браузер"), QStringLiteral("Gmail"), server.port());
    set_sign_in_method(db, id, QString::fromUtf16(SIGN_IN_OAUTH));
    store.remove_tokens(id);
    store.save(id, QStringLiteral("an old password, not used"));
    const auto imap = service(server);

    const Outcome outcome = run(*imap);

    ASSERT_TRUE(outcome.totals);
    EXPECT_EQ(outcome.totals->accounts, 0);
    EXPECT_TRUE(outcome.failures.isEmpty());
    EXPECT_EQ(jobs, 0U);
    EXPECT_TRUE(server.received().isEmpty());
}

// A full disk is nobody's account: the run ends at once with the disk's message, the account that met
// it is recorded as failed, the next one is not tried, and the message is not charged with an attempt.
TEST_F(SyncRunTest, AFullDiskEndsTheRunBeforeTheNextAccount)
{
    const QByteArray raw =
        test::Mime::multipart("mixed",
                              {test::Mime::text(QStringLiteral("см. вложение")),
                               test::Mime::attachment(QStringLiteral("Счёт.pdf"), "%PDF-1.4 счёт", "application/pdf")})
            .message(QStringLiteral("Анна <anna@example.org>"), QStringLiteral("Счёт"),
                     "Wed, 05 Mar 2025 10:20:30 +0000");
    test::ScriptedImapServer server;
    server.send("* OK ready\r\n")
        .expect("LOGIN \"me\" \"pw\"")
        .send("{tag} OK signed in\r\n")
        .expect("EXAMINE \"INBOX\"")
        .send("* 1 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed.\r\n")
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 1\r\n{tag} OK Search completed.\r\n")
        .expect("UID FETCH 1 (RFC822)")
        .send("* 1 FETCH (UID 1 RFC822 {" + QByteArray::number(raw.size()) + "}\r\n" + raw +
              ")\r\n{tag} OK Fetch completed.\r\n")
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK bye\r\n");
    server.start();
    const qint64 first = add_account(QStringLiteral("Первый"), QStringLiteral("Generic IMAP"), server.port());
    const qint64 second = add_account(QStringLiteral("Второй"), QStringLiteral("Generic IMAP"), server.port());
    db.execute(QStringLiteral("UPDATE accounts SET sync_period_days=0"));
    store.save(first, QStringLiteral("pw"));
    store.save(second, QStringLiteral("pw"));
    const auto imap = service(server);
    const test::FullDiskSeam full(imap->staging_root(), 0, ENOSPC);

    const Outcome outcome = run(*imap);

    EXPECT_FALSE(outcome.totals);
    EXPECT_EQ(outcome.failed,
              QString(QStringLiteral("Недостаточно места на диске: ") + QDir::toNativeSeparators(imap->staging_root()) +
                      QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(ENOSPC)) + QStringLiteral(")")));
    EXPECT_GT(full.refused(), 0);
    const auto runs = [&](qint64 id) {
        return db.query(QStringLiteral("SELECT status FROM sync_runs WHERE account_id=?"), {id});
    };
    ASSERT_EQ(runs(first).size(), 1U);
    EXPECT_EQ(runs(first).front().text(QStringLiteral("status")), QStringLiteral("ERROR"));
    EXPECT_TRUE(runs(second).empty()) << "the next account was tried";
    EXPECT_EQ(db.query(QStringLiteral("SELECT COUNT(*) FROM messages")).front().at(0).toLongLong(), 0);
    EXPECT_TRUE(load_mailbox_state(db, first, QStringLiteral("INBOX")).retry.empty());
    EXPECT_TRUE(server.problems().isEmpty()) << server.problems().join(QStringLiteral("; ")).toStdString();
}
