#include "quillby/base/database.h"

#include "quillby/base/errors.h"
#include "quillby/base/platform.h"
#include "quillby/base/text.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace quillby {

const char* const Database::SCHEMA = R"SQL(PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    label TEXT NOT NULL,
    provider TEXT NOT NULL,
    email TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 993,
    security TEXT NOT NULL DEFAULT 'SSL',
    username TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    mailboxes TEXT NOT NULL DEFAULT '["INBOX"]',
    sync_period_days INTEGER NOT NULL DEFAULT 30,
    last_sync_at TEXT,
    last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid TEXT NOT NULL,
    received_at TEXT,
    sender TEXT NOT NULL DEFAULT '',
    subject TEXT NOT NULL DEFAULT '',
    processed INTEGER NOT NULL DEFAULT 0,
    UNIQUE(account_id,mailbox,uid)
);
CREATE INDEX IF NOT EXISTS idx_messages_received ON messages(received_at);
-- The messages stored under an earlier UIDVALIDITY ("v<old>:<uid>"), which intake looks through for
-- every new message: only those, by what a returning copy must match.
CREATE INDEX IF NOT EXISTS idx_messages_retired ON messages(account_id,mailbox,sender,subject,received_at)
    WHERE uid>='v' AND uid<'w';
-- The same lookup for a copy kept in another mailbox of the account: without it a message with no
-- date reads every message of the account.
CREATE INDEX IF NOT EXISTS idx_messages_copies ON messages(account_id,sender,subject,received_at);
CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    attachment_index INTEGER NOT NULL,
    original_filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    checksum TEXT NOT NULL,
    staging_path TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'Other',
    confidence TEXT NOT NULL DEFAULT 'LOW',
    company TEXT NOT NULL DEFAULT '',
    document_number TEXT NOT NULL DEFAULT '',
    document_date TEXT NOT NULL DEFAULT '',
    amount TEXT NOT NULL DEFAULT '',
    currency TEXT NOT NULL DEFAULT '',
    suggested_folder TEXT NOT NULL DEFAULT '',
    suggested_name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'NEW',
    matched_rule_id INTEGER,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    processed_at TEXT,
    company_inn TEXT NOT NULL DEFAULT '',
    container_id INTEGER,
    archive_path TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    signature_of INTEGER,
    hidden_reason TEXT NOT NULL DEFAULT '',
    UNIQUE(message_id,attachment_index)
);
CREATE INDEX IF NOT EXISTS idx_attachments_status ON attachments(status,id);
CREATE INDEX IF NOT EXISTS idx_attachments_checksum ON attachments(checksum);
CREATE INDEX IF NOT EXISTS idx_attachments_message_status ON attachments(message_id,status);
CREATE INDEX IF NOT EXISTS idx_attachments_filed_document ON attachments(document_number,document_date)
    WHERE status='PROCESSED';
