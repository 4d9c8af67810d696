#include "quillby/base/repository.h"

#include "quillby/base/errors.h"
#include "quillby/base/search_index.h"
#include "quillby/base/text.h"

#include <QHash>
#include <QLoggingCategory>

#include <sqlite3.h>

namespace quillby {

namespace {
Q_LOGGING_CATEGORY(lcRepository, "quillby.repository")

Json variant_to_json(const QVariant& v)
{
    if (v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        Json arr = Json::array();
        for (const QVariant& item : v.toList())
            arr.push_back(variant_to_json(item));
        return arr;
    }
    default: return v.toString().toStdString();
    }
}
} // namespace

Repository::Repository(Database& db) : m_db(db) {}

std::vector<Row> Repository::accounts()
{
    return m_db.query(QStringLiteral("SELECT * FROM accounts ORDER BY label"));
}

std::optional<Row> Repository::account(qint64 account_id)
{
    auto rows = m_db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {account_id});
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

qint64 Repository::save_account(const QVariantMap& data, std::optional<qint64> account_id)
{
    QVariantList values;
    for (const char* key : {"label", "provider", "email", "host", "port", "username"}) {
        const QString name = QString::fromLatin1(key);
        if (!data.contains(name))
            throw InvalidValueError(QStringLiteral("Missing account field: ") + name);
        values.append(data.value(name));
    }
    values.append(data.contains(QStringLiteral("enabled")) ? data.value(QStringLiteral("enabled")).toLongLong()
                                                           : qlonglong(1));
    const QVariant mailboxes = data.contains(QStringLiteral("mailboxes"))
                                   ? data.value(QStringLiteral("mailboxes"))
                                   : QVariant(QStringList{QStringLiteral("INBOX")});
    values.append(json_text(variant_to_json(mailboxes), NonAscii::Escape));
    values.append(data.contains(QStringLiteral("sync_period_days")) ? data.value(QStringLiteral("sync_period_days"))
                                                                    : QVariant(qlonglong(30)));

    if (account_id && *account_id != 0) {
        values.append(*account_id);
        m_db.execute(QStringLiteral("UPDATE accounts SET label=?,provider=?,email=?,host=?,port=?,username=?,"
                                    "enabled=?,mailboxes=?,sync_period_days=? WHERE id=?"),
                     values);
        return *account_id;
    }
    return m_db
        .execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,enabled,mailboxes,"
                                "sync_period_days) VALUES(?,?,?,?,?,?,?,?,?)"),
                 values)
        .last_insert_id;
}

namespace {
// The account's filing records: the actions on attachments of its messages.
const char* const FILED_ACTIONS = "FROM actions WHERE attachment_id IN (SELECT a.id FROM attachments a JOIN messages m "
                                  "ON m.id=a.message_id WHERE m.account_id=?)";
} // namespace

qint64 Repository::filed_action_count(qint64 account_id)
{
    return m_db.query(QStringLiteral("SELECT COUNT(*) ") + QLatin1String(FILED_ACTIONS), {account_id})
        .front()
        .at(0)
        .toLongLong();
}

bool Repository::delete_account(qint64 account_id, const std::function<void()>& also)
{
    bool existed = false;
    m_db.transaction([&] {
        m_db.execute(QStringLiteral("DELETE ") + QLatin1String(FILED_ACTIONS), {account_id});
        existed = m_db.execute(QStringLiteral("DELETE FROM accounts WHERE id=?"), {account_id}).changes > 0;
        if (also)
            also();
    });
    return existed;
}

namespace {

const char* const ATTACHMENT_SELECT = "SELECT a.*,m.account_id,m.mailbox,m.uid,m.received_at,m.sender,m.subject "
                                      "FROM attachments a JOIN messages m ON m.id=a.message_id";
// The ids of a page of the ordered lists, newest message first through idx_messages_received: the
// messages drive the join, so a list stops after its limit instead of sorting every attachment; only
// attachments of messages received at the same second are sorted among themselves. Both indexes hold
// all this reads (a message's attachments with their status), so no table row is touched here: those
// a status filter leaves out cost no page reads of their own.
const char* const ORDERED_IDS = "SELECT a.id,m.received_at FROM messages m CROSS JOIN attachments a INDEXED BY "
                                "idx_attachments_message_status ON m.id=a.message_id";
// Then the page's rows by id, and only those. Sorting the wide rows themselves cost more than finding them.
const char* const ROWS_BY_ID = "SELECT a.*,m.account_id,m.mailbox,m.uid,m.received_at,m.sender,m.subject "
                               "FROM json_each(?) j CROSS JOIN attachments a ON a.id=j.value CROSS JOIN messages m "
                               "ON m.id=a.message_id";
const char* const ATTACHMENT_COUNT = "SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id=a.message_id";
const char* const ATTACHMENT_ORDER = " ORDER BY m.received_at DESC,a.id DESC";

// The conditions of attachments(status, search) with their parameters.
struct Filter {
    QStringList conditions;
    QVariantList params;

