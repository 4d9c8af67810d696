// Running out of room while mail is taken in or filed: the run (or the filing) ends at once with the
// disk named, no message is charged with it, and once there is room again everything comes in.
#include "dovecot_fixture.h"
#include "full_disk.h"
#include "gtest_qt.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/platform.h"
#include "quillby/filing/processor.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/mailbox_state.h"
#include "temp_root.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

using namespace quillby;

namespace {

QString system_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString full_message(const QString& folder, const QString& reason)
{
    return QString(QStringLiteral("Недостаточно места на диске: ") + QDir::toNativeSeparators(folder) +
                   QStringLiteral(" (") + reason + QStringLiteral(")"));
}

// The regular files below folder.
int files_below(const QString& folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// ------------------------------------------------------------------ the failure and its words

struct WordsCase {
    const char* name;
    int error;
    bool disk_full;
};

class FileErrorWords : public ::testing::TestWithParam<WordsCase> {};

// A full disk or quota is its own kind, naming the folder and the system's words; any other failure
// keeps the operation and the system's words. Neither is ever without them.
TEST_P(FileErrorWords, CarryTheSystemsOwnText)
{
    const WordsCase& c = GetParam();
    const QString folder = QStringLiteral("/data/staging");
    try {
        platform::throw_file_error(QStringLiteral("Cannot write the file /data/staging/1/a.pdf"), folder, c.error);
        FAIL() << "nothing thrown";
    } catch (const DiskFullError& e) {
        EXPECT_TRUE(c.disk_full) << e.what();
        EXPECT_EQ(e.message(), full_message(folder, system_text(c.error)));
        EXPECT_EQ(e.folder(), folder);
        EXPECT_EQ(e.reason(), system_text(c.error));
    } catch (const FileSystemError& e) {
        EXPECT_FALSE(c.disk_full) << e.what();
        EXPECT_EQ(e.message(),
                  QString(QStringLiteral("Cannot write the file /data/staging/1/a.pdf: ") + system_text(c.error)));
    }
    EXPECT_EQ(platform::is_disk_full(c.error), c.disk_full);
    EXPECT_EQ(platform::is_disk_full(std::error_code(c.error, std::generic_category())), c.disk_full);
}

INSTANTIATE_TEST_SUITE_P(Errno, FileErrorWords,
                         ::testing::Values(WordsCase{"no_space", ENOSPC, true}, WordsCase{"over_quota", EDQUOT, true},
                                           WordsCase{"permission", EACCES, false}, WordsCase{"read_only", EROFS, false},
                                           WordsCase{"io", EIO, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the disk of a trial

enum class Filled { Staging, Database };

struct Trial {
    const char* name;
    bool mounted; // a tmpfs of its own, else the seam
    int error;    // what the seam's writes fail with
    Filled filled;
    // How many messages the first run stores, where that does not hang on how the threads that stage
    // them side by side happen to run; -1 where it does.
    int first_stored = -1;
};

void PrintTo(const Trial& trial, std::ostream* os)
{
    *os << trial.name;
}

// A folder that runs out of room after `room` bytes, one of the two ways; grow() makes room.
class Disk {
public:
    Disk(const Trial& trial, qint64 room)
    {
        if (trial.mounted) {
            m_fs = std::make_unique<test::SmallFileSystem>(room);
            m_path = m_fs->path();
        } else {
            m_path = m_dir.path();
            m_room = room;
            m_error = trial.error;
        }
    }
    // The seam begins to count here, once what the trial needs before is written.
    void arm()
    {
        if (!m_fs)
            m_seam = std::make_unique<test::FullDiskSeam>(m_path, m_room, m_error);
    }
    [[nodiscard]] std::optional<QString> unavailable() const
    {
        if (m_fs && !m_fs->mounted())
            return m_fs->why();
        return std::nullopt;
    }
    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] int refused() const { return m_seam ? m_seam->refused() : -1; }
    void grow()
    {
        if (m_fs)
            m_fs->grow(qint64(64) << 20);
        else
            m_seam->grow();
    }

private:
    test::TempRoot m_dir;
    std::unique_ptr<test::SmallFileSystem> m_fs;
    std::unique_ptr<test::FullDiskSeam> m_seam;
    QString m_path;
    qint64 m_room = 0;
    int m_error = 0;
};

// ------------------------------------------------------------------ synchronisation

constexpr int MESSAGES = 8;
// The first message is small, the others are not: with less room than one large attachment, the first
// always fits and no other does, however the messages staged side by side take their turns.
constexpr qsizetype FIRST_BYTES = 10 * 1024;
constexpr qsizetype ATTACHMENT_BYTES = 200 * 1024;
constexpr qsizetype STAGING_ROOM = 150 * 1024;

qsizetype attachment_bytes(int message)
{
    return message == 1 ? FIRST_BYTES : ATTACHMENT_BYTES;
}

class DiskFullSync : public ::testing::TestWithParam<Trial> {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<test::DovecotFixture>();
        for (int i = 1; i <= MESSAGES; ++i) {
            QByteArray content(attachment_bytes(i), char('a' + i));
            server->deliver(test::Mime::multipart("mixed", {test::Mime::text(QStringLiteral("см. вложение")),
                                                            test::Mime::attachment(QStringLiteral("Счёт %1.pdf").arg(i),
                                                                                   content, "application/pdf")})
                                .message(QStringLiteral("Анна <anna@example.org>"), QStringLiteral("Счёт %1").arg(i),
                                         "Wed, 05 Mar 2025 10:20:30 +0000"));
        }
    }
    static void TearDownTestSuite() { server.reset(); }

    static std::unique_ptr<test::DovecotFixture> server;
};

std::unique_ptr<test::DovecotFixture> DiskFullSync::server;

std::vector<qint64> stored_uids(Database& db)
{
    std::vector<qint64> uids;
    for (const Row& r : db.query(QStringLiteral("SELECT CAST(uid AS INTEGER) FROM messages ORDER BY 1")))
        uids.push_back(r.at(0).toLongLong());
    return uids;
}

qint64 scalar(Database& db, const QString& sql)
{
    return db.query(sql).front().at(0).toLongLong();
}

// The first run meets the full disk part-way: it fails with the disk's message, what it stored is a
// run of the first UIDs (nothing above the highest stored is missing), no message is on the retry
// list, and no file lies in staging without its row. With room again, the next run takes in the rest.
TEST_P(DiskFullSync, NothingIsLostAndNothingCharged)
{
    const Trial& trial = GetParam();
    // Room for a few of the eight messages, wherever the trial runs out.
    Disk disk(trial, trial.filled == Filled::Staging ? STAGING_ROOM : 60 * 1024);
    if (const auto why = disk.unavailable())
        GTEST_SKIP() << why->toStdString() << "; the seam's rows test the same behaviour";
    test::TempRoot elsewhere;
    const QString db_path = QDir(trial.filled == Filled::Database ? disk.path() : elsewhere.path())
                                .filePath(QStringLiteral("quillby.sqlite3"));
    const QString staging =
        QDir(trial.filled == Filled::Staging ? disk.path() : elsewhere.path()).filePath(QStringLiteral("staging"));
    Database db(db_path);
    const qint64 id = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                                "mailboxes,sync_period_days) VALUES('Почта','Generic IMAP',"
                                                "'tester@example.org',?,?,?,'[\"INBOX\"]',0)"),
                                 {server->host(), server->port(), server->user()})
                          .last_insert_id;
    const Row account = db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {id}).at(0);
    ImapService imap(db, staging, server->client_factory());
    disk.arm();

