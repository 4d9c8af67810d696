#include "credentials.h"

#include "errors.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace quillby {

namespace {

// Long enough for a store that asks the user to unlock it; short enough that a hung store
// does not freeze the window for good.
constexpr int STORE_TIMEOUT_MS = 60000;

QString service_name()
{
    return QString::fromUtf16(CredentialStore::SERVICE);
}

QString entry_key(qint64 account_id)
{
#ifdef Q_OS_WIN
    // The Windows credential target is the key alone; qualify it so it cannot collide with
    // another program's "account:N".
    return QString(service_name() + QLatin1Char('/') + CredentialStore::user_name(account_id));
#else
    return CredentialStore::user_name(account_id);
#endif
}

// Runs a job to completion on a local event loop. Returns false when the store did not answer.
bool run_job(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    // A secret is never to land in a plain-text file when no secure store is available.
    job.setInsecureFallback(false);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&finished] { finished = true; });
    timer.start(STORE_TIMEOUT_MS);
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}

[[noreturn]] void fail(const QKeychain::Job& job)
{
    QString message = job.errorString();
    if (message.isEmpty())
        message = QStringLiteral("Credential store error %1").arg(static_cast<int>(job.error()));
    throw CredentialError(message);
}

[[noreturn]] void fail_timeout()
{
    throw CredentialError(QStringLiteral("The credential store did not answer in time"));
}

} // namespace

QString CredentialStore::user_name(qint64 account_id)
{
    return QStringLiteral("account:") + QString::number(account_id);
}

void CredentialStore::save(qint64 account_id, const QString& secret)
{
    QKeychain::WritePasswordJob job(service_name());
    job.setKey(entry_key(account_id));
    job.setTextData(secret);
    if (!run_job(job))
        fail_timeout();
    if (job.error() != QKeychain::NoError)
        fail(job);
}

std::optional<QString> CredentialStore::get(qint64 account_id)
{
    QKeychain::ReadPasswordJob job(service_name());
    job.setKey(entry_key(account_id));
    if (!run_job(job))
        fail_timeout();
    if (job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (job.error() != QKeychain::NoError)
        fail(job);
    return job.textData();
}

void CredentialStore::remove(qint64 account_id)
{
    QKeychain::DeletePasswordJob job(service_name());
    job.setKey(entry_key(account_id));
    if (!run_job(job))
        fail_timeout();
    // Linux answers a missing entry with NoError, Windows with EntryNotFound: both mean gone.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        fail(job);
}

} // namespace quillby
