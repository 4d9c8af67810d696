#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillby;

namespace {

int foreign_keys(sqlite3* db)
{
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA foreign_keys", -1, &stmt, nullptr);
    int value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

// Open descriptors of this process on the given file (Linux), to see connections close.
int open_handles(const QString& file)
{
    int n = 0;
    const QString target = QFileInfo(file).canonicalFilePath();
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget() == target)
            ++n;
    return n;
}

// Makes the file one written before the search index.
void drop_search_index(Database& db)
{
    for (const char* sql : {"DROP TRIGGER attachment_search_insert", "DROP TRIGGER attachment_search_update",
                            "DROP TRIGGER attachment_search_delete", "DROP TRIGGER attachment_search_sender",
                            "DROP TABLE attachment_search", "DROP TABLE search_backfill"})
        db.execute(QString::fromLatin1(sql));
}

} // namespace

TEST(Database, NewFileGetsAllTablesIndexesAndDefaults)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("sub/dir/q.sqlite3")));
    const auto rows = db.query(QStringLiteral("SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                              "ORDER BY rowid"));
    QStringList names;
    for (const auto& r : rows)
        names << r.text(QStringLiteral("type")) + QLatin1Char(':') + r.text(QStringLiteral("name"));
    EXPECT_EQ(names.join(QLatin1Char(' ')).toStdString(),
              "table:settings table:accounts table:messages index:idx_messages_received "
              "index:idx_messages_retired index:idx_messages_copies table:attachments index:idx_attachments_status "
              "index:idx_attachments_checksum index:idx_attachments_message_status "
              "index:idx_attachments_filed_document table:rules table:actions index:idx_actions_attachment "
              "table:counterparties table:recognition_retries table:sync_runs table:mailbox_states "
              "table:mailbox_retries index:idx_attachments_signature_of index:idx_attachments_hidden "
              "index:idx_actions_unit_of table:attachment_search table:attachment_search_data "
              "table:attachment_search_idx table:attachment_search_content table:attachment_search_docsize "
              "table:attachment_search_config table:search_backfill trigger:attachment_search_insert "
              "trigger:attachment_search_update trigger:attachment_search_delete "
              "trigger:attachment_search_sender");

    const qint64 id = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                "VALUES('a','p','e','h','u')"))
                          .last_insert_id;
    const auto acc = db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {id}).at(0);
    EXPECT_EQ(acc.text(QStringLiteral("mailboxes")).toStdString(), R"(["INBOX"])");
    EXPECT_EQ(acc.integer(QStringLiteral("port")), 993);
    EXPECT_EQ(acc.integer(QStringLiteral("sync_period_days")), 30);
    EXPECT_TRUE(acc.is_null(QStringLiteral("last_sync_at")));
    EXPECT_EQ(acc.at(1).toString().toStdString(), "a"); // by position

    db.execute(QStringLiteral("INSERT INTO rules(name) VALUES('r')"));
    const auto rule = db.query(QStringLiteral("SELECT priority,enabled,conditions FROM rules")).at(0);
    EXPECT_EQ(rule.integer(QStringLiteral("priority")), 100);
    EXPECT_EQ(rule.text(QStringLiteral("conditions")).toStdString(), "{}");
}

TEST(Database, ReopeningKeepsRowsAndCreatesMissingTables)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("q.sqlite3"));
    {
        Database db(path);
        db.execute(QStringLiteral("INSERT INTO settings(key,value) VALUES('k','\"v\"')"));
        db.execute(QStringLiteral("DROP TABLE sync_runs"));
        // A file made before the indexes that serve the lists' order and their status filter.
        db.execute(QStringLiteral("DROP INDEX idx_messages_received"));
        db.execute(QStringLiteral("DROP INDEX idx_attachments_message_status"));
    }
    Database again(path);
    EXPECT_EQ(again.query(QStringLiteral("SELECT value FROM settings WHERE key='k'")).at(0).at(0).toString(),
              QStringLiteral("\"v\""));
    EXPECT_NO_THROW((void)again.query(QStringLiteral("SELECT * FROM sync_runs")));
    EXPECT_EQ(again
                  .query(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                        "('idx_messages_received','idx_attachments_message_status')"))
                  .front()
                  .at(0)
                  .toInt(),
              2);
}

namespace {

// The statements that would alter a schema, counted on every connection opened while it lives.
class SchemaStatements {
public:
    SchemaStatements()
    {
        count() = 0;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace));
    }
    ~SchemaStatements() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace)); }
    SchemaStatements(const SchemaStatements&) = delete;
    SchemaStatements& operator=(const SchemaStatements&) = delete;
    [[nodiscard]] int seen() const { return count().load(); }

