#include "bus_relay.h"
#include "gtest_qt.h"
#include "keyring_fixture.h"
#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"
#include "waiting_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quillby;

namespace {

// One private Secret Service for the whole program, reached through a relay that can hold its
// answers back: the session bus is bound once per process.
class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        keyring = std::make_unique<test::KeyringFixture>();
        relay = std::make_unique<test::BusRelay>(keyring->bus_address());
    }
    void TearDown() override
    {
        relay.reset();
        keyring.reset();
    }
    std::unique_ptr<test::KeyringFixture> keyring;
    std::unique_ptr<test::BusRelay> relay;
};

auto* const keyring_environment =
    static_cast<KeyringEnvironment*>(::testing::AddGlobalTestEnvironment(new KeyringEnvironment));

// The store's jobs that were given up on and handed to the application to finish on their own.
qsizetype abandoned_jobs()
{
    qsizetype count = 0;
    for (const QObject* child : QCoreApplication::instance()->children())
        if (child->inherits("QKeychain::Job"))
            ++count;
    return count;
}

// Runs the event loop until done() holds or ms have passed; returns done().
bool wait_until(const std::function<bool()>& done, int ms = 30000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    poll.start(10);
    loop.exec();
    return done();
}

std::string text(const std::optional<QString>& value)
{
    return value ? value->toStdString() : std::string("<none>");
}

} // namespace

TEST(CredentialStore, UserNameIsAccountAndDecimalId)
{
    EXPECT_EQ(CredentialStore::user_name(7).toStdString(), "account:7");
    EXPECT_EQ(CredentialStore::user_name(12).toStdString(), "account:12");
    EXPECT_EQ(CredentialStore::token_user_name(12).toStdString(), "oauth:12");
    EXPECT_EQ(QString::fromUtf16(CredentialStore::SERVICE).toStdString(), "Brantel.Quillby.Mail");
}

TEST(CredentialStore, SavesReadsAndReplacesExactly)
{
    CredentialStore credentials;
    const test::WaitingStore store(credentials);
    const QString secret = QStringLiteral("  пароль \"with\" \\ quotes\ttab ");
    store.save(101, secret);
    EXPECT_EQ(text(store.get(101)), secret.toStdString()) << "no trimming, Unicode and quotes kept";
    store.save(101, QStringLiteral("second"));
    EXPECT_EQ(text(store.get(101)), "second");
    store.save(101, QString());
    const auto empty = store.get(101);
    ASSERT_TRUE(empty.has_value()) << "an empty secret is an entry, not a missing one";
    EXPECT_TRUE(empty->isEmpty());
    store.remove(101);
}

TEST(CredentialStore, MissingEntryIsNulloptAndRemovingTwiceSucceeds)
{
    CredentialStore credentials;
    const test::WaitingStore store(credentials);
    EXPECT_EQ(store.get(424242), std::nullopt);
    store.save(202, QStringLiteral("pw"));
    store.remove(202);
    EXPECT_EQ(store.get(202), std::nullopt);
    EXPECT_NO_THROW(store.remove(202));
    EXPECT_NO_THROW(store.remove(424242));
    EXPECT_NO_THROW(store.remove_tokens(424242));
}

TEST(CredentialStore, AccountsOneAndTwelveAreDistinctEntries)
{
    CredentialStore credentials;
    const test::WaitingStore store(credentials);
    store.save(1, QStringLiteral("one"));
    store.save(12, QStringLiteral("twelve"));
    EXPECT_EQ(text(store.get(1)), "one");
    EXPECT_EQ(text(store.get(12)), "twelve");
    store.remove(1);
    EXPECT_EQ(store.get(1), std::nullopt);
    EXPECT_EQ(text(store.get(12)), "twelve") << "removing account:1 must not touch account:12";
    store.remove(12);
}

TEST(CredentialStore, TokensAreAnEntryBesideThePassword)
{
    CredentialStore credentials;
    const test::WaitingStore store(credentials);
    store.save(13, QStringLiteral("pw"));
    store.save_tokens(13, QStringLiteral("{\"access_token\":\"a\"}"));
    EXPECT_EQ(text(store.get(13)), "pw");
    EXPECT_EQ(text(store.get_tokens(13)), "{\"access_token\":\"a\"}");
    store.remove_tokens(13);
    EXPECT_EQ(store.get_tokens(13), std::nullopt);
    EXPECT_EQ(text(store.get(13)), "pw") << "removing the tokens must not touch the password";
    store.remove(13);
}

// Each operation returns before anything of the caller's thread runs (no event loop of its own),
// and answers once, later, through the caller's event loop.
struct Call {
    const char* name;
    std::function<void(const CredentialStore&, QObject*, const std::function<void(const QString&)>&)> start;
};

class CredentialCalls : public ::testing::TestWithParam<Call> {};

