#include "quillby/ui/connection_test.h"

#include "quillby/base/errors.h"
#include "quillby/mail/sign_in_help.h"

#include <exception>

namespace quillby {

// The test itself, on the test's thread.
class ConnectionCheck : public QObject {
    Q_OBJECT

public:
    ConnectionCheck(ImapService& service, Row account, std::optional<QString> password,
                    std::optional<std::pair<OAuthProvider, OAuthTokens>> oauth, const std::atomic_bool& cancel)
        : m_service(service), m_account(std::move(account)), m_password(std::move(password)), m_oauth(std::move(oauth)),
          m_cancel(cancel)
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
    void check();

    ImapService& m_service;
    Row m_account;
    std::optional<QString> m_password;
    std::optional<std::pair<OAuthProvider, OAuthTokens>> m_oauth;
    const std::atomic_bool& m_cancel;
};

void ConnectionCheck::run()
{
    check();
    Q_EMIT ended();
}

void ConnectionCheck::check()
{
    const qint64 id = m_account.integer(QStringLiteral("id"));
    try {
        bool listed = false;
        if (m_oauth) {
            OAuthAccess access(m_oauth->first, m_oauth->second,
                               [this, id](const OAuthTokens& tokens) { Q_EMIT tokens_renewed(id, tokens.to_json()); });
            listed = m_service.check(m_account, access, &m_cancel);
        } else {
            listed = m_service.check(m_account, m_password, &m_cancel);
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

ConnectionTest::ConnectionTest(ImapService& service, Row account, std::optional<QString> password, QObject* parent)
    : QObject(parent), m_service(service), m_account(std::move(account)), m_password(std::move(password))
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
    auto* check = new ConnectionCheck(m_service, m_account, m_password, m_oauth, m_cancel);
    // Queued to this object's thread, where callers hear them.
    connect(check, &ConnectionCheck::succeeded, this, &ConnectionTest::succeeded);
    connect(check, &ConnectionCheck::failed, this, &ConnectionTest::failed);
    connect(check, &ConnectionCheck::tokens_renewed, this, &ConnectionTest::tokens_renewed);
    connect(check, &ConnectionCheck::sign_in_required, this, &ConnectionTest::sign_in_required);
    m_thread.start(check, &ConnectionCheck::run, &ConnectionCheck::ended);
}

} // namespace quillby

#include "connection_test.moc"
