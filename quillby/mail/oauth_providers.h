#pragma once

#include "quillby/base/database.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace quillby {

// Where and how one mail provider signs its users in with OAuth 2.0.
struct OAuthProvider {
    QString label; // the preset label (providers.h)
    QUrl authorization_url;
    QUrl token_url;
    QString scope;
    QByteArray mechanism; // the SASL mechanism to prefer: "XOAUTH2" or "OAUTHBEARER"
    // Registered by whoever distributes the build. Installed apps cannot keep a secret, so where a
    // provider demands a client secret of them it is configuration, not a secret.
    QString client_id;
    QString client_secret;
    QList<QPair<QString, QString>> extra_parameters; // added to the authorization request

    // Endpoints that a sign-in may use (https, or http to this computer only) and a client id.
    [[nodiscard]] bool configured() const;
};

// The setting that overrides the built-in provider data (SettingKey::OAuthProviders) holds one
// object per preset label, e.g.
// {"Gmail": {"client_id": "...", "client_secret": "..."},
//  "Generic IMAP": {"client_id": "...", "authorization_url": "...", "token_url": "...", "scope": "..."}}.
// Keys: client_id, client_secret, authorization_url, token_url, scope, mechanism.

// The provider data for a preset label: the built-in endpoints and scopes, the client id and secret
// given at build time, then what the settings override. nullopt when nothing is known for the label.
// Throws DatabaseError.
[[nodiscard]] std::optional<OAuthProvider> oauth_provider(Database& db, const QString& label);
// The built-in part only (no settings).
[[nodiscard]] std::optional<OAuthProvider> builtin_oauth_provider(const QString& label);

// How an account signs in: the values of the account dialog's choice.
inline constexpr const char16_t* SIGN_IN_PASSWORD = u"password";
inline constexpr const char16_t* SIGN_IN_OAUTH = u"oauth";

// The account's sign-in method lives in the settings (AccountSettingKey::SignInMethod); no entry
// means a password. Throw DatabaseError.
[[nodiscard]] QString sign_in_method(Database& db, qint64 account_id);
void set_sign_in_method(Database& db, qint64 account_id, const QString& method);
void forget_sign_in_method(Database& db, qint64 account_id);

} // namespace quillby
