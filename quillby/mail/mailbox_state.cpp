#include "quillby/mail/mailbox_state.h"

#include "quillby/analysis/safety.h"

namespace quillby {

MailboxState load_mailbox_state(Database& db, qint64 account_id, const QString& mailbox)
{
    MailboxState state;
    const std::vector<Row> rows =
        db.query(QStringLiteral("SELECT uidvalidity,folder FROM mailbox_states WHERE account_id=? AND mailbox=?"),
                 {account_id, mailbox});
    if (rows.empty())
        return state;
    if (!rows.front().is_null(QStringLiteral("uidvalidity")))
        state.uidvalidity = rows.front().integer(QStringLiteral("uidvalidity"));
    state.folder = rows.front().text(QStringLiteral("folder"));
    for (const Row& row : db.query(QStringLiteral("SELECT uid,attempts,reason FROM mailbox_retries WHERE "
                                                  "account_id=? AND mailbox=? ORDER BY uid"),
                                   {account_id, mailbox})) {
        MailboxState::Retry retry;
        retry.attempts = static_cast<int>(row.integer(QStringLiteral("attempts")));
        retry.reason = row.text(QStringLiteral("reason"));
        state.retry[row.integer(QStringLiteral("uid"))] = retry;
    }
    return state;
}

void save_mailbox_state(Database& db, qint64 account_id, const QString& mailbox, const MailboxState& state)
{
    // The state and its retry list change together, also inside a caller's transaction.
    db.savepoint([&] {
        db.execute(QStringLiteral("INSERT INTO mailbox_states(account_id,mailbox,uidvalidity,folder) VALUES(?,?,?,?) "
                                  "ON CONFLICT(account_id,mailbox) DO UPDATE SET uidvalidity=excluded.uidvalidity,"
                                  "folder=excluded.folder"),
                   {account_id, mailbox, state.uidvalidity ? QVariant::fromValue(*state.uidvalidity) : QVariant(),
                    state.folder.isNull() ? QStringLiteral("") : state.folder});
        db.execute(QStringLiteral("DELETE FROM mailbox_retries WHERE account_id=? AND mailbox=?"),
                   {account_id, mailbox});
        for (const auto& [uid, entry] : state.retry)
            db.execute(
                QStringLiteral("INSERT INTO mailbox_retries(account_id,mailbox,uid,attempts,reason) "
                               "VALUES(?,?,?,?,?)"),
                {account_id, mailbox, uid, entry.attempts, entry.reason.isNull() ? QStringLiteral("") : entry.reason});
    });
}

void forget_mailbox_states(Database& db, qint64 account_id)
{
    db.savepoint([&] {
        db.execute(QStringLiteral("DELETE FROM mailbox_retries WHERE account_id=?"), {account_id});
        db.execute(QStringLiteral("DELETE FROM mailbox_states WHERE account_id=?"), {account_id});
    });
}

QString staging_folder_name(const MailboxState& state, const QString& mailbox)
{
    return state.folder.isEmpty() ? sanitize_component(mailbox) : state.folder;
}

} // namespace quillby
