/*
 * Checks the repository layer against a real SQLite database that is built anew for each test
 * needing one. Test data goes in mostly through plain SQL on the shared Database, and the
 * Repository is then asked to read, count, walk, search or delete it, so a mistake in its own
 * writing can't hide one in its reading. List results are compared as joined or ordered names,
 * which makes order part of what is checked. Where the repository may take different ways to the
 * same rows, the expected order comes from one plain join statement. The parameterised suites vary
 * row counts, search texts, time forms and pairs of documents.
 */
#include "quillby/base/errors.h"
#include "quillby/base/repository.h"
#include "temp_root.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

using namespace quillby;

namespace {

// Base of the database tests. GoogleTest constructs a new fixture object for each test, so ids
// start afresh and rows never leak from one test into another; several tests rely on this by
// writing literal ids or counting whole tables.
class RepositoryTest : public ::testing::Test {
protected:
    // The order of these three members matters: the database path comes from root, and the
    // repository is built on db. Members are initialised in declaration order and destroyed in
    // reverse, so the repository goes before the database and the database before the directory.
    test::TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    Repository repo{db};

    // Holds only a minimal set of keys. Mailboxes, enabled, sync period and security are left out
    // on purpose, so that saving this map shows the defaults; taking out host as well makes the
    // save throw.
    QVariantMap account(const QString& label)
    {
        return {{QStringLiteral("label"), label},
                {QStringLiteral("provider"), QStringLiteral("Gmail")},
                {QStringLiteral("email"), QStringLiteral("a@b.c")},
                {QStringLiteral("host"), QStringLiteral("h")},
                {QStringLiteral("port"), 993},
                {QStringLiteral("username"), QStringLiteral("u")}};
    }

    // Inserts straight into the table and returns the new row id for attachment() to refer to. The
    // received time is a QVariant so that a test can pass an empty one, which stores NULL and
    // makes an undated message, or a text that is no valid time.
    qint64 message(qint64 account_id, const QString& uid, const QVariant& received, const QString& sender = {})
    {
        return db
            .execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                    "VALUES(?,?,?,?,?,?)"),
                     {account_id, QStringLiteral("INBOX"), uid, received, sender, QStringLiteral("subj")})
            .last_insert_id;
    }

    // Returns the new row id. Every row gets the same checksum 'c' and size 10, so tests that
    // depend on content must set the checksum themselves. The staging path is only text: no file
    // is created for it.
    qint64 attachment(qint64 message_id, int index, const QString& name, const QString& status = QStringLiteral("NEW"),
                      const QString& company = {})
    {
        return db
            .execute(
                QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                               "content_type,size,checksum,staging_path,status,company) VALUES(?,?,?,?,?,?,?,?,?)"),
                {message_id, index, name, QStringLiteral("application/pdf"), 10, QStringLiteral("c"),
                 QString(QStringLiteral("/s/") + name), status, company})
            .last_insert_id;
    }

    // Keeps the order of the rows, so comparing its result checks the sorting as well as the
    // selection.
    QStringList names(const std::vector<Row>& rows)
    {
        QStringList out;
        for (const Row& r : rows)
            out << r.text(QStringLiteral("original_filename"));
        return out;
    }
};

} // namespace

TEST_F(RepositoryTest, SaveAccountInsertsWithDefaultsAndUpdatesById)
{
    const qint64 id = repo.save_account(account(QStringLiteral("Work")));
    auto row = repo.account(id);
    ASSERT_TRUE(row);
    // None of these four values was in the map, so they are what an insert fills in for absent
    // keys.
    EXPECT_EQ(row->text(QStringLiteral("mailboxes")).toStdString(), R"(["INBOX"])");
    EXPECT_EQ(row->integer(QStringLiteral("enabled")), 1);
    EXPECT_EQ(row->integer(QStringLiteral("sync_period_days")), 30);
    EXPECT_EQ(row->text(QStringLiteral("security")).toStdString(), "SSL");

    auto data = account(QStringLiteral("Работа"));
    data[QStringLiteral("mailboxes")] = QStringList{QStringLiteral("Входящие")};
    // Zero is a value of its own here and has to survive the update; a test for "not set" that
    // treats 0 as absent would put 30 back.
    data[QStringLiteral("sync_period_days")] = 0;
    EXPECT_EQ(repo.save_account(data, id), id);
    row = repo.account(id);
    EXPECT_EQ(row->text(QStringLiteral("label")), QStringLiteral("Работа"));
    EXPECT_EQ(row->text(QStringLiteral("mailboxes")).toStdString(),
              R"(["\u0412\u0445\u043e\u0434\u044f\u0449\u0438\u0435"])");
    EXPECT_EQ(row->integer(QStringLiteral("sync_period_days")), 0);

    EXPECT_EQ(repo.save_account(account(QStringLiteral("x")), 4242), 4242); // no such row: nothing written
    EXPECT_EQ(repo.accounts().size(), 1u);
    EXPECT_FALSE(repo.account(4242));
    // An id of 0 means a new account, unlike 4242 above: the row is inserted and its own id comes
    // back. That makes two accounts in all.
    EXPECT_NE(repo.save_account(account(QStringLiteral("y")), 0), 0);

    auto incomplete = account(QStringLiteral("z"));
    incomplete.remove(QStringLiteral("host"));
    // A missing required key is refused with nothing written: the count stays at the two accounts
    // saved before.
    EXPECT_THROW(repo.save_account(incomplete), InvalidValueError);
    EXPECT_EQ(repo.accounts().size(), 2u);
}

TEST_F(RepositoryTest, AccountsAreOrderedByLabelBytes)
{
    // Saved out of order on purpose. By UTF-8 bytes B is 0x42, a is 0x61, b is 0x62 and Б starts
    // with 0xD0, which gives B,a,b,Б; an order that ignores case would put a before B.
    for (const char* label : {"b", "Б", "B", "a"})
        repo.save_account(account(QString::fromUtf8(label)));
    QStringList labels;
    for (const Row& r : repo.accounts())
        labels << r.text(QStringLiteral("label"));
    EXPECT_EQ(labels.join(QLatin1Char(',')), QStringLiteral("B,a,b,Б"));
}

