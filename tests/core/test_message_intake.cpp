/*
 * Feeds raw MIME messages to MessageIntake over a real SQLite file and a staging folder in a
 * temporary root, and checks the rows, files and search texts that come out. Most tests use
 * store_message, which does in one call what prepare_message and commit_message do in two; batches
 * put several such calls between begin_batch and end_batch. Results are read back through the
 * fixture's connection, or through a second one where it matters what others can see. The last
 * fixture stores documents while the extraction helper is absent and lets a later intake read them
 * with retry_recognition.
 */
#include "quillby/mail/message_intake.h"

#include "documents.h"
#include "helper_killer.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/search_index.h"
#include "quillby/mail/imap_client.h"
#include "temp_root.h"
#include "utf8_text.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sqlite3.h>

using namespace quillby;
using namespace quillby::test;

namespace {

// Sender and date are the same in each message built here, so two of them differ by subject, file
// name and content alone.
QByteArray message_with(const QString& subject, const QString& name, const QByteArray& content)
{
    return Mime::multipart("mixed", {Mime::text(QStringLiteral("See attached")), Mime::attachment(name, content)})
        .message(QStringLiteral("Buh <buh@firma.ru>"), subject, "Wed, 05 Mar 2025 10:20:30 +0300");
}

// The virtual-machine steps run by the connection's prepared statements since the last call, which
// sets them back to 0: the work its statements did, whatever the clock says.
int vm_steps(Database& db)
{
    int steps = 0;
    sqlite3* connection = db.connection();
    // This walks the statements that are still prepared; the work of one finalized before the call
    // is not in the sum.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection, nullptr); stmt; stmt = sqlite3_next_stmt(connection, stmt))
        steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    return steps;
}

// The query plan of every statement the connection holds prepared, one line per step of each.
QStringList plans(Database& db)
{
    QStringList out;
    sqlite3* connection = db.connection();
    // The texts are copied out first, because the queries below prepare statements on the same
    // connection and would change the list during the walk.
    QStringList texts;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection, nullptr); stmt; stmt = sqlite3_next_stmt(connection, stmt))
        texts << QString::fromUtf8(sqlite3_sql(stmt));
    for (const QString& sql : texts) {
        // EXPLAIN QUERY PLAN can't be put before a statement that is an EXPLAIN already, such as
        // those left by an earlier call, and the rest, such as transaction control, has no plan to
        // show.
        if (!sql.startsWith(QLatin1String("SELECT")) && !sql.startsWith(QLatin1String("UPDATE")) &&
            !sql.startsWith(QLatin1String("INSERT")) && !sql.startsWith(QLatin1String("DELETE")))
            continue;
        // The statement's own text is appended to each step, so a caller can filter by a piece of
        // the SQL as well as by what the planner says. Parameters stay unbound here.
        for (const Row& step : db.query(QStringLiteral("EXPLAIN QUERY PLAN ") + sql))
            out << step.text(QStringLiteral("detail")) + QStringLiteral("   <- ") + sql;
    }
    return out;
}

ImapLiteral literal(const QByteArray& raw)
{
    ImapLiteral message;
    message.size = raw.size();
    message.bytes = raw;
    return message;
}

// Gives each test an empty database with one account and an intake on it. Members are built in the
// order they are declared, and each needs those above it: the file needs the root, the account row
// needs the database, the intake needs both. They go in reverse, so the root outlives the
// connection that has a file in it.
class MessageIntakeTest : public testing::Test {
protected:
    [[nodiscard]] int count(const char* table)
    {
        // A table name cannot be a bound parameter, so it is put into the SQL text; callers pass
        // literals.
        return db.query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).at(0).at(0).toInt();
    }

    TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                               "VALUES('a','p','e','h','u')"))
                         .last_insert_id;
    MessageIntake intake{db, root.file(QStringLiteral("staging"))};
    const QByteArray raw =
        Mime::multipart(
            "mixed", {Mime::text(QStringLiteral("See attached")), Mime::attachment(QStringLiteral("act.txt"), "Act 1")})
            .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Act"), "Wed, 05 Mar 2025 10:20:30 +0300");
};

