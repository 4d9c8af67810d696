#pragma once

#include "quillby/base/database.h"

#include <QString>

#include <map>
#include <optional>

namespace quillby {

// What synchronisation remembers of one mailbox of one account between runs, kept in mailbox_states
// and mailbox_retries: the server's UIDVALIDITY, the staging folder of the messages taken in under
// it, and the UIDs still to be retried.
struct MailboxState {
    struct Retry {
        int attempts = 0;
        QString reason;
    };
    std::optional<qint64> uidvalidity;
    QString folder;                // level below the account's staging folder; "" means the default
    std::map<qint64, Retry> retry; // by UID, ascending
};

// A mailbox never saved gives the empty state. Throws DatabaseError.
[[nodiscard]] MailboxState load_mailbox_state(Database& db, qint64 account_id, const QString& mailbox);
// Replaces what is kept of the mailbox. Throws DatabaseError.
void save_mailbox_state(Database& db, qint64 account_id, const QString& mailbox, const MailboxState& state);

// Removes what is remembered of every mailbox of the account (when the account goes).
void forget_mailbox_states(Database& db, qint64 account_id);

// The staging folder name of the mailbox: the stored one, else the mailbox name made safe.
[[nodiscard]] QString staging_folder_name(const MailboxState& state, const QString& mailbox);

} // namespace quillby
