// Accounts that sign in through the browser: their method, their tokens in the credential store,
// and what happens when a provider stops accepting them.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/mail/oauth.h"
#include "quillby/ui/account_dialog.h"
#include "quillby/ui/sync_controller.h"

#include <QLoggingCategory>

namespace quillby {

namespace {
Q_LOGGING_CATEGORY(lcOAuth, "quillby.oauth")
} // namespace

OAuthSetup MainWindow::oauth_setup(const std::optional<qint64>& account_id)
{
    OAuthSetup setup;
    setup.provider = [this](const QString& label) { return oauth_provider(m_db, label); };
    setup.browser = m_browser;
    if (account_id) {
        setup.method = sign_in_method(m_db, *account_id);
        if (setup.method == QString::fromUtf16(SIGN_IN_OAUTH))
            setup.stored = stored_tokens(*account_id);
    }
    return setup;
}

std::optional<OAuthTokens> MainWindow::stored_tokens(qint64 account_id)
{
    const std::optional<QString> text = m_credentials.get_tokens(account_id);
    if (!text)
        return std::nullopt;
    return OAuthTokens::from_json(*text);
}

void MainWindow::store_sign_in(qint64 account_id, const AccountDialog& dialog, bool stale)
{
    const QString method = dialog.sign_in_method();
    set_sign_in_method(m_db, account_id, method);
    if (method != QString::fromUtf16(SIGN_IN_OAUTH)) {
        // Tokens of an earlier browser sign-in are of no use now and are not kept.
        m_credentials.remove_tokens(account_id);
        return;
    }
    if (const std::optional<OAuthTokens>& tokens = dialog.oauth_tokens())
        m_credentials.save_tokens(account_id, tokens->to_json());
    else if (stale)
        m_credentials.remove_tokens(account_id);
}

MainWindow::OAuthJob MainWindow::oauth_job(const Row& account)
{
    OAuthJob job;
    const QString label = account.text(QStringLiteral("provider"));
    job.provider = oauth_provider(m_db, label);
    if (!job.provider || !job.provider->configured()) {
        job.problem = QStringLiteral("Вход через браузер для «%1» не настроен в этой сборке. Нажмите «Изменить» и "
                                     "выберите вход по паролю.")
                          .arg(label);
        return job;
    }
    job.tokens = stored_tokens(account.integer(QStringLiteral("id")));
    if (!job.tokens)
        job.problem = QStringLiteral("Вход через браузер ещё не выполнен. Нажмите «Изменить» → «Войти через браузер».");
    else if (job.tokens->sign_in_required)
        job.problem = sign_in_again_message({});
    return job;
}

void MainWindow::record_sign_in_required(qint64 account_id, const QString& message)
{
    // The refused tokens go; the flag keeps the account out of every run until a new sign-in.
    OAuthTokens flagged;
    flagged.sign_in_required = true;
    QString label = QString::number(account_id);
    try {
        if (const std::optional<OAuthTokens> old = stored_tokens(account_id))
            flagged.account = old->account;
        m_credentials.save_tokens(account_id, flagged.to_json());
        if (const std::optional<Row> row = m_repo.account(account_id))
            label = row->text(QStringLiteral("label"));
    } catch (const std::exception& e) {
        qCWarning(lcOAuth).noquote() << "could not mark account" << account_id
                                     << "as needing a new sign-in:" << message_of(e);
    }
    // The Accounts tab shows the message (the run recorded it as the account's last error) now, not
    // at the next refresh: the account will not run again to refresh it.
    guarded("Accounts", &MainWindow::refresh_accounts);
    Q_EMIT sign_in_needed(QString(label + QStringLiteral(": ") + message));
}

void MainWindow::oauth_tokens_renewed(qint64 account_id, const QString& tokens)
{
    try {
        m_credentials.save_tokens(account_id, tokens);
    } catch (const std::exception& e) {
        // The run went on with the renewed token; the next one renews again from the stored refresh token.
        qCWarning(lcOAuth).noquote() << "could not store the renewed tokens of account" << account_id << ":"
                                     << message_of(e);
    }
}

void MainWindow::oauth_sign_in_required(qint64 account_id, const QString& message)
{
    if (!m_sync->closing())
        record_sign_in_required(account_id, message);
}

} // namespace quillby
