#pragma once

#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/oauth.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace quillby {

class AccountDialog;
struct OAuthSetup;

// Accounts that sign in through the browser: their method, their tokens in the credential store,
// and what happens when a provider stops accepting them.
class AccountSignIn : public QObject {
    Q_OBJECT

public:
    // closing: the window is going away, and a refused sign-in is no longer shown.
    AccountSignIn(Database& db, Repository& repo, CredentialStore& credentials, BrowserOpener& browser,
                  std::function<bool()> closing, QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(AccountSignIn)

    // What the account dialog needs for the browser sign-in; account_id: the account edited, if any.
    [[nodiscard]] OAuthSetup oauth_setup(const std::optional<qint64>& account_id);
    [[nodiscard]] std::optional<OAuthTokens> stored_tokens(qint64 account_id);
    // After an accepted dialog: the sign-in method, and the tokens of a sign-in made in it.
    // stale: tokens stored under the id before are not this account's (a new account, or another
    // provider) and go unless the dialog signed in anew.
    void store_sign_in(qint64 account_id, const AccountDialog& dialog, bool stale);
    // The provider refused the account's tokens: they go, and the account waits for a new sign-in.
    void record_sign_in_required(qint64 account_id, const QString& message);

public Q_SLOTS:
    // A run or a test renewed the tokens; the credential store keeps the new ones.
    void tokens_renewed(qint64 account_id, const QString& tokens);
    void sign_in_required(qint64 account_id, const QString& message);

Q_SIGNALS:
    // An account must be signed in again through the browser; text says which and how.
    void sign_in_needed(const QString& text);
    // An account's stored state changed in a way the Accounts list shows.
    void accounts_changed();

private:
    Database& m_db;
    Repository& m_repo;
    CredentialStore& m_credentials;
    BrowserOpener& m_browser;
    std::function<bool()> m_closing;
};

} // namespace quillby
