#include "quillby/mail/credentials.h"

#include "quillby/base/platform.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>
#include <utility>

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

QString failure_text(QKeychain::Error error, const QString& message)
{
    if (!message.isEmpty())
        return message;
    return QStringLiteral("Credential store error %1").arg(static_cast<int>(error));
}

const QString NO_ANSWER = QStringLiteral("The credential store did not answer in time");

} // namespace

// Carries one operation's answer from the store's thread to the caller's.
class CredentialReply : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void answered(bool found, const QString& secret, const QString& failure);
};

CredentialStore::CredentialStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_home(QThread::currentThread())
{
}

QString CredentialStore::user_name(qint64 account_id)
{
    return QStringLiteral("account:") + QString::number(account_id);
}

QString CredentialStore::token_user_name(qint64 account_id)
{
    return QStringLiteral("oauth:") + QString::number(account_id);
}

void CredentialStore::read(qint64 account_id, QObject* context, ReadDone done) const
{
    run(Operation::Read, user_name(account_id), {}, context, std::move(done));
}

void CredentialStore::save(qint64 account_id, const QString& secret, QObject* context, WriteDone done) const
{
    write(Operation::Save, user_name(account_id), secret, context, std::move(done));
}

void CredentialStore::remove(qint64 account_id, QObject* context, WriteDone done) const
{
    write(Operation::Remove, user_name(account_id), {}, context, std::move(done));
}

void CredentialStore::read_tokens(qint64 account_id, QObject* context, ReadDone done) const
{
    run(Operation::Read, token_user_name(account_id), {}, context, std::move(done));
}

void CredentialStore::save_tokens(qint64 account_id, const QString& tokens, QObject* context, WriteDone done) const
{
    write(Operation::Save, token_user_name(account_id), tokens, context, std::move(done));
}

void CredentialStore::remove_tokens(qint64 account_id, QObject* context, WriteDone done) const
{
    write(Operation::Remove, token_user_name(account_id), {}, context, std::move(done));
}

void CredentialStore::write(Operation operation, const QString& user, const QString& secret, QObject* context,
                            WriteDone done) const
{
    run(operation, user, secret, context, [done = std::move(done)](const ReadAnswer& answer) {
        if (done)
            done(answer.failure);
    });
}

void CredentialStore::run(Operation operation, const QString& user, const QString& secret, QObject* context,
                          ReadDone done) const
{
    // The store's jobs run on the thread the store was made on (the keychain library keeps one queue
    // of jobs there, run one after another): the reply goes there to start the job, and its answer
    // comes back queued to the receiver, a child of context on the calling thread. Whichever comes
    // first, the answer or the timeout, ends the receiver and is the only one heard.
    auto* receiver = new QObject(context);
    auto* timer = new QTimer(receiver);
    timer->setSingleShot(true);
    auto* reply = new CredentialReply;
    auto heard = std::make_shared<bool>(false);
    QObject::connect(
        reply, &CredentialReply::answered, receiver,
        [receiver, heard, done](bool found, const QString& secret, const QString& failure) {
            if (std::exchange(*heard, true))
                return;
            receiver->deleteLater();
            ReadAnswer answer;
            if (found)
                answer.secret = secret;
            answer.failure = failure;
            done(answer);
        },
        // Even on the store's own thread: done runs from the event loop, never inside the keychain
        // library's handling of the finished job, whose next job waits until that returns.
        Qt::QueuedConnection);
    QObject::connect(timer, &QTimer::timeout, receiver, [receiver, heard, done] {
        if (std::exchange(*heard, true))
            return;
        receiver->deleteLater();
        done(ReadAnswer{std::nullopt, NO_ANSWER});
    });
    timer->start(m_timeout);
    reply->moveToThread(m_home);
    QMetaObject::invokeMethod(
        reply,
        [reply, operation, key = entry_key(user), secret] {
            QKeychain::Job* job = nullptr;
            if (operation == Operation::Read) {
                job = new QKeychain::ReadPasswordJob(service_name());
            } else if (operation == Operation::Save) {
                auto* writing = new QKeychain::WritePasswordJob(service_name());
                writing->setTextData(secret);
                job = writing;
            } else {
                job = new QKeychain::DeletePasswordJob(service_name());
            }
            job->setKey(key);
            // A secret is never to land in a plain-text file when no secure store is available.
            job->setInsecureFallback(false);
            // A job cannot be destroyed before the store answers it: the store's late reply still calls
            // into it. It deletes itself once it finishes; one the store never answers goes with the
            // application.
            if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() == QThread::currentThread())
                job->setParent(app);
            QObject::connect(job, &QKeychain::Job::finished, reply, [reply, job, operation] {
                const QKeychain::Error error = job->error();
                // A read of a missing entry finds nothing, which is no failure. Linux answers the removal
                // of a missing entry with NoError, Windows with EntryNotFound: both mean gone.
                const bool failed =
                    error != QKeychain::NoError && !(error == QKeychain::EntryNotFound && operation != Operation::Save);
                const bool found = operation == Operation::Read && error == QKeychain::NoError;
                const QString secret = found ? static_cast<QKeychain::ReadPasswordJob*>(job)->textData() : QString();
                const QString failure = failed ? failure_text(error, job->errorString()) : QString();
                Q_EMIT reply->answered(found, secret, failure);
                reply->deleteLater();
            });
            job->start();
        },
        Qt::QueuedConnection);
}

} // namespace quillby

#include "credentials.moc"