    [[nodiscard]] QString where() const
    {
        return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    }
};

// phrase: the search text as a query of the full-text index, when that answers it; otherwise the
// fields are matched with LIKE.
Filter attachment_filter(std::optional<AttachmentStatus> status, const QString& search,
                         const std::optional<QString>& phrase)
{
    Filter f;
    if (status) {
        // With the index the rows it finds drive the query, and each one's status is tested after; the
        // status index would otherwise walk every row of the status.
        f.conditions << (phrase ? QStringLiteral("+a.status=?") : QStringLiteral("a.status=?"));
        f.params << stored_text(*status);
    }
    if (phrase) {
        f.conditions << QStringLiteral("a.id IN (SELECT rowid FROM attachment_search WHERE attachment_search MATCH ?)");
        f.params << *phrase;
    } else if (!search.isEmpty()) {
        f.conditions << QStringLiteral("(a.original_filename LIKE ? OR m.sender LIKE ? OR a.company LIKE ? OR "
                                       "a.company_inn LIKE ? OR a.category LIKE ? OR a.document_number LIKE ?)");
        const QString pattern = QLatin1Char('%') + search + QLatin1Char('%');
        for (int i = 0; i < 6; ++i)
            f.params << pattern;
    }
    return f;
}

// Whether the folded search text occurs in one of the fields the search looks through.
bool fields_contain(const Row& row, const QString& folded)
{
    for (const char* column : {"original_filename", "sender", "company", "company_inn", "category", "document_number"})
        if (fold_case(row.text(QLatin1String(column))).contains(folded))
            return true;
    return false;
}

// The found rows, each with the column "snippet" after the others: for a row that the index found
// by its document's text alone, the piece of that text around the search text; otherwise empty.
std::vector<Row> with_snippets(Database& db, std::vector<Row> rows, const QString& search, bool indexed)
{
    if (rows.empty())
        return rows;
    auto columns = std::make_shared<QStringList>(rows.front().columns());
    columns->append(QStringLiteral("snippet"));
    const std::shared_ptr<const QStringList> shared = columns;
    const QString folded = fold_case(search);
    SearchIndex index(db);
    for (Row& row : rows) {
        QString snippet;
        if (indexed && !fields_contain(row, folded))
            snippet = excerpt(index.text(row.integer(QStringLiteral("id"))), folded);
        QVariantList values = row.values();
        values.append(snippet);
        row = Row(shared, std::move(values));
    }
    return rows;
}

} // namespace

// Whether a status (nullopt: every status but PROCESSED) has more than `rows` rows: a walk along
// idx_attachments_status that stops there. Every attachment has its message: the cascade removes them
// together on the connection that deletes.
bool Repository::status_has_more(std::optional<AttachmentStatus> status, qint64 rows)
{
    const QString where = !status ? QStringLiteral("status<>'PROCESSED'") : QStringLiteral("status=?");
    QVariantList params;
    if (status)
        params << stored_text(*status);
    params << rows;
    return !m_db.query(QStringLiteral("SELECT 1 FROM attachments INDEXED BY idx_attachments_status WHERE ") + where +
                           QStringLiteral(" LIMIT 1 OFFSET ?"),
                       params)
                .empty();
}

// Rows of a status, counted without the join for the same reason. The unfiled ones as the two ranges
// of idx_attachments_status on either side of the filed: with years of history the filed are most
// of the table, and neither the table nor their range is read.
Repository::CountState Repository::count_state()
{
    CountState state;
    state.connection = m_db.connection();
    // Inside a transaction its writes may yet be rolled back, which moves no count back: no state.
    if (sqlite3_get_autocommit(state.connection) == 0)
        return state;
    state.data_version = m_db.query(QStringLiteral("PRAGMA data_version")).front().at(0).toLongLong();
    state.schema_version = m_db.query(QStringLiteral("PRAGMA schema_version")).front().at(0).toLongLong();
    state.changes = sqlite3_total_changes(state.connection);
    return state;
}