TEST_P(CredentialCalls, ReturnAtOnceAndAnswerThroughTheCallersLoop)
{
    const CredentialStore store;
    QObject context;
    bool posted_ran = false;
    QMetaObject::invokeMethod(
        &context, [&posted_ran] { posted_ran = true; }, Qt::QueuedConnection);
    int answers = 0;
    QString failure = QStringLiteral("<unset>");
    GetParam().start(store, &context, [&](const QString& f) {
        ++answers;
        failure = f;
    });
    EXPECT_FALSE(posted_ran) << "the call ran the caller's events";
    EXPECT_EQ(answers, 0) << "the call waited for the store";
    ASSERT_TRUE(wait_until([&] { return answers > 0; }));
    EXPECT_TRUE(posted_ran);
    EXPECT_EQ(failure.toStdString(), "");
    wait_until([] { return false; }, 100);
    EXPECT_EQ(answers, 1);
}

INSTANTIATE_TEST_SUITE_P(
    EveryOperation, CredentialCalls,
    ::testing::Values(Call{"read",
                           [](const CredentialStore& s, QObject* c, const std::function<void(const QString&)>& done) {
                               s.read(501, c, [done](const CredentialStore::ReadAnswer& a) { done(a.failure); });
                           }},
                      Call{"save",
                           [](const CredentialStore& s, QObject* c, const std::function<void(const QString&)>& done) {
                               s.save(501, QStringLiteral("x"), c, done);
                           }},
                      Call{"remove", [](const CredentialStore& s, QObject* c,
                                        const std::function<void(const QString&)>& done) { s.remove(501, c, done); }},
                      Call{"read_tokens",
                           [](const CredentialStore& s, QObject* c, const std::function<void(const QString&)>& done) {
                               s.read_tokens(501, c, [done](const CredentialStore::ReadAnswer& a) { done(a.failure); });
                           }},
                      Call{"save_tokens",
                           [](const CredentialStore& s, QObject* c, const std::function<void(const QString&)>& done) {
                               s.save_tokens(501, QStringLiteral("t"), c, done);
                           }},
                      Call{"remove_tokens",
                           [](const CredentialStore& s, QObject* c, const std::function<void(const QString&)>& done) {
                               s.remove_tokens(501, c, done);
                           }}),
    [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

// Operations asked for one after another, without waiting between them, are carried out in that
// order; an answer for a context that is gone is dropped.
TEST(CredentialStore, OperationsFollowTheOrderTheyWereAskedIn)
{
    const CredentialStore store;
    QObject context;
    QStringList heard;
    const auto write_done = [&heard](const char* what) {
        return [&heard, what](const QString& failure) { heard << QString::fromLatin1(what) + failure; };
    };
    const auto read_done = [&heard](const CredentialStore::ReadAnswer& answer) {
        heard << (answer.secret ? *answer.secret : QStringLiteral("<none>")) + answer.failure;
    };
    store.save(601, QStringLiteral("first"), &context, write_done("saved"));
    store.read(601, &context, read_done);
    store.save(601, QStringLiteral("second"), &context, write_done("saved"));
    {
        QObject gone;
        store.read(601, &gone, [&heard](const CredentialStore::ReadAnswer&) { heard << QStringLiteral("gone"); });
    }
    store.read(601, &context, read_done);
    store.remove(601, &context, write_done("removed"));
    store.read(601, &context, read_done);
    ASSERT_TRUE(wait_until([&] { return heard.size() >= 6; }));
    EXPECT_EQ(heard.join(QLatin1Char('|')).toStdString(), "saved|first|saved|second|removed|<none>");
}

// A store that does not answer: each call gives up with the store's failure after its time-out, the
// jobs it gave up on take their late answers and delete themselves, and the store works as before.
TEST(CredentialStore, SilentStoreTimesOutAndLateAnswersAreHarmless)
{
    CredentialStore credentials;
    const test::WaitingStore store(credentials);
    store.save(303, QStringLiteral("late"));
    test::BusRelay& relay = *keyring_environment->relay;
    const CredentialStore impatient_store(std::chrono::milliseconds(300));
    const test::WaitingStore impatient(impatient_store);

    relay.hold();
    EXPECT_TRUE(test::expect_error<CredentialError>([&] { return impatient.get(303); }, "did not answer in time"))
        << "a silent store must fail the read";
    // The next call waits behind the unanswered one and gives up too.
    EXPECT_THROW(impatient.save(304, QStringLiteral("queued")), CredentialError);
    EXPECT_EQ(abandoned_jobs(), 2);
    // One more, heard directly: it is answered once, by its time-out; the late answer is not heard.
    QObject context;
    int answers = 0;
    QString failure;
    impatient_store.read(303, &context, [&](const CredentialStore::ReadAnswer& answer) {
        ++answers;
        failure = answer.failure;
    });
    EXPECT_TRUE(wait_until([&] { return answers > 0; }));
    EXPECT_EQ(failure.toStdString(), "The credential store did not answer in time");
    EXPECT_TRUE(wait_until([&relay] { return relay.held_bytes() > 0; })) << "the store answers; the relay holds it";

    relay.release();
    EXPECT_TRUE(wait_until([] { return abandoned_jobs() == 0; })) << "the late jobs finish and delete themselves";
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(text(store.get(303)), "late");
    // The write given up on still reached the store once it answered.
    EXPECT_EQ(text(store.get(304)), "queued");
    store.remove(303);
    store.remove(304);
}