private:
    // SQLite's hook for new connections takes no context.
    static std::atomic_int& count()
    {
        static std::atomic_int n{0};
        return n;
    }
    static int statement(unsigned, void*, void*, void* sql)
    {
        const QByteArray text = QByteArray(static_cast<const char*>(sql)).trimmed().toUpper();
        if (text.startsWith("CREATE") || text.startsWith("ALTER") || text.startsWith("DROP"))
            ++count();
        return 0;
    }
    static int trace(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &statement, nullptr);
        return SQLITE_OK;
    }
};

} // namespace

// A file brought up to date once is opened without a statement that would alter its schema; once its
// schema has changed (here an index dropped) the next open makes what it lacks again.
TEST(Database, OnlyAChangedSchemaIsWorkedOnAtOpen)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("q.sqlite3"));
    {
        SchemaStatements statements;
        Database first(path);
        EXPECT_GT(statements.seen(), 10);
    }
    {
        SchemaStatements statements;
        Database again(path);
        EXPECT_EQ(statements.seen(), 0);
        again.execute(QStringLiteral("DROP INDEX idx_attachments_status"));
    }
    SchemaStatements statements;
    Database third(path);
    EXPECT_GT(statements.seen(), 10);
    EXPECT_EQ(third.query(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_attachments_status'"))
                  .front()
                  .at(0)
                  .toInt(),
              1);
    SchemaStatements later;
    Database fourth(path);
    EXPECT_EQ(later.seen(), 0);
}

TEST(Database, AFileWithoutTheAddedColumnsGetsThemAtOpen)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("q.sqlite3"));
    {
        Database db(path);
        db.execute(
            QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) VALUES('a','p','e','h','u')"));
        db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(1,'INBOX','1')"));
        db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,content_type,"
                                  "size,checksum,staging_path) VALUES(1,0,'a.pdf','application/pdf',1,'c','s')"));
        drop_search_index(db); // a file that old had none
        db.execute(QStringLiteral("DROP INDEX idx_attachments_signature_of"));
        db.execute(QStringLiteral("DROP INDEX idx_actions_unit_of"));
        db.execute(QStringLiteral("DROP INDEX idx_attachments_hidden"));
        for (const char* column :
             {"company_inn", "container_id", "archive_path", "note", "signature_of", "hidden_reason"})
            db.execute(QStringLiteral("ALTER TABLE attachments DROP COLUMN ") + QLatin1String(column));
        db.execute(QStringLiteral("ALTER TABLE actions DROP COLUMN unit_of"));
        db.execute(QStringLiteral("DROP TABLE counterparties"));
        db.execute(QStringLiteral("DROP TABLE recognition_retries"));
    }
    Database again(path);
    const auto rows = again.query(QStringLiteral("SELECT company_inn,container_id,archive_path,note,signature_of,"
                                                 "hidden_reason,original_filename FROM attachments"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.front().is_null(QStringLiteral("signature_of")));
    EXPECT_EQ(rows.front().text(QStringLiteral("hidden_reason")), QStringLiteral(""));
    EXPECT_NO_THROW((void)again.query(QStringLiteral("SELECT unit_of FROM actions")));
    EXPECT_EQ(again
                  .query(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                        "('idx_attachments_signature_of','idx_actions_unit_of')"))
                  .front()
                  .at(0)
                  .toInt(),
              2);
    EXPECT_EQ(rows.front().text(QStringLiteral("company_inn")), QStringLiteral(""));
    EXPECT_TRUE(rows.front().is_null(QStringLiteral("container_id")));
    EXPECT_EQ(rows.front().text(QStringLiteral("archive_path")), QStringLiteral(""));
    EXPECT_EQ(rows.front().text(QStringLiteral("note")), QStringLiteral(""));
    EXPECT_EQ(rows.front().text(QStringLiteral("original_filename")), QStringLiteral("a.pdf"));
    EXPECT_NO_THROW((void)again.query(QStringLiteral("SELECT * FROM counterparties")));
    EXPECT_NO_THROW((void)again.query(QStringLiteral("SELECT * FROM recognition_retries")));
    // Opening it once more adds nothing twice.
    EXPECT_NO_THROW(Database third(path));
}

