#pragma once

#include "quillby/base/database.h"
#include "quillby/base/worker_thread.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <vector>

namespace quillby {

class CredentialStore;
class ImapService;
class SyncRunWorker;

// What a run took in over the accounts that succeeded.
struct SyncTotals {
    int messages = 0;
    int attachments = 0;
    int accounts = 0; // how many succeeded
    int given_up = 0; // messages that failed too often and will not be asked for again
    int unread = 0;   // documents stored unread because no helper could start, waiting for a later run
};

// The synchronisation of a list of accounts on a thread of its own. There each account's password,
// or its OAuth tokens, is read from the credential store (an account without them is left out
// without a word), then the accounts are synchronised one after the other; one account's failure
// does not keep the others from being tried, unless it is a full disk, which ends the run. The outcome reaches this
// object's thread by queued signals. The database, the service and the store are used on the run's thread meanwhile.
class SyncRun : public QObject {
    Q_OBJECT

public:
    // accounts: the rows of the enabled accounts, in the order they are tried.
    SyncRun(Database& db, ImapService& service, const CredentialStore& credentials, std::vector<Row> accounts,
            QObject* parent = nullptr);
    // Asks a running run to stop and waits for it.
    ~SyncRun() override;
    Q_DISABLE_COPY_MOVE(SyncRun)

    // Once.
    void start();
    [[nodiscard]] bool isRunning() const { return m_thread.isRunning(); }
    // Waits up to ms (forever when negative) for the run's thread to end; whether it has.
    bool wait(int ms = -1) { return m_thread.wait(ms); }
    // Asks the run to end between messages; the interrupted run is recorded as failed and the
    // remaining accounts are not tried. Any thread.
    void request_stop() { m_stop.store(true); }

    // The accounts the run signs in to, as far as their credentials have been read.
    [[nodiscard]] const std::vector<Row>& jobs() const { return m_jobs; }

Q_SIGNALS:
    // Every account was tried. failures: "<label>: <message>" per failed account, in order, each
    // followed by a plain explanation on the next line when there is one; empty when all succeeded.
    void done(const quillby::SyncTotals& totals, const QStringList& failures);
    // The run was cut short by a stop request, by a full disk ("Недостаточно места на диске: ..."), or the
    // credentials could not be read; nothing more was tried. What was stored before stays.
    void failed(const QString& message);
    // Where the run is: the account's label, the mailbox, and done of total messages found there.
    void progress(const QString& account, const QString& mailbox, int done, int total);
    // An account's tokens were renewed during its run: the credential store must keep the new ones.
    void tokens_renewed(qint64 account_id, const QString& tokens);
    // The provider refused an account's refresh token; message says to sign in again.
    void sign_in_required(qint64 account_id, const QString& message);
    // The run's thread has ended, after every signal above.
    void finished();

private:
    std::atomic_bool m_stop{false};
    std::vector<Row> m_jobs;
    SyncRunWorker* m_worker; // until start(); then the thread's
    bool m_started = false;
    WorkerThread m_thread;
};

} // namespace quillby