CREATE TABLE IF NOT EXISTS rules (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 100,
    enabled INTEGER NOT NULL DEFAULT 1,
    trusted INTEGER NOT NULL DEFAULT 0,
    conditions TEXT NOT NULL DEFAULT '{}',
    actions TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS actions (
    id INTEGER PRIMARY KEY,
    attachment_id INTEGER NOT NULL REFERENCES attachments(id),
    action_type TEXT NOT NULL,
    source_path TEXT NOT NULL,
    destination_path TEXT NOT NULL,
    created_dirs TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'DONE',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    undone_at TEXT,
    error TEXT NOT NULL DEFAULT '',
    unit_of INTEGER
);
-- The reference's own index: a connection that enforces foreign keys looks for the actions of every
-- attachment it inserts or deletes.
CREATE INDEX IF NOT EXISTS idx_actions_attachment ON actions(attachment_id);
CREATE TABLE IF NOT EXISTS counterparties (
    inn TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kpp TEXT NOT NULL DEFAULT '',
    last_seen TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS recognition_retries (
    attachment_id INTEGER PRIMARY KEY REFERENCES attachments(id) ON DELETE CASCADE,
    stored TEXT NOT NULL DEFAULT '[]',
    unread INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_runs (
    id INTEGER PRIMARY KEY,
    account_id INTEGER,
    started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    finished_at TEXT,
    status TEXT NOT NULL DEFAULT 'RUNNING',
    messages_seen INTEGER NOT NULL DEFAULT 0,
    attachments_found INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS mailbox_states (
    account_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uidvalidity INTEGER,
    folder TEXT NOT NULL DEFAULT '',
    PRIMARY KEY(account_id,mailbox)
);
CREATE TABLE IF NOT EXISTS mailbox_retries (
    account_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    reason TEXT NOT NULL DEFAULT '',
    PRIMARY KEY(account_id,mailbox,uid)
);
)SQL";

namespace {

// The full-text index the search looks through, one row per attachment under its id: the searched
// fields folded as the search folds its text (quillby_fold), and the document's text as read. Triggers
// keep it in step, so whatever writes an attachment writes its entry in the same transaction. A file
// made before the index gets it empty, with the mark search_backfill: the rows with lower ids than
// `below` may still be missing, and SearchIndex::build() adds them; 0 when none can be.
const char* const SEARCH_SCHEMA = R"SQL(
CREATE VIRTUAL TABLE attachment_search USING fts5(original_filename, sender, company, company_inn, category,
    document_number, text, tokenize='trigram');
CREATE TABLE search_backfill (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    below INTEGER NOT NULL
);
INSERT INTO search_backfill(id,below) SELECT 1,COALESCE(MAX(id)+1,0) FROM attachments;
CREATE TRIGGER attachment_search_insert AFTER INSERT ON attachments BEGIN
    INSERT INTO attachment_search(rowid,original_filename,sender,company,company_inn,category,document_number,text)
    VALUES(new.id,quillby_fold(new.original_filename),
           quillby_fold((SELECT sender FROM messages WHERE id=new.message_id)),quillby_fold(new.company),
           quillby_fold(new.company_inn),quillby_fold(new.category),quillby_fold(new.document_number),'');
END;
CREATE TRIGGER attachment_search_update AFTER UPDATE OF original_filename,company,company_inn,category,
    document_number,message_id ON attachments
    WHEN old.original_filename IS NOT new.original_filename OR old.company IS NOT new.company
      OR old.company_inn IS NOT new.company_inn OR old.category IS NOT new.category
      OR old.document_number IS NOT new.document_number OR old.message_id IS NOT new.message_id BEGIN
    UPDATE attachment_search SET original_filename=quillby_fold(new.original_filename),
        sender=quillby_fold((SELECT sender FROM messages WHERE id=new.message_id)),company=quillby_fold(new.company),
        company_inn=quillby_fold(new.company_inn),category=quillby_fold(new.category),
        document_number=quillby_fold(new.document_number)
    WHERE rowid=new.id;
END;
CREATE TRIGGER attachment_search_delete AFTER DELETE ON attachments BEGIN
    DELETE FROM attachment_search WHERE rowid=old.id;
END;
CREATE TRIGGER attachment_search_sender AFTER UPDATE OF sender ON messages WHEN old.sender IS NOT new.sender BEGIN
    UPDATE attachment_search SET sender=quillby_fold(new.sender)
    WHERE rowid IN (SELECT id FROM attachments WHERE message_id=new.id);
END;
)SQL";

constexpr int BUSY_TIMEOUT_MS = 30000;

QString engine_message(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// The errno of the last failed write that SQLite met: sqlite3_system_errno() when it kept one, else what
// the journal (the WAL) or the database file itself remembers. 0 when none.
int last_write_errno(sqlite3* db)
{
    if (const int system = sqlite3_system_errno(db); system != 0)
        return system;
    int error = 0;
    sqlite3_file* journal = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal &&
        journal->pMethods && journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &error) == SQLITE_OK &&
        error != 0)
        return error;
    error = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &error) == SQLITE_OK)
        return error;
    return 0;
}

