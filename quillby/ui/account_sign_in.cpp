#include "quillby/ui/account_sign_in.h"

#include "quillby/base/errors.h"
#include "quillby/mail/sync_sign_in.h"
#include "quillby/ui/account_dialog.h"

#include <QLoggingCategory>

namespace quillby {

namespace {
Q_LOGGING_CATEGORY(lcOAuth, "quillby.oauth")
} // namespace

AccountSignIn::AccountSignIn(Database& db, Repository& repo, CredentialStore& credentials, BrowserOpener& browser,
                             std::function<bool()> closing, QObject* parent)
    : QObject(parent), m_db(db), m_repo(repo), m_credentials(credentials), m_browser(browser),
      m_closing(std::move(closing))
{
}

OAuthSetup AccountSignIn::oauth_setup()
{
    OAuthSetup setup;
    setup.provider = [this](const QString& label) { return oauth_provider(m_db, label); };
    setup.browser = &m_browser;
    return setup;
}

void AccountSignIn::read_oauth_setup(qint64 account_id, QObject* context, SetupReady ready)
{
    OAuthSetup setup = oauth_setup();
    setup.method = sign_in_method(m_db, account_id);
    if (setup.method != QString::fromUtf16(SIGN_IN_OAUTH)) {
        ready(setup, QString());
        return;
    }
    m_credentials.read_tokens(account_id, context,
                              [setup, ready = std::move(ready)](const CredentialStore::ReadAnswer& answer) mutable {
                                  if (answer.secret)
                                      setup.stored = OAuthTokens::from_json(*answer.secret);
                                  ready(setup, answer.failure);
                              });
}

void AccountSignIn::store_sign_in(qint64 account_id, const AccountDialog& dialog, bool stale, QObject* context,
                                  CredentialStore::WriteDone done)
{
    const QString method = dialog.sign_in_method();
    set_sign_in_method(m_db, account_id, method);
    if (method != QString::fromUtf16(SIGN_IN_OAUTH)) {
        // Tokens of an earlier browser sign-in are of no use now and are not kept.
        m_credentials.remove_tokens(account_id, context, std::move(done));
        return;
    }
    if (const std::optional<OAuthTokens>& tokens = dialog.oauth_tokens()) {
        m_credentials.save_tokens(account_id, tokens->to_json(), context, std::move(done));
    } else if (stale) {
        m_credentials.remove_tokens(account_id, context, std::move(done));
    } else if (done) {
        // Nothing to write; done still comes from the event loop, as after a write.
        QMetaObject::invokeMethod(
            context, [done = std::move(done)] { done(QString()); }, Qt::QueuedConnection);
    }
}

void AccountSignIn::record_sign_in_required(qint64 account_id, const QString& message)
{
    // The refused tokens go; the flag keeps the account out of every run until a new sign-in.
    m_credentials.read_tokens(account_id, this, [this, account_id, message](const CredentialStore::ReadAnswer& old) {
        if (!old.failure.isEmpty()) {
            qCWarning(lcOAuth).noquote() << "could not mark account" << account_id
                                         << "as needing a new sign-in:" << old.failure;
            announce_sign_in_required(account_id, message);
            return;
        }
        OAuthTokens flagged;
        flagged.sign_in_required = true;
        if (const std::optional<OAuthTokens> tokens = old.secret ? OAuthTokens::from_json(*old.secret) : std::nullopt)
            flagged.account = tokens->account;
        m_credentials.save_tokens(account_id, flagged.to_json(), this,
                                  [this, account_id, message](const QString& failure) {
                                      if (!failure.isEmpty())
                                          qCWarning(lcOAuth).noquote() << "could not mark account" << account_id
                                                                       << "as needing a new sign-in:" << failure;
                                      announce_sign_in_required(account_id, message);
                                  });
    });
}

void AccountSignIn::announce_sign_in_required(qint64 account_id, const QString& message)
{
    // The window may have begun to close while the store answered.
    if (m_closing && m_closing())
        return;
    QString label = QString::number(account_id);
    try {
        if (const std::optional<Row> row = m_repo.account(account_id))
            label = row->text(QStringLiteral("label"));
    } catch (const std::exception& e) {
        qCWarning(lcOAuth).noquote() << "could not read account" << account_id << ":" << message_of(e);
    }
    // The Accounts tab shows the message (the run recorded it as the account's last error) now, not
    // at the next refresh: the account will not run again to refresh it.
    Q_EMIT accounts_changed();
    Q_EMIT sign_in_needed(QString(label + QStringLiteral(": ") + message));
}

void AccountSignIn::tokens_renewed(qint64 account_id, const QString& tokens)
{
    m_credentials.save_tokens(account_id, tokens, this, [account_id](const QString& failure) {
        // The run went on with the renewed token; the next one renews again from the stored refresh token.
        if (!failure.isEmpty())
            qCWarning(lcOAuth).noquote() << "could not store the renewed tokens of account" << account_id << ":"
                                         << failure;
    });
}

void AccountSignIn::sign_in_required(qint64 account_id, const QString& message)
{
    if (!m_closing || !m_closing())
        record_sign_in_required(account_id, message);
}

} // namespace quillby
