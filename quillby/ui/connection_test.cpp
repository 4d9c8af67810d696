#include "quillby/ui/connection_test.h"

#include "quillby/base/errors.h"
#include "quillby/mail/sign_in_help.h"

#include <exception>

namespace quillby {

ConnectionTest::ConnectionTest(ImapService& service, Row account, std::optional<QString> password, QObject* parent)
    : QThread(parent), m_service(service), m_account(std::move(account)), m_password(std::move(password))
{
}

ConnectionTest::~ConnectionTest()
{
    // Destroying a running QThread aborts the process.
    if (isRunning()) {
        cancel();
        wait();
    }
}

void ConnectionTest::run()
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

} // namespace quillby
