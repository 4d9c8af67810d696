#pragma once

#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/oauth.h"

#include <QObject>
#include <QString>

#include <functional>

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

    // What the account dialog needs for the browser sign-in of a new account.
    [[nodiscard]] OAuthSetup oauth_setup();
    // The same for the account edited, with its stored tokens when it signs in through the browser:
    // handed to ready on context's thread once they are read, or at once when there is nothing to
    // read; failure: why the credential store gave none (empty on success). Throws DatabaseError.
    using SetupReady = std::function<void(const OAuthSetup& setup, const QString& failure)>;
    void read_oauth_setup(qint64 account_id, QObject* context, SetupReady ready);
    // After an accepted dialog: the sign-in method, recorded at once (throws DatabaseError), then the
    // tokens of a sign-in made in it, written to the credential store; done hears the store's failure
    // (empty on success) on context's thread, from its event loop. stale: tokens stored under the id
    // before are not this account's (a new account, or another provider) and go unless the dialog
    // signed in anew.
    void store_sign_in(qint64 account_id, const AccountDialog& dialog, bool stale, QObject* context,
                       CredentialStore::WriteDone done);
    // The provider refused the account's tokens: they go, and the account waits for a new sign-in.
    // Once the flag is stored (or could not be), the change is announced.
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
    // The tokens are flagged: the Accounts list and whoever tells the user hear of it.
    void announce_sign_in_required(qint64 account_id, const QString& message);

    Database& m_db;
    Repository& m_repo;
    CredentialStore& m_credentials;
    BrowserOpener& m_browser;
    std::function<bool()> m_closing;
};

} // namespace quillby