TEST(Database, AnOlderRetryTableGetsItsUnreadColumnAtOpen)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("q.sqlite3"));
    {
        Database db(path);
        db.execute(
            QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) VALUES('a','p','e','h','u')"));
        db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(1,'INBOX','1')"));
        db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,content_type,"
                                  "size,checksum,staging_path) VALUES(1,0,'a.png','image/png',1,'c','s')"));
        db.execute(QStringLiteral("ALTER TABLE recognition_retries DROP COLUMN unread"));
        db.execute(QStringLiteral("INSERT INTO recognition_retries(attachment_id,stored) VALUES(1,'[]')"));
    }
    Database again(path);
    // A mark made before the column existed was one for recognition alone.
    const auto rows = again.query(QStringLiteral("SELECT attachment_id,unread FROM recognition_retries"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().integer(QStringLiteral("unread")), 0);
}

TEST(Database, ConnectionsArePerThreadAndOnlyTheFirstEnforcesForeignKeys)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    sqlite3* mine = db.connection();
    EXPECT_EQ(db.connection(), mine);
    EXPECT_EQ(foreign_keys(mine), 1);

    sqlite3* theirs = nullptr;
    int their_fk = -1;
    bool orphan_inserted = false;
    std::thread worker([&] {
        theirs = db.connection();
        their_fk = foreign_keys(theirs);
        // Without enforcement a message may name an account that does not exist.
        db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(999,'INBOX','1')"));
        orphan_inserted = true;
    });
    worker.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(their_fk, 0);
    EXPECT_TRUE(orphan_inserted);
    EXPECT_THROW(db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(998,'INBOX','2')")),
                 DatabaseError);
}

// A read nobody waits for stops where it is; once the interrupt is gone the connection reads as before,
// and a read it lets run gives its whole answer.
TEST(Database, AReadInterruptStopsALongReadWhenAsked)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    const QString endless = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                           "WHERE i<?) SELECT COUNT(*) FROM n");
    int asked = 0;
    {
        const ReadInterrupt interrupt(db, [&] { return ++asked >= 3; });
        EXPECT_THROW((void)db.query(endless, {qint64(1) << 40}), DatabaseError);
    }
    EXPECT_EQ(asked, 3);
    {
        const ReadInterrupt interrupt(db, [] { return false; });
        EXPECT_EQ(db.query(endless, {100000}).front().at(0).toLongLong(), 100000);
    }
    EXPECT_EQ(db.query(endless, {50}).front().at(0).toLongLong(), 50);
}

TEST(Database, CascadeDeletesAndActionReferenceRefusesWholeDelete)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    auto add_account = [&] {
        return db
            .execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                    "VALUES('a','p','e','h','u')"))
            .last_insert_id;
    };
    auto add_attachment = [&](qint64 account, const QString& uid) {
        const qint64 m = db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(?,?,?)"),
                                    {account, QStringLiteral("INBOX"), uid})
                             .last_insert_id;
        return db
            .execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                    "content_type,size,checksum,staging_path) VALUES(?,2,'a.pdf',"
                                    "'application/pdf',1,'x','/s')"),
                     {m})
            .last_insert_id;
    };
    const qint64 plain = add_account();
    add_attachment(plain, QStringLiteral("1"));
    db.execute(QStringLiteral("DELETE FROM accounts WHERE id=?"), {plain});
    EXPECT_TRUE(db.query(QStringLiteral("SELECT * FROM messages")).empty());
    EXPECT_TRUE(db.query(QStringLiteral("SELECT * FROM attachments")).empty());

    const qint64 filed = add_account();
    add_attachment(filed, QStringLiteral("1"));
    const qint64 att = add_attachment(filed, QStringLiteral("2"));
    db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path) "
                              "VALUES(?,'COPY','/s','/d')"),
               {att});
    EXPECT_THROW(db.execute(QStringLiteral("DELETE FROM accounts WHERE id=?"), {filed}), DatabaseError);
    EXPECT_EQ(db.query(QStringLiteral("SELECT * FROM attachments")).size(), 2u);
    EXPECT_EQ(db.query(QStringLiteral("SELECT * FROM accounts")).size(), 1u);
}

TEST(Database, TheEnforcingConnectionFindsAnAttachmentsActionsByIndex)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    QStringList plan;
    for (const char* sql : {"INSERT INTO attachments(message_id,attachment_index,original_filename,content_type,size,"
                            "checksum,staging_path) VALUES(1,0,'a','t',1,'c','s')",
                            "DELETE FROM attachments WHERE id=1"})
        for (const Row& step : db.query(QStringLiteral("EXPLAIN QUERY PLAN ") + QLatin1String(sql)))
            plan << step.text(QStringLiteral("detail"));
    EXPECT_TRUE(plan.filter(QStringLiteral("SCAN actions")).isEmpty()) << plan.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(plan.filter(QStringLiteral("idx_actions_attachment")).isEmpty())
        << plan.join(QLatin1Char('\n')).toStdString();
}