// Filing records refer to attachments without cascading: the delete takes them along, for that account only,
// and all of it or nothing.
TEST_F(RepositoryTest, DeleteAccountTakesItsFilingRecordsAlongInOneTransaction)
{
    const qint64 gone = repo.save_account(account(QStringLiteral("gone")));
    const qint64 kept = repo.save_account(account(QStringLiteral("kept")));
    // Builds one message with one processed attachment and the given number of actions on it. With
    // 0 actions the attachment counts as filed by its status but adds nothing to
    // filed_action_count().
    const auto filed = [&](qint64 acc, const QString& uid, int actions) {
        const qint64 a = attachment(message(acc, uid, QStringLiteral("2024-01-01T10:00:00+00:00")), 1,
                                    QString(uid + QStringLiteral(".pdf")), QStringLiteral("PROCESSED"));
        for (int i = 0; i < actions; ++i)
            db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path) "
                                      "VALUES(?,'COPY','s','d')"),
                       {a});
    };
    // The account to be deleted has two attachments, one with two actions and one with none, and
    // the kept account has one action, so the table holds 2 + 0 + 1 = 3. The count per account has
    // to go through attachment and message to reach the account.
    filed(gone, QStringLiteral("g1"), 2);
    filed(gone, QStringLiteral("g2"), 0);
    filed(kept, QStringLiteral("k1"), 1);
    EXPECT_EQ(repo.filed_action_count(gone), 2);
    EXPECT_EQ(repo.filed_action_count(kept), 1);
    EXPECT_EQ(repo.filed_action_count(4242), 0);

    // Counts over the whole table, not per account, so it would also show actions left behind
    // without an account.
    const auto count = [&](const char* sql) { return db.query(QString::fromLatin1(sql)).front().at(0).toLongLong(); };
    // The callback runs inside the delete's transaction. When it throws, the exception reaches the
    // caller and the deletion is rolled back, so the account and both of its actions are still
    // there.
    EXPECT_THROW(repo.delete_account(gone, [] { throw DatabaseError(std::string("refused")); }), DatabaseError);
    EXPECT_TRUE(repo.account(gone));
    EXPECT_EQ(repo.filed_action_count(gone), 2);

    // An unknown id gives false instead of an exception and leaves all three actions alone.
    EXPECT_FALSE(repo.delete_account(4242));
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 3);

    bool also = false;
    // The same call with a callback that returns normally goes through, and the flag proves that
    // the callback was really run.
    EXPECT_TRUE(repo.delete_account(gone, [&] { also = true; }));
    EXPECT_TRUE(also);
    EXPECT_FALSE(repo.account(gone));
    // Attachments of the deleted account are gone too, g2.pdf included, which had no action to
    // find it by. Of the three actions only the one of the kept account remains.
    EXPECT_EQ(names(repo.attachments()), QStringList{QStringLiteral("k1.pdf")});
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 1);
    EXPECT_EQ(repo.filed_action_count(kept), 1);
}

TEST_F(RepositoryTest, FilingActionIsTheNewestOneNotUndone)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("A")));
    const qint64 msg = message(acc, QStringLiteral("1"), QStringLiteral("2024-05-01T09:30:00+00:00"));
    const qint64 filed = attachment(msg, 0, QStringLiteral("filed.pdf"), QStringLiteral("PROCESSED"));
    const qint64 other = attachment(msg, 1, QStringLiteral("other.pdf"), QStringLiteral("PROCESSED"));
    const qint64 never = attachment(msg, 2, QStringLiteral("never.pdf"));
    const auto action = [&](qint64 id, const char* status) {
        return db
            .execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path,"
                                    "status) VALUES(?,'COPY','/s','/d',?)"),
                     {id, QString::fromLatin1(status)})
            .last_insert_id;
    };
    // The order of these four inserts is the test. For the first attachment the newest action is
    // undone, so the answer has to step back past it to the done one, and must not pick up the
    // later done action that belongs to the other attachment.
    action(filed, "UNDONE");
    const qint64 current = action(filed, "DONE");
    const qint64 others = action(other, "DONE");
    action(filed, "UNDONE");
    EXPECT_EQ(repo.filing_action(filed), std::optional<qint64>(current));
    EXPECT_EQ(repo.filing_action(other), std::optional<qint64>(others));
    // An attachment that was never filed and an id that doesn't exist give the same empty answer,
    // so a caller can't tell them apart by it.
    EXPECT_EQ(repo.filing_action(never), std::nullopt);
    EXPECT_EQ(repo.filing_action(4242), std::nullopt);
}

TEST_F(RepositoryTest, AttachmentsNewestMessageFirstAndLimitedTo1000)
{
    EXPECT_TRUE(repo.attachments().empty());
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const qint64 older = message(acc, QStringLiteral("1"), QStringLiteral("2024-01-01T10:00:00+00:00"));
    const qint64 newer = message(acc, QStringLiteral("2"), QStringLiteral("2024-05-01T10:00:00+00:00"));
    // An undated message stores NULL. SQLite sorts NULL below every other value, so in a
    // descending order its attachments come last.
    const qint64 undated = message(acc, QStringLiteral("3"), QVariant());
    attachment(older, 2, QStringLiteral("old.pdf"), QStringLiteral("PROCESSED"));
    attachment(newer, 2, QStringLiteral("new-a.pdf"));
    attachment(newer, 3, QStringLiteral("new-b.pdf"), QStringLiteral("DUPLICATE"));
    attachment(undated, 2, QStringLiteral("undated.pdf"));
    // The message's time decides first. Within one message the higher attachment id leads, so
    // new-b.pdf, inserted after new-a.pdf, stands before it.
    EXPECT_EQ(names(repo.attachments()).join(QLatin1Char(',')),
              QStringLiteral("new-b.pdf,new-a.pdf,old.pdf,undated.pdf"));
    EXPECT_EQ(names(repo.attachments(AttachmentStatus::Processed)), QStringList{QStringLiteral("old.pdf")});

    // Joined message columns are there by their bare names; the id is the attachment's.
    const Row first = repo.attachments().front();
    EXPECT_EQ(first.text(QStringLiteral("uid")), QStringLiteral("2"));
    EXPECT_EQ(first.integer(QStringLiteral("account_id")), acc);
    EXPECT_EQ(first.integer(QStringLiteral("attachment_index")), 3);

    // All 1001 rows belong to the newest dated message and have higher ids than the rows before.
    // The list therefore runs from bulk1000.pdf down and ends after 1000 rows at bulk1.pdf;
    // bulk0.pdf and the four earlier rows fall off the end.
    for (int i = 0; i < 1001; ++i)
        attachment(newer, 10 + i, QStringLiteral("bulk%1.pdf").arg(i));
    const auto limited = repo.attachments();
    EXPECT_EQ(limited.size(), 1000u);
    EXPECT_EQ(limited.back().text(QStringLiteral("original_filename")), QStringLiteral("bulk1.pdf"));
}

