#pragma once

#include <QString>

#include <array>
#include <optional>
#include <span>

namespace quillby {

// The mail providers the application knows, in the order the account dialog lists its presets.
enum class ProviderId { Gmail, Microsoft, Yandex, MailRu, Generic };

// How a provider signs its users in with OAuth 2.0; an empty authorization_url means it is not offered.
struct ProviderOAuth {
    const char* authorization_url = "";
    const char* token_url = "";
    const char* scope = "";
    const char* mechanism = "XOAUTH2"; // the SASL mechanism to prefer: "XOAUTH2" or "OAUTHBEARER"
    // From the build's configuration; empty unless a distributor registered the application.
    const char* client_id = "";
    const char* client_secret = "";
    const char* extra = ""; // "key=value&key=value", added to the authorization request
};

// One row of the provider table. A new provider is one more row (and one more ProviderId).
struct ProviderInfo {
    ProviderId id;
    const char16_t* label; // shown in the account dialog and stored in accounts.provider
    const char16_t* host;  // the IMAP host the preset fills in; empty: the user types it
    int port;
    bool oauth_by_default;              // accepts no passwords for IMAP any more
    std::array<const char*, 5> domains; // host names under these are the provider's own; nullptr ends
    const char16_t* password_refused;   // what to do when the server refuses a password; empty: the general text
    ProviderOAuth oauth;
};

[[nodiscard]] std::span<const ProviderInfo> providers();
[[nodiscard]] const ProviderInfo& provider_info(ProviderId id);
[[nodiscard]] QString provider_label(ProviderId id);
// The provider whose preset label this is; nullopt for any other text.
[[nodiscard]] std::optional<ProviderId> provider_by_label(const QString& label);
// The provider that runs this host (one of its domains or a name under one); nullopt for other hosts.
[[nodiscard]] std::optional<ProviderId> provider_by_host(const QString& host);

} // namespace quillby