std::map<QString, qint64>& Repository::counts_for(const CountState& state)
{
    if (m_counts.state.connection != state.connection || m_counts.state.data_version != state.data_version ||
        m_counts.state.schema_version != state.schema_version || m_counts.state.changes != state.changes)
        m_counts = Counts{state, {}};
    return m_counts.values;
}

qint64 Repository::counted(const QString& key, const std::function<qint64()>& count)
{
    const CountState state = count_state();
    if (state.data_version < 0)
        return count();
    {
        const std::lock_guard<std::mutex> lock(m_counts_lock);
        const std::map<QString, qint64>& kept = counts_for(state);
        if (const auto found = kept.find(key); found != kept.end())
            return found->second;
    }
    const qint64 value = count();
    // Kept for the state taken before counting: a change meanwhile moves the state, and so the next
    // call counts again.
    const std::lock_guard<std::mutex> lock(m_counts_lock);
    counts_for(state)[key] = value;
    return value;
}

namespace {
const QString UNFILED_COUNT = QStringLiteral("unfiled");
} // namespace

void Repository::keep_unfiled_count(const CountState& state, qint64 count)
{
    if (state.data_version < 0)
        return;
    // Kept for that state; if this connection has moved on since, the next call finds it stale.
    const std::lock_guard<std::mutex> lock(m_counts_lock);
    counts_for(state)[UNFILED_COUNT] = count;
}

bool Repository::unfiled_count_known()
{
    const CountState state = count_state();
    if (state.data_version < 0)
        return false;
    const std::lock_guard<std::mutex> lock(m_counts_lock);
    return counts_for(state).count(UNFILED_COUNT) > 0;
}

qint64 Repository::status_rows(std::optional<AttachmentStatus> status)
{
    const QString sql = !status ? QStringLiteral("SELECT (SELECT COUNT(*) FROM attachments WHERE "
                                                 "status<'PROCESSED')+(SELECT COUNT(*) FROM attachments "
                                                 "WHERE status>'PROCESSED')")
                                : QStringLiteral("SELECT COUNT(*) FROM attachments WHERE status=?");
    return m_db.query(sql, !status ? QVariantList{} : QVariantList{stored_text(*status)}).front().at(0).toLongLong();
}

namespace {

// A page of the ordered lists under a status condition (none, or one on a.status written with a unary
// plus, so that it is tested on the index entry and does not pick the status index): its ids in list
// order, then their rows, put back into that order. Existing rows change only on this thread (filing,
// undo, deletion) and the worker only adds, so the rows read second are those the ids were found
// for; the condition is applied again all the same, in case another program filed one in between.
std::vector<Row> ordered_page(Database& db, const QString& condition, const QVariantList& params, int limit, int offset,
                              Repository::PageEnd& end, const Repository::CountState& state)
{
    const QString where = condition.isEmpty() ? QString() : QString(QStringLiteral(" WHERE ") + condition);
    // The page after the one read last, with nothing changed since: it starts from where that one
    // ended, through the index, instead of walking the offset's rows again.
    const bool follows = state.data_version >= 0 && end.offset == offset && end.condition == condition &&
                         end.params == params && end.state.connection == state.connection &&
                         end.state.data_version == state.data_version &&
                         end.state.schema_version == state.schema_version && end.state.changes == state.changes &&
                         !end.received_at.isNull();
    std::vector<Row> ids;
    if (follows) {
        QVariantList after = params;
        after << end.received_at << end.received_at << end.id << limit;
        ids = db.query(QLatin1String(ORDERED_IDS) +
                           (where.isEmpty() ? QStringLiteral(" WHERE ") : where + QStringLiteral(" AND ")) +
                           QStringLiteral("m.received_at<=? AND (m.received_at<? OR a.id<?)") +
                           QLatin1String(ATTACHMENT_ORDER) + QStringLiteral(" LIMIT ?"),
                       after);
    }
    // Undated messages come last and are not reached that way: a short page is read the long way.
    if (!follows || static_cast<int>(ids.size()) < limit) {
        QVariantList page_params = params;
        page_params << limit << offset;
        ids = db.query(QLatin1String(ORDERED_IDS) + where + QLatin1String(ATTACHMENT_ORDER) +
                           QStringLiteral(" LIMIT ? OFFSET ?"),
                       page_params);
    }
    end = Repository::PageEnd{};
    if (ids.empty())
        return {};
    end = Repository::PageEnd{condition, params,           offset + static_cast<int>(ids.size()),
                              state,     ids.back().at(1), ids.back().at(0).toLongLong()};
    Json list = Json::array();
    QHash<qint64, qsizetype> place;
    place.reserve(static_cast<qsizetype>(ids.size()));
    for (const Row& id : ids) {
        const qint64 value = id.at(0).toLongLong();
        place.insert(value, static_cast<qsizetype>(list.size()));
        list.push_back(value);
    }
    QVariantList row_params{QString::fromStdString(list.dump())};
    row_params << params;
    std::vector<std::optional<Row>> placed(ids.size());
    for (Row& row : db.query(QLatin1String(ROWS_BY_ID) + where, row_params)) {
        const auto at = place.constFind(row.at(0).toLongLong());
        if (at != place.cend())
            placed[static_cast<size_t>(*at)] = std::move(row);
    }
    std::vector<Row> out;
    out.reserve(ids.size());
    for (std::optional<Row>& row : placed)
        if (row)
            out.push_back(std::move(*row));
    // A row gone between the two reads shifts the next page's offset: that one is read the long way.
    if (out.size() != ids.size())
        end = Repository::PageEnd{};
    return out;
}

} // namespace