// The engine's failure as the kind it is: a full disk (SQLite's own "database or disk is full", or a
// write the system refused for want of space or quota) names the database's folder, so that a run
// ends at once instead of charging a message with it.
[[noreturn]] void throw_engine_error(sqlite3* db)
{
    const int code = sqlite3_extended_errcode(db) & 0xff;
    const int system = code == SQLITE_IOERR ? last_write_errno(db) : 0;
    const bool refused_write = code == SQLITE_IOERR && platform::is_disk_full(system);
    if (code == SQLITE_FULL || refused_write) {
        const char* file = sqlite3_db_filename(db, "main");
        const QString folder = file && *file ? QFileInfo(QString::fromUtf8(file)).absolutePath() : QString();
        // "database or disk is full" is SQLite's own word; an over-quota write has only the system's.
        throw DiskFullError(QDir::toNativeSeparators(folder),
                            refused_write ? platform::system_message(system) : engine_message(db));
    }
    throw DatabaseError(engine_message(db));
}

bool has_column(sqlite3* db, const char* table, const char* column)
{
    sqlite3_stmt* statement = nullptr;
    const QByteArray sql = QByteArray("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name=?";
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
        throw DatabaseError(engine_message(db));
    sqlite3_bind_text(statement, 1, column, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw DatabaseError(engine_message(db));
    return rc == SQLITE_ROW;
}

// Columns added since a file was created; CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr AddedColumn ADDED_COLUMNS[] = {{"attachments", "company_inn", "TEXT NOT NULL DEFAULT ''"},
                                         {"attachments", "container_id", "INTEGER"},
                                         {"attachments", "archive_path", "TEXT NOT NULL DEFAULT ''"},
                                         {"attachments", "note", "TEXT NOT NULL DEFAULT ''"},
                                         {"recognition_retries", "unread", "INTEGER NOT NULL DEFAULT 0"},
                                         {"attachments", "signature_of", "INTEGER"},
                                         {"attachments", "hidden_reason", "TEXT NOT NULL DEFAULT ''"},
                                         {"actions", "unit_of", "INTEGER"}};

// Indexes on added columns, made once the columns are there.
const char* const ADDED_INDEXES =
    // A document's signatures, found when it is filed.
    "CREATE INDEX IF NOT EXISTS idx_attachments_signature_of ON attachments(signature_of) "
    "WHERE signature_of IS NOT NULL;"
    // The pictures intake left out of the Inbox, listed under "Скрытые вложения".
    "CREATE INDEX IF NOT EXISTS idx_attachments_hidden ON attachments(checksum) WHERE hidden_reason<>'';"
    // The signatures' actions, undone with their document's.
    "CREATE INDEX IF NOT EXISTS idx_actions_unit_of ON actions(unit_of) WHERE unit_of IS NOT NULL;";

// Another process may add the same column at the same moment: it is looked for again after a failure.
void add_missing_columns(sqlite3* db)
{
    for (const AddedColumn& a : ADDED_COLUMNS) {
        if (has_column(db, a.table, a.column))
            continue;
        const QByteArray sql = QByteArray("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + ' ' + a.definition;
        if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK &&
            !has_column(db, a.table, a.column))
            throw DatabaseError(engine_message(db));
    }
}

void add_missing_indexes(sqlite3* db)
{
    char* error = nullptr;
    if (sqlite3_exec(db, ADDED_INDEXES, nullptr, nullptr, &error) != SQLITE_OK) {
        const QString message = QString::fromUtf8(error ? error : sqlite3_errmsg(db));
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

// What a mailbox state kept in the settings table as JSON under "mailbox:<account id>:<mailbox>" said;
// nullopt for a key of another form. Unreadable parts read as absent, as they always did.
struct OldMailboxState {
    qint64 account_id = 0;
    QString mailbox;
    QVariant uidvalidity;
    QString folder;
    std::vector<std::tuple<qint64, qint64, QString>> retries; // uid, attempts, reason
};

std::optional<OldMailboxState> old_mailbox_state(const QString& key, const QString& text)
{
    static const QString prefix = QStringLiteral("mailbox:");
    const qsizetype colon = key.indexOf(QLatin1Char(':'), prefix.size());
    if (!key.startsWith(prefix) || colon < 0)
        return std::nullopt;
    bool ok = false;
    OldMailboxState state;
    state.account_id = key.mid(prefix.size(), colon - prefix.size()).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    state.mailbox = key.mid(colon + 1);
    Json value;
    try {
        value = parse_json(text);
    } catch (const InvalidValueError&) {
        return state;
    }
    if (!value.is_object())
        return state;
    if (const auto v = value.find("uidvalidity"); v != value.end() && v->is_number_integer())
        state.uidvalidity = QVariant::fromValue(v->get<qint64>());
    if (const auto f = value.find("folder"); f != value.end() && f->is_string())
        state.folder = QString::fromStdString(f->get<std::string>());
    if (const auto r = value.find("retry"); r != value.end() && r->is_object()) {
        for (const auto& [uid, entry] : r->items()) {
            const qint64 number = QString::fromStdString(uid).toLongLong(&ok);
            if (!ok || number <= 0 || !entry.is_object())
                continue;
            const auto attempts = entry.find("attempts");
            const auto reason = entry.find("reason");
            state.retries.emplace_back(
                number, attempts != entry.end() && attempts->is_number_integer() ? attempts->get<qint64>() : 0,
                reason != entry.end() && reason->is_string() ? QString::fromStdString(reason->get<std::string>())
                                                             : QString(QStringLiteral("")));
        }
    }
    return state;
}

// Mailbox states move from the settings table to their own tables in one transaction: a crash
// leaves either the old rows or the new ones complete. A row written again by an older version
// wins over what was moved before, being newer.
void move_mailbox_states(Database& db)
{
    const QString old_rows =
        QStringLiteral("SELECT key,value FROM settings WHERE key>='mailbox:' AND key<'mailbox;' ORDER BY key");
    // Most opens find nothing to move and take no write lock; the key's range is one index seek.
    if (db.query(QStringLiteral("SELECT 1 FROM settings WHERE key>='mailbox:' AND key<'mailbox;' LIMIT 1")).empty())
        return;
    db.transaction([&] {
        const std::vector<Row> rows = db.query(old_rows);
        for (const Row& row : rows) {
            const QString key = row.text(QStringLiteral("key"));
            const std::optional<OldMailboxState> state = old_mailbox_state(key, row.text(QStringLiteral("value")));
            if (!state)
                continue;
            db.execute(QStringLiteral("INSERT INTO mailbox_states(account_id,mailbox,uidvalidity,folder) "
                                      "VALUES(?,?,?,?) ON CONFLICT(account_id,mailbox) DO UPDATE SET "
                                      "uidvalidity=excluded.uidvalidity,folder=excluded.folder"),
                       {state->account_id, state->mailbox, state->uidvalidity, state->folder});
            db.execute(QStringLiteral("DELETE FROM mailbox_retries WHERE account_id=? AND mailbox=?"),
                       {state->account_id, state->mailbox});
            for (const auto& [uid, attempts, reason] : state->retries)
                db.execute(QStringLiteral("INSERT INTO mailbox_retries(account_id,mailbox,uid,attempts,reason) "
                                          "VALUES(?,?,?,?,?)"),
                           {state->account_id, state->mailbox, uid, attempts, reason});
            db.execute(QStringLiteral("DELETE FROM settings WHERE key=?"), {key});
        }
    });
}

void run_script(sqlite3* db, const char* script)
{
    char* error = nullptr;
    if (sqlite3_exec(db, script, nullptr, nullptr, &error) != SQLITE_OK) {
        const QString message = QString::fromUtf8(error ? error : sqlite3_errmsg(db));
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

bool has_search_index(sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name='attachment_search'", -1, &statement, nullptr) !=
        SQLITE_OK)
        throw DatabaseError(engine_message(db));
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw DatabaseError(engine_message(db));
    return rc == SQLITE_ROW;
}

// Creates the search index once, in one transaction with the mark of the rows it lacks; another
// process opening the file at the same moment finds it made when its own transaction begins.
void add_search_index(sqlite3* db)
{
    if (has_search_index(db))
        return;
    run_script(db, "BEGIN IMMEDIATE");
    try {
        if (!has_search_index(db))
            run_script(db, SEARCH_SCHEMA);
        run_script(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

qint64 pragma_value(sqlite3* db, const char* pragma)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr) != SQLITE_OK)
        throw DatabaseError(engine_message(db));
    const int rc = sqlite3_step(statement);
    const qint64 value = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW)
        throw DatabaseError(engine_message(db));
    return value;
}

// The mark of a file this version has brought up to date, kept as its user_version: a digest of
// everything the steps at open make, and of the schema cookie, which every change of the schema
// moves (by any version, by hand, by a step half done). A file with the mark needs none of the steps;
// one without it goes through them all again, each of which leaves what is there as it is.
qint64 schema_mark(qint64 schema_version)
{
    QByteArray made = QByteArray(Database::SCHEMA) + SEARCH_SCHEMA + ADDED_INDEXES;
    for (const AddedColumn& a : ADDED_COLUMNS)
        made += QByteArray(a.table) + '.' + a.column + ' ' + a.definition + ';';
    made += QByteArray::number(schema_version);
    quint32 digest = 2166136261u; // FNV-1a
    for (const char c : made)
        digest = (digest ^ static_cast<unsigned char>(c)) * 16777619u;
    return static_cast<qint64>((digest & 0x7fffffffu) | 1u); // never 0, what a new file has
}

bool schema_marked(sqlite3* db)
{
    return pragma_value(db, "PRAGMA user_version") == schema_mark(pragma_value(db, "PRAGMA schema_version"));
}

void mark_schema(sqlite3* db)
{
    // Writing user_version leaves the schema cookie as it is.
    const QByteArray sql = "PRAGMA user_version=" + QByteArray::number(schema_mark(pragma_value(db, "PRAGMA "
                                                                                                    "schema_version")));
    run_script(db, sql.constData());
}

// quillby_fold(text): the text with full Unicode case folding, as the search folds its own.
void fold_function(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const QByteArray folded = fold_case(QString::fromUtf8(text, sqlite3_value_bytes(argv[0]))).toUtf8();
    sqlite3_result_text64(ctx, folded.constData(), static_cast<sqlite3_uint64>(folded.size()), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
}

std::u32string folded_code_points(const unsigned char* utf8, int bytes)
{
    const QString folded = fold_case(QString::fromUtf8(reinterpret_cast<const char*>(utf8), bytes));
    std::u32string out;
    out.reserve(static_cast<size_t>(folded.size()));
    for (char32_t c : folded.toUcs4())
        out.push_back(c);
    return out;
}

// LIKE with full Unicode case folding: "%" is any run, "_" any one character, no escape.
bool like_match(const std::u32string& pattern, const std::u32string& text)
{
    size_t p = 0, t = 0;
    size_t star_p = std::u32string::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == U'%') {
            star_p = p++;
            star_t = t;
        } else if (star_p != std::u32string::npos) {
            p = star_p + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'%')
        ++p;
    return p == pattern.size();
}

void unicode_like(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const int pattern_bytes = sqlite3_value_bytes(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    const int text_bytes = sqlite3_value_bytes(argv[1]);
    sqlite3_result_int(
        ctx, like_match(folded_code_points(pattern, pattern_bytes), folded_code_points(text, text_bytes)) ? 1 : 0);
}

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const QVariantList& params)
{
    for (int i = 0; i < params.size(); ++i) {
        const QVariant& v = params.at(i);
        const int index = i + 1;
        int rc = SQLITE_OK;
        if (v.isNull()) {
            rc = sqlite3_bind_null(stmt, index);
        } else {
            switch (v.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::ULong:
            case QMetaType::ULongLong:
            case QMetaType::Short:
            case QMetaType::UShort: rc = sqlite3_bind_int64(stmt, index, v.toLongLong()); break;
            case QMetaType::Double:
            case QMetaType::Float: rc = sqlite3_bind_double(stmt, index, v.toDouble()); break;
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                rc = sqlite3_bind_blob64(stmt, index, b.constData(), static_cast<sqlite3_uint64>(b.size()),
                                         SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray b = v.toString().toUtf8();
                rc = sqlite3_bind_text64(stmt, index, b.constData(), static_cast<sqlite3_uint64>(b.size()),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            }
        }
        if (rc != SQLITE_OK)
            throw DatabaseError(engine_message(db));
    }
}

QVariant column_value(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return QVariant(static_cast<qlonglong>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return QVariant(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                          sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB:
        return QVariant(
            QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, i)), sqlite3_column_bytes(stmt, i)));
    default: return QVariant();
    }
}

// The statements prepared on one connection, kept for reuse by their SQL text: preparing costs more
// than running most of the statements the application runs again and again.
class StatementCache {
public:
    // Statements built from changing text must not fill the memory.
    static constexpr std::size_t CAPACITY = 128;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache()
    {
        for (auto& [sql, entry] : m_entries)
            sqlite3_finalize(entry.stmt);
    }

    // A statement for sql, ready to bind, held until released; nullptr for text without a statement.
    // A statement in use (a visitor of each() running another query with the same text) is not
    // shared: a fresh one is prepared for the nested use and finalized after it.
    sqlite3_stmt* acquire(sqlite3* db, const QString& sql, bool* cached)
    {
        const auto found = m_entries.find(sql);
        if (found != m_entries.end() && !found->second.busy) {
            found->second.busy = true;
            *cached = true;
            return found->second.stmt;
        }
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK)
            throw_engine_error(db);
        *cached = false;
        if (stmt && found == m_entries.end()) {
            if (m_entries.size() >= CAPACITY)
                drop_idle();
            m_entries.emplace(sql, Entry{stmt, true});
            *cached = true;
        }
        return stmt;
    }

    void release(const QString& sql, sqlite3_stmt* stmt, bool cached)
    {
        if (!cached) {
            sqlite3_finalize(stmt);
            return;
        }
        // Reset ends the statement's read of the database, so a kept statement holds no snapshot.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        m_entries.at(sql).busy = false;
    }

private:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;
    };

    void drop_idle()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->second.busy) {
                ++it;
            } else {
                sqlite3_finalize(it->second.stmt);
                it = m_entries.erase(it);
            }
        }
    }

    std::unordered_map<QString, Entry> m_entries;
};

