#include "quillby/mail/sync_run.h"

#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/sign_in_help.h"
#include "quillby/mail/sync_sign_in.h"

#include <QTimer>

#include <exception>
#include <optional>
#include <utility>

namespace quillby {

namespace {

// How often the credential reads look at the stop request while the store keeps them waiting.
constexpr int STOP_POLL_MS = 100;

// One account the run signs in to: its row, and its password or its OAuth access.
struct SyncJob {
    Row account;
    QString password;
    std::optional<SyncOAuth> oauth;
};

} // namespace

// The run on its own thread: first the credential reads, one at a time through the thread's event
// loop, then the synchronisations.
class SyncRunWorker : public QObject {
    Q_OBJECT

public:
    SyncRunWorker(Database& db, ImapService& service, const CredentialStore& credentials, std::vector<Row> accounts,
                  const std::atomic_bool& stop)
        : m_db(db), m_service(service), m_credentials(credentials), m_accounts(std::move(accounts)), m_stop(stop)
    {
    }

    void start();

Q_SIGNALS:
    void job_taken(const quillby::Row& account);
    void done(const quillby::SyncTotals& totals, const QStringList& failures);
    void failed(const QString& message);
    void progress(const QString& account, const QString& mailbox, int done, int total);
    void tokens_renewed(qint64 account_id, const QString& tokens);
    void sign_in_required(qint64 account_id, const QString& message);
    // The last signal: the thread may end.
    void ended();

private:
    void read_next();
    void take(const Row& account, bool oauth, const CredentialStore::ReadAnswer& answer);
    void end_with(const QString& failure);
    void run_jobs();
    // The account's synchronisation; its failure text (with the explanation line), empty on success.
    // disk_full: the failure was a full disk, which no other account can get past either.
    QString run_job(const SyncJob& job, SyncTotals& totals, bool& disk_full);