std::vector<Row> Repository::page_in_order(const QString& condition, const QVariantList& params, int limit, int offset)
{
    const CountState state = count_state();
    PageEnd end;
    {
        const std::lock_guard<std::mutex> lock(m_counts_lock);
        end = m_page_end;
    }
    std::vector<Row> rows = ordered_page(m_db, condition, params, limit, offset, end, state);
    const std::lock_guard<std::mutex> lock(m_counts_lock);
    m_page_end = std::move(end);
    return rows;
}

std::vector<Row> Repository::attachments(std::optional<AttachmentStatus> status, const QString& search, int limit,
                                         int offset)
{
    // The newest messages first through their index when that fills the page: with no filter, or a
    // status with more rows than the page needs. A search text, or a status with few rows, is cheaper
    // the engine's way: every candidate, then a sort.
    const bool ordered = search.isEmpty() && (!status || status_has_more(status, static_cast<qint64>(limit) + offset));
    if (ordered)
        return !status ? page_in_order({}, {}, limit, offset)
                       : page_in_order(QStringLiteral("+a.status=?"), {stored_text(*status)}, limit, offset);
    const std::optional<QString> phrase = indexed_phrase(search);
    const Filter f = attachment_filter(status, search, phrase);
    QVariantList params = f.params;
    params << limit << offset;
    std::vector<Row> rows = m_db.query(QLatin1String(ATTACHMENT_SELECT) + f.where() + QLatin1String(ATTACHMENT_ORDER) +
                                           QStringLiteral(" LIMIT ? OFFSET ?"),
                                       params);
    if (search.isEmpty())
        return rows;
    return with_snippets(m_db, std::move(rows), search, phrase.has_value());
}

std::optional<QString> Repository::indexed_phrase(const QString& search)
{
    if (search.isEmpty())
        return std::nullopt;
    std::optional<QString> phrase = SearchIndex::phrase(search);
    // Until the rows of an older file are all in the index, only LIKE finds every one.
    if (phrase && !SearchIndex(m_db).complete())
        return std::nullopt;
    return phrase;
}

qint64 Repository::attachment_count(std::optional<AttachmentStatus> status, const QString& search)
{
    const QString key = QString(QStringLiteral("attachments:") + (status ? stored_text(*status) : QString()) +
                                QLatin1Char(':') + search);
    return counted(key, [&] {
        if (search.isEmpty())
            return !status ? m_db.query(QStringLiteral("SELECT COUNT(*) FROM attachments")).front().at(0).toLongLong()
                           : status_rows(status);
        const Filter f = attachment_filter(status, search, indexed_phrase(search));
        return m_db.query(QLatin1String(ATTACHMENT_COUNT) + f.where(), f.params).front().at(0).toLongLong();
    });
}

std::vector<Row> Repository::unfiled_attachments(int limit, int offset)
{
    if (status_has_more(std::nullopt, static_cast<qint64>(limit) + offset))
        return page_in_order(QStringLiteral("+a.status<>'PROCESSED'"), {}, limit, offset);
    return m_db.query(QLatin1String(ATTACHMENT_SELECT) +
                          QStringLiteral(" WHERE (a.status<'PROCESSED' OR a.status>'PROCESSED')") +
                          QLatin1String(ATTACHMENT_ORDER) + QStringLiteral(" LIMIT ? OFFSET ?"),
                      {limit, offset});
}