TEST_F(RepositoryTest, UnfiledAttachmentsAreFilteredInTheQuery)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    // The three unfiled rows are years older than the filed ones, so a query that took the newest
    // 1000 first and filtered afterwards would find none of them.
    const qint64 old = message(acc, QStringLiteral("old"), QStringLiteral("2020-01-01T10:00:00+00:00"));
    attachment(old, 1, QStringLiteral("new.pdf"));
    attachment(old, 2, QStringLiteral("dup.pdf"), QStringLiteral("DUPLICATE"));
    attachment(old, 3, QStringLiteral("run.exe"), QStringLiteral("DANGEROUS"));
    // One transaction around the thousand inserts saves a commit for each of them.
    db.transaction([&] {
        const qint64 recent = message(acc, QStringLiteral("recent"), QStringLiteral("2024-01-01T10:00:00+00:00"));
        for (int i = 0; i < 1000; ++i)
            attachment(recent, 10 + i, QStringLiteral("filed%1.pdf").arg(i), QStringLiteral("PROCESSED"));
    });
    // The mixed list is taken up by the filed rows; the unfiled one still finds the three.
    EXPECT_EQ(repo.attachments().back().text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
    // Every status but PROCESSED counts as unfiled, duplicates and dangerous files included. All
    // three share one message, so the highest id comes first.
    EXPECT_EQ(names(repo.unfiled_attachments()).join(QLatin1Char(',')), QStringLiteral("run.exe,dup.pdf,new.pdf"));
    // The arguments are limit and offset in this order: one row after skipping one gives the
    // middle of the three.
    EXPECT_EQ(names(repo.unfiled_attachments(1, 1)), QStringList{QStringLiteral("dup.pdf")});
    EXPECT_EQ(repo.unfiled_count(), 3);
    EXPECT_EQ(repo.attachment_count(), 1003);
    EXPECT_EQ(repo.attachment_count(AttachmentStatus::Processed, QStringLiteral("filed99")), 11); // 99, 990..999

    // The single-row look-up has to return the joined message columns as well, as the list does;
    // uid is a column of messages. The last row of the list is the first filed one, filed0.pdf,
    // since the list runs down by id.
    const auto row = repo.attachment_row(repo.attachments().back().integer(QStringLiteral("id")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(QStringLiteral("original_filename")), QStringLiteral("filed0.pdf"));
    EXPECT_EQ(row->text(QStringLiteral("uid")), QStringLiteral("recent"));
    EXPECT_FALSE(repo.attachment_row(999999));
}

// A page that the newest messages fill is read through their index, a short one by sorting; both give
// the order of the plain statement, also for attachments of messages received at the same second.
// The copies named in the Inbox's DUPLICATE tips: the newest filing of each content, none for contents
// that are only unfiled, and one row per content however many times it was filed.
TEST_F(RepositoryTest, LatestFiledCopiesTakeTheNewestFilingOfEachContent)
{
    const qint64 msg = message(repo.save_account(account(QStringLiteral("a"))), QStringLiteral("1"),
                               QStringLiteral("2024-01-01T10:00:00+00:00"));
    // The time is a QVariant so that a filed copy can be stored without one, as NULL. The other
    // members are C strings that are turned into QString when written.
    struct Stored {
        const char* checksum;
        const char* status;
        QVariant processed_at;
        const char* folder;
    };
    // The position in this table, counted from 1, becomes both the attachment index and the number
    // in the suggested name, so n2.pdf below means the second entry. The entry 'not-asked' is
    // filed properly but must not appear, as its checksum isn't requested.
    const std::vector<Stored> stored{
        {"twice", "PROCESSED", QStringLiteral("2024-02-01 10:00:00"), "/old"},
        {"twice", "PROCESSED", QStringLiteral("2024-03-01 10:00:00"), "/new"},
        {"twice", "PROCESSED", QVariant(), "/untimed"},
        {"same-time", "PROCESSED", QStringLiteral("2024-03-01 10:00:00"), "/first"},
        {"same-time", "PROCESSED", QStringLiteral("2024-03-01 10:00:00"), "/second"},
        {"unfiled", "NEW", QVariant(), "/nowhere"},
        {"unfiled", "DUPLICATE", QVariant(), "/nowhere"},
        {"not-asked", "PROCESSED", QStringLiteral("2024-03-01 10:00:00"), "/other"},
    };
    int index = 0;
    for (const Stored& s : stored) {
        const qint64 id = attachment(msg, ++index, QStringLiteral("f.pdf"), QString::fromLatin1(s.status));
        // attachment() sets neither a checksum of choice nor the filing columns, so they are
        // filled in afterwards.
        db.execute(QStringLiteral("UPDATE attachments SET checksum=?,processed_at=?,suggested_folder=?,"
                                  "suggested_name=? WHERE id=?"),
                   {QString::fromLatin1(s.checksum), s.processed_at, QString::fromLatin1(s.folder),
                    QStringLiteral("n%1.pdf").arg(index), id});
    }
    // Five checksums are asked for and two answers expected. 'unfiled' has only NEW and DUPLICATE
    // rows, one was never stored, and the last is text with a quote in it: bound as a value it
    // matches nothing, while pasted into the statement it would change the condition.
    const auto copies =
        repo.latest_filed_copies({QStringLiteral("twice"), QStringLiteral("same-time"), QStringLiteral("unfiled"),
                                  QStringLiteral("never stored"), QStringLiteral("x') OR 1=1 --")});
    ASSERT_EQ(copies.size(), 2U);
    // The entry of March wins over the one of February. The third entry has a higher id but no
    // time, so it must not win: newest goes by processed_at and not by id alone.
    EXPECT_EQ(copies.at(QStringLiteral("twice")).folder, QStringLiteral("/new"));
    EXPECT_EQ(copies.at(QStringLiteral("twice")).name, QStringLiteral("n2.pdf"));
    // Two filings at the same second are told apart by id, and the later one is taken.
    EXPECT_EQ(copies.at(QStringLiteral("same-time")).folder, QStringLiteral("/second"));
    // An empty set of checksums is a valid request and gives an empty map.
    EXPECT_TRUE(repo.latest_filed_copies({}).empty());
}

TEST_F(RepositoryTest, EveryReadingPlanKeepsTheListOrder)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const QString same = QStringLiteral("2024-03-01T10:00:00+00:00");
    // Two messages of the same second get their attachments in mixed order, so the tie has to be
    // broken by the attachment's id. Breaking it by message id would put s2 and s1 before f2 and
    // f1, although f2 has the highest id of the four.
    const qint64 first = message(acc, QStringLiteral("1"), same);
    const qint64 second = message(acc, QStringLiteral("2"), same);
    const qint64 undated = message(acc, QStringLiteral("3"), QVariant());
    const qint64 older = message(acc, QStringLiteral("4"), QStringLiteral("2023-01-01T10:00:00+00:00"));
    attachment(second, 1, QStringLiteral("s1"));
    attachment(first, 1, QStringLiteral("f1"));
    attachment(undated, 1, QStringLiteral("u1"));
    attachment(second, 2, QStringLiteral("s2"), QStringLiteral("PROCESSED"));
    attachment(first, 2, QStringLiteral("f2"), QStringLiteral("DANGEROUS"));
    attachment(older, 1, QStringLiteral("o1"));
    attachment(older, 2, QStringLiteral("o2"), QStringLiteral("SKIPPED")); // after PROCESSED in the index
    // The measure for the other readings: the plain join with its sort, whatever way the
    // repository takes to the rows. The condition is pasted into the statement as text, so pass
    // only literals from the test; limit and offset are bound.
    auto expected = [&](const QString& where, int limit, int offset) {
        QStringList out;
        for (const Row& r : db.query(QString(QStringLiteral("SELECT a.original_filename FROM attachments a JOIN "
                                                            "messages m ON m.id=a.message_id ") +
                                             where +
                                             QStringLiteral(" ORDER BY m.received_at DESC,a.id DESC "
                                                            "LIMIT ? OFFSET ?")),
                                     {limit, offset}))
            out << r.text(QStringLiteral("original_filename"));
        return out;
    };
    // The pairs cover the whole list, a first page, a page that begins in the middle of the
    // messages of the same second, and a single row further down.
    for (const auto& [limit, offset] : std::vector<std::pair<int, int>>{{1000, 0}, {2, 0}, {2, 1}, {1, 3}}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit << " offset " << offset);
        EXPECT_EQ(names(repo.attachments({}, {}, limit, offset)), expected({}, limit, offset));
        EXPECT_EQ(names(repo.attachments(AttachmentStatus::New, {}, limit, offset)),
                  expected(QStringLiteral("WHERE a.status='NEW'"), limit, offset));
        EXPECT_EQ(names(repo.unfiled_attachments(limit, offset)),
                  expected(QStringLiteral("WHERE a.status<>'PROCESSED'"), limit, offset));
    }
    // Page after page, as "Показать ещё" reads them (each one from where the last ended), and once
    // more with a write between two pages.
    for (int size : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "pages of " << size);
        QStringList all, unfiled, fresh;
        // There are seven rows, so the offsets run to the end or past it for every page size; a
        // page beyond the end adds nothing. Joined together, the pages must give the whole list
        // with no row missing or repeated.
        for (int offset = 0; offset < 8; offset += size) {
            all << names(repo.attachments({}, {}, size, offset));
            unfiled << names(repo.unfiled_attachments(size, offset));
            fresh << names(repo.attachments(AttachmentStatus::New, {}, size, offset));
        }
        EXPECT_EQ(all, expected({}, 1000, 0));
        EXPECT_EQ(unfiled, expected(QStringLiteral("WHERE a.status<>'PROCESSED'"), 1000, 0));
        EXPECT_EQ(fresh, expected(QStringLiteral("WHERE a.status='NEW'"), 1000, 0));
    }
    // The first page is read so that the repository could remember where it ended. Then a newer
    // row is put in front, which moves every offset by one: the page at offset 2 is now f1,s1.
    // Going on from the remembered end, after f1, would give s1,o2.
    EXPECT_EQ(names(repo.unfiled_attachments(2, 0)), expected(QStringLiteral("WHERE a.status<>'PROCESSED'"), 2, 0));
    const qint64 newest = attachment(message(acc, QStringLiteral("5"), QStringLiteral("2025-01-01T00:00:00+00:00")), 1,
                                     QStringLiteral("n1"));
    EXPECT_EQ(names(repo.unfiled_attachments(2, 2)), expected(QStringLiteral("WHERE a.status<>'PROCESSED'"), 2, 2));
    db.execute(QStringLiteral("DELETE FROM attachments WHERE id=?"), {newest});
    // The full order spelled out by hand, so that the comparison doesn't rest on the expected()
    // statement alone: the four of the same second by falling id, then the older message, then the
    // undated one.
    EXPECT_EQ(names(repo.attachments({}, {}, 1000, 0)).join(QLatin1Char(',')), QStringLiteral("f2,s2,f1,s1,o2,o1,u1"));
    // NEW covers s1, f1, u1 and o1. Unfiled adds the DANGEROUS f2 and the SKIPPED o2, which makes
    // 6 of the 7 rows.
    EXPECT_EQ(repo.attachment_count(AttachmentStatus::New), 4);
    EXPECT_EQ(repo.unfiled_count(), 6);
}

