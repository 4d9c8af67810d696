#include "bus_relay.h"
#include "gtest_qt.h"
#include "keyring_fixture.h"
#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"

#include <QCoreApplication>
#include <QEventLoop>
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

// Runs the event loop until done() holds or 30 s have passed; returns done().
bool wait_until(const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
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
    EXPECT_EQ(QString::fromUtf16(CredentialStore::SERVICE).toStdString(), "Brantel.Quillby.Mail");
}

TEST(CredentialStore, SavesReadsAndReplacesExactly)
{
    CredentialStore store;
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
    CredentialStore store;
    EXPECT_EQ(store.get(424242), std::nullopt);
    store.save(202, QStringLiteral("pw"));
    store.remove(202);
    EXPECT_EQ(store.get(202), std::nullopt);
    EXPECT_NO_THROW(store.remove(202));
    EXPECT_NO_THROW(store.remove(424242));
}

TEST(CredentialStore, AccountsOneAndTwelveAreDistinctEntries)
{
    CredentialStore store;
    store.save(1, QStringLiteral("one"));
    store.save(12, QStringLiteral("twelve"));
    EXPECT_EQ(text(store.get(1)), "one");
    EXPECT_EQ(text(store.get(12)), "twelve");
    store.remove(1);
    EXPECT_EQ(store.get(1), std::nullopt);
    EXPECT_EQ(text(store.get(12)), "twelve") << "removing account:1 must not touch account:12";
    store.remove(12);
}

// A store that does not answer: each call gives up with a CredentialError after its time-out, the
// jobs it gave up on take their late answers and delete themselves, and the store works as before.
TEST(CredentialStore, SilentStoreTimesOutAndLateAnswersAreHarmless)
{
    CredentialStore store;
    store.save(303, QStringLiteral("late"));
    test::BusRelay& relay = *keyring_environment->relay;
    CredentialStore impatient(std::chrono::milliseconds(300));

    relay.hold();
    EXPECT_TRUE(test::expect_error<CredentialError>([&] { return impatient.get(303); }, "did not answer in time"))
        << "a silent store must fail the read";
    // The next call waits behind the unanswered one and gives up too.
    EXPECT_THROW(impatient.save(304, QStringLiteral("queued")), CredentialError);
    EXPECT_EQ(abandoned_jobs(), 2);
    EXPECT_TRUE(wait_until([&relay] { return relay.held_bytes() > 0; })) << "the store answers; the relay holds it";

    relay.release();
    EXPECT_TRUE(wait_until([] { return abandoned_jobs() == 0; })) << "the late jobs finish and delete themselves";
    EXPECT_EQ(text(store.get(303)), "late");
    // The write given up on still reached the store once it answered.
    EXPECT_EQ(text(store.get(304)), "queued");
    store.remove(303);
    store.remove(304);
}
