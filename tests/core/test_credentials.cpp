#include "credentials.h"
#include "errors.h"
#include "keyring_fixture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quillby;

namespace {

// One private Secret Service for the whole program: Qt binds the session bus once per process.
class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override { keyring = std::make_unique<test::KeyringFixture>(); }
    void TearDown() override { keyring.reset(); }
    std::unique_ptr<test::KeyringFixture> keyring;
};

const auto* const keyring_environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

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