// Steps one statement; each result row goes to sink when one is given, else into the result.
ExecResult run_statement(sqlite3* db, StatementCache& cache, const QString& sql, const QVariantList& params,
                         const std::function<void(const Row&)>* sink = nullptr)
{
    bool cached = false;
    sqlite3_stmt* stmt = cache.acquire(db, sql, &cached);
    if (!stmt)
        return {};
    const auto release = [&](sqlite3_stmt* s) { cache.release(sql, s, cached); };
    std::unique_ptr<sqlite3_stmt, decltype(release)> guard(stmt, release);
    bind_params(db, stmt, params);

    ExecResult result;
    const int ncols = sqlite3_column_count(stmt);
    auto columns = std::make_shared<QStringList>();
    for (int i = 0; i < ncols; ++i)
        columns->append(QString::fromUtf8(sqlite3_column_name(stmt, i)));
    std::shared_ptr<const QStringList> shared_columns = columns;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            QVariantList values;
            values.reserve(ncols);
            for (int i = 0; i < ncols; ++i)
                values.append(column_value(stmt, i));
            if (sink)
                (*sink)(Row(shared_columns, std::move(values)));
            else
                result.rows.emplace_back(shared_columns, std::move(values));
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            throw_engine_error(db);
        }
    }
    result.last_insert_id = sqlite3_last_insert_rowid(db);
    result.changes = sqlite3_changes(db);
    return result;
}

} // namespace