TEST_F(MessageIntakeTest, CreatesItsStagingRoot)
{
    // Nothing has been stored yet, so the folder must come from the constructor.
    EXPECT_EQ(intake.staging_root(), root.file(QStringLiteral("staging")));
    EXPECT_TRUE(QFileInfo(intake.staging_root()).isDir());
}

TEST_F(MessageIntakeTest, StoresAMessageWithoutAConnection)
{
    // The result counts new documents, not messages: one attachment gives 1, the body text adds
    // nothing, and a message with two attachments gives 2.
    EXPECT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 1);
    EXPECT_EQ(count("messages"), 1);
    // The path is stored with the platform's separators and is turned back to forward slashes
    // before Qt looks at it.
    const QString staged = db.query(QStringLiteral("SELECT staging_path FROM attachments")).at(0).at(0).toString();
    EXPECT_TRUE(QFileInfo(QDir::fromNativeSeparators(staged)).isFile()) << staged.toStdString();
}

TEST_F(MessageIntakeTest, PreparedMessageWritesRowsOnlyWhenCommitted)
{
    TextExtractor extractor(intake.extraction());
    MessageIntake::PreparedPtr prepared =
        intake.prepare_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), literal(raw), extractor, nullptr);
    // Preparing has already staged the attachment, but the rows wait for commit_message, which
    // writes the message and its attachment.
    EXPECT_EQ(count("messages"), 0);
    EXPECT_EQ(intake.commit_message(*prepared, nullptr), 1);
    EXPECT_EQ(count("messages"), 1);
    EXPECT_EQ(count("attachments"), 1);
}

TEST_F(MessageIntakeTest, PreparedMessageNeverCommittedTakesItsFilesAlong)
{
    TextExtractor extractor(intake.extraction());
    MessageIntake::PreparedPtr prepared =
        intake.prepare_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), literal(raw), extractor, nullptr);
    const QString folder = QDir(intake.staging_root()).filePath(QString::number(account));
    // Shows that preparing did stage something; without it the checks for emptiness below would
    // pass for a folder that was never filled.
    ASSERT_FALSE(QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    // Destroying the prepared message is what cleans up, since it was not committed.
    prepared.reset();
    EXPECT_EQ(count("messages"), 0);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files, QDir::NoSort).isEmpty());
    QStringList left;
    // The message's own folder may stay behind, so the check looks inside each one instead of
    // asking for it to be gone.
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        left << QDir(entry.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(',')).toStdString();
}

