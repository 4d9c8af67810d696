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
#include <vector>

namespace quillby {

class CredentialStore;

// The account dialog's folder list, fetched on a thread of its own so that a slow server does not
// freeze the dialog: signs in with what the dialog holds (its password, else the stored one read
// through the worker's event loop; or OAuth tokens) and lists the mailboxes. Nothing is written.
class FolderListing : public QObject {
    Q_OBJECT

public:
    // account: host, port, username and (when editing) id, as the dialog holds them now. password:
    // what was typed; empty means the stored one, read from credentials when given.
    FolderListing(ImapService& service, const CredentialStore* credentials, Row account, QString password,
                  QObject* parent = nullptr);
    // Cancels a running listing and waits for it.
    ~FolderListing() override;
    Q_DISABLE_COPY_MOVE(FolderListing)

    // Signs in with these tokens instead of a password. Before start() only.
    void use_oauth(const OAuthProvider& provider, const OAuthTokens& tokens) { m_oauth.emplace(provider, tokens); }
    // Once.
    void start();
    [[nodiscard]] bool isRunning() const { return m_thread.isRunning(); }
    bool wait(int ms = -1) { return m_thread.wait(ms); }
    void cancel() { m_cancel.store(true); }

Q_SIGNALS:
    void listed(const std::vector<quillby::MailboxInfo>& mailboxes);
    void failed(const QString& message);
    // The tokens were renewed for the sign-in: whoever keeps them must keep the new ones.
    void tokens_renewed(const QString& tokens);
    void finished();

private:
    ImapService& m_service;
    const CredentialStore* m_credentials;
    Row m_account;
    QString m_password;
    std::optional<std::pair<OAuthProvider, OAuthTokens>> m_oauth;
    std::atomic_bool m_cancel{false};
    bool m_started = false;
    WorkerThread m_thread;
};

} // namespace quillby
