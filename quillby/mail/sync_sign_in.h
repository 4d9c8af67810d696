#pragma once

#include "quillby/base/database.h"
#include "quillby/mail/oauth.h"

#include <QString>

#include <optional>

namespace quillby {

// The OAuth access of an account, or the reason there is none now.
struct SyncOAuth {
    std::optional<OAuthProvider> provider;
    std::optional<OAuthTokens> tokens;
    QString problem; // why the account cannot sign in now, for the user; empty when it can
};

// Whether the account signs in through the browser (with tokens) rather than with a password.
// Throws DatabaseError.
[[nodiscard]] bool signs_in_with_oauth(Database& db, qint64 account_id);

// The account's provider (by its preset label) and its tokens as the credential store keeps them
// (stored_tokens: the entry's text, std::nullopt when there is none). Throws DatabaseError.
[[nodiscard]] SyncOAuth oauth_sign_in(Database& db, const Row& account, const std::optional<QString>& stored_tokens);

} // namespace quillby