TEST_F(MessageIntakeTest, ReadsNoTableWholeWhateverTheMailboxHolds)
{
    // A mailbox with years of mail, a third of it stored under an earlier numbering.
    db.transaction([&] {
        // UIDs divisible by 3 get the retired form, so 3 becomes "v1:3" and 1000 of the 3000 rows
        // are retired. They share sender and subject with the dated message below, which gives its
        // lookups plenty of near matches.
        for (int uid = 1; uid <= 3000; ++uid)
            db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                      "VALUES(?,'INBOX',?,'2020-01-01T00:00:00+00:00','buh@firma.ru','Act')"),
                       {account, uid % 3 == 0 ? QStringLiteral("v1:%1").arg(uid) : QString::number(uid)});
    });
    // Without a date, the lookups for earlier copies have only the sender and the subject to go by.
    const QByteArray undated = Mime::multipart("mixed", {Mime::text(QStringLiteral("Scan")),
                                                         Mime::attachment(QStringLiteral("scan.txt"), "1")})
                                   .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Scan"));
    const struct {
        const char* what;
        QByteArray message;
    } cases[] = {{"dated", raw}, {"undated", undated}};
    // Starts above the 3000 stored UIDs, so 5001 and 5002 are new to the mailbox.
    int uid = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)vm_steps(db);
        ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QString::number(++uid), c.message), 1);
        // Taking one message in is a few hundred steps, where looking at each stored message is thousands.
        EXPECT_LT(vm_steps(db), 1500);
        // Taken after the step count, because explaining runs statements of its own; the next
        // round sets the counters back before it stores.
        const QStringList steps = plans(db);
        // These two filters match the SQL text behind the arrow. They prove that both lookups are
        // among the explained statements, as the loop below would also pass if neither had been
        // run.
        ASSERT_FALSE(steps.filter(QStringLiteral("uid>='v'")).isEmpty()) << "the retired-copy lookup ran";
        ASSERT_FALSE(steps.filter(QStringLiteral("mailbox<>?")).isEmpty()) << "the lookup in other mailboxes ran";
        for (const QString& step : steps) {
            // SQLite reports a lookup in a full-text table as a SCAN of a virtual table even when
            // it goes through the index, so those steps don't count as reading a table whole.
            const bool whole =
                step.startsWith(QLatin1String("SCAN ")) && !step.contains(QLatin1String("VIRTUAL TABLE"));
            EXPECT_FALSE(whole) << step.toStdString();
        }
        // No scan is not enough: the planner could search by another index and still visit many
        // rows, so the index made for retired copies is asked for by name.
        EXPECT_FALSE(steps.filter(QStringLiteral("USING INDEX idx_messages_retired")).isEmpty())
            << steps.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(MessageIntakeTest, FindsARetiredCopyInAFileMadeBeforeItsIndex)
{
    ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("7"), raw), 1);
    // Turns the stored message into one from an earlier numbering, the form the retired-copy
    // lookup searches for.
    db.execute(QStringLiteral("UPDATE messages SET uid='v1:7'"));
    db.execute(QStringLiteral("DROP INDEX idx_messages_retired"));
    Database reopened(root.file(QStringLiteral("q.sqlite3")));
    MessageIntake again(reopened, root.file(QStringLiteral("staging")));
    // Returns 0 because the message is recognized as the stored one, so no document is new; the
    // existing row changes from "v1:7" to "3" and no second row appears.
    EXPECT_EQ(again.store_message(account, QStringLiteral("INBOX"), QStringLiteral("3"), raw), 0);
    const auto uids = reopened.query(QStringLiteral("SELECT uid FROM messages"));
    ASSERT_EQ(uids.size(), 1u);
    EXPECT_EQ(uids.front().text(QStringLiteral("uid")), QStringLiteral("3")) << "taken back under its new UID";
}

TEST_F(MessageIntakeTest, KeepsEachDocumentsTextForTheSearch)
{
    ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"),
                                   message_with(QStringLiteral("Lease"), QStringLiteral("lease.txt"),
                                                QStringLiteral("Договор аренды № 4").toUtf8())),
              1);
    const qint64 id = db.query(QStringLiteral("SELECT id FROM attachments")).front().at(0).toLongLong();
    EXPECT_EQ(SearchIndex(db).text(id), QStringLiteral("Договор аренды № 4"));

    TextExtractorOptions limited = intake.extraction();
    // "Договор" is exactly seven letters, so the limit ends the text right after the first word.
    // It counts characters, as the same word takes 14 bytes in UTF-8.
    limited.max_chars = 7;
    // A second intake may share the database and staging root; only its extraction options differ.
    MessageIntake short_texts(db, root.file(QStringLiteral("staging")), limited);
    ASSERT_EQ(short_texts.store_message(account, QStringLiteral("INBOX"), QStringLiteral("2"),
                                        message_with(QStringLiteral("Lease 2"), QStringLiteral("lease.txt"),
                                                     QStringLiteral("Договор аренды № 5").toUtf8())),
              1);
    const qint64 second = db.query(QStringLiteral("SELECT MAX(id) FROM attachments")).front().at(0).toLongLong();
    EXPECT_EQ(SearchIndex(db).text(second), QStringLiteral("Договор"));
}

TEST_F(MessageIntakeTest, CutsTheLogBackAfterASeriesOfCommits)
{
    const QString log = root.file(QStringLiteral("q.sqlite3-wal"));
    // Stops one short of a full series. Subjects and contents vary with the UID so that each
    // message is stored as new and makes a commit.
    for (int uid = 1; uid < MessageIntake::COMMITS_PER_CHECKPOINT; ++uid)
        ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QString::number(uid),
                                       message_with(QStringLiteral("Act %1").arg(uid), QStringLiteral("act.txt"),
                                                    QByteArray("Act ") + QByteArray::number(uid))),
                  1);
    // The log must have grown by now, or the size of 0 below would prove nothing.
    EXPECT_GT(QFileInfo(log).size(), 0);
    ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1000"), raw), 1);
    // A size of 0 takes a checkpoint that truncates the log; the other kinds copy the pages back
    // but leave the file at its length.
    EXPECT_EQ(QFileInfo(log).size(), 0) << "the last commit of the series is followed by a checkpoint";
    EXPECT_EQ(count("messages"), MessageIntake::COMMITS_PER_CHECKPOINT);
}