// The name becomes the last part of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
struct CountCase {
    const char* name;
    int rows;
};

// Used both with parameters and without. seed() takes its row count as an argument instead of
// calling GetParam(), because the TEST_F cases of this fixture have no parameter and GetParam()
// would fail in them.
class RepositoryEach : public RepositoryTest, public ::testing::WithParamInterface<CountCase> {
protected:
    // `rows` filed attachments, one message each, plus an unfiled one that is never visited.
    std::vector<qint64> seed(int rows)
    {
        const qint64 acc = repo.save_account(account(QStringLiteral("a")));
        db.transaction([&] {
            // This message is newer than all the others, so the attachment would come first in the
            // walk if the status condition were lost.
            attachment(message(acc, QStringLiteral("n"), QStringLiteral("2024-06-01T00:00:00+00:00")), 1,
                       QStringLiteral("unfiled.pdf"));
            // Each message is one second later than the one before, so the times are all different
            // and the last inserted row comes first in the list.
            for (int i = 0; i < rows; ++i)
                attachment(message(acc, QString::number(i),
                                   QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i).toString(Qt::ISODate)),
                           1, QStringLiteral("f%1.pdf").arg(i), QStringLiteral("PROCESSED"));
        });
        std::vector<qint64> ids;
        // The expected ids come from a plain statement without a limit, not from the method under
        // test.
        for (const Row& row : db.query(QStringLiteral("SELECT a.id FROM attachments a JOIN messages m ON "
                                                      "m.id=a.message_id WHERE a.status='PROCESSED' "
                                                      "ORDER BY m.received_at DESC,a.id DESC")))
            ids.push_back(row.integer(QStringLiteral("id")));
        return ids;
    }
};

TEST_P(RepositoryEach, VisitsEveryRowOnceInListOrder)
{
    const std::vector<qint64> expected = seed(GetParam().rows);
    std::vector<qint64> seen;
    // The return value is the number of rows visited. It is checked next to the ids themselves,
    // since a right count alone would not show a row visited twice and another left out.
    const qint64 visited = repo.each_attachment(
        AttachmentStatus::Processed, {}, [&](const Row& row) { seen.push_back(row.integer(QStringLiteral("id"))); });
    EXPECT_EQ(visited, GetParam().rows);
    EXPECT_EQ(seen, expected);
    // The filing log's walk takes another plan to the same rows.
    std::vector<qint64> logged;
    EXPECT_EQ(repo.each_filed_log_row({}, [&](const Row& row) { logged.push_back(row.integer(QStringLiteral("id"))); }),
              GetParam().rows);
    EXPECT_EQ(logged, expected);
}

