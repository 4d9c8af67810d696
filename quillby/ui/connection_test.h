#pragma once

#include "quillby/base/database.h"
#include "quillby/base/worker_thread.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/oauth.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <optional>
#include <utility>

namespace quillby {

class ConnectionCheck;

// The connection test of one account on a thread of its own, so that a slow or silent server does not
// freeze the window. It works on copies of the account row and the password and touches no database;
// the service is the window's, whose check holds no state. The outcome goes out by queued signals.
class ConnectionTest : public QObject {
    Q_OBJECT

public:
    ConnectionTest(ImapService& service, Row account, std::optional<QString> password, QObject* parent = nullptr);
    // Cancels a running test and waits for it.
    ~ConnectionTest() override;
    Q_DISABLE_COPY_MOVE(ConnectionTest)

    [[nodiscard]] const Row& account() const { return m_account; }
    // Signs in with these tokens instead of the password. Before start() only.
    void use_oauth(const OAuthProvider& provider, const OAuthTokens& tokens) { m_oauth.emplace(provider, tokens); }
    // Once.
    void start();
    [[nodiscard]] bool isRunning() const { return m_thread.isRunning(); }
    // Waits up to ms (forever when negative) for the test's thread to end; whether it has.
    bool wait(int ms = -1) { return m_thread.wait(ms); }
    // Ends the waits for the server within a fraction of a second; the test then fails quietly.
    void cancel() { m_cancel.store(true); }
    [[nodiscard]] bool cancelled() const { return m_cancel.load(); }

Q_SIGNALS:
    // Signed in; listed: whether the server also gave the folder list.
    void succeeded(bool listed);
    // The test failed with this message; help explains it in plain words (empty when there is nothing to add).
    void failed(const QString& message, const QString& help);
    // The tokens were renewed during the test: the credential store must keep the new ones.
    void tokens_renewed(qint64 account_id, const QString& tokens);
    // The provider refused the refresh token; message says to sign in again.
    void sign_in_required(qint64 account_id, const QString& message);
    // The test's thread has ended, after every signal above.
    void finished();

private:
    ImapService& m_service;
    Row m_account;
    std::optional<QString> m_password;
    std::optional<std::pair<OAuthProvider, OAuthTokens>> m_oauth;
    std::atomic_bool m_cancel{false};
    bool m_started = false;
    WorkerThread m_thread;
};

} // namespace quillby
