#pragma once

#include "quillby/base/database.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/oauth.h"

#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

namespace quillby {

// One job: an account row read on the GUI thread and its password.
using SyncJob = std::pair<Row, QString>;

// Runs the synchronisation of every job on its own thread and reports the outcome through queued
// signals. One account's failure does not keep the others from being synchronised.
class SyncWorker : public QThread {
    Q_OBJECT

public:
    SyncWorker(ImapService& service, std::vector<SyncJob> jobs, QObject* parent = nullptr);
    ~SyncWorker() override;
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    [[nodiscard]] ImapService& service() const { return m_service; }
    [[nodiscard]] const std::vector<SyncJob>& jobs() const { return m_jobs; }

    // Asks the run to end between messages; the interrupted run is recorded as failed.
    void request_stop() { m_stop.store(true); }

    // Signs the job of this account in with OAuth instead of its password. Before start() only.
    void add_oauth(qint64 account_id, const OAuthProvider& provider, const OAuthTokens& tokens);

Q_SIGNALS:
    // Every job was tried. totals: "messages" and "attachments" summed over the accounts that
    // succeeded, "accounts" how many did. failures: "<label>: <message>" per failed account, in job
    // order, each followed by a plain explanation on the next line when there is one; empty when all succeeded.
    void done(const QVariantMap& totals, const QStringList& failures);
    // The run was cut short by a stop request; the remaining jobs were not tried.
    void failed(const QString& message);
    // Where the run is: the account's label, the mailbox, and done of total messages found there.
    void progress(const QString& account, const QString& mailbox, int done, int total);
    // An account's tokens were renewed during its run: the credential store must keep the new ones.
    void tokens_renewed(qint64 account_id, const QString& tokens);
    // The provider refused an account's refresh token; message says to sign in again.
    void sign_in_required(qint64 account_id, const QString& message);

protected:
    void run() override;

private:
    ImapService& m_service;
    std::vector<SyncJob> m_jobs;
    std::map<qint64, std::pair<OAuthProvider, OAuthTokens>> m_oauth;
    std::atomic_bool m_stop{false};
};

} // namespace quillby