// Messages of the same second and undated ones, searched or not: the log lists what the Processed
// list lists, in its order, with the log's columns.
TEST_F(RepositoryTest, TheFilingLogWalksTheProcessedListInItsOrder)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const QString same = QStringLiteral("2024-03-01T10:00:00+00:00");
    // The sender is written in Latin letters, so the Cyrillic search below doesn't find f1 by it.
    // It finds f2, s1 and u1 by their company, in spite of the different case.
    const qint64 first = message(acc, QStringLiteral("1"), same, QStringLiteral("buh@romashka.ru"));
    const qint64 second = message(acc, QStringLiteral("2"), same);
    const qint64 undated = message(acc, QStringLiteral("3"), QVariant());
    const QString filed = QStringLiteral("PROCESSED");
    attachment(second, 1, QStringLiteral("s1"), filed, QStringLiteral("Ромашка"));
    attachment(first, 1, QStringLiteral("f1"), filed);
    attachment(undated, 1, QStringLiteral("u1"), filed, QStringLiteral("Ромашка"));
    attachment(first, 2, QStringLiteral("f2"), filed, QStringLiteral("ООО Ромашка"));
    attachment(second, 2, QStringLiteral("s2"));
    // No search, a search that finds some rows and one that finds none: each time both walks must
    // agree row by row.
    for (const QString& search : {QString(), QStringLiteral("ромашка"), QStringLiteral("нет такого")}) {
        SCOPED_TRACE(search.toStdString());
        QStringList listed, logged;
        repo.each_attachment(AttachmentStatus::Processed, search,
                             [&](const Row& row) { listed << row.text(QStringLiteral("original_filename")); });
        repo.each_filed_log_row(search, [&](const Row& row) {
            logged << row.text(QStringLiteral("original_filename"));
            // Pins the set of columns to exactly 13. Whoever adds a column to the log's statement
            // or takes one out has to change this number too.
            EXPECT_EQ(row.size(), 13);
            EXPECT_TRUE(row.contains(QStringLiteral("suggested_folder")));
            EXPECT_TRUE(row.contains(QStringLiteral("sender")));
        });
        EXPECT_EQ(logged, listed);
    }
    QStringList all;
    repo.each_filed_log_row({}, [&](const Row& row) { all << row.text(QStringLiteral("original_filename")); });
    // Comparing the two walks would also pass if both were wrong in the same way, so the order is
    // written out once. s2 is missing because it is still NEW.
    EXPECT_EQ(all.join(QLatin1Char(',')), QStringLiteral("f2,f1,s1,u1"));
}

// A count holds until the data changes: a write on this connection, a commit on another, a table
// dropped, or a write being rolled back; a count made on another thread is kept for the state it was
// made for and no longer.
TEST_F(RepositoryTest, CountsFollowEveryChange)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const qint64 m = message(acc, QStringLiteral("1"), QStringLiteral("2024-03-01T10:00:00+00:00"));
    attachment(m, 1, QStringLiteral("a"));
    attachment(m, 2, QStringLiteral("b"), QStringLiteral("PROCESSED"));
    // The action refers to attachment 2 by a literal id: in a fresh database the first two
    // attachments get 1 and 2. The insert made on the other thread counts on 3 in the same way.
    db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path) "
                              "VALUES(2,'COPY','/s','/d')"));
    // These first calls matter beyond their values: they make the counts that the following writes
    // have to put out of date.
    EXPECT_EQ(repo.unfiled_count(), 1);
    EXPECT_EQ(repo.attachment_count(AttachmentStatus::Processed), 1);
    EXPECT_EQ(repo.action_count(), 1);

    attachment(m, 3, QStringLiteral("c")); // this connection
    EXPECT_EQ(repo.unfiled_count(), 2);
    // The lambda writes through the same Database object but from another thread. It refers to
    // locals of the test, so the thread has to be waited for before the test goes on; waiting also
    // makes sure the changes are committed before the counts are read.
    std::unique_ptr<QThread> other(QThread::create([&] {
        db.execute(QStringLiteral("UPDATE attachments SET status='PROCESSED' WHERE original_filename='c'"));
        db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path) "
                                  "VALUES(3,'COPY','/s','/d')"));
    }));
    other->start();
    other->wait();
    // Of a, b and c only a is still unfiled, as c has just been filed on the other thread.
    EXPECT_EQ(repo.unfiled_count(), 1);
    EXPECT_EQ(repo.attachment_count(AttachmentStatus::Processed), 2);
    EXPECT_EQ(repo.action_count(), 2);

    // Inside the transaction the count must include the uncommitted row, hence 2. After the
    // exception rolls it back that number must not live on: the next call has to give 1 again.
    EXPECT_THROW(db.transaction([&] {
        attachment(m, 4, QStringLiteral("d"));
        EXPECT_EQ(repo.unfiled_count(), 2);
        throw InvalidValueError(QStringLiteral("undo it"));
    }),
                 InvalidValueError);
    EXPECT_EQ(repo.unfiled_count(), 1);

    // A count made elsewhere stands for the state it was made for: here a made-up one, to see it used.
    const Repository::CountState state = repo.count_state();
    repo.keep_unfiled_count(state, 12345);
    // Tells whether a count is at hand for the present state. It turns false with the next insert,
    // and the following call counts anew: a and e make 2.
    EXPECT_TRUE(repo.unfiled_count_known());
    EXPECT_EQ(repo.unfiled_count(), 12345);
    attachment(m, 5, QStringLiteral("e"));
    EXPECT_FALSE(repo.unfiled_count_known());
    EXPECT_EQ(repo.unfiled_count(), 2);
    repo.keep_unfiled_count(state, 12345); // too late: the data has changed since
    EXPECT_EQ(repo.unfiled_count(), 2);

    // The count of 2 made earlier must not be returned once the table is gone: the call has to
    // reach the database and fail there.
    db.execute(QStringLiteral("DROP TABLE actions"));
    EXPECT_THROW((void)repo.action_count(), DatabaseError);
}

