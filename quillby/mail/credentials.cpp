#include "quillby/mail/credentials.h"

#include "quillby/base/errors.h"
#include "quillby/base/platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>
#include <type_traits>

namespace quillby {

namespace {

QString service_name()
{
    return QString::fromUtf16(CredentialStore::SERVICE);
}

QString entry_key(const QString& user)
{
    return platform::credential_key(service_name(), user);
}

// What a finished job answered, copied out of it.
struct Answer {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

QString failure_text(const Answer& answer)
{
    QString message = answer.message;
    if (message.isEmpty())
        message = QStringLiteral("Credential store error %1").arg(static_cast<int>(answer.error));
    return message;
}

[[noreturn]] void fail(const Answer& answer)
{
    throw CredentialError(failure_text(answer));
}

const QString NO_ANSWER = QStringLiteral("The credential store did not answer in time");

} // namespace

// Carries one read's answer from the store's thread to the reader's.
class CredentialReply : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void answered(bool found, const QString& secret, const QString& failure);
};

namespace {

// Runs a job to completion on a local event loop and returns its answer. A job the store does not
// answer in time cannot be destroyed: the store's late reply still calls into it. It is handed to
// the application object, deletes itself once it finishes, and goes with the application if it never does.
template <typename Job>
Answer run_job(std::unique_ptr<Job> job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(false);
    // A secret is never to land in a plain-text file when no secure store is available.
    job->setInsecureFallback(false);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool finished = false;
    bool timed_out = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, [&timed_out, &loop] {
        timed_out = true;
        loop.quit();
    });
    timer.start(timeout);
    job->start();
    // A job may finish inside start(); a quit before exec() would not end the loop.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished) {
        job->setAutoDelete(true);
        job.release()->setParent(QCoreApplication::instance());
        if (timed_out)
            throw CredentialError(NO_ANSWER);
        // The loop was ended from outside: the application is quitting.
        throw CredentialError(QStringLiteral("The credential store request was cut short"));
    }
    Answer answer{job->error(), job->errorString(), {}};
    if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>)
        answer.text = job->textData();
    return answer;
}

} // namespace

CredentialStore::CredentialStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_home(QThread::currentThread())
{
}

QString CredentialStore::user_name(qint64 account_id)
{
    return QStringLiteral("account:") + QString::number(account_id);
}

void CredentialStore::save(qint64 account_id, const QString& secret)
{
    save_entry(user_name(account_id), secret);
}

std::optional<QString> CredentialStore::get(qint64 account_id)
{
    return get_entry(user_name(account_id));
}

void CredentialStore::remove(qint64 account_id)
{
    remove_entry(user_name(account_id));
}

QString CredentialStore::token_user_name(qint64 account_id)
{
    return QStringLiteral("oauth:") + QString::number(account_id);
}

void CredentialStore::save_tokens(qint64 account_id, const QString& tokens)
{
    save_entry(token_user_name(account_id), tokens);
}

std::optional<QString> CredentialStore::get_tokens(qint64 account_id)
{
    return get_entry(token_user_name(account_id));
}

void CredentialStore::remove_tokens(qint64 account_id)
{
    remove_entry(token_user_name(account_id));
}

void CredentialStore::read(qint64 account_id, QObject* context, ReadDone done) const
{
    read_entry(user_name(account_id), context, std::move(done));
}

void CredentialStore::read_tokens(qint64 account_id, QObject* context, ReadDone done) const
{
    read_entry(token_user_name(account_id), context, std::move(done));
}

void CredentialStore::read_entry(const QString& user, QObject* context, ReadDone done) const
{
    // The store's jobs run on the thread the store was made on (the keychain library keeps one queue
    // of jobs there): the reply goes there to start the job, and its answer comes back queued to
    // the receiver, a child of context on the calling thread. Whichever comes first, the answer or
    // the timeout, ends the receiver, and with it the other way of answering.
    auto* receiver = new QObject(context);
    auto* timer = new QTimer(receiver);
    timer->setSingleShot(true);
    auto* reply = new CredentialReply;
    const QMetaObject::Connection answered =
        QObject::connect(reply, &CredentialReply::answered, receiver,
                         [receiver, done](bool found, const QString& secret, const QString& failure) {
                             receiver->deleteLater();
                             ReadAnswer answer;
                             if (found)
                                 answer.secret = secret;
                             answer.failure = failure;
                             done(answer);
                         });
    QObject::connect(timer, &QTimer::timeout, receiver, [receiver, answered, done] {
        QObject::disconnect(answered);
        receiver->deleteLater();
        done(ReadAnswer{std::nullopt, NO_ANSWER});
    });
    timer->start(m_timeout);
    reply->moveToThread(m_home);
    QMetaObject::invokeMethod(
        reply,
        [reply, key = entry_key(user)] {
            // The job deletes itself once it finishes; one the store never answers stays, as with get().
            auto* job = new QKeychain::ReadPasswordJob(service_name());
            job->setKey(key);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, reply, [reply, job] {
                const QKeychain::Error error = job->error();
                const QString failure = error == QKeychain::NoError || error == QKeychain::EntryNotFound
                                            ? QString()
                                            : failure_text(Answer{error, job->errorString(), {}});
                Q_EMIT reply->answered(error == QKeychain::NoError, job->textData(), failure);
                reply->deleteLater();
            });
            job->start();
        },
        Qt::QueuedConnection);
}

void CredentialStore::save_entry(const QString& user, const QString& secret)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(service_name());
    job->setKey(entry_key(user));
    job->setTextData(secret);
    const Answer answer = run_job(std::move(job), m_timeout);
    if (answer.error != QKeychain::NoError)
        fail(answer);
}

std::optional<QString> CredentialStore::get_entry(const QString& user)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(service_name());
    job->setKey(entry_key(user));
    Answer answer = run_job(std::move(job), m_timeout);
    if (answer.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (answer.error != QKeychain::NoError)
        fail(answer);
    return std::move(answer.text);
}

void CredentialStore::remove_entry(const QString& user)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(service_name());
    job->setKey(entry_key(user));
    const Answer answer = run_job(std::move(job), m_timeout);
    // Linux answers a missing entry with NoError, Windows with EntryNotFound: both mean gone.
    if (answer.error != QKeychain::NoError && answer.error != QKeychain::EntryNotFound)
        fail(answer);
}

} // namespace quillby

#include "credentials.moc"