TEST(Database, ConstraintBreachChangesNothing)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    const qint64 a = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                               "VALUES('a','p','e','h','u')"))
                         .last_insert_id;
    db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(?,'INBOX','5')"), {a});
    EXPECT_THROW(db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid) VALUES(?,'INBOX','5')"), {a}),
                 DatabaseError);
    EXPECT_EQ(db.query(QStringLiteral("SELECT * FROM messages")).size(), 1u);
}

// Statements are kept for reuse; reuse must not carry anything from one run of a statement to the next.
// Inside a transaction spread over several calls, a transaction() is a unit of its own: one that
// throws takes back its own rows alone, and rollback() takes back the whole. A thread starting a write
// meanwhile is seen waiting until it gets the lock.
TEST(Database, AnOpenTransactionHoldsUnitsAndSeesWritersWaiting)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    const auto labels = [&] {
        QStringList out;
        for (const Row& row : db.query(QStringLiteral("SELECT label FROM accounts ORDER BY id")))
            out << row.at(0).toString();
        return out;
    };
    const auto add = [&](const char* label) {
        db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) VALUES(?,'p','e','h','u')"),
                   {QString::fromLatin1(label)});
    };
    db.begin();
    db.transaction([&] { add("a"); });
    EXPECT_THROW(db.transaction([&] {
        add("b");
        throw InvalidValueError(QStringLiteral("refused"));
    }),
                 InvalidValueError);
    db.transaction([&] { add("c"); });
    EXPECT_EQ(labels(), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));

    EXPECT_FALSE(db.writers_waiting());
    std::thread writer([&] { db.transaction([&] { add("d"); }); });
    for (int i = 0; i < 500 && !db.writers_waiting(); ++i)
        QThread::msleep(2);
    EXPECT_TRUE(db.writers_waiting()) << "the other thread waits for the lock";
    db.commit();
    writer.join();
    EXPECT_FALSE(db.writers_waiting());
    EXPECT_EQ(labels(), (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}));

    db.begin();
    add("e");
    db.rollback();
    db.rollback(); // nothing left to take back
    EXPECT_EQ(labels().size(), 3);
}

TEST(Database, ReusedStatementsStartAfreshEachTime)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    const QString insert = QStringLiteral("INSERT INTO settings(key,value) VALUES(?,?)");
    const QString select = QStringLiteral("SELECT value FROM settings WHERE key=?");
    db.execute(insert, {QStringLiteral("a"), QStringLiteral("1")});
    EXPECT_THROW(db.execute(insert, {QStringLiteral("a"), QStringLiteral("again")}), DatabaseError);
    db.execute(insert, {QStringLiteral("b"), QStringLiteral("2")}); // after a failed run of the same text
    EXPECT_THROW(db.execute(insert, {QStringLiteral("c")}), DatabaseError) << "a missing value is not the last one";
    EXPECT_EQ(db.query(select, {QStringLiteral("b")}).at(0).at(0).toString().toStdString(), "2");
    EXPECT_TRUE(db.query(select, {QStringLiteral("c")}).empty());

    // The same text inside a visitor of that text runs on its own statement.
    std::vector<std::string> pairs;
    db.each(QStringLiteral("SELECT key FROM settings ORDER BY key"), {}, [&](const Row& outer) {
        db.each(QStringLiteral("SELECT key FROM settings ORDER BY key"), {}, [&](const Row& inner) {
            pairs.push_back(outer.at(0).toString().toStdString() + inner.at(0).toString().toStdString());
        });
    });
    EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));

    // A kept statement holds no snapshot: another connection's commit is seen at the next run.
    std::thread([&] { db.execute(insert, {QStringLiteral("d"), QStringLiteral("4")}); }).join();
    EXPECT_EQ(db.query(select, {QStringLiteral("d")}).size(), 1u);

    // Statements built from changing text keep working past the number kept.
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(db.query(QStringLiteral("SELECT %1").arg(i)).at(0).at(0).toInt(), i);
    EXPECT_EQ(db.query(select, {QStringLiteral("a")}).at(0).at(0).toString().toStdString(), "1");
}

struct JsonCase {
    const char* name;
    Json value;
    NonAscii mode;
    const char* expected;
};