// Only contents that more than one attachment has can have a copy; the look for them is made for those.
TEST_F(RepositoryTest, SharedChecksumsAreThoseOfMoreThanOneAttachment)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const qint64 m = message(acc, QStringLiteral("1"), QStringLiteral("2024-03-01T10:00:00+00:00"));
    // The status plays no part: 'thrice' is shared though none of its rows is filed, and 'twice'
    // counts a new and a filed row together. Rows are inserted directly because attachment() would
    // give them all the same checksum.
    for (const auto& [index, checksum, status] :
         std::vector<std::tuple<int, const char*, const char*>>{{1, "once", "NEW"},
                                                                {2, "twice", "NEW"},
                                                                {3, "twice", "PROCESSED"},
                                                                {4, "thrice", "NEW"},
                                                                {5, "thrice", "NEW"},
                                                                {6, "thrice", "DUPLICATE"}})
        db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,content_type,"
                                  "size,checksum,staging_path,status) VALUES(?,?,'f','application/pdf',1,?,'/s',?)"),
                   {m, index, QString::fromLatin1(checksum), QString::fromLatin1(status)});
    // 'once' is stored but has a single row, 'absent' has none, so both stay out of the answer.
    EXPECT_EQ(repo.shared_checksums({QStringLiteral("once"), QStringLiteral("twice"), QStringLiteral("thrice"),
                                     QStringLiteral("absent")}),
              (std::set<QString>{QStringLiteral("thrice"), QStringLiteral("twice")}));
    EXPECT_TRUE(repo.shared_checksums({}).empty());
}

// The sizes lie around the list's limit of 1000: nothing, exactly the limit, one more, and 2503.
// The walk must not be cut off where attachments() stops.
INSTANTIATE_TEST_SUITE_P(Cases, RepositoryEach,
                         ::testing::Values(CountCase{"none", 0}, CountCase{"a_list_limit_exactly", 1000},
                                           CountCase{"one_past_the_list_limit", 1001},
                                           CountCase{"several_thousand", 2503}),
                         [](const auto& info) { return std::string(info.param.name); });

// A row filed by another connection while the rows are read must neither show up nor shift the rest.
TEST_F(RepositoryEach, ReadsFromOneSnapshot)
{
    const std::vector<qint64> expected = seed(25);
    std::vector<qint64> seen;
    repo.each_attachment(AttachmentStatus::Processed, {}, [&](const Row& row) {
        // Only on the first visit, so the write falls between the first row and the rest of the
        // walk.
        if (seen.empty()) {
            std::unique_ptr<QThread> writer(QThread::create([&] {
                db.execute(QStringLiteral("UPDATE attachments SET status='PROCESSED' WHERE "
                                          "original_filename='unfiled.pdf'"));
            }));
            writer->start();
            // Waiting here puts the commit before the second row is delivered. Without it the
            // write might come only after the walk, and the test would prove nothing.
            writer->wait();
        }
        seen.push_back(row.integer(QStringLiteral("id")));
    });
    EXPECT_EQ(seen, expected);
    // The newly filed row is there for the next reading, 25 + 1 = 26, so the write did take place
    // and was only hidden from the walk that was under way.
    EXPECT_EQ(repo.attachments(AttachmentStatus::Processed).size(), 26u);
}

TEST_F(RepositoryEach, ReleasesTheStatementWhenTheVisitorThrows)
{
    seed(3);
    // The visitor's exception must come out with its own type, and the walk must not keep its
    // statement open on the way: an unfinished read could hinder the write that follows on the
    // same connection.
    EXPECT_THROW(repo.each_attachment(AttachmentStatus::Processed, {},
                                      [](const Row&) { throw FileSystemError(QStringLiteral("disk full")); }),
                 FileSystemError);
    // The statement was released: the connection writes and begins a transaction as before.
    EXPECT_NO_THROW(db.transaction([&] { db.execute(QStringLiteral("DELETE FROM attachments")); }));
    EXPECT_TRUE(repo.attachments().empty());
}

// Expected holds the found file names joined by commas in list order; an empty text means nothing
// is found.
struct SearchCase {
    const char* name;
    const char* search;
    const char* expected;
};

class RepositorySearch : public RepositoryTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(RepositorySearch, MatchesFiveColumnsWithWildcardsAndUnicodeCase)
{
    // The first message is one day newer, which fixes the order for the case in which both files
    // are found.
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const qint64 m1 = message(acc, QStringLiteral("1"), QStringLiteral("2024-01-02T00:00:00+00:00"),
                              QStringLiteral("buh@romashka.ru"));
    const qint64 m2 = message(acc, QStringLiteral("2"), QStringLiteral("2024-01-01T00:00:00+00:00"),
                              QStringLiteral("boss@example.com"));
    attachment(m1, 2, QStringLiteral("Invoice_15.pdf"), QStringLiteral("PROCESSED"), QStringLiteral("ООО «Ромашка»"));
    attachment(m2, 2, QStringLiteral("report 100%.xlsx"), QStringLiteral("PROCESSED"), QStringLiteral("Straße AG"));
    // Has the same company as the invoice but is NEW. The company search would return it too if
    // the status condition didn't hold alongside the search.
    attachment(m2, 3, QStringLiteral("draft.pdf"), QStringLiteral("NEW"), QStringLiteral("ООО «Ромашка»"));
    QStringList found = names(repo.attachments(AttachmentStatus::Processed, QString::fromUtf8(GetParam().search)));
    EXPECT_EQ(found.join(QLatin1Char(',')).toStdString(), GetParam().expected);
}

// The search text is a LIKE-style pattern found anywhere in a column. In 'e_1' the underscore
// stands for any one character and so fits the one in Invoice_15, while the blank in 'Invoice 15'
// stands only for itself and finds nothing. In 'rep%xlsx' the percent sign covers 'ort 100%.'.
// Full case folding turns ß into ss, so STRASSE finds Straße.
INSTANTIATE_TEST_SUITE_P(Cases, RepositorySearch,
                         ::testing::Values(SearchCase{"ascii_any_case", "INVOICE", "Invoice_15.pdf"},
                                           SearchCase{"sender", "example", "report 100%.xlsx"},
                                           SearchCase{"cyrillic_other_case", "ромашка", "Invoice_15.pdf"},
                                           SearchCase{"full_folding", "STRASSE", "report 100%.xlsx"},
                                           SearchCase{"underscore_is_any_char", "Invoice 15", ""},
                                           SearchCase{"underscore_wildcard", "e_1", "Invoice_15.pdf"},
                                           SearchCase{"percent_wildcard", "rep%xlsx", "report 100%.xlsx"},
                                           SearchCase{"quote_is_data", "' OR 1=1 --", ""},
                                           SearchCase{"empty_is_everything", "", "Invoice_15.pdf,report 100%.xlsx"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepositoryTest, RulesDecodeJsonInColumnOrderLowestPriorityThenId)
{
    // Inserted first but expected second: 'first' has priority 5 and goes ahead, while 'tie' has
    // the same 100 and follows by its higher id.
    db.execute(QStringLiteral("INSERT INTO rules(name,priority,conditions,actions) VALUES('late',100,?,?)"),
               {QStringLiteral(R"({"sender_domain": "ромашка.рф"})"), QStringLiteral(R"({"folder": "{YYYY}"})")});
    db.execute(QStringLiteral("INSERT INTO rules(name,priority) VALUES('first',5)"));
    db.execute(QStringLiteral("INSERT INTO rules(name,priority) VALUES('tie',100)"));
    const auto rules = repo.rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["name"], "first");
    EXPECT_EQ(rules[1]["name"], "late");
    EXPECT_EQ(rules[2]["name"], "tie");
    EXPECT_EQ(rules[1]["conditions"]["sender_domain"], "ромашка.рф");
    EXPECT_EQ(rules[1]["actions"]["folder"], "{YYYY}");
    // The keys must come in the order of the columns. An object that sorts its keys would put
    // actions first and fail here.
    std::vector<std::string> keys;
    for (const auto& [key, value] : rules[1].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "priority", "enabled", "trusted", "conditions", "actions"}));

    // A single opening brace is not valid JSON. One such row makes rules() throw for the whole
    // list, whereas readable_rules() returns the other three and reports this one apart.
    db.execute(QStringLiteral("INSERT INTO rules(name,conditions) VALUES('broken','{')"));
    EXPECT_THROW((void)repo.rules(), InvalidValueError);
    // The readable rows still come, in the same order; the broken one is named.
    const Repository::ReadableRules readable = repo.readable_rules();
    ASSERT_EQ(readable.rules.size(), 3u);
    EXPECT_EQ(readable.rules[0], rules[0]);
    EXPECT_EQ(readable.rules[2], rules[2]);
    ASSERT_EQ(readable.unreadable.size(), 1u);
    EXPECT_EQ(readable.unreadable[0].name, QStringLiteral("broken"));
    // The fourth row inserted in a fresh table, so its id is 4; with id and name the broken rule
    // can be found again.
    EXPECT_EQ(readable.unreadable[0].id, 4);
    EXPECT_TRUE(readable.unreadable[0].reason.startsWith(QStringLiteral("Invalid JSON")));
}

