#pragma once

#include "quillby/base/database.h"
#include "quillby/base/json.h"
#include "quillby/base/models.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
    // How many filing records (actions) refer to the account's attachments.
    [[nodiscard]] qint64 filed_action_count(qint64 account_id);
    // Deletes the account in one transaction with its filing records, whose reference to attachments does
    // not cascade; its messages and attachments go by cascade. also runs inside the same transaction, for
    // what other modules keep about the account. Returns whether the account was there.
    bool delete_account(qint64 account_id, const std::function<void()>& also = {});
    // status: nullopt lists every status.
    // search: a text looked for in the file name, sender, company and its ИНН, category and document
    // number (case folded, "%" and "_" as wildcards), and from three characters on through the
    // full-text index, which finds it in the document's text too. Rows found for a search end with the
    // column "snippet": the piece of the document's text around the search text when only that text
    // holds it, else empty.
    [[nodiscard]] std::vector<Row> attachments(std::optional<AttachmentStatus> status = std::nullopt,
                                               const QString& search = {}, int limit = 1000, int offset = 0);
    // How many rows attachments(status, search) would list without a limit. The counts of this class
    // are kept until the database changes (see counted()): paging through a long list counts once.
    [[nodiscard]] qint64 attachment_count(std::optional<AttachmentStatus> status = std::nullopt,
                                          const QString& search = {});
    // The attachments not filed yet (every status but PROCESSED), in the order of attachments(); the
    // status is filtered in the query, so filed rows never take the places of unfiled ones.
    [[nodiscard]] std::vector<Row> unfiled_attachments(int limit = 1000, int offset = 0);
    [[nodiscard]] qint64 unfiled_count();
    // unfiled_count() counted on another thread: the state of this connection to count for, then the
    // count made there, kept as if made here unless the database changed after the state was taken
    // (a change in between moves this connection's state too, so the count is then made again).
    struct CountState {
        sqlite3* connection = nullptr;
        qint64 data_version = -1;
        qint64 schema_version = -1; // a table renamed or dropped on this connection moves no change count
        int changes = -1;
    };
    [[nodiscard]] CountState count_state();
    // Where the last page of an ordered list ended, so that the page after it, asked for while nothing
    // changed, starts there (see attachments()).
    struct PageEnd {
        QString condition;
        QVariantList params;
        int offset = -1; // of the row after the page
        CountState state;
        QVariant received_at;
        qint64 id = 0;
    };
    void keep_unfiled_count(const CountState& state, qint64 count);
    // Whether unfiled_count() would answer without counting.
    [[nodiscard]] bool unfiled_count_known();
    // Whether more than `rows` attachments are unfiled: a walk of at most that many index entries,
    // where unfiled_count() visits them all.
    [[nodiscard]] bool unfiled_more_than(qint64 rows);
    // How many of the unfiled attachments the Inbox leaves out: those with one of these checksums,
    // signatures (they go with the file they sign) and, when pictures is set, the pictures intake left out.
    [[nodiscard]] qint64 unfiled_left_out(const std::set<QString>& checksums, bool pictures);
    // The same among the attachments stored after the one with id `after`, whatever their status.
    [[nodiscard]] qint64 left_out_after(qint64 after, const std::set<QString>& checksums, bool pictures);
    // The first NEW attachment (by received time, then id) of each of these contents.
    struct FirstCopy {
        qint64 id = 0;
        QString sender;
        QString received_at; // as stored
    };
    [[nodiscard]] std::map<QString, FirstCopy> first_new_copies(const std::set<QString>& checksums);
    // Those of these checksums that more than one attachment has, whatever its status: the only ones
    // that can have a copy. Read from the checksum index alone, no row.
    [[nodiscard]] std::set<QString> shared_checksums(const std::set<QString>& checksums);
    // A filed document that is the same document as item: the same counterparty (its ИНН, or its name
    // when item has no ИНН), number and date. The newest such filing; nullopt when item lacks one of
    // the three or nothing matches.
    struct FiledDocument {
        qint64 id = 0;
        QString folder;
        QString name;
        QString processed_at; // as stored, UTC
    };
    [[nodiscard]] std::optional<FiledDocument> filed_same_document(const Attachment& item);
    // The highest attachment id so far, 0 for none: rows stored later have higher ones.
    [[nodiscard]] qint64 last_attachment_id();
    // Where the newest filing of a content put its copy.
    struct FiledCopy {
        QString folder;
        QString name;
    };
    // For each of these checksums that a filed attachment has, the copy of the newest such filing (by
    // filing time, then id), in one query whatever the number of checksums.
    [[nodiscard]] std::map<QString, FiledCopy> latest_filed_copies(const std::set<QString>& checksums);
    // One attachment row by the attachment's id, whatever its status and age.
    [[nodiscard]] std::optional<Row> attachment_row(qint64 id);
    // Hands every row that attachments(status, search) would list without a limit to visit, in the same
    // order and from one snapshot, one row at a time so that memory stays bounded whatever the count.
    // Returns how many rows were visited.
    qint64 each_attachment(std::optional<AttachmentStatus> status, const QString& search,
                           const std::function<void(const Row&)>& visit);
    // The same walk for the filing log: the filed attachments that search finds, in the order of
    // attachments(), with only the columns the log writes (id, processed_at, sender, original_filename,
    // category, company, company_inn, document_number, document_date, amount, currency,
    // suggested_folder, suggested_name). Without a search the newest messages lead through their
    // index, so that no sort of every filed row holds up the first one.
    qint64 each_filed_log_row(const QString& search, const std::function<void(const Row&)>& visit);
    // The action log with each action's original_filename, newest action first.
    [[nodiscard]] std::vector<Row> actions(int limit = 1000, int offset = 0);
    [[nodiscard]] qint64 action_count();
    // One row of actions by its id.
    [[nodiscard]] std::optional<Row> action(qint64 id);
    // The action that filed the attachment and has not been undone: the newest such, none when the
    // attachment is not filed now.
    [[nodiscard]] std::optional<qint64> filing_action(qint64 attachment_id);
    // One rule map per row, in column order, with conditions and actions decoded.
    [[nodiscard]] std::vector<Json> rules();
    // The same list with every row whose JSON cannot be read left out and reported, so one broken rule
    // cannot keep the others from applying.
    struct ReadableRules {
        std::vector<Json> rules;
        std::vector<RuleFailure> unreadable;
    };
    [[nodiscard]] ReadableRules readable_rules();
    // The rules rows as stored, JSON undecoded, in the order of rules(): for listing rows that cannot be read.
    [[nodiscard]] std::vector<Row> rule_rows();
    // Stores a new rule (enabled, priority 100 by the schema's defaults); returns its id.
    qint64 add_rule(const QString& name, bool trusted, const Json& conditions, const Json& actions);
    // Stores a new rule with the given priority (enabled by the schema's default); returns its id.
    qint64 add_rule(const QString& name, bool trusted, const Json& conditions, const Json& actions,
                    const Json& priority);
    // Rewrites a stored rule's name, trust, priority, conditions and actions; its enabled flag stays.
    // Returns whether the rule was there.
    bool update_rule(qint64 id, const QString& name, bool trusted, const Json& priority, const Json& conditions,
                     const Json& actions);
    bool delete_rule(qint64 id);
    bool set_rule_enabled(qint64 id, bool enabled);
    // Writes the record's analysis (category, confidence, company and its ИНН, number, date, amount and
    // currency) back to its row.
    void save_analysis(const Attachment& item);

    // Builds the in-memory record. A row whose received_at is null or not ISO 8601 is dated by its
    // created_at instead (and a warning logged), so one bad row cannot break the Inbox.
    [[nodiscard]] static Attachment attachment(const Row& row);
    // The status column of an attachments or actions row. A text no version writes reads as NEW for an
    // attachment (it stays fileable, as it always was) and UNDONE for an action (nothing to undo).
    [[nodiscard]] static AttachmentStatus attachment_status(const Row& row);
    [[nodiscard]] static ActionStatus action_status(const Row& row);

private:
    // The search text as a query of the full-text index when the index can answer it for every row.
    [[nodiscard]] std::optional<QString> indexed_phrase(const QString& search);
    bool status_has_more(std::optional<AttachmentStatus> status, qint64 rows);
    qint64 status_rows(std::optional<AttachmentStatus> status);
    // count() as it gave for key, unless the database changed since: a write on this connection moves
    // its change count, a commit on any other moves its data_version. Counting half a million rows
    // takes longer than a page of them.
    qint64 counted(const QString& key, const std::function<qint64()>& count);
    // A page of the list under condition in its order, after the last one read when it follows it.
    std::vector<Row> page_in_order(const QString& condition, const QVariantList& params, int limit, int offset);

    Database& m_db;
    struct Counts {
        CountState state;
        std::map<QString, qint64> values;
    };
    // The kept counts, emptied first when the state moved on; the caller holds m_counts_lock.
    std::map<QString, qint64>& counts_for(const CountState& state);
    std::mutex m_counts_lock;
    Counts m_counts;
    PageEnd m_page_end; // under m_counts_lock
};

} // namespace quillby