    Database& m_db;
    ImapService& m_service;
    const CredentialStore& m_credentials;
    std::vector<Row> m_accounts;
    const std::atomic_bool& m_stop;
    std::size_t m_next = 0;
    std::vector<SyncJob> m_jobs;
    QTimer* m_stop_watch = nullptr;
    bool m_ended = false;
};

void SyncRunWorker::start()
{
    m_stop_watch = new QTimer(this);
    connect(m_stop_watch, &QTimer::timeout, this, [this] {
        if (m_stop.load())
            end_with(SYNC_STOPPED.toString());
    });
    m_stop_watch->start(STOP_POLL_MS);
    read_next();
}

void SyncRunWorker::read_next()
{
    if (m_ended)
        return;
    if (m_stop.load()) {
        end_with(SYNC_STOPPED.toString());
        return;
    }
    if (m_next == m_accounts.size()) {
        m_stop_watch->stop();
        // From the event loop, not from inside the store's answer.
        QTimer::singleShot(0, this, [this] { run_jobs(); });
        return;
    }
    const Row& account = m_accounts[m_next++];
    const qint64 id = account.integer(QStringLiteral("id"));
    try {
        const bool oauth = signs_in_with_oauth(m_db, id);
        const auto answered = [this, account, oauth](const CredentialStore::ReadAnswer& answer) {
            take(account, oauth, answer);
        };
        if (oauth)
            m_credentials.read_tokens(id, this, answered);
        else
            m_credentials.read(id, this, answered);
    } catch (const std::exception& e) {
        end_with(message_of(e));
    }
}

void SyncRunWorker::take(const Row& account, bool oauth, const CredentialStore::ReadAnswer& answer)
{
    if (m_ended)
        return;
    if (!answer.failure.isEmpty()) {
        end_with(answer.failure);
        return;
    }
    try {
        SyncJob job{account, {}, {}};
        if (oauth) {
            // An account waiting for a (new) browser sign-in is not tried until it has one.
            job.oauth = oauth_sign_in(m_db, account, answer.secret);
            if (!job.oauth->problem.isEmpty()) {
                read_next();
                return;
            }
        } else {
            job.password = answer.secret.value_or(QString());
            if (job.password.isEmpty()) {
                read_next();
                return;
            }
        }
        m_jobs.push_back(std::move(job));
        Q_EMIT job_taken(account);
    } catch (const std::exception& e) {
        end_with(message_of(e));
        return;
    }
    read_next();
}

void SyncRunWorker::end_with(const QString& failure)
{
    if (m_ended)
        return;
    m_ended = true;
    m_stop_watch->stop();
    Q_EMIT failed(failure);
    Q_EMIT ended();
}

void SyncRunWorker::run_jobs()
{
    SyncTotals totals;
    QStringList failures;
    for (const SyncJob& job : m_jobs) {
        // Asked to stop between two accounts: the next one is not started.
        if (m_stop.load()) {
            end_with(SYNC_STOPPED.toString());
            return;
        }
        bool disk_full = false;
        const QString failure = run_job(job, totals, disk_full);
        if (failure.isEmpty())
            continue;
        // A failure caused by the stop request ends the run like the stop itself.
        if (m_stop.load()) {
            end_with(SYNC_STOPPED.toString());
            return;
        }
        // The next accounts would only fill the same disk: the run ends at once with the reason.
        if (disk_full) {
            end_with(failure);
            return;
        }
        failures << QString(job.account.text(QStringLiteral("label")) + QStringLiteral(": ") + failure);
    }
    m_ended = true;
    Q_EMIT done(totals, failures);
    Q_EMIT ended();
}

QString SyncRunWorker::run_job(const SyncJob& job, SyncTotals& totals, bool& disk_full)
{
    const Row& account = job.account;
    const QString label = account.text(QStringLiteral("label"));
    const qint64 id = account.integer(QStringLiteral("id"));
    const auto report = [&](const SyncProgress& p) { Q_EMIT progress(label, p.mailbox, p.done, p.total); };
    QString failure;
    QString help;
    try {
        SyncResult result;
        if (job.oauth) {
            OAuthAccess access(*job.oauth->provider, *job.oauth->tokens,
                               [this, id](const OAuthTokens& tokens) { Q_EMIT tokens_renewed(id, tokens.to_json()); });
            result = m_service.sync(account, access, SYNC_BATCH_SIZE, &m_stop, report);
        } else {
            result = m_service.sync(account, job.password, SYNC_BATCH_SIZE, &m_stop, report);
        }
        totals.messages += result.messages;
        totals.attachments += result.attachments;
        totals.given_up += result.given_up;
        totals.unread += result.unread;
        ++totals.accounts;
        return {};
    } catch (const SignInRequiredError& e) {
        failure = message_of(e);
        Q_EMIT sign_in_required(id, failure);
    } catch (const DiskFullError& e) {
        disk_full = true;
        return message_of(e);
    } catch (const std::exception& e) {
        failure = message_of(e);
        help = sign_in_help(account.text(QStringLiteral("provider")), account.text(QStringLiteral("host")),
                            sign_in_problem(e), failure);
    } catch (...) {
        failure = QStringLiteral("Неизвестная ошибка синхронизации");
    }
    return help.isEmpty() ? failure : QString(failure + QStringLiteral("\n") + help);
}

SyncRun::SyncRun(Database& db, ImapService& service, const CredentialStore& credentials, std::vector<Row> accounts,
                 QObject* parent)
    : QObject(parent), m_worker(new SyncRunWorker(db, service, credentials, std::move(accounts), m_stop))
{
    // The worker's signals reach this object's thread queued: it emits them on its own.
    connect(m_worker, &SyncRunWorker::job_taken, this, [this](const Row& account) { m_jobs.push_back(account); });
    connect(m_worker, &SyncRunWorker::done, this, &SyncRun::done);
    connect(m_worker, &SyncRunWorker::failed, this, &SyncRun::failed);
    connect(m_worker, &SyncRunWorker::progress, this, &SyncRun::progress);
    connect(m_worker, &SyncRunWorker::tokens_renewed, this, &SyncRun::tokens_renewed);
    connect(m_worker, &SyncRunWorker::sign_in_required, this, &SyncRun::sign_in_required);
    connect(&m_thread, &WorkerThread::finished, this, &SyncRun::finished);
}

SyncRun::~SyncRun()
{
    if (!m_started)
        delete m_worker;
    request_stop();
    m_thread.wait();
}

void SyncRun::start()
{
    if (std::exchange(m_started, true))
        return;
    m_thread.start(m_worker, &SyncRunWorker::start, &SyncRunWorker::ended);
}

} // namespace quillby

#include "sync_run.moc"
