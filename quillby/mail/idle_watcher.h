#pragma once

#include "quillby/base/database.h"
#include "quillby/base/worker_thread.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>

namespace quillby {

class CredentialStore;
class ImapService;
class IdleWatcherWorker;

// How an IDLE watcher paces itself.
struct IdleOptions {
    // After a lost or refused connection: the first wait, doubled after each failure up to the longest.
    // A refused sign-in waits the longest at once, so that a changed password does not lock the account.
    std::chrono::milliseconds first_retry{5000};
    std::chrono::milliseconds longest_retry{300000};
    // IDLE is ended and begun again this long after it began: servers may drop an IDLE after 30 minutes
    // (RFC 2177 asks for 29 at most), and a connection that died silently shows when DONE goes unanswered.
    std::chrono::milliseconds renew_after{std::chrono::minutes(10)};
};

// Watches the first mailbox of one account with IDLE (RFC 2177) on a thread of its own and says when new
// mail has arrived there, so that the account is synchronised within seconds instead of at the next tick
// of the timer. The account's password or tokens are read from the credential store on the watcher's
// thread before each connection, so a changed password is used from the next one on. A lost connection
// is opened again after a pause; a server without IDLE is left to the timer. The watcher reads and
// writes nothing in the database but the sign-in method, and only looks at the mailbox (EXAMINE).
class IdleWatcher : public QObject {
    Q_OBJECT

public:
    // account: a row of `accounts`; its first mailbox (INBOX when the list is empty) is watched.
    IdleWatcher(Database& db, ImapService& service, const CredentialStore& credentials, Row account,
                IdleOptions options = {}, QObject* parent = nullptr);
    // Stops the watcher and waits for its thread, a fraction of a second.
    ~IdleWatcher() override;
    Q_DISABLE_COPY_MOVE(IdleWatcher)

    [[nodiscard]] const Row& account() const { return m_account; }
    [[nodiscard]] qint64 account_id() const;
    [[nodiscard]] const QString& mailbox() const { return m_mailbox; }

    // Once.
    void start();
    // Asks the watcher to end; it does within a fraction of a second, without a word. Any thread.
    void stop() { m_stop.store(true); }
    [[nodiscard]] bool isRunning() const { return m_thread.isRunning(); }
    bool wait(int ms = -1) { return m_thread.wait(ms); }

    // The first mailbox of an account's mailbox list (the text of its `mailboxes` column).
    [[nodiscard]] static QString watched_mailbox(const QString& mailboxes);

Q_SIGNALS:
    // Mail arrived in the watched mailbox: while idling, or while the watcher was not connected.
    void new_mail(qint64 account_id);
    // IDLE has begun on a new connection.
    void idling(qint64 account_id);
    // The server does not offer IDLE: the watcher has ended, and the timer alone covers the account.
    void unsupported(qint64 account_id);
    // The connection failed or was lost; the next attempt comes after retry_ms.
    void disconnected(qint64 account_id, const QString& reason, int retry_ms);
    // The account's tokens were renewed for a sign-in: the credential store must keep the new ones.
    void tokens_renewed(qint64 account_id, const QString& tokens);
    // The watcher's thread has ended, after every signal above.
    void finished();

private:
    Row m_account;
    QString m_mailbox;
    std::atomic_bool m_stop{false};
    IdleWatcherWorker* m_worker; // until start(); then the thread's
    bool m_started = false;
    WorkerThread m_thread;
};

} // namespace quillby