qint64 Repository::unfiled_count()
{
    return counted(UNFILED_COUNT, [this] { return status_rows(std::nullopt); });
}

bool Repository::unfiled_more_than(qint64 rows)
{
    return status_has_more(std::nullopt, rows);
}

namespace {

// A set of texts as one JSON array, bound as a single parameter and read with json_each(): no value
// ever becomes part of a statement.
QString json_list(const std::set<QString>& values)
{
    Json list = Json::array();
    for (const QString& value : values)
        list.push_back(value.toStdString());
    return QString::fromStdString(list.dump());
}

// How many attachments meet `condition` (with its parameters) and have one of the checksums.
qint64 count_with(Database& db, const QString& condition, QVariantList params, const std::set<QString>& checksums)
{
    if (checksums.empty())
        return 0;
    params << json_list(checksums);
    return db
        .query(QString(QStringLiteral("SELECT COUNT(*) FROM attachments WHERE ") + condition +
                       QStringLiteral(" AND checksum IN (SELECT value FROM json_each(?))")),
               params)
        .front()
        .at(0)
        .toLongLong();
}

} // namespace

namespace {

// Each kind of row left out is counted through its own index, none twice: the hidden contents by
// checksum, then the signatures, then the pictures left out by intake.
qint64 count_left_out(Database& db, const QString& condition, const QVariantList& params,
                      const std::set<QString>& checksums, bool pictures)
{
    const auto count = [&](const QString& kind) {
        QVariantList all = params;
        all << json_list(checksums);
        return db
            .query(QString(QStringLiteral("SELECT COUNT(*) FROM attachments WHERE ") + condition +
                           QStringLiteral(" AND ") + kind +
                           QStringLiteral(" AND checksum NOT IN (SELECT value FROM json_each(?))")),
                   all)
            .front()
            .at(0)
            .toLongLong();
    };
    qint64 out = count_with(db, condition, params, checksums);
    out += count(QStringLiteral("signature_of IS NOT NULL"));
    if (pictures)
        out += count(QStringLiteral("hidden_reason<>'' AND signature_of IS NULL"));
    return out;
}

} // namespace

qint64 Repository::unfiled_left_out(const std::set<QString>& checksums, bool pictures)
{
    return count_left_out(m_db, QStringLiteral("status<>'PROCESSED'"), {}, checksums, pictures);
}

qint64 Repository::left_out_after(qint64 after, const std::set<QString>& checksums, bool pictures)
{
    return count_left_out(m_db, QStringLiteral("id>?"), {after}, checksums, pictures);
}

std::map<QString, Repository::FirstCopy> Repository::first_new_copies(const std::set<QString>& checksums)
{
    std::map<QString, FirstCopy> firsts;
    if (checksums.empty())
        return firsts;
    // The checksum index finds the page's few contents; the status index would walk every new row.
    const std::vector<Row> rows = m_db.query(
        QStringLiteral("SELECT checksum,id,sender,received_at FROM (SELECT a.checksum,a.id,m.sender,m.received_at,"
                       "ROW_NUMBER() OVER (PARTITION BY a.checksum ORDER BY m.received_at,a.id) AS first FROM "
                       "attachments a JOIN messages m ON m.id=a.message_id WHERE +a.status='NEW' AND a.checksum IN "
                       "(SELECT value FROM json_each(?))) WHERE first=1"),
        {json_list(checksums)});
    for (const Row& row : rows)
        firsts.emplace(row.text(QStringLiteral("checksum")),
                       FirstCopy{row.integer(QStringLiteral("id")), row.text(QStringLiteral("sender")),
                                 row.text(QStringLiteral("received_at"))});
    return firsts;
}

std::set<QString> Repository::shared_checksums(const std::set<QString>& checksums)
{
    std::set<QString> shared;
    if (checksums.empty())
        return shared;
    for (const Row& row :
         m_db.query(QStringLiteral("SELECT checksum FROM attachments INDEXED BY idx_attachments_checksum "
                                   "WHERE checksum IN (SELECT value FROM json_each(?)) GROUP BY "
                                   "checksum HAVING COUNT(*)>1"),
                    {json_list(checksums)}))
        shared.insert(row.text(QStringLiteral("checksum")));
    return shared;
}

namespace {

// A company's name as two writings of it compare: case, quotes and runs of spaces aside.
QString comparable_name(const QString& name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : fold_case(name)) {
        if (c == u'"' || c == u'\'' || c == u'«' || c == u'»' || c == u'“' || c == u'”' || c == u'„')
            continue;
        out += c.isSpace() ? QChar(u' ') : c;
    }
    return out.simplified();
}

} // namespace