Row::Row(std::shared_ptr<const QStringList> columns, QVariantList values)
    : m_columns(std::move(columns)), m_values(std::move(values))
{
}

const QVariant* Row::find(const QString& column) const
{
    if (!m_columns)
        return nullptr;
    // The first column of that name wins: in "a.*,m.account_id,..." the attachment's id comes first.
    const qsizetype index = m_columns->indexOf(column);
    return index < 0 ? nullptr : &m_values.at(index);
}

QVariant Row::value(const QString& column) const
{
    const QVariant* v = find(column);
    return v ? *v : QVariant();
}

QString Row::text(const QString& column) const
{
    const QVariant* v = find(column);
    return v ? v->toString() : QString();
}

bool Row::is_null(const QString& column) const
{
    const QVariant* v = find(column);
    return !v || v->isNull();
}

QVariant Row::at(int index) const
{
    return index >= 0 && index < m_values.size() ? m_values.at(index) : QVariant();
}

bool Row::contains(const QString& column) const
{
    return m_columns && m_columns->contains(column);
}

const QStringList& Row::columns() const
{
    static const QStringList empty;
    return m_columns ? *m_columns : empty;
}

qint64 Row::integer(const QString& column) const
{
    const QVariant* found = find(column);
    if (!found)
        return 0;
    const QVariant& v = *found;
    if (v.typeId() != QMetaType::Double)
        return v.toLongLong();
    const double real = v.toDouble();
    if (std::isnan(real))
        return 0;
    if (real >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (real <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qRound64(real);
}

std::vector<std::pair<QString, QVariant>> Row::items() const
{
    std::vector<std::pair<QString, QVariant>> out;
    for (int i = 0; i < size(); ++i)
        out.emplace_back(m_columns->at(i), m_values.at(i));
    return out;
}

struct Database::Connection {
    sqlite3* handle = nullptr;
    std::unique_ptr<StatementCache> statements = std::make_unique<StatementCache>();
    ~Connection()
    {
        statements.reset(); // finalized before the connection closes
        if (handle)
            sqlite3_close_v2(handle);
    }
};

Database::Database(const QString& path) : m_path(path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create folder: ") + folder);
    sqlite3* db = connection();
    // Every start but the first after an upgrade finds the mark and changes no schema.
    if (!schema_marked(db)) {
        run_script(db, SCHEMA);
        add_missing_columns(db);
        add_missing_indexes(db);
        add_search_index(db);
        mark_schema(db);
    }
    // Data, not schema: an older version may have written its mailbox states again since.
    move_mailbox_states(*this);
}

Database::~Database()
{
    // Other threads' connections close when their threads end.
    if (m_connections.hasLocalData())
        m_connections.setLocalData(nullptr);
}

sqlite3* Database::connection()
{
    if (m_connections.hasLocalData() && m_connections.localData())
        return m_connections.localData()->handle;
    auto conn = std::make_unique<Connection>();
    const QByteArray file = m_path.toUtf8();
    const int rc = sqlite3_open_v2(file.constData(), &conn->handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString message = conn->handle ? engine_message(conn->handle) : QString::fromUtf8(sqlite3_errstr(rc));
        throw DatabaseError(message);
    }
    sqlite3_busy_timeout(conn->handle, BUSY_TIMEOUT_MS);
    sqlite3_create_function_v2(conn->handle, "like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &unicode_like,
                               nullptr, nullptr, nullptr);
    // The search index's triggers fold on every connection that writes attachments.
    sqlite3_create_function_v2(conn->handle, "quillby_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, &fold_function, nullptr, nullptr, nullptr);
    sqlite3_exec(conn->handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // A checkpoint that resets the log also cuts its file back to this size: without a limit the file
    // keeps the largest size it ever had, as long as any connection stays open.
    sqlite3_exec(conn->handle, "PRAGMA journal_size_limit=67108864", nullptr, nullptr, nullptr);
    sqlite3* handle = conn->handle;
    m_connections.setLocalData(conn.release());
    return handle;
}

class Database::WaitingWriter {
public:
    WaitingWriter(Database& db, bool waits) : m_count(waits ? &db.m_waiting_writers : nullptr)
    {
        if (m_count)
            ++*m_count;
    }
    ~WaitingWriter()
    {
        if (m_count)
            --*m_count;
    }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;

private:
    std::atomic<int>* m_count;
};

ExecResult Database::execute(const QString& sql, const QVariantList& params)
{
    // Outside an explicit transaction SQLite commits each statement as it completes.
    sqlite3* db = connection();
    const WaitingWriter waiting(*this, sqlite3_get_autocommit(db) != 0);
    return run_statement(db, *m_connections.localData()->statements, sql, params);
}

std::vector<Row> Database::query(const QString& sql, const QVariantList& params)
{
    sqlite3* db = connection();
    return run_statement(db, *m_connections.localData()->statements, sql, params).rows;
}

qint64 Database::each(const QString& sql, const QVariantList& params, const std::function<void(const Row&)>& visit)
{
    qint64 count = 0;
    const std::function<void(const Row&)> counted = [&](const Row& row) {
        visit(row);
        ++count;
    };
    sqlite3* db = connection();
    run_statement(db, *m_connections.localData()->statements, sql, params, &counted);
    return count;
}

void Database::transaction(const std::function<void()>& body)
{
    sqlite3* db = connection();
    // Inside a transaction already (a batch of units): a unit of its own within it.
    if (!sqlite3_get_autocommit(db)) {
        savepoint(body);
        return;
    }
    StatementCache& cache = *m_connections.localData()->statements;
    {
        const WaitingWriter waiting(*this, true);
        run_statement(db, cache, QStringLiteral("BEGIN IMMEDIATE"), {});
    }
    try {
        body();
        run_statement(db, cache, QStringLiteral("COMMIT"), {});
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Database::begin()
{
    sqlite3* db = connection();
    const WaitingWriter waiting(*this, true);
    run_statement(db, *m_connections.localData()->statements, QStringLiteral("BEGIN IMMEDIATE"), {});
}

void Database::commit()
{
    sqlite3* db = connection();
    run_statement(db, *m_connections.localData()->statements, QStringLiteral("COMMIT"), {});
}

void Database::rollback() noexcept
{
    try {
        sqlite3* db = connection();
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } catch (...) {
        // no connection: there is no transaction to take back
    }
}

bool Database::checkpoint()
{
    sqlite3* db = connection();
    // Without a busy handler the checkpoint copies what it can at once and leaves the log as it is
    // while another connection writes or reads it, instead of waiting for that connection.
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        throw DatabaseError(engine_message(db));
    return rc == SQLITE_OK;
}

void Database::savepoint(const std::function<void()>& body)
{
    sqlite3* db = connection();
    StatementCache& cache = *m_connections.localData()->statements;
    const WaitingWriter waiting(*this, sqlite3_get_autocommit(db) != 0);
    run_statement(db, cache, QStringLiteral("SAVEPOINT quillby_unit"), {});
    try {
        body();
        run_statement(db, cache, QStringLiteral("RELEASE quillby_unit"), {});
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK TO quillby_unit; RELEASE quillby_unit", nullptr, nullptr, nullptr);
        throw;
    }
}

ReadInterrupt::ReadInterrupt(Database& db, std::function<bool()> stopped)
    : m_connection(db.connection()), m_stopped(std::move(stopped))
{
    sqlite3_progress_handler(m_connection, 4000, &ReadInterrupt::asked, this);
}

ReadInterrupt::~ReadInterrupt()
{
    sqlite3_progress_handler(m_connection, 0, nullptr, nullptr);
}

int ReadInterrupt::asked(void* self)
{
    return static_cast<ReadInterrupt*>(self)->m_stopped() ? 1 : 0;
}

} // namespace quillby