TEST_F(RepositoryTest, RecordKeepsUtcAndLeavesSuggestionsEmpty)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    const qint64 m =
        message(acc, QStringLiteral("345"), QStringLiteral("2024-05-01T23:30:00+00:00"), QStringLiteral("a@b.c"));
    const qint64 id = attachment(m, 2, QStringLiteral("x.pdf"), QStringLiteral("PROCESSED"));
    // The row does carry suggestions and a matched rule, so their absence from the record below
    // shows that the conversion leaves them out, not that there was nothing to copy.
    db.execute(QStringLiteral("UPDATE attachments SET suggested_folder='/f',suggested_name='n',matched_rule_id=3"));
    // The conversion needs a row with the joined message columns: account id, message uid and
    // received time are not stored with the attachment itself.
    const Attachment item = Repository::attachment(repo.attachments().front());
    EXPECT_EQ(item.id, id);
    EXPECT_EQ(item.account_id, acc);
    EXPECT_EQ(item.message_uid, QStringLiteral("345"));
    EXPECT_EQ(item.attachment_index, 2);
    // The late hour is chosen for the check of the date: shifted to a zone one hour east of UTC,
    // 23:30 on 1 May would become 00:30 on 2 May.
    EXPECT_EQ(item.received_at.offsetFromUtc(), 0);
    EXPECT_EQ(item.received_at.date(), QDate(2024, 5, 1));
    EXPECT_EQ(item.received_at.time(), QTime(23, 30));
    EXPECT_EQ(item.status, AttachmentStatus::Processed);
    EXPECT_TRUE(item.suggested_folder.isEmpty());
    EXPECT_TRUE(item.suggested_name.isEmpty());
    EXPECT_FALSE(item.matched_rule_id.has_value());
    EXPECT_TRUE(item.extra.isEmpty());
}

TEST_F(RepositoryTest, UnreadableReceivedTimeFallsBackToCreatedAt)
{
    const qint64 acc = repo.save_account(account(QStringLiteral("a")));
    // Two ways to have no usable time: none at all, and a text in the form of a mail date, which
    // parse_iso_datetime() refuses. Both records must take the attachment's creation time instead.
    attachment(message(acc, QStringLiteral("1"), QVariant()), 1, QStringLiteral("null.pdf"));
    attachment(message(acc, QStringLiteral("2"), QStringLiteral("Tue, 5 Mar 2025")), 1, QStringLiteral("rfc.pdf"));
    db.execute(QStringLiteral("UPDATE attachments SET created_at='2023-07-08 09:10:11'"));
    for (const Row& row : repo.attachments()) {
        const Attachment item = Repository::attachment(row);
        EXPECT_EQ(item.received_at, QDateTime(QDate(2023, 7, 8), QTime(9, 10, 11), Qt::UTC))
            << item.original_filename.toStdString();
        // QDateTime compares moments in time, so the equality above would also hold for the same
        // moment in another zone; the offset needs its own check.
        EXPECT_EQ(item.received_at.offsetFromUtc(), 0);
    }
}

// One text with the reading expected of it. The offset is given in seconds and isn't looked at
// when the text must be refused.
struct TimeCase {
    const char* name;
    const char* text;
    const char* local; // "yyyy-MM-dd hh:mm:ss.zzz" as written, empty when the text must be refused
    int offset_seconds;
};

// Derives from the plain GoogleTest class, since parsing needs no database.
class ReceivedTimeForms : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ReceivedTimeForms, ParseAsWrittenWithTheirOffset)
{
    const QDateTime parsed = parse_iso_datetime(QString::fromUtf8(GetParam().text));
    // An empty expected time marks a text that must be refused. The test ends there, as an invalid
    // time has no fields to compare.
    if (*GetParam().local == '\0') {
        EXPECT_FALSE(parsed.isValid()) << parsed.toString(Qt::ISODateWithMs).toStdString();
        return;
    }
    ASSERT_TRUE(parsed.isValid());
    // The clock time is compared as it was written, not converted to UTC, and the offset
    // separately. Together they show that the zone was kept and not applied to the hours.
    EXPECT_EQ(parsed.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toStdString(), GetParam().local);
    EXPECT_EQ(parsed.offsetFromUtc(), GetParam().offset_seconds);
}

