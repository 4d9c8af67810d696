#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/settings.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillby;

namespace {

// The keys and defaults data folders rely on.
struct KeyCase {
    SettingKey key;
    const char* name;
    const char* fallback;
};

class SettingKeys : public ::testing::TestWithParam<KeyCase> {};

class SettingsTest : public ::testing::Test {
protected:
    QString stored_text(const char* key)
    {
        const auto rows = db.query(QStringLiteral("SELECT value FROM settings WHERE key=?"), {QLatin1String(key)});
        return rows.empty() ? QStringLiteral("<none>") : rows.front().text(QStringLiteral("value"));
    }
    void set_raw(const char* key, const char* text)
    {
        db.execute(QStringLiteral("INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)"),
                   {QLatin1String(key), QLatin1String(text)});
    }

    test::TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    Settings settings{db};
};

} // namespace

TEST_P(SettingKeys, KeepTheirStoredNameAndDefault)
{
    EXPECT_EQ(setting_name(GetParam().key), QLatin1String(GetParam().name));
    EXPECT_EQ(setting_default(GetParam().key), Json::parse(GetParam().fallback));
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    EXPECT_EQ(Settings(db).value(GetParam().key), Json::parse(GetParam().fallback));
}

INSTANTIATE_TEST_SUITE_P(Table, SettingKeys,
                         ::testing::Values(KeyCase{SettingKey::OutputRoot, "output_root", "null"},
                                           KeyCase{SettingKey::Recognition, "ocr", "true"},
                                           KeyCase{SettingKey::LegalAccepted, "legal_accepted", "false"},
                                           KeyCase{SettingKey::OwnOrganisationsOffered, "own_organisations_offered",
                                                   "false"},
                                           KeyCase{SettingKey::HiddenChecksums, "hidden_checksums", "[]"},
                                           KeyCase{SettingKey::OwnOrganisations, "own_organisations", "[]"},
                                           KeyCase{SettingKey::OwnSideTally, "own_side_tally", "{}"},
                                           KeyCase{SettingKey::OAuthProviders, "oauth_providers", "{}"},
                                           KeyCase{SettingKey::WindowGeometry, "window_geometry", "null"},
                                           KeyCase{SettingKey::HideInlineImages, "hide_inline_images", "true"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingKeyTable, ListsEveryKeyOnce)
{
    EXPECT_EQ(setting_specs().size(), 10u);
    for (const SettingSpec& spec : setting_specs())
        EXPECT_EQ(&setting_spec(spec.key), &spec) << spec.name;
    EXPECT_EQ(account_setting_name(AccountSettingKey::SignInMethod, 7), QStringLiteral("auth_method:7"));
    EXPECT_EQ(named_setting_name(NamedSettingKey::ListHeader, QStringLiteral("inbox")), QStringLiteral("header_inbox"));
}

TEST_F(SettingsTest, RoundTripInHouseJson)
{
    EXPECT_EQ(settings.stored(SettingKey::OutputRoot), std::nullopt);
    settings.set_text(SettingKey::OutputRoot, QStringLiteral("first"));
    settings.set_text(SettingKey::OutputRoot, QStringLiteral("C:\\Документы \"q\""));
    EXPECT_EQ(stored_text("output_root"), QStringLiteral("\"C:\\\\Документы \\\"q\\\"\""));
    EXPECT_EQ(settings.text(SettingKey::OutputRoot), QStringLiteral("C:\\Документы \"q\""));

    set_raw("output_root", "null");
    EXPECT_EQ(settings.stored(SettingKey::OutputRoot), std::optional<Json>(nullptr));
    EXPECT_EQ(settings.text(SettingKey::OutputRoot), std::nullopt);

    set_raw("output_root", "{");
    EXPECT_THROW((void)settings.text(SettingKey::OutputRoot), InvalidValueError);
    // A value of the wrong kind is never written.
    EXPECT_THROW(settings.set_value(SettingKey::OwnOrganisations, Json::object()), InvalidValueError);
    EXPECT_EQ(stored_text("own_organisations"), QStringLiteral("<none>"));
}

// A flag reads its stored boolean; anything else written by hand reads as its default.
TEST_F(SettingsTest, FlagsFallBackToTheirDefault)
{
    set_raw("ocr", "\"no\"");
    set_raw("legal_accepted", "1");
    EXPECT_TRUE(settings.flag(SettingKey::Recognition));
    EXPECT_FALSE(settings.flag(SettingKey::LegalAccepted));
    settings.set_flag(SettingKey::Recognition, false);
    EXPECT_EQ(stored_text("ocr"), QStringLiteral("false"));
    EXPECT_FALSE(settings.flag(SettingKey::Recognition));
}

TEST_F(SettingsTest, AccountValuesAreKeptPerAccount)
{
    settings.set_account_value(AccountSettingKey::SignInMethod, 3, Json("oauth"));
    settings.set_account_value(AccountSettingKey::SignInMethod, 4, Json("password"));
    EXPECT_EQ(stored_text("auth_method:3"), QStringLiteral("\"oauth\""));
    settings.forget_account_value(AccountSettingKey::SignInMethod, 3);
    EXPECT_EQ(settings.account_value(AccountSettingKey::SignInMethod, 3), std::nullopt);
    EXPECT_EQ(settings.account_value(AccountSettingKey::SignInMethod, 4), std::optional<Json>("password"));
}
