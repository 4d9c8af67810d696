#include "imap_service.h"

#include "errors.h"
#include "imap_client.h"
#include "json.h"
#include "text.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lc_imap, "quillby.imap")

constexpr qsizetype STORED_ERROR_LENGTH = 500;

QString col(const char* name)
{
    return QString::fromLatin1(name);
}

// "03-Feb-2025": IMAP dates use English month names whatever the locale says.
QByteArray imap_date(const QDate& date)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QByteArray::number(date.day()).rightJustified(2, '0') + '-' + MONTHS[date.month() - 1] + '-' +
           QByteArray::number(date.year()).rightJustified(4, '0');
}

QStringList mailbox_list(const QString& column)
{
    if (column.isEmpty())
        return {QStringLiteral("INBOX")};
    const Json list = parse_json(column);
    if (!list.is_array())
        throw InvalidValueError(QStringLiteral("The account's mailbox list is not a JSON list"));
    QStringList names;
    for (const Json& item : list) {
        if (!item.is_string())
            throw InvalidValueError(QStringLiteral("The account's mailbox list holds a value that is not a name"));
        names << QString::fromStdString(item.get<std::string>());
    }
    return names;
}

void logout_quietly(ImapClient* client)
{
    if (!client)
        return;
    try {
        (void)client->logout();
    } catch (const std::exception&) {
        // The session's work is done or already failed; a refused goodbye changes nothing.
    }
}

void login(ImapClient& client, const Row& account, const QString& password)
{
    const ImapReply reply = client.login(account.text(col("username")), password);
    if (!reply.ok())
        throw ImapError(reply.text.isEmpty() ? QStringLiteral("The server refused the login") : reply.text);
}

} // namespace

ImapService::ImapService(Database& db, const QString& staging_root, ClientFactory factory)
    : m_db(db), m_staging_root(QDir(staging_root).absolutePath()), m_factory(std::move(factory))
{
    if (!QDir().mkpath(m_staging_root))
        throw FileSystemError(QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(m_staging_root)));
}

std::unique_ptr<ImapClient> ImapService::connect(const QString& host, int port) const
{
    std::unique_ptr<ImapClient> client = m_factory ? m_factory(host, port) : connect_imap(host, port);
    if (!client)
        throw ImapError(QStringLiteral("No IMAP connection to %1:%2").arg(host).arg(port));
    return client;
}

bool ImapService::check(const Row& account, const std::optional<QString>& password)
{
    if (!password)
        throw ImapError(QStringLiteral("Пароль для этой учётной записи не сохранён"));
    const std::unique_ptr<ImapClient> client =
        connect(account.text(col("host")), static_cast<int>(account.integer(col("port"))));
    bool listed = false;
    try {
        login(*client, account, *password);
        listed = client->list(QString(), QStringLiteral("*")).ok();
    } catch (...) {
        logout_quietly(client.get());
        throw;
    }
    logout_quietly(client.get());
    return listed;
}

SyncResult ImapService::sync(const Row& account, const QString& password, int batch_size,
                             const std::atomic_bool* stop)
{
    const qint64 account_id = account.integer(col("id"));
    const qint64 run_id =
        m_db.execute(QStringLiteral("INSERT INTO sync_runs(account_id) VALUES(?)"), {account_id}).last_insert_id;
    const qsizetype slice = qMax(1, batch_size);
    SyncResult result;
    std::unique_ptr<ImapClient> client;

    const auto record_failure = [&](const QString& message) {
        const QString stored = left_code_points(message, STORED_ERROR_LENGTH);
        try {
            m_db.execute(QStringLiteral("UPDATE sync_runs SET status='ERROR', finished_at=CURRENT_TIMESTAMP, "
                                        "error=? WHERE id=?"),
                         {stored, run_id});
            m_db.execute(QStringLiteral("UPDATE accounts SET last_error=? WHERE id=?"), {stored, account_id});
        } catch (const std::exception&) {
            // The original failure matters more than a record of it that cannot be written.
        }
    };

    try {
        client = connect(account.text(col("host")), static_cast<int>(account.integer(col("port"))));
        client->set_cancel_flag(stop);
        login(*client, account, password);
        int seen = 0;
        int found = 0;
        for (const QString& mailbox : mailbox_list(account.text(col("mailboxes")))) {
            if (!client->examine(mailbox).ok())
                continue; // missing or not selectable
            const auto max_rows = m_db.query(
                QStringLiteral("SELECT MAX(CAST(uid AS INTEGER)) FROM messages WHERE account_id=? AND mailbox=?"),
                {account_id, mailbox});
            const qint64 highest = max_rows.empty() ? 0 : max_rows.front().at(0).toLongLong();
            const qint64 days = account.integer(col("sync_period_days"));
            QByteArray criterion;
            if (highest > 0)
                criterion = "UID " + QByteArray::number(highest + 1) + ":*";
            else if (days > 0)
                criterion = "SINCE \"" + imap_date(QDateTime::currentDateTimeUtc().addDays(-days).date()) + '"';
            else
                criterion = "UID 1:*";
            const ImapReply search = client->uid_search(criterion);
            if (!search.ok())
                continue;
            const std::vector<QByteArray> uids = ImapClient::search_uids(search);
            for (std::size_t start = 0; start < uids.size(); start += static_cast<std::size_t>(slice)) {
                const std::size_t end = qMin(uids.size(), start + static_cast<std::size_t>(slice));
                for (std::size_t i = start; i < end; ++i) {
                    if (stop && stop->load())
                        throw ImapError(QStringLiteral("Синхронизация прервана"));
                    const QByteArray& uid = uids[i];
                    const ImapReply fetch = client->uid_fetch(uid, "(RFC822)");
                    if (!fetch.ok())
                        continue;
                    std::optional<QByteArray> raw = ImapClient::fetched_message(fetch, uid);
                    if (!raw) {
                        if (fetch.literal_too_large)
                            qCWarning(lc_imap).noquote()
                                << QStringLiteral("Message UID %1 in mailbox %2 of account %3 skipped: larger than 512 MiB")
                                       .arg(QString::fromLatin1(uid), mailbox)
                                       .arg(account_id);
                        continue;
                    }
                    ++seen;
                    found += store_message(account_id, mailbox, QString::fromLatin1(uid), *raw);
                }
            }
        }
        m_db.execute(QStringLiteral("UPDATE sync_runs SET status='DONE', finished_at=CURRENT_TIMESTAMP, "
                                    "messages_seen=?, attachments_found=? WHERE id=?"),
                     {seen, found, run_id});
        m_db.execute(QStringLiteral("UPDATE accounts SET last_sync_at=CURRENT_TIMESTAMP, last_error='' WHERE id=?"),
                     {account_id});
        result.messages = seen;
        result.attachments = found;
    } catch (const Error& e) {
        record_failure(e.message());
        logout_quietly(client.get());
        throw;
    } catch (const std::exception& e) {
        record_failure(QString::fromUtf8(e.what()));
        logout_quietly(client.get());
        throw;
    }
    logout_quietly(client.get());
    return result;
}

} // namespace quillby
