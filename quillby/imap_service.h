#pragma once

#include "database.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quillby {

class ImapClient;

// Makes a connected client for (host, port). Empty: the default implicit-TLS client.
using ClientFactory = std::function<std::unique_ptr<ImapClient>(const QString& host, int port)>;

struct Provider {
    const char16_t* label;
    const char16_t* host;
    int port;
};

// Provider presets of the account dialog, in the order it lists them.
inline constexpr std::array<Provider, 5> PROVIDERS = {{
    {u"Gmail", u"imap.gmail.com", 993},
    {u"Outlook / Microsoft 365", u"outlook.office365.com", 993},
    {u"Яндекс", u"imap.yandex.ru", 993},
    {u"mail.ru", u"imap.mail.ru", 993},
    {u"Generic IMAP", u"", 993},
}};

struct SyncResult {
    int messages = 0;
    int attachments = 0;
};

// RFC 2047 decoding of a header value; a null QString gives "". Never fails.
[[nodiscard]] QString decoded(const QString& value);

class ImapService {
public:
    ImapService(Database& db, const QString& staging_root, ClientFactory factory = {});
    ImapService(const ImapService&) = delete;
    ImapService& operator=(const ImapService&) = delete;

    [[nodiscard]] const QString& staging_root() const { return m_staging_root; }

    // Connection test: LOGIN and LIST. Throws ImapError.
    bool check(const Row& account, const std::optional<QString>& password);

    // Fetches what is not stored yet. stop, when given and set, ends the run between messages
    // as a recorded failure. Throws ImapError, DatabaseError, FileSystemError.
    SyncResult sync(const Row& account, const QString& password, int batch_size = 200,
                    const std::atomic_bool* stop = nullptr);

    // Intake of one raw message; returns the number of attachment rows inserted.
    int store_message(qint64 account_id, const QString& mailbox, const QString& uid, const QByteArray& raw);

private:
    [[nodiscard]] std::unique_ptr<ImapClient> connect(const QString& host, int port) const;

    Database& m_db;
    QString m_staging_root;
    ClientFactory m_factory;
};

} // namespace quillby