// The files under the staging root, relative to it.
QStringList staged_files(const QString& staging_root)
{
    QStringList files;
    // Hidden files are listed too, so a leftover with such a name is not missed. Empty folders do
    // not show up.
    QDirIterator it(staging_root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(staging_root).relativeFilePath(it.next());
    return files;
}

// Messages committed into a batch become visible to other connections together at its end, with their
// documents' texts in the search index; one whose rows fail takes back its own rows and files alone.
TEST_F(MessageIntakeTest, ABatchShowsItsMessagesTogetherAtItsEnd)
{
    // A connection of its own, which sees just what is committed; in WAL mode it can read while
    // the batch holds its write transaction open on db.
    Database reader(root.file(QStringLiteral("q.sqlite3")));
    // Made before the batch begins, so it is committed and stays out of the transaction under
    // test. It refuses one file name and lets the others through.
    db.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON attachments WHEN new.original_filename='bad.txt' "
                              "BEGIN SELECT RAISE(ABORT,'refused'); END"));
    const auto stored = [&] {
        return reader.query(QStringLiteral("SELECT COUNT(*) FROM messages")).at(0).at(0).toInt();
    };
    intake.begin_batch();
    ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"),
                                   message_with(QStringLiteral("Lease"), QStringLiteral("lease.txt"),
                                                QStringLiteral("Договор аренды № 4").toUtf8())),
              1);
    // The failure comes in the middle of the open batch. Its rows have to be undone without
    // rolling back message 1, and message 3 must still be accepted afterwards.
    EXPECT_THROW((void)intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("2"),
                                            message_with(QStringLiteral("Bad"), QStringLiteral("bad.txt"), "x")),
                 DatabaseError);
    ASSERT_EQ(intake.store_message(account, QStringLiteral("INBOX"), QStringLiteral("3"), raw), 1);
    // Messages 1 and 3; the refused one is not counted.
    EXPECT_EQ(intake.batch_messages(), 2);
    EXPECT_EQ(stored(), 0) << "nothing of the batch is visible before its end";
    intake.end_batch();
    EXPECT_FALSE(intake.batch_open());
    EXPECT_EQ(stored(), 2);
    // The second row is UID 3, so no trace of UID 2 sits between them.
    EXPECT_EQ(reader.query(QStringLiteral("SELECT uid FROM messages ORDER BY id")).at(1).at(0).toString(),
              QStringLiteral("3"));
    // The query is in capitals and the document has "аренды", so this also checks that the index
    // ignores case in Cyrillic. Asking through reader shows that the search text was committed
    // together with the rows.
    const auto found =
        reader.query(QStringLiteral("SELECT rowid FROM attachment_search WHERE attachment_search MATCH ?"),
                     {*SearchIndex::phrase(QStringLiteral("АРЕНДЫ"))});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(SearchIndex(reader).text(found.front().at(0).toLongLong()), QStringLiteral("Договор аренды № 4"));
    // One file each for lease.txt and act.txt; the one staged for bad.txt went with its message.
    EXPECT_EQ(staged_files(intake.staging_root()).size(), 2)
        << staged_files(intake.staging_root()).join(u',').toStdString();
}

