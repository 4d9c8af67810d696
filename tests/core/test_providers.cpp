/*
 * Pins down the table of mail provider presets and the ways to look a provider up. ProviderPresets
 * walks the rows by id and by label and checks the host, the port and whether built-in OAuth
 * exists; ProviderHosts goes from a server name back to the provider. Labels are stored with
 * accounts, so changing one would leave existing rows without a match.
 */
#include "quillby/mail/oauth_providers.h"
#include "quillby/mail/providers.h"

#include "gtest_qt.h"
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillby;
using quillby::test::s;

namespace {

// The labels shown and stored in accounts.provider, in the dialog's order, with the presets' hosts.
struct PresetCase {
    ProviderId id;
    const char* label;
    const char* host;
    // Whether a built-in OAuth setup exists, which is not the same as using it by default: Gmail
    // has one, yet its oauth_by_default is false.
    bool oauth;
};

class ProviderPresets : public ::testing::TestWithParam<PresetCase> {};

struct HostCase {
    const char* host;
    // Empty when the host belongs to none of the known providers.
    std::optional<ProviderId> id;
};

class ProviderHosts : public ::testing::TestWithParam<HostCase> {};

} // namespace

TEST_P(ProviderPresets, AreFoundByIdAndByLabel)
{
    const PresetCase& c = GetParam();
    EXPECT_EQ(provider_label(c.id), s(c.label));
    // The table holds the host as UTF-16, hence the conversion before comparing.
    EXPECT_EQ(QString::fromUtf16(provider_info(c.id).host), s(c.host));
    EXPECT_EQ(provider_info(c.id).port, 993);
    EXPECT_EQ(provider_by_label(s(c.label)), c.id);
    EXPECT_EQ(builtin_oauth_provider(s(c.label)).has_value(), c.oauth);
    // The id's number doubles as its index in the table, so the enum and the rows must keep the
    // same order.
    EXPECT_EQ(providers()[static_cast<std::size_t>(c.id)].id, c.id) << "listed in the dialog's order";
}

// Tests are named by number, since labels contain spaces and slashes that GoogleTest does not
// accept in names.
INSTANTIATE_TEST_SUITE_P(Table, ProviderPresets,
                         ::testing::Values(PresetCase{ProviderId::Gmail, "Gmail", "imap.gmail.com", true},
                                           PresetCase{ProviderId::Microsoft, "Outlook / Microsoft 365",
                                                      "outlook.office365.com", true},
                                           PresetCase{ProviderId::Yandex, "Яндекс", "imap.yandex.ru", true},
                                           PresetCase{ProviderId::MailRu, "mail.ru", "imap.mail.ru", true},
                                           PresetCase{ProviderId::Generic, "Generic IMAP", "", false}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.id)); });

// Label lookup is exact: "gmail" does not find "Gmail", and an empty label finds nothing.
TEST(ProviderTable, HasOneRowPerProvider)
{
    EXPECT_EQ(providers().size(), 5u);
    EXPECT_EQ(provider_by_label(s("gmail")), std::nullopt);
    EXPECT_EQ(provider_by_label(QString()), std::nullopt);
    EXPECT_TRUE(provider_info(ProviderId::Microsoft).oauth_by_default);
    EXPECT_FALSE(provider_info(ProviderId::Gmail).oauth_by_default);
}

TEST_P(ProviderHosts, NameTheirProvider)
{
    EXPECT_EQ(provider_by_host(s(GetParam().host)), GetParam().id);
}

// Case and surrounding spaces are ignored. "notgmail.com" ends in "gmail.com" but is another
// domain, so a plain suffix comparison would not do.
INSTANTIATE_TEST_SUITE_P(Table, ProviderHosts,
                         ::testing::Values(HostCase{"imap.gmail.com", ProviderId::Gmail},
                                           HostCase{" IMAP.GoogleMail.com ", ProviderId::Gmail},
                                           HostCase{"outlook.office365.com", ProviderId::Microsoft},
                                           HostCase{"ya.ru", ProviderId::Yandex},
                                           HostCase{"imap.internet.ru", ProviderId::MailRu},
                                           HostCase{"notgmail.com", std::nullopt},
                                           HostCase{"mail.example.org", std::nullopt}, HostCase{"", std::nullopt}));