class JsonText : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonText, WritesHouseForm)
{
    EXPECT_EQ(json_text(GetParam().value, GetParam().mode).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonText,
    ::testing::Values(JsonCase{"ordered_object", Json::parse(R"({"b":1,"a":[true,null,"x"]})"), NonAscii::Keep,
                               R"({"b": 1, "a": [true, null, "x"]})"},
                      JsonCase{"kept_cyrillic", Json("Счёт"), NonAscii::Keep, "\"Счёт\""},
                      JsonCase{"escaped_cyrillic", Json::array({"Входящие"}), NonAscii::Escape,
                               R"(["\u0412\u0445\u043e\u0434\u044f\u0449\u0438\u0435"])"},
                      JsonCase{"escaped_astral", Json("😀"), NonAscii::Escape, R"("\ud83d\ude00")"},
                      JsonCase{"controls", Json("a\"b\\c\n\x01"), NonAscii::Keep, R"("a\"b\\c\n\u0001")"},
                      JsonCase{"float_one", Json(1.0), NonAscii::Keep, "1.0"},
                      JsonCase{"float_tenth", Json(0.1), NonAscii::Keep, "0.1"},
                      JsonCase{"float_small", Json(1e-05), NonAscii::Keep, "1e-05"},
                      JsonCase{"float_large", Json(1e16), NonAscii::Keep, "1e+16"},
                      JsonCase{"float_below_large", Json(123456789012345.0), NonAscii::Keep, "123456789012345.0"},
                      JsonCase{"float_negative", Json(-2.5e-7), NonAscii::Keep, "-2.5e-07"},
                      JsonCase{"empty_containers", Json::parse(R"({"a":{},"b":[]})"), NonAscii::Keep,
                               R"({"a": {}, "b": []})"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__
TEST(Database, AThreadsConnectionClosesWhenTheThreadEnds)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("q.sqlite3"));
    Database db(path);
    // SQLite may keep one closed connection's descriptor for reuse while another connection holds
    // locks on the file, so what must hold is that repeated threads do not add descriptors.
    const int before = open_handles(path);
    int after_first = -1;
    for (int i = 0; i < 4; ++i) {
        int during = 0;
        QThread* worker = QThread::create([&] {
            (void)db.query(QStringLiteral("SELECT 1"));
            during = open_handles(path);
        });
        worker->start();
        worker->wait();
        delete worker;
        EXPECT_GT(during, before);
        if (after_first < 0)
            after_first = open_handles(path);
        EXPECT_EQ(open_handles(path), after_first) << "run " << i;
    }
}
#endif

TEST(Database, ACheckpointCutsTheLogUnlessAnotherConnectionStillReadsIt)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("q.sqlite3"));
    const QString log = path + QStringLiteral("-wal");
    Database db(path);
    const auto fill = [&](char letter) {
        db.transaction([&] {
            for (int i = 0; i < 200; ++i)
                db.execute(QStringLiteral("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE "
                                          "SET value=excluded.value"),
                           {QString::number(i), QString(2000, QLatin1Char(letter))});
        });
    };
    EXPECT_EQ(db.query(QStringLiteral("PRAGMA journal_size_limit")).front().at(0).toLongLong(), 64 << 20);

    std::mutex mutex;
    std::condition_variable changed;
    enum { Starting, Reading, Done } reader = Starting;
    qint64 their_limit = 0;
    std::thread other([&] {
        their_limit = db.query(QStringLiteral("PRAGMA journal_size_limit")).front().at(0).toLongLong();
        db.execute(QStringLiteral("BEGIN"));
        (void)db.query(QStringLiteral("SELECT COUNT(*) FROM settings")); // holds this snapshot
        std::unique_lock lock(mutex);
        reader = Reading;
        changed.notify_all();
        changed.wait(lock, [&] { return reader == Done; });
        db.execute(QStringLiteral("COMMIT"));
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reader == Reading; });
    }
    fill('x');
    const qint64 grown = QFileInfo(log).size();
    EXPECT_GT(grown, 400000);
    EXPECT_FALSE(db.checkpoint()) << "the reader still needs the log";
    EXPECT_EQ(QFileInfo(log).size(), grown);
    {
        const std::lock_guard lock(mutex);
        reader = Done;
    }
    changed.notify_all();
    other.join();
    EXPECT_EQ(their_limit, 64 << 20) << "every connection has the limit";

    EXPECT_TRUE(db.checkpoint());
    EXPECT_EQ(QFileInfo(log).size(), 0);
    EXPECT_EQ(db.query(QStringLiteral("SELECT COUNT(*) FROM settings")).front().at(0).toInt(), 200);
    // A cut log is a log as any other: the next writes go on in it.
    fill('y');
    EXPECT_GT(QFileInfo(log).size(), 0);
}