// A fraction may have six digits but not seven, and it is cut to milliseconds, not rounded:
// .123999 becomes .123. The offset +05:30 is 5 * 3600 + 30 * 60 = 19800 seconds, and no offset
// means UTC. A single line end after the time is accepted, while a trailing blank is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedTimeForms,
    ::testing::Values(TimeCase{"intake_form", "2024-05-01T23:30:00+00:00", "2024-05-01 23:30:00.000", 0},
                      TimeCase{"blank_and_no_seconds_is_utc", "2024-05-01 23:30", "2024-05-01 23:30:00.000", 0},
                      TimeCase{"fraction_and_z", "2024-05-01T23:30:15.5Z", "2024-05-01 23:30:15.500", 0},
                      TimeCase{"six_fraction_digits", "2024-05-01T23:30:15.123999+05:30", "2024-05-01 23:30:15.123",
                               19800},
                      TimeCase{"offset_without_colon", "2024-05-01T23:30:15-0200", "2024-05-01 23:30:15.000", -7200},
                      TimeCase{"one_line_end", "2024-05-01T23:30:00+00:00\n", "2024-05-01 23:30:00.000", 0},
                      TimeCase{"no_such_day", "2024-02-30T10:00:00+00:00", "", 0},
                      TimeCase{"no_such_hour", "2024-05-01T24:00", "", 0}, TimeCase{"date_only", "2024-05-01", "", 0},
                      TimeCase{"empty", "", "", 0}, TimeCase{"dot_without_fraction", "2024-05-01T10:00:00.", "", 0},
                      TimeCase{"seven_fraction_digits", "2024-05-01T10:00:00.1234567", "", 0},
                      TimeCase{"offset_hours_only", "2024-05-01T10:00:00+00", "", 0},
                      TimeCase{"trailing_blank", "2024-05-01T10:00:00+00:00 ", "", 0},
                      TimeCase{"small_t", "2024-05-01t10:00", "", 0},
                      TimeCase{"non_ascii_digits", "٢٠٢٤-05-01T10:00", "", 0},
                      TimeCase{"mail_date", "Tue, 5 Mar 2025 10:00:00 +0000", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// A filed document and an unfiled one: whether the second is taken for the first in other bytes.
struct TwinCase {
    const char* label;
    // Only the counterparty of the filed document varies. Its number and date are the same in all
    // cases, 145 and 2024-05-01, so number and date below belong to the unfiled one.
    const char* filed_company;
    const char* filed_inn;
    const char* company;
    const char* inn;
    const char* number;
    const char* date;
    // True when the look-up must return the filed document, false when it must return nothing.
    bool same;
};

class FiledTwin : public RepositoryTest, public ::testing::WithParamInterface<TwinCase> {};

} // namespace

TEST_P(FiledTwin, IsFoundByCounterpartyNumberAndDate)
{
    const TwinCase& c = GetParam();
    const qint64 m = message(db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                       "VALUES('a','p','e','h','u')"))
                                 .last_insert_id,
                             QStringLiteral("1"), QStringLiteral("2024-05-01T09:30:00+00:00"));
    const qint64 filed = attachment(m, 1, QStringLiteral("Счет 145.pdf"), QStringLiteral("PROCESSED"),
                                    QString::fromUtf8(c.filed_company));
    db.execute(QStringLiteral("UPDATE attachments SET company_inn=?,document_number='145',document_date='2024-05-01',"
                              "suggested_folder='/out/2024/05',suggested_name='Счет 145.pdf',"
                              "processed_at='2024-05-03 08:00:00' WHERE id=?"),
               {QString::fromUtf8(c.filed_inn), filed});
    // The record is filled by hand with the values to look for; its row in the table holds neither
    // number nor date. Its id is that of a stored attachment other than the filed one.
    Attachment item;
    item.id = attachment(m, 2, QStringLiteral("Счет 145 (испр).pdf"));
    item.company = QString::fromUtf8(c.company);
    item.company_inn = QString::fromUtf8(c.inn);
    item.document_number = QString::fromUtf8(c.number);
    item.document_date = QString::fromUtf8(c.date);

    const std::optional<Repository::FiledDocument> found = repo.filed_same_document(item);

    // Stops the test on a mismatch, so that an empty result is never dereferenced below.
    ASSERT_EQ(found.has_value(), c.same);
    if (c.same) {
        EXPECT_EQ(found->id, filed);
        EXPECT_EQ(found->folder, QStringLiteral("/out/2024/05"));
        EXPECT_EQ(found->name, QStringLiteral("Счет 145.pdf"));
        EXPECT_EQ(found->processed_at, QStringLiteral("2024-05-03 08:00:00"));
    }
}

// Number and date must both match. When both sides have an INN it decides alone: equal ones match
// in spite of different names, different ones don't match in spite of equal names. If it is
// missing on either side, the names are compared without regard to case and style of quotes. Two
// documents without any counterparty are not the same, and neither is one without a number.
INSTANTIATE_TEST_SUITE_P(Table, FiledTwin,
                         ::testing::Values(TwinCase{"same_inn_other_name", "ООО «Ромашка»", "5012345672", "Ромашка ООО",
                                                    "5012345672", "145", "2024-05-01", true},
                                           TwinCase{"same_name_without_inn", "ООО «Ромашка»", "", "ооо \"ромашка\"", "",
                                                    "145", "2024-05-01", true},
                                           TwinCase{"name_when_the_filed_one_has_no_inn", "ООО «Ромашка»", "",
                                                    "ООО «Ромашка»", "5012345672", "145", "2024-05-01", true},
                                           TwinCase{"other_inn_same_name", "ООО «Ромашка»", "5012345672",
                                                    "ООО «Ромашка»", "7728123459", "145", "2024-05-01", false},
                                           TwinCase{"other_name_without_inn", "ООО «Ромашка»", "", "ООО «Лютик»", "",
                                                    "145", "2024-05-01", false},
                                           TwinCase{"other_date", "ООО «Ромашка»", "5012345672", "ООО «Ромашка»",
                                                    "5012345672", "145", "2024-05-02", false},
                                           TwinCase{"other_number", "ООО «Ромашка»", "5012345672", "ООО «Ромашка»",
                                                    "5012345672", "146", "2024-05-01", false},
                                           TwinCase{"no_counterparty", "", "", "", "", "145", "2024-05-01", false},
                                           TwinCase{"no_number", "ООО «Ромашка»", "5012345672", "ООО «Ромашка»",
                                                    "5012345672", "", "2024-05-01", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RepositoryTest, TheFiledTwinLookUpUsesItsIndex)
{
    // EXPLAIN QUERY PLAN only describes how SQLite would run the statement, so the bound values
    // don't matter. The statement is written out here, so when the look-up's conditions change,
    // this text has to be changed along with them.
    const auto plan = db.query(QStringLiteral("EXPLAIN QUERY PLAN SELECT id FROM attachments WHERE status='PROCESSED' "
                                              "AND document_number=? AND document_date=? AND id<>?"),
                               {QStringLiteral("1"), QStringLiteral("2024-05-01"), 0});
    QStringList details;
    for (const Row& row : plan)
        details << row.text(QStringLiteral("detail"));
    // SQLite names the index it uses in the detail column. If the name is missing, the whole plan
    // is printed with the failure to show what was chosen instead.
    EXPECT_TRUE(details.join(QLatin1Char(' ')).contains(QStringLiteral("idx_attachments_filed_document")))
        << details.join(QLatin1Char(' ')).toStdString();
}
