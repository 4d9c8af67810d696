#include "quillby/ui/folder_listing.h"

#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"

#include <QTimer>

#include <exception>

namespace quillby {

// The listing itself, on the listing's thread.
class FolderListWorker : public QObject {
    Q_OBJECT

public:
    FolderListWorker(ImapService& service, const CredentialStore* credentials, Row account, QString password,
                     std::optional<std::pair<OAuthProvider, OAuthTokens>> oauth, const std::atomic_bool& cancel)
        : m_service(service), m_credentials(credentials), m_account(std::move(account)),
          m_password(std::move(password)), m_oauth(std::move(oauth)), m_cancel(cancel)
    {
    }

    void run()
    {
        const QVariant id = m_account.value(QStringLiteral("id"));
        if (m_oauth || !m_password.isEmpty() || !m_credentials || !id.isValid() || id.isNull()) {
            list(m_password);
            return;
        }
        // The stored password, through this thread's loop: nothing else waits for the store.
        m_credentials->read(id.toLongLong(), this, [this](const CredentialStore::ReadAnswer& answer) {
            if (!answer.failure.isEmpty()) {
                Q_EMIT failed(answer.failure);
                Q_EMIT ended();
                return;
            }
            list(answer.secret.value_or(QString()));
        });
    }

Q_SIGNALS:
    void listed(const std::vector<quillby::MailboxInfo>& mailboxes);
    void failed(const QString& message);
    void tokens_renewed(const QString& tokens);
    void ended();

private:
    void list(const QString& password)
    {
        try {
            std::vector<MailboxInfo> found;
            if (m_oauth) {
                OAuthAccess access(m_oauth->first, m_oauth->second,
                                   [this](const OAuthTokens& tokens) { Q_EMIT tokens_renewed(tokens.to_json()); });
                found = m_service.mailboxes(m_account, access, &m_cancel);
            } else if (password.isEmpty()) {
                throw ImapError(QStringLiteral("Введите пароль, чтобы получить список папок"));
            } else {
                found = m_service.mailboxes(m_account, password, &m_cancel);
            }
            Q_EMIT listed(found);
        } catch (const std::exception& e) {
            Q_EMIT failed(message_of(e));
        } catch (...) {
            Q_EMIT failed(QStringLiteral("Неизвестная ошибка при получении списка папок"));
        }
        Q_EMIT ended();
    }

    ImapService& m_service;
    const CredentialStore* m_credentials;
    Row m_account;
    QString m_password;
    std::optional<std::pair<OAuthProvider, OAuthTokens>> m_oauth;
    const std::atomic_bool& m_cancel;
};

FolderListing::FolderListing(ImapService& service, const CredentialStore* credentials, Row account, QString password,
                             QObject* parent)
    : QObject(parent), m_service(service), m_credentials(credentials), m_account(std::move(account)),
      m_password(std::move(password))
{
    connect(&m_thread, &WorkerThread::finished, this, &FolderListing::finished);
}

FolderListing::~FolderListing()
{
    cancel();
    m_thread.wait();
}

void FolderListing::start()
{
    if (std::exchange(m_started, true))
        return;
    auto* worker = new FolderListWorker(m_service, m_credentials, m_account, m_password, m_oauth, m_cancel);
    connect(worker, &FolderListWorker::listed, this, &FolderListing::listed);
    connect(worker, &FolderListWorker::failed, this, &FolderListing::failed);
    connect(worker, &FolderListWorker::tokens_renewed, this, &FolderListing::tokens_renewed);
    m_thread.start(worker, &FolderListWorker::run, &FolderListWorker::ended);
}

} // namespace quillby

#include "folder_listing.moc"
