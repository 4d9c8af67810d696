#include "quillby/ui/sync_worker.h"

#include "quillby/base/errors.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/sign_in_help.h"

#include <exception>

namespace quillby {

SyncWorker::SyncWorker(ImapService& service, std::vector<SyncJob> jobs, QObject* parent)
    : QThread(parent), m_service(service), m_jobs(std::move(jobs))
{
}

SyncWorker::~SyncWorker()
{
    // Destroying a running QThread aborts the process; the owner stops and waits first.
    if (isRunning()) {
        request_stop();
        wait();
    }
}

void SyncWorker::add_oauth(qint64 account_id, const OAuthProvider& provider, const OAuthTokens& tokens)
{
    m_oauth[account_id] = {provider, tokens};
}

void SyncWorker::run()
{
    int messages = 0;
    int attachments = 0;
    int accounts = 0;
    int given_up = 0;
    QStringList failures;
    for (const auto& [account, password] : m_jobs) {
        // Asked to stop between two accounts: the next one is not started.
        if (m_stop.load()) {
            Q_EMIT failed(SYNC_STOPPED.toString());
            return;
        }
        QString failure;
        QString help;
        const QString label = account.text(QStringLiteral("label"));
        const auto report = [&](const SyncProgress& p) { Q_EMIT progress(label, p.mailbox, p.done, p.total); };
        const qint64 id = account.integer(QStringLiteral("id"));
        try {
            SyncResult result;
            if (const auto oauth = m_oauth.find(id); oauth != m_oauth.end()) {
                OAuthAccess access(oauth->second.first, oauth->second.second, [this, id](const OAuthTokens& tokens) {
                    Q_EMIT tokens_renewed(id, tokens.to_json());
                });
                result = m_service.sync(account, access, SYNC_BATCH_SIZE, &m_stop, report);
            } else {
                result = m_service.sync(account, password, SYNC_BATCH_SIZE, &m_stop, report);
            }
            messages += result.messages;
            attachments += result.attachments;
            given_up += result.given_up;
            ++accounts;
            continue;
        } catch (const SignInRequiredError& e) {
            failure = message_of(e);
            Q_EMIT sign_in_required(id, failure);
        } catch (const std::exception& e) {
            failure = message_of(e);
            help = sign_in_help(account.text(QStringLiteral("provider")), account.text(QStringLiteral("host")),
                                sign_in_problem(e), failure);
        } catch (...) {
            failure = QStringLiteral("Неизвестная ошибка синхронизации");
        }
        // A failure caused by the stop request ends the run like the stop itself.
        if (m_stop.load()) {
            Q_EMIT failed(SYNC_STOPPED.toString());
            return;
        }
        failures << QString(label + QStringLiteral(": ") + failure +
                            (help.isEmpty() ? QString() : QString(QStringLiteral("\n") + help)));
    }
    Q_EMIT done(QVariantMap{{QStringLiteral("messages"), messages},
                            {QStringLiteral("attachments"), attachments},
                            {QStringLiteral("accounts"), accounts},
                            {QStringLiteral("given_up"), given_up}},
                failures);
}

} // namespace quillby
