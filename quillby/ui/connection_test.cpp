#include "quillby/ui/connection_test.h"

#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/oauth.h"
#include "quillby/mail/sign_in_help.h"
#include "quillby/mail/sync_sign_in.h"

#include <QTimer>

#include <exception>
#include <utility>

namespace quillby {

namespace {

// How often the credential read looks at the cancel request while the store keeps it waiting.
constexpr int CANCEL_POLL_MS = 100;

const QString NO_PASSWORD = QStringLiteral("Для этого аккаунта не сохранён пароль. Нажмите «Изменить» и "
                                           "введите пароль приложения или токен.");

} // namespace

// The test itself, on the test's thread: the credential read through the thread's event loop, then
// the check.
class ConnectionCheck : public QObject {
    Q_OBJECT

public:
    ConnectionCheck(Database& db, ImapService& service, const CredentialStore& credentials, Row account,
                    const std::atomic_bool& cancel)
        : m_db(db), m_service(service), m_credentials(credentials), m_account(std::move(account)), m_cancel(cancel)
    {
    }

    void run();

Q_SIGNALS:
    void succeeded(bool listed);
    void failed(const QString& message, const QString& help);
    void tokens_renewed(qint64 account_id, const QString& tokens);
    void sign_in_required(qint64 account_id, const QString& message);
    void ended();

private:
    void take(bool oauth, const CredentialStore::ReadAnswer& answer);
    void check(bool oauth, const CredentialStore::ReadAnswer& answer);
    void end();

    Database& m_db;
    ImapService& m_service;
    const CredentialStore& m_credentials;
    Row m_account;
    const std::atomic_bool& m_cancel;
    QTimer* m_cancel_watch = nullptr;
    bool m_ended = false;
};

void ConnectionCheck::run()
{
    const qint64 id = m_account.integer(QStringLiteral("id"));
    bool oauth = false;
    try {
        oauth = signs_in_with_oauth(m_db, id);
    } catch (const std::exception& e) {
        Q_EMIT failed(message_of(e), QString());
        end();
        return;
    }
    m_cancel_watch = new QTimer(this);
    connect(m_cancel_watch, &QTimer::timeout, this, [this] {
        if (m_cancel.load())
            end();
    });
    m_cancel_watch->start(CANCEL_POLL_MS);
    const auto answered = [this, oauth](const CredentialStore::ReadAnswer& answer) { take(oauth, answer); };
    if (oauth)
        m_credentials.read_tokens(id, this, answered);
    else
        m_credentials.read(id, this, answered);
}

void ConnectionCheck::take(bool oauth, const CredentialStore::ReadAnswer& answer)
{
    if (m_ended)
        return;
    m_cancel_watch->stop();
    // From the event loop, not from inside the store's answer: the check waits for the server.
    QTimer::singleShot(0, this, [this, oauth, answer] {
        check(oauth, answer);
        end();
    });
}

void ConnectionCheck::end()
{
    if (std::exchange(m_ended, true))
        return;
    Q_EMIT ended();
}

void ConnectionCheck::check(bool oauth, const CredentialStore::ReadAnswer& answer)
{
    if (!answer.failure.isEmpty()) {
        Q_EMIT failed(answer.failure, QString());
        return;
    }
    const qint64 id = m_account.integer(QStringLiteral("id"));
    try {
        bool listed = false;
        if (oauth) {
            // The same answer the synchronisation gets for the account, so a test and a run agree.
            const SyncOAuth found = oauth_sign_in(m_db, m_account, answer.secret);
            if (!found.problem.isEmpty()) {
                Q_EMIT failed(found.problem, QString());
                return;
            }
            OAuthAccess access(*found.provider, *found.tokens,
                               [this, id](const OAuthTokens& tokens) { Q_EMIT tokens_renewed(id, tokens.to_json()); });
            listed = m_service.check(m_account, access, &m_cancel);
        } else {
            if (answer.secret.value_or(QString()).isEmpty()) {
                Q_EMIT failed(NO_PASSWORD, QString());
                return;
            }
            listed = m_service.check(m_account, answer.secret, &m_cancel);
        }
        Q_EMIT succeeded(listed);
    } catch (const SignInRequiredError& e) {
        Q_EMIT sign_in_required(id, message_of(e));
        Q_EMIT failed(message_of(e), QString());
    } catch (const std::exception& e) {
        const QString message = message_of(e);
        Q_EMIT failed(message, sign_in_help(m_account.text(QStringLiteral("provider")),
                                            m_account.text(QStringLiteral("host")), sign_in_problem(e), message));
    } catch (...) {
        Q_EMIT failed(QStringLiteral("Неизвестная ошибка проверки подключения"), QString());
    }
}

ConnectionTest::ConnectionTest(Database& db, ImapService& service, const CredentialStore& credentials, Row account,
                               QObject* parent)
    : QObject(parent), m_db(db), m_service(service), m_credentials(credentials), m_account(std::move(account))
{
    connect(&m_thread, &WorkerThread::finished, this, &ConnectionTest::finished);
}

ConnectionTest::~ConnectionTest()
{
    cancel();
    m_thread.wait();
}

void ConnectionTest::start()
{
    if (std::exchange(m_started, true))
        return;
    auto* check = new ConnectionCheck(m_db, m_service, m_credentials, m_account, m_cancel);
    // Queued to this object's thread, where callers hear them.
    connect(check, &ConnectionCheck::succeeded, this, &ConnectionTest::succeeded);
    connect(check, &ConnectionCheck::failed, this, &ConnectionTest::failed);
    connect(check, &ConnectionCheck::tokens_renewed, this, &ConnectionTest::tokens_renewed);
    connect(check, &ConnectionCheck::sign_in_required, this, &ConnectionTest::sign_in_required);
    m_thread.start(check, &ConnectionCheck::run, &ConnectionCheck::ended);
}

} // namespace quillby

#include "connection_test.moc"