    std::optional<DiskFullError> failure;
    try {
        (void)imap.sync(account, server->password());
    } catch (const DiskFullError& e) {
        failure = e;
    } catch (const std::exception& e) {
        FAIL() << "another kind of failure: " << e.what();
    }
    ASSERT_TRUE(failure) << "the first run did not run out of room";
    if (disk.refused() >= 0) {
        EXPECT_GT(disk.refused(), 0);
    }
    const QString full_folder = trial.filled == Filled::Staging ? staging : disk.path();
    const QString reason = trial.filled == Filled::Database && trial.error == ENOSPC
                               ? QStringLiteral("database or disk is full") // SQLite's own words for it
                               : system_text(trial.error);
    EXPECT_EQ(failure->message(), full_message(full_folder, reason));

    disk.grow();
    const std::vector<qint64> first = stored_uids(db);
    EXPECT_LT(first.size(), std::size_t(MESSAGES));
    if (trial.first_stored >= 0) {
        EXPECT_EQ(first.size(), std::size_t(trial.first_stored));
    }
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i], qint64(i + 1)) << "a gap below the highest stored UID";
    EXPECT_TRUE(load_mailbox_state(db, id, QStringLiteral("INBOX")).retry.empty()) << "an attempt was charged";
    EXPECT_EQ(files_below(staging), scalar(db, QStringLiteral("SELECT COUNT(*) FROM attachments")));
    const Row run = db.query(QStringLiteral("SELECT * FROM sync_runs ORDER BY id DESC LIMIT 1")).at(0);
    if (trial.filled == Filled::Staging) {
        EXPECT_EQ(run.text(QStringLiteral("status")), QStringLiteral("ERROR"));
        EXPECT_EQ(run.text(QStringLiteral("error")), failure->message());
    }

    const SyncResult again = imap.sync(account, server->password());
    EXPECT_EQ(again.given_up, 0);
    std::vector<qint64> all;
    for (qint64 uid = 1; uid <= MESSAGES; ++uid)
        all.push_back(uid);
    EXPECT_EQ(stored_uids(db), all);
    std::vector<qint64> sizes;
    for (const Row& r : db.query(QStringLiteral("SELECT size,staging_path FROM attachments a JOIN messages m "
                                                "ON m.id=a.message_id ORDER BY CAST(m.uid AS INTEGER)"))) {
        sizes.push_back(r.integer(QStringLiteral("size")));
        EXPECT_EQ(QFileInfo(r.text(QStringLiteral("staging_path"))).size(), r.integer(QStringLiteral("size")));
    }
    std::vector<qint64> delivered;
    for (int i = 1; i <= MESSAGES; ++i)
        delivered.push_back(attachment_bytes(i));
    EXPECT_EQ(sizes, delivered);
    EXPECT_TRUE(load_mailbox_state(db, id, QStringLiteral("INBOX")).retry.empty());
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskFullSync,
                         ::testing::Values(Trial{"staging_on_a_small_tmpfs", true, ENOSPC, Filled::Staging},
                                           Trial{"staging_no_space", false, ENOSPC, Filled::Staging, 1},
                                           Trial{"staging_over_quota", false, EDQUOT, Filled::Staging, 1},
                                           Trial{"database_no_space", false, ENOSPC, Filled::Database},
                                           Trial{"database_over_quota", false, EDQUOT, Filled::Database}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ filing

class DiskFullFiling : public ::testing::TestWithParam<Trial> {};

// Filing into a full folder reports the folder and leaves the attachment unfiled: no action, no copy
// and no temporary file; once there is room the same filing succeeds.
TEST_P(DiskFullFiling, ReportsAndLeavesTheAttachmentUnfiled)
{
    const Trial& trial = GetParam();
    const QByteArray content(512 * 1024, 'x');
    // The copy does not fit, or (when the database is what is full) its record does not.
    Disk disk(trial, trial.filled == Filled::Staging ? 256 * 1024 : 0);
    if (const auto why = disk.unavailable())
        GTEST_SKIP() << why->toStdString() << "; the seam's rows test the same behaviour";
    test::TempRoot elsewhere;
    const QString db_path = QDir(trial.filled == Filled::Database ? disk.path() : elsewhere.path())
                                .filePath(QStringLiteral("quillby.sqlite3"));
    Database db(db_path);
    const QString staged = test::write_file(elsewhere.file(QStringLiteral("staging/1/INBOX/7/002_Счёт.pdf")), content);
    db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                              "VALUES('Почта','Generic IMAP','me@example.org','127.0.0.1',993,'me')"));
    const qint64 message = db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,"
                                                     "sender,subject) VALUES(1,'INBOX','7','2025-03-05T10:20:30+00:00',"
                                                     "'anna@example.org','Счёт')"))
                               .last_insert_id;
    const qint64 id = db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                                "content_type,size,checksum,staging_path,status) "
                                                "VALUES(?,2,'Счёт.pdf','application/pdf',?,'c',?,'NEW')"),
                                 {message, content.size(), staged})
                          .last_insert_id;
    // Into the full disk itself, or, when the database is what is full, into a folder with room.
    const QString folder = trial.filled == Filled::Staging ? QDir(disk.path()).filePath(QStringLiteral("2025/03"))
                                                           : elsewhere.file(QStringLiteral("out"));
    // Already there, as most destinations are: only the copy and the records need room.
    ASSERT_TRUE(QDir().mkpath(folder));
    if (trial.mounted)
        test::write_file(QDir(disk.path()).filePath(QStringLiteral("other.bin")), QByteArray(200 * 1024, 'o'));
    disk.arm();
    AttachmentProcessor processor(db);

    std::optional<DiskFullError> failure;
    try {
        (void)processor.apply(id, folder, QStringLiteral("Счёт.pdf"));
    } catch (const DiskFullError& e) {
        failure = e;
    } catch (const std::exception& e) {
        FAIL() << "another kind of failure: " << e.what();
    }
    ASSERT_TRUE(failure) << "filing did not run out of room";
    const QString reason = trial.filled == Filled::Database && trial.error == ENOSPC
                               ? QStringLiteral("database or disk is full")
                               : system_text(trial.error);
    EXPECT_EQ(failure->message(), full_message(trial.filled == Filled::Staging ? folder : disk.path(), reason));

    disk.grow();
    EXPECT_EQ(db.query(QStringLiteral("SELECT status FROM attachments WHERE id=?"), {id}).at(0).at(0).toString(),
              QStringLiteral("NEW"));
    EXPECT_EQ(scalar(db, QStringLiteral("SELECT COUNT(*) FROM actions")), 0);
    EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        << QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(u' ').toStdString();

    const QString filed = processor.apply(id, folder, QStringLiteral("Счёт.pdf"));
    EXPECT_EQ(QFileInfo(filed).size(), content.size());
    EXPECT_EQ(db.query(QStringLiteral("SELECT status FROM attachments WHERE id=?"), {id}).at(0).at(0).toString(),
              QStringLiteral("PROCESSED"));
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskFullFiling,
                         ::testing::Values(Trial{"folder_on_a_small_tmpfs", true, ENOSPC, Filled::Staging},
                                           Trial{"folder_no_space", false, ENOSPC, Filled::Staging},
                                           Trial{"folder_over_quota", false, EDQUOT, Filled::Staging},
                                           Trial{"database_no_space", false, ENOSPC, Filled::Database}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
