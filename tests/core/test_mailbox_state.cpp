/*
 * Builds a database file that keeps mailbox states as JSON in the settings table, then checks that
 * opening it moves them into tables of their own, either completely or not at all. The fixture
 * makes the file through a first Database that is gone before the test body starts, so the next
 * open in a test is the one that runs the move. Both tests read the outcome back through
 * load_mailbox_state in expect_moved, one after a plain open and one after a failed open followed
 * by a good one.
 */
#include "quillby/base/errors.h"
#include "quillby/mail/mailbox_state.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace quillby;

namespace {

// A data folder from before mailbox states had tables of their own: the states under prefixed keys
// of the settings table, one of them damaged, one key of another form.
class OldMailboxStates : public ::testing::Test {
protected:
    OldMailboxStates()
    {
        // This open creates the present tables, and the two DROPs then take the file back to its
        // older shape.
        Database db(path);
        db.execute(QStringLiteral("DROP TABLE mailbox_states"));
        db.execute(QStringLiteral("DROP TABLE mailbox_retries"));
        const QString insert = QStringLiteral("INSERT INTO settings(key,value) VALUES(?,?)");
        db.execute(insert, {QStringLiteral("mailbox:1:INBOX"),
                            QStringLiteral(R"({"uidvalidity": 42, "folder": "INBOX.42", "retry": {"7": {"attempts": )"
                                           R"(2, "reason": "тайм-аут"}, "13": {"attempts": 1, "reason": ""}, )"
                                           R"("x": {"attempts": 1}, "9": {"attempts": "many"}}})")});
        // The mailbox name holds a colon itself, so the key has to be split after the account
        // number and no further: account 1, mailbox "Архив:2024".
        db.execute(insert, {QStringLiteral("mailbox:1:Архив:2024"), QStringLiteral(R"({"retry": {}})")});
        db.execute(insert, {QStringLiteral("mailbox:2:INBOX"), QStringLiteral("{")});
        db.execute(insert, {QStringLiteral("mailbox:none"), QStringLiteral("1")});
        db.execute(insert, {QStringLiteral("ocr"), QStringLiteral("false")});
    }

    static std::vector<QString> keys(Database& db)
    {
        std::vector<QString> out;
        for (const Row& row : db.query(QStringLiteral("SELECT key FROM settings ORDER BY key")))
            out.push_back(row.text(QStringLiteral("key")));
        return out;
    }

    void expect_moved(Database& db)
    {
        const MailboxState inbox = load_mailbox_state(db, 1, QStringLiteral("INBOX"));
        EXPECT_EQ(inbox.uidvalidity, 42);
        EXPECT_EQ(inbox.folder, QStringLiteral("INBOX.42"));
        // Four retry entries went in and three come out: "x" is no number and is dropped, while
        // "9" is kept although its count is unreadable.
        ASSERT_EQ(inbox.retry.size(), 3u);
        EXPECT_EQ(inbox.retry.at(7).attempts, 2);
        EXPECT_EQ(inbox.retry.at(7).reason, QStringLiteral("тайм-аут"));
        EXPECT_EQ(inbox.retry.at(9).attempts, 0); // an unreadable count reads as none
        EXPECT_EQ(inbox.retry.at(13).attempts, 1);

        const MailboxState archive = load_mailbox_state(db, 1, QStringLiteral("Архив:2024"));
        EXPECT_EQ(archive.uidvalidity, std::nullopt);
        EXPECT_TRUE(archive.retry.empty());
        // The value "{" does not parse, yet it must not stop the open; the mailbox just starts
        // with an empty state.
        EXPECT_TRUE(load_mailbox_state(db, 2, QStringLiteral("INBOX")).retry.empty());
        // Moved rows are gone; what is no mailbox state stays.
        EXPECT_EQ(keys(db), (std::vector<QString>{QStringLiteral("mailbox:none"), QStringLiteral("ocr")}));
    }

    // Declared before path, whose initializer calls root.file; both are ready when the constructor
    // body opens the database.
    test::TempRoot root;
    QString path = root.file(QStringLiteral("q.sqlite3"));
};

} // namespace

TEST_F(OldMailboxStates, MoveToTheirTablesAtOpen)
{
    {
        Database db(path);
        expect_moved(db);
        MailboxState changed = load_mailbox_state(db, 1, QStringLiteral("INBOX"));
        // Of 7, 9 and 13 two are left. A second move of the old JSON would bring 7 back and make
        // it three.
        changed.retry.erase(7);
        save_mailbox_state(db, 1, QStringLiteral("INBOX"), changed);
    }
    // Opening again moves nothing and keeps what was saved since.
    Database again(path);
    EXPECT_EQ(load_mailbox_state(again, 1, QStringLiteral("INBOX")).retry.size(), 2u);
    EXPECT_EQ(keys(again), (std::vector<QString>{QStringLiteral("mailbox:none"), QStringLiteral("ocr")}));
}

// A move that fails part of the way, after one mailbox went over, leaves the old rows as they were
// and nothing in the new tables; the next open moves them all.
TEST_F(OldMailboxStates, AFailedMoveLeavesTheOldRows)
{
    // A bare SQLite connection is used because opening a Database would run the move before the
    // trigger is in place.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &raw), SQLITE_OK);
    const auto run = [&](const char* sql) { return sqlite3_exec(raw, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(run("INSERT INTO settings(key,value) VALUES('mailbox:3:Sent','{\"retry\": {\"5\": {}}}');"
                  "CREATE TABLE mailbox_states(account_id INTEGER NOT NULL, mailbox TEXT NOT NULL, uidvalidity "
                  "INTEGER, folder TEXT NOT NULL DEFAULT '', PRIMARY KEY(account_id,mailbox));"
                  "CREATE TABLE mailbox_retries(account_id INTEGER NOT NULL, mailbox TEXT NOT NULL, uid INTEGER NOT "
                  "NULL, attempts INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '', "
                  "PRIMARY KEY(account_id,mailbox,uid));"
                  "CREATE TRIGGER fail BEFORE INSERT ON mailbox_retries WHEN NEW.mailbox='Sent' "
                  "BEGIN SELECT RAISE(ABORT,'disk full'); END;"),
              SQLITE_OK);
    EXPECT_THROW(Database failed(path), DatabaseError);

    const auto count = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const int n = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return n;
    };
    // Five keys match: the four from the fixture and "mailbox:3:Sent"; "ocr" does not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'mailbox:%'"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_states"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_retries"), 0);

    ASSERT_EQ(run("DROP TRIGGER fail"), SQLITE_OK);
    sqlite3_close(raw);
    Database db(path);
    // An entry with an empty object still counts as a retry, so UID 5 survives the move.
    EXPECT_EQ(load_mailbox_state(db, 3, QStringLiteral("Sent")).retry.size(), 1u);
    expect_moved(db);
}