// A batch taken back, or never ended because its connection went as a killed process's does, leaves
// no rows; taken back, it leaves no staged files either, and cut short, the next intake of the same
// messages re-uses their folders: every staged file ends up with a row.
TEST_F(MessageIntakeTest, ABatchNotEndedLeavesNothingAndTheNextIntakeFinishesIt)
{
    // Each round has a mailbox of its own, so the rows and subjects of the first do not count in
    // the second.
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "taken back" : "connection gone");
        const QString mailbox = dropped ? QStringLiteral("Dropped") : QStringLiteral("Cut");
        // The batch runs in another thread to get a connection that can be lost while db stays
        // usable here. In the second round neither end_batch nor drop_batch is called, and closing
        // that connection rolls the open transaction back.
        QThread* cut = QThread::create([&] {
            MessageIntake batch(db, root.file(QStringLiteral("staging")));
            batch.begin_batch();
            for (int uid = 1; uid <= 3; ++uid)
                (void)batch.store_message(account, mailbox, QString::number(uid),
                                          message_with(mailbox + QString::number(uid), QStringLiteral("act.txt"),
                                                       QByteArray("Act ") + QByteArray::number(uid)));
            if (dropped)
                batch.drop_batch();
        }); // the thread's connection closes when it ends
        cut->start();
        // The lambda holds references to locals of this round and its connection must be closed
        // before the rows are counted, so the thread has to finish first.
        cut->wait();
        delete cut;
        EXPECT_EQ(
            db.query(QStringLiteral("SELECT COUNT(*) FROM messages WHERE mailbox=?"), {mailbox}).at(0).at(0).toInt(),
            0);
        // Checked in the first round alone: a lost connection takes back rows, not files, and by
        // the second round the files stored again in the first are there as well.
        if (dropped) {
            EXPECT_TRUE(staged_files(intake.staging_root()).isEmpty())
                << staged_files(intake.staging_root()).join(u',').toStdString();
        }
        // The same UIDs, subjects and contents as in the thread. Each must return 1, so the lost
        // batch may not make a message look already stored.
        for (int uid = 1; uid <= 3; ++uid)
            ASSERT_EQ(intake.store_message(account, mailbox, QString::number(uid),
                                           message_with(mailbox + QString::number(uid), QStringLiteral("act.txt"),
                                                        QByteArray("Act ") + QByteArray::number(uid))),
                      1);
    }
    QSet<QString> referenced;
    // Database paths are brought to the form staged_files returns, relative and with forward
    // slashes, so that the two can be compared.
    for (const Row& row : db.query(QStringLiteral("SELECT staging_path FROM attachments")))
        referenced.insert(
            QDir(intake.staging_root()).relativeFilePath(QDir::fromNativeSeparators(row.at(0).toString())));
    const QStringList files = staged_files(intake.staging_root());
    // Two rounds of three messages. Had the second intake put its files beside those of the lost
    // batch, there would be more than six.
    EXPECT_EQ(files.size(), 6) << files.join(u',').toStdString();
    for (const QString& file : files)
        EXPECT_TRUE(referenced.contains(file)) << "orphan " << file.toStdString();
}

// Documents whose fields the text gives, and the message that brings them.
const QString INVOICE_TEXT = S("Счет на оплату № 145 от 03.03.2025\nИтого к оплате: 1 200,00 руб.");

// Puts the same invoice text into a PDF and a plain text file, so a document that has been read
// gives number 145 and date 2025-03-03 in either format, and one that has not gives empty fields.
class UnreadDocuments : public MessageIntakeTest {
protected:
    QByteArray documents() const
    {
        return Mime::multipart("mixed", {Mime::attachment(QStringLiteral("doc1.pdf"), make_pdf({INVOICE_TEXT})),
                                         Mime::attachment(QStringLiteral("doc2.txt"), INVOICE_TEXT.toUtf8())})
            .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                     "Wed, 05 Mar 2025 10:20:30 +0300");
    }
    // "name|number|date" per attachment, in order.
    std::vector<std::string> fields()
    {
        std::vector<std::string> out;
        for (const Row& r : db.query(QStringLiteral("SELECT * FROM attachments ORDER BY attachment_index")))
            out.push_back(QString(r.text(QStringLiteral("original_filename")) + u'|' +
                                  r.text(QStringLiteral("document_number")) + u'|' +
                                  r.text(QStringLiteral("document_date")))
                              .toStdString());
        return out;
    }
    // One row stands for one document still waiting to be read.
    int marks() { return count("recognition_retries"); }
    // Names a path in the temporary root where no file is made, so the helper cannot be started.
    TextExtractorOptions without_helper() const
    {
        TextExtractorOptions options;
        options.helper_path = root.file(QStringLiteral("no-such-helper"));
        return options;
    }
};