std::optional<Repository::FiledDocument> Repository::filed_same_document(const Attachment& item)
{
    const QString inn = item.company_inn.trimmed();
    const QString name = comparable_name(item.company);
    if (item.document_number.isEmpty() || item.document_date.isEmpty() || (inn.isEmpty() && name.isEmpty()))
        return std::nullopt;
    // Through the partial index of filed documents by number and date; few rows share both.
    const std::vector<Row> rows = m_db.query(
        QStringLiteral("SELECT id,company,company_inn,suggested_folder,suggested_name,processed_at FROM attachments "
                       "WHERE status='PROCESSED' AND document_number=? AND document_date=? AND id<>? "
                       "ORDER BY processed_at DESC,id DESC"),
        {item.document_number, item.document_date, item.id.value_or(0)});
    for (const Row& row : rows) {
        // By ИНН when both have one; a side without it is compared by name.
        const QString filed_inn = row.text(QStringLiteral("company_inn"));
        const bool same = !inn.isEmpty() && !filed_inn.isEmpty()
                              ? filed_inn == inn
                              : !name.isEmpty() && comparable_name(row.text(QStringLiteral("company"))) == name;
        if (same)
            return FiledDocument{row.integer(QStringLiteral("id")), row.text(QStringLiteral("suggested_folder")),
                                 row.text(QStringLiteral("suggested_name")), row.text(QStringLiteral("processed_at"))};
    }
    return std::nullopt;
}

qint64 Repository::last_attachment_id()
{
    return m_db.query(QStringLiteral("SELECT COALESCE(MAX(id),0) FROM attachments")).front().at(0).toLongLong();
}

std::map<QString, Repository::FiledCopy> Repository::latest_filed_copies(const std::set<QString>& checksums)
{
    std::map<QString, FiledCopy> copies;
    if (checksums.empty())
        return copies;
    // The index on checksum finds each one's filings.
    const std::vector<Row> rows = m_db.query(
        QStringLiteral("SELECT checksum,suggested_folder,suggested_name FROM (SELECT checksum,suggested_folder,"
                       "suggested_name,ROW_NUMBER() OVER (PARTITION BY checksum ORDER BY processed_at DESC,id DESC) "
                       "AS newest FROM attachments WHERE +status='PROCESSED' AND checksum IN (SELECT value FROM "
                       "json_each(?))) WHERE newest=1"),
        {json_list(checksums)});
    for (const Row& row : rows)
        copies.emplace(row.text(QStringLiteral("checksum")), FiledCopy{row.text(QStringLiteral("suggested_folder")),
                                                                       row.text(QStringLiteral("suggested_name"))});
    return copies;
}

