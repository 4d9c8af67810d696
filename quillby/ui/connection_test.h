#pragma once

#include "quillby/base/database.h"
#include "quillby/base/worker_thread.h"
#include "quillby/mail/imap_service.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace quillby {

class ConnectionCheck;
class CredentialStore;

// The connection test of one account on a thread of its own, so that a slow or silent server or
// credential store does not freeze the window. Like a synchronisation, the thread reads how the
// account signs in (the database) and its password or tokens (the credential store) itself; it works
// on a copy of the account row, and the service is the window's, whose check holds no state. The
// outcome goes out by queued signals.
class ConnectionTest : public QObject {
    Q_OBJECT

public:
    ConnectionTest(Database& db, ImapService& service, const CredentialStore& credentials, Row account,
                   QObject* parent = nullptr);
    // Cancels a running test and waits for it.
    ~ConnectionTest() override;
    Q_DISABLE_COPY_MOVE(ConnectionTest)

    [[nodiscard]] const Row& account() const { return m_account; }
    // Once.
    void start();
    [[nodiscard]] bool isRunning() const { return m_thread.isRunning(); }
    // Waits up to ms (forever when negative) for the test's thread to end; whether it has.
    bool wait(int ms = -1) { return m_thread.wait(ms); }
    // Ends the waits for the credential store and the server within a fraction of a second; no success
    // follows.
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
    Database& m_db;
    ImapService& m_service;
    const CredentialStore& m_credentials;
    Row m_account;
    std::atomic_bool m_cancel{false};
    bool m_started = false;
    WorkerThread m_thread;
};

} // namespace quillby