TEST_F(UnreadDocuments, ReadWhenTheHelperIsFound)
{
    // No helper: the documents are stored on their names, marked, and counted.
    {
        MessageIntake blind(db, root.file(QStringLiteral("staging")), without_helper());
        // Both documents count as stored although neither could be read; a missing helper is not
        // an error for the intake.
        EXPECT_EQ(blind.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), documents()), 2);
        EXPECT_EQ(fields(), (std::vector<std::string>{"doc1.pdf||", "doc2.txt||"}));
        EXPECT_EQ(marks(), 2);
        EXPECT_EQ(blind.unread_documents(account), 2);
        // A run still without a helper keeps every mark.
        EXPECT_EQ(blind.retry_recognition(account), 0);
        EXPECT_EQ(marks(), 2);
    }
    // Filed before the next run: that row keeps what it has.
    db.execute(QStringLiteral("UPDATE attachments SET status='PROCESSED' WHERE original_filename='doc2.txt'"));

    // With default options the helper is found, and this intake works from the marks and staged
    // files that the first one left.
    MessageIntake next(db, root.file(QStringLiteral("staging")));
    // Returns the documents that were filled in, here doc1.pdf alone. The mark of the filed
    // doc2.txt is cleared as well, otherwise it would be tried again on each run.
    EXPECT_EQ(next.retry_recognition(account), 1);
    EXPECT_EQ(fields(), (std::vector<std::string>{"doc1.pdf|145|2025-03-03", "doc2.txt||"}));
    EXPECT_EQ(marks(), 0);
    EXPECT_EQ(next.unread_documents(account), 0);
    // The same message read with a helper from the start gives the same fields.
    EXPECT_EQ(next.store_message(account, QStringLiteral("INBOX"), QStringLiteral("2"), documents()), 2);
    // doc1.pdf of the first message and both documents of the second; the filed doc2.txt still has
    // no number.
    EXPECT_EQ(db.query(QStringLiteral("SELECT COUNT(*) FROM attachments WHERE document_number='145'")).at(0).at(0),
              QVariant(3));
}

TEST_F(UnreadDocuments, ARowCorrectedMeanwhileKeepsItsValues)
{
    {
        MessageIntake blind(db, root.file(QStringLiteral("staging")), without_helper());
        ASSERT_EQ(blind.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), documents()), 2);
    }
    // Stands for a correction made by hand between the two runs, while the mark is still there.
    db.execute(QStringLiteral("UPDATE attachments SET document_number='9' WHERE original_filename='doc1.pdf'"));
    MessageIntake next(db, root.file(QStringLiteral("staging")));
    EXPECT_EQ(next.retry_recognition(account), 1);
    // The row is left alone as a whole: its date stays empty although the text gives one, so a
    // corrected number is not paired with a date read by the program.
    EXPECT_EQ(fields(), (std::vector<std::string>{"doc1.pdf|9|", "doc2.txt|145|2025-03-03"}));
    EXPECT_EQ(marks(), 0);
}

#ifndef _WIN32
// The OOM killer or a task manager ending the helper halfway through a document costs it nothing.
TEST_F(UnreadDocuments, AHelperKilledHalfwayLeavesTheFieldsAfterAll)
{
    // The helper is slowed by 3000 ms and the killer waits 1000 ms, which puts the kill inside the
    // reading of the document.
    const SlowHelper slow(root.path(), std::chrono::milliseconds(3000));
    TextExtractorOptions options;
    options.helper_path = slow.path();
    MessageIntake slowly(db, root.file(QStringLiteral("staging")), options);
    // Hides the fixture's message of the same name. A single PDF means a single document for the
    // helper to be killed on.
    const QByteArray raw =
        Mime::multipart("mixed", {Mime::attachment(QStringLiteral("doc1.pdf"), make_pdf({INVOICE_TEXT}))})
            .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                     "Wed, 05 Mar 2025 10:20:30 +0300");
    {
        // Lives just around the store call, and its count is read before it goes. It is limited to
        // one kill, so another attempt can run to its end.
        const HelperKiller killer(slow, 1, SIGKILL, std::chrono::milliseconds(1000));
        EXPECT_EQ(slowly.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 1);
        EXPECT_EQ(killer.killed(), 1);
    }
    // The fields are there and no mark is left, so the document was read again within the same
    // store_message and not put off to retry_recognition.
    EXPECT_EQ(fields(), (std::vector<std::string>{"doc1.pdf|145|2025-03-03"}));
    EXPECT_EQ(marks(), 0);
}
#endif

} // namespace