std::optional<Row> Repository::attachment_row(qint64 id)
{
    auto rows = m_db.query(QLatin1String(ATTACHMENT_SELECT) + QStringLiteral(" WHERE a.id=?"), {id});
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

qint64 Repository::each_attachment(std::optional<AttachmentStatus> status, const QString& search,
                                   const std::function<void(const Row&)>& visit)
{
    // One statement stepped to its end: one snapshot, and only the current row in memory.
    const Filter f = attachment_filter(status, search, indexed_phrase(search));
    return m_db.each(QLatin1String(ATTACHMENT_SELECT) + f.where() + QLatin1String(ATTACHMENT_ORDER), f.params, visit);
}

qint64 Repository::each_filed_log_row(const QString& search, const std::function<void(const Row&)>& visit)
{
    static const QString columns =
        QStringLiteral("SELECT a.id,a.processed_at,m.sender,a.original_filename,a.category,a.company,a.company_inn,"
                       "a.document_number,a.document_date,a.amount,a.currency,a.suggested_folder,a.suggested_name ");
    const QString filed = stored_text(AttachmentStatus::Processed);
    if (search.isEmpty())
        return m_db.each(columns +
                             QStringLiteral("FROM messages m CROSS JOIN attachments a INDEXED BY "
                                            "idx_attachments_message_status ON m.id=a.message_id WHERE a.status=?") +
                             QLatin1String(ATTACHMENT_ORDER),
                         {filed}, visit);
    const Filter f = attachment_filter(AttachmentStatus::Processed, search, indexed_phrase(search));
    return m_db.each(columns + QStringLiteral("FROM attachments a JOIN messages m ON m.id=a.message_id") + f.where() +
                         QLatin1String(ATTACHMENT_ORDER),
                     f.params, visit);
}

namespace {
const char* const ACTION_JOIN = " FROM actions ac JOIN attachments a ON a.id=ac.attachment_id";
constexpr const char* RULES_SELECT = "SELECT * FROM rules ORDER BY priority,id";

// A rule map from its row; a real priority stays a real. Throws InvalidValueError on unreadable JSON.
Json rule_of(const Row& row)
{
    Json rule = Json::object();
    for (const auto& [column, value] : row.items()) {
        const std::string key = column.toStdString();
        if (column == QLatin1String("conditions") || column == QLatin1String("actions"))
            rule[key] = parse_json(value.toString());
        else
            rule[key] = variant_to_json(value);
    }
    return rule;
}
} // namespace

std::vector<Row> Repository::actions(int limit, int offset)
{
    return m_db.query(QStringLiteral("SELECT ac.*,a.original_filename") + QLatin1String(ACTION_JOIN) +
                          QStringLiteral(" ORDER BY ac.id DESC LIMIT ? OFFSET ?"),
                      {limit, offset});
}

qint64 Repository::action_count()
{
    // An action always has its attachment: the reference is enforced and does not cascade, and an
    // account's actions are deleted before its attachments. Counting the table alone spares the join.
    return counted(QStringLiteral("actions"), [this] {
        return m_db.query(QStringLiteral("SELECT COUNT(*) FROM actions")).front().at(0).toLongLong();
    });
}

std::optional<Row> Repository::action(qint64 id)
{
    auto rows = m_db.query(QStringLiteral("SELECT * FROM actions WHERE id=?"), {id});
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

std::optional<qint64> Repository::filing_action(qint64 attachment_id)
{
    const auto rows = m_db.query(
        QStringLiteral("SELECT id FROM actions WHERE attachment_id=? AND status='DONE' ORDER BY id DESC LIMIT 1"),
        {attachment_id});
    if (rows.empty())
        return std::nullopt;
    return rows.front().integer(QStringLiteral("id"));
}

std::vector<Json> Repository::rules()
{
    std::vector<Json> out;
    for (const Row& row : m_db.query(QLatin1String(RULES_SELECT)))
        out.push_back(rule_of(row));
    return out;
}

std::vector<Row> Repository::rule_rows()
{
    return m_db.query(QLatin1String(RULES_SELECT));
}

qint64 Repository::add_rule(const QString& name, bool trusted, const Json& conditions, const Json& actions)
{
    return m_db
        .execute(QStringLiteral("INSERT INTO rules(name,trusted,conditions,actions) VALUES(?,?,?,?)"),
                 {name, trusted ? 1 : 0, json_text(conditions, NonAscii::Keep), json_text(actions, NonAscii::Keep)})
        .last_insert_id;
}

namespace {

// A priority as SQLite should keep it: a whole number or a real as a number, anything else as text.
QVariant priority_value(const Json& priority)
{
    if (priority.is_number_integer())
        return QVariant::fromValue(priority.get<qint64>());
    if (priority.is_number())
        return priority.get<double>();
    if (priority.is_string())
        return QString::fromStdString(priority.get<std::string>());
    return QVariant::fromValue(qint64(100));
}

} // namespace

qint64 Repository::add_rule(const QString& name, bool trusted, const Json& conditions, const Json& actions,
                            const Json& priority)
{
    return m_db
        .execute(QStringLiteral("INSERT INTO rules(name,trusted,priority,conditions,actions) VALUES(?,?,?,?,?)"),
                 {name, trusted ? 1 : 0, priority_value(priority), json_text(conditions, NonAscii::Keep),
                  json_text(actions, NonAscii::Keep)})
        .last_insert_id;
}

bool Repository::update_rule(qint64 id, const QString& name, bool trusted, const Json& priority, const Json& conditions,
                             const Json& actions)
{
    return m_db.execute(
                   QStringLiteral("UPDATE rules SET name=?,trusted=?,priority=?,conditions=?,actions=? WHERE id=?"),
                   {name, trusted ? 1 : 0, priority_value(priority), json_text(conditions, NonAscii::Keep),
                    json_text(actions, NonAscii::Keep), id})
               .changes > 0;
}

bool Repository::delete_rule(qint64 id)
{
    return m_db.execute(QStringLiteral("DELETE FROM rules WHERE id=?"), {id}).changes > 0;
}

bool Repository::set_rule_enabled(qint64 id, bool enabled)
{
    return m_db.execute(QStringLiteral("UPDATE rules SET enabled=? WHERE id=?"), {enabled ? 1 : 0, id}).changes > 0;
}

void Repository::save_analysis(const Attachment& item)
{
    if (!item.id)
        throw InvalidValueError(QStringLiteral("The attachment has no id"));
    const auto nn = [](const QString& text) { return text.isNull() ? QStringLiteral("") : text; };
    m_db.execute(QStringLiteral("UPDATE attachments SET category=?,confidence=?,company=?,company_inn=?,"
                                "document_number=?,document_date=?,amount=?,currency=? WHERE id=?"),
                 {nn(item.category), nn(item.confidence), nn(item.company), nn(item.company_inn),
                  nn(item.document_number), nn(item.document_date), nn(item.amount), nn(item.currency), *item.id});
}

Repository::ReadableRules Repository::readable_rules()
{
    ReadableRules out;
    for (const Row& row : m_db.query(QLatin1String(RULES_SELECT))) {
        try {
            out.rules.push_back(rule_of(row));
        } catch (const std::exception& e) {
            out.unreadable.push_back(
                {row.integer(QStringLiteral("id")), row.text(QStringLiteral("name")), QString::fromUtf8(e.what())});
        }
    }
    return out;
}

Attachment Repository::attachment(const Row& row)
{
    Attachment item;
    item.account_id = row.integer(QStringLiteral("account_id"));
    item.mailbox = row.text(QStringLiteral("mailbox"));
    item.message_uid = row.text(QStringLiteral("uid"));
    item.attachment_index = row.integer(QStringLiteral("attachment_index"));
    item.received_at = parse_iso_datetime(row.text(QStringLiteral("received_at")));
    if (!item.received_at.isValid()) {
        // The schema allows a null or foreign value; such a row still lists, dated by its intake.
        qCWarning(lcRepository) << "attachment" << row.integer(QStringLiteral("id"))
                                << "has an unreadable received time" << row.text(QStringLiteral("received_at"))
                                << "- using its created_at";
        item.received_at = parse_iso_datetime(row.text(QStringLiteral("created_at")));
        if (!item.received_at.isValid())
            item.received_at = QDateTime::currentDateTimeUtc().toOffsetFromUtc(0);
    }
    item.sender = row.text(QStringLiteral("sender"));
    item.subject = row.text(QStringLiteral("subject"));
    item.original_filename = row.text(QStringLiteral("original_filename"));
    item.content_type = row.text(QStringLiteral("content_type"));
    item.size = row.integer(QStringLiteral("size"));
    item.checksum = row.text(QStringLiteral("checksum"));
    item.staging_path = row.text(QStringLiteral("staging_path"));
    if (!row.is_null(QStringLiteral("id")))
        item.id = row.integer(QStringLiteral("id"));
    item.category = row.text(QStringLiteral("category"));
    item.confidence = row.text(QStringLiteral("confidence"));
    item.company = row.text(QStringLiteral("company"));
    item.company_inn = row.text(QStringLiteral("company_inn"));
    item.document_number = row.text(QStringLiteral("document_number"));
    item.document_date = row.text(QStringLiteral("document_date"));
    item.amount = row.text(QStringLiteral("amount"));
    item.currency = row.text(QStringLiteral("currency"));
    item.status = attachment_status(row);
    if (row.contains(QStringLiteral("container_id")) && !row.is_null(QStringLiteral("container_id")))
        item.container_id = row.integer(QStringLiteral("container_id"));
    if (row.contains(QStringLiteral("archive_path")))
        item.archive_path = row.text(QStringLiteral("archive_path"));
    if (row.contains(QStringLiteral("note")))
        item.note = row.text(QStringLiteral("note"));
    return item;
}

AttachmentStatus Repository::attachment_status(const Row& row)
{
    const QString stored = row.text(QStringLiteral("status"));
    if (const std::optional<AttachmentStatus> status = attachment_status_from(stored))
        return *status;
    qCWarning(lcRepository) << "attachment" << row.integer(QStringLiteral("id")) << "has an unknown status" << stored;
    return AttachmentStatus::New;
}

ActionStatus Repository::action_status(const Row& row)
{
    const QString stored = row.text(QStringLiteral("status"));
    if (const std::optional<ActionStatus> status = action_status_from(stored))
        return *status;
    qCWarning(lcRepository) << "action" << row.integer(QStringLiteral("id")) << "has an unknown status" << stored;
    return ActionStatus::Undone;
}

} // namespace quillby
