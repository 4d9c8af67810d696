#pragma once

#include "database.h"
#include "json.h"
#include "models.h"

#include <optional>
#include <vector>

namespace quillby {

// The window's queries over accounts, attachments and rules; holds nothing but the database.
class Repository {
public:
    explicit Repository(Database& db);
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;

    [[nodiscard]] std::vector<Row> accounts();
    [[nodiscard]] std::optional<Row> account(qint64 account_id);
    // data: label, provider, email, host, port, username required; enabled, mailboxes (list),
    // sync_period_days optional. Throws InvalidValueError when a required key is missing.
    qint64 save_account(const QVariantMap& data, std::optional<qint64> account_id = std::nullopt);
    [[nodiscard]] std::vector<Row> attachments(const QString& status = {}, const QString& search = {},
                                               int limit = 1000, int offset = 0);
    // One rule map per row, in column order, with conditions and actions decoded.
    [[nodiscard]] std::vector<Json> rules();

    // Builds the in-memory record. A row whose received_at is null or not ISO 8601 is dated by its
    // created_at instead (and a warning logged), so one bad row cannot break the Inbox.
    [[nodiscard]] static Attachment attachment(const Row& row);

private:
    Database& m_db;
};

} // namespace quillby
