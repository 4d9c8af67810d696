#include "gtest_qt.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/filing/processor.h"
#include "temp_root.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ostream>

using namespace quillby;

namespace {

// Trashing goes to $XDG_DATA_HOME/Trash of the home on the file's device: point both into a temporary
// folder for the whole program so no test can reach the real trash.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.valid());
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.file(QStringLiteral("data"))));
    }
    static QString trash_files()
    {
        return QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("Trash/files"));
    }

private:
    test::TempRoot m_home;
};

[[maybe_unused]] ::testing::Environment* const private_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

struct stat stat_of(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QString read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class Processor : public ::testing::Test {
protected:
    Processor()
        : root(), base(QFileInfo(root.path()).canonicalFilePath()), db(root.file(QStringLiteral("q.sqlite3"))),
          processor(db)
    {
        const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                         "VALUES('a','p','e','h','u')"))
                                   .last_insert_id;
        message = db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at) "
                                            "VALUES(?,'INBOX','1','2024-05-01T23:30:00+00:00')"),
                             {account})
                      .last_insert_id;
    }

    // A staged attachment with an old modification time and unusual permissions, to see them kept.
    qint64 stage(const QByteArray& content, const QString& status = QStringLiteral("NEW"),
                 const QString& name = QStringLiteral("report.pdf"))
    {
        const QString path =
            test::write_file(QDir(base).filePath(QStringLiteral("staging/%1/%2").arg(++index).arg(name)), content);
        const struct timespec times[2] = {{1577934245, 111111111}, {1577934245, 123456789}};
        EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        const QString checksum =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        return db
            .execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                    "content_type,size,checksum,staging_path,status) VALUES(?,?,?,?,?,?,?,?)"),
                     {message, index, name, QStringLiteral("application/pdf"), content.size(), checksum, path, status})
            .last_insert_id;
    }

    Row attachment(qint64 id) { return db.query(QStringLiteral("SELECT * FROM attachments WHERE id=?"), {id}).at(0); }
    std::vector<Row> actions() { return db.query(QStringLiteral("SELECT * FROM actions ORDER BY id")); }
    QString out(const QString& relative = {}) const
    {
        return relative.isEmpty() ? QDir(base).filePath(QStringLiteral("out"))
                                  : QDir(base).filePath(QStringLiteral("out/") + relative);
    }

    test::TempRoot root;
    QString base;
    Database db;
    AttachmentProcessor processor;
    qint64 message = 0;
    int index = 0;
};

TEST_F(Processor, FilesACopyWithItsMetadataAndRecordsIt)
{
    const qint64 id = stage("%PDF-1.4 content");
    const QString staging = attachment(id).text(QStringLiteral("staging_path"));
    const QString folder = out(QStringLiteral("Папка/2024/05"));

    const QString destination = processor.apply(id, folder, QStringLiteral("Счёт: май.pdf"));

    EXPECT_EQ(destination, QDir(folder).filePath(QStringLiteral("Счёт_ май.pdf")));
    EXPECT_EQ(read_all(destination), QStringLiteral("%PDF-1.4 content"));
    EXPECT_EQ(entries(folder), QStringList{QStringLiteral("Счёт_ май.pdf")}) << "no temporary file is left";
    const struct stat copy = stat_of(destination);
    EXPECT_EQ(copy.st_mtim.tv_sec, 1577934245);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
    EXPECT_EQ(read_all(staging), QStringLiteral("%PDF-1.4 content")) << "the staged file stays";

    const auto recorded = actions();
    ASSERT_EQ(recorded.size(), 1u);
    const Row& action = recorded.front();
    EXPECT_EQ(action.integer(QStringLiteral("attachment_id")), id);
    EXPECT_EQ(action.text(QStringLiteral("action_type")), QStringLiteral("COPY"));
    EXPECT_EQ(action.text(QStringLiteral("source_path")), staging);
    EXPECT_EQ(action.text(QStringLiteral("destination_path")), destination);
    EXPECT_EQ(
        action.text(QStringLiteral("created_dirs")),
        QString(QStringLiteral("[\"") + out() + QStringLiteral("/\\u041f\\u0430\\u043f\\u043a\\u0430/2024/05\"]")));
    EXPECT_EQ(action.text(QStringLiteral("status")), QStringLiteral("DONE"));
    EXPECT_TRUE(action.is_null(QStringLiteral("undone_at")));

    const Row row = attachment(id);
    EXPECT_EQ(row.text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
    EXPECT_FALSE(row.is_null(QStringLiteral("processed_at")));
    EXPECT_EQ(row.text(QStringLiteral("suggested_folder")), folder);
    EXPECT_EQ(row.text(QStringLiteral("suggested_name")), QStringLiteral("Счёт_ май.pdf"));
}

struct RefusalCase {
    const char* label;
    const char* status; // nullptr: no such attachment
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.label;
}

class Refusal : public Processor, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, ChangesNothingAndCreatesNoFolder)
{
    const qint64 id = GetParam().status ? stage("x", QString::fromLatin1(GetParam().status)) : 9999;
    try {
        (void)processor.apply(id, out(QStringLiteral("new")), QStringLiteral("a.pdf"));
        FAIL() << "no failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Attachment cannot be processed");
    }
    EXPECT_FALSE(QFileInfo::exists(out()));
    EXPECT_TRUE(actions().empty());
    if (GetParam().status) {
        EXPECT_EQ(attachment(id).text(QStringLiteral("status")), QString::fromLatin1(GetParam().status));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal,
                         ::testing::Values(RefusalCase{"missing", nullptr}, RefusalCase{"duplicate", "DUPLICATE"},
                                           RefusalCase{"dangerous", "DANGEROUS"},
                                           RefusalCase{"processed", "PROCESSED"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Processor, SecondApplyIsRefusedAndLeavesOneAction)
{
    const qint64 id = stage("x");
    (void)processor.apply(id, out(), QStringLiteral("a.pdf"));
    EXPECT_THROW((void)processor.apply(id, out(), QStringLiteral("a.pdf")), InvalidValueError);
    EXPECT_EQ(actions().size(), 1u);
}

TEST_F(Processor, TakenNameGetsTheFirstFreeNumberAndTheOldFileStays)
{
    test::write_file(out(QStringLiteral("report.pdf")), "mine");
    test::write_file(out(QStringLiteral("report (1).pdf")), "mine too");
    const qint64 id = stage("staged");

    const QString destination = processor.apply(id, out(), QStringLiteral("report.pdf"));

    EXPECT_EQ(destination, out(QStringLiteral("report (2).pdf")));
    EXPECT_EQ(read_all(out(QStringLiteral("report.pdf"))), QStringLiteral("mine"));
    EXPECT_EQ(read_all(out(QStringLiteral("report (1).pdf"))), QStringLiteral("mine too"));
    EXPECT_EQ(read_all(destination), QStringLiteral("staged"));
    EXPECT_EQ(actions().at(0).text(QStringLiteral("destination_path")), destination);
    EXPECT_EQ(attachment(id).text(QStringLiteral("suggested_name")), QStringLiteral("report (2).pdf"));
}

TEST_F(Processor, LongCjkNameIsFiledTwiceWithinTheNameLimit)
{
    const QString name = QString(QString(QStringLiteral("文")).repeated(100) + QStringLiteral(".pdf"));
    const QString first = processor.apply(stage("one"), out(), name);
    const QString second = processor.apply(stage("two"), out(), name);
    EXPECT_EQ(QFileInfo(first).fileName(),
              QString(QString(QStringLiteral("文")).repeated(83) + QStringLiteral(".pdf")));
    EXPECT_EQ(QFileInfo(second).fileName(),
              QString(QString(QStringLiteral("文")).repeated(82) + QStringLiteral(" (1).pdf")));
    EXPECT_EQ(read_all(first), QStringLiteral("one"));
    EXPECT_EQ(read_all(second), QStringLiteral("two"));
}

// A typed name of 138 Cyrillic characters is cut in its stem: the copy stays a .pdf, also numbered.
TEST_F(Processor, LongCyrillicNameKeepsItsExtension)
{
    const QString words = QString(QStringLiteral("Акт сверки ")).repeated(11);
    const QString name = QString(words + QStringLiteral("ООО Ромашка 1.pdf"));
    ASSERT_EQ(name.size(), 138);
    const QString first = processor.apply(stage("one"), out(), name);
    const QString second = processor.apply(stage("two"), out(), name);
    EXPECT_EQ(QFileInfo(first).fileName(), QString(words.left(116) + QStringLiteral(".pdf")));
    EXPECT_EQ(QFileInfo(second).fileName(), QString(words.left(112) + QStringLiteral(" (1).pdf")));
    EXPECT_EQ(read_all(second), QStringLiteral("two"));
}

TEST_F(Processor, SkipStrategyRefusesATakenNameBeforeCopying)
{
    test::write_file(out(QStringLiteral("report.pdf")), "mine");
    const qint64 id = stage("staged");
    EXPECT_THROW((void)processor.apply(id, out(), QStringLiteral("report.pdf"), QStringLiteral("skip")),
                 FileExistsError);
    EXPECT_EQ(entries(out()), QStringList{QStringLiteral("report.pdf")});
    EXPECT_TRUE(actions().empty());
}

TEST_F(Processor, EmptyNameIsFiledAsUnderscoreFile)
{
    const qint64 id = stage("x");
    EXPECT_EQ(processor.apply(id, out(), QString()), out(QStringLiteral("_file")));
}

TEST_F(Processor, ExistingFolderIsStillRecorded)
{
    ASSERT_TRUE(QDir().mkpath(out()));
    const qint64 id = stage("x");
    (void)processor.apply(id, out(), QStringLiteral("a.pdf"));
    EXPECT_EQ(actions().at(0).text(QStringLiteral("created_dirs")),
              QString(QStringLiteral("[\"") + out() + QStringLiteral("\"]")));
}

class WorkingFolder : public Processor {
protected:
    WorkingFolder() : saved(QDir::currentPath()) { QDir::setCurrent(base); }
    ~WorkingFolder() override { QDir::setCurrent(saved); }
    QString saved;
};

TEST_F(WorkingFolder, RelativeFoldersAreResolvedUnderIt)
{
    const qint64 first = stage("1");
    const qint64 second = stage("2");
    const qint64 third = stage("3");
    EXPECT_EQ(processor.apply(first, QStringLiteral("rel/./sub/../deep"), QStringLiteral("a.pdf")),
              QDir(base).filePath(QStringLiteral("rel/deep/a.pdf")));
    EXPECT_EQ(attachment(first).text(QStringLiteral("suggested_folder")),
              QDir(base).filePath(QStringLiteral("rel/deep")));
    EXPECT_EQ(processor.apply(second, QString(), QStringLiteral("b.pdf")),
              QDir(base).filePath(QStringLiteral("b.pdf")));

    ASSERT_TRUE(QDir(base).mkpath(QStringLiteral("real/inner")));
    ASSERT_TRUE(
        QFile::link(QDir(base).filePath(QStringLiteral("real/inner")), QDir(base).filePath(QStringLiteral("link"))));
    // The link is followed before "..", as the file system itself would.
    EXPECT_EQ(processor.apply(third, QStringLiteral("link/../x"), QStringLiteral("c.pdf")),
              QDir(base).filePath(QStringLiteral("real/x/c.pdf")));
}

TEST_F(Processor, FailedCopyRecordsNothingAndLeavesNoFile)
{
    const qint64 gone = stage("x");
    ASSERT_TRUE(QFile::remove(attachment(gone).text(QStringLiteral("staging_path"))));
    EXPECT_THROW((void)processor.apply(gone, out(), QStringLiteral("a.pdf")), FileSystemError);
    EXPECT_TRUE(entries(out()).isEmpty()) << "the folder stays, empty";

    const qint64 blocked = stage("y");
    test::write_file(out(QStringLiteral("file")), "in the way");
    EXPECT_THROW((void)processor.apply(blocked, out(QStringLiteral("file/sub")), QStringLiteral("a.pdf")),
                 FileSystemError);

    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(attachment(gone).text(QStringLiteral("status")), QStringLiteral("NEW"));
    EXPECT_EQ(attachment(blocked).text(QStringLiteral("status")), QStringLiteral("NEW"));
}

TEST_F(Processor, CopyThatCannotBeRecordedIsTakenBack)
{
    db.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON actions BEGIN SELECT RAISE(ABORT,'disk full'); "
                              "END"));
    const qint64 id = stage("x");
    EXPECT_THROW((void)processor.apply(id, out(), QStringLiteral("a.pdf")), DatabaseError);
    EXPECT_TRUE(entries(out()).isEmpty());
    EXPECT_EQ(attachment(id).text(QStringLiteral("status")), QStringLiteral("NEW"));
}

TEST_F(Processor, UndoDeletesTheUnchangedCopy)
{
    const qint64 id = stage("content");
    const QString staging = attachment(id).text(QStringLiteral("staging_path"));
    const QString destination = processor.apply(id, out(QStringLiteral("made")), QStringLiteral("a.pdf"));
    const qint64 action = actions().at(0).integer(QStringLiteral("id"));

    EXPECT_EQ(processor.undo_action(action), UndoOutcome::Deleted);

    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_TRUE(QFileInfo(out(QStringLiteral("made"))).isDir()) << "the folder filing made stays";
    EXPECT_EQ(read_all(staging), QStringLiteral("content"));
    const Row undone = actions().at(0);
    EXPECT_EQ(undone.text(QStringLiteral("status")), QStringLiteral("UNDONE"));
    EXPECT_FALSE(undone.is_null(QStringLiteral("undone_at")));
    const Row row = attachment(id);
    EXPECT_EQ(row.text(QStringLiteral("status")), QStringLiteral("NEW"));
    EXPECT_TRUE(row.is_null(QStringLiteral("processed_at")));
    EXPECT_EQ(row.text(QStringLiteral("suggested_folder")), out(QStringLiteral("made")));
    EXPECT_EQ(row.text(QStringLiteral("suggested_name")), QStringLiteral("a.pdf"));
}

TEST_F(Processor, UndoMovesAChangedFileToTheTrash)
{
    const qint64 id = stage("content");
    const QString destination = processor.apply(id, out(), QStringLiteral("a.pdf"));
    test::write_file(destination, "the user's edits");

    EXPECT_EQ(processor.undo_action(actions().at(0).integer(QStringLiteral("id"))), UndoOutcome::Trashed);

    EXPECT_FALSE(QFileInfo::exists(destination));
    QStringList trashed;
    for (const QString& name : entries(PrivateHome::trash_files()))
        trashed << read_all(QDir(PrivateHome::trash_files()).filePath(name));
    EXPECT_TRUE(trashed.contains(QStringLiteral("the user's edits"))) << trashed.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(attachment(id).text(QStringLiteral("status")), QStringLiteral("NEW"));
}

TEST_F(Processor, UndoKeepsTheActionWhenTheChangedFileCannotBeTrashed)
{
    const qint64 id = stage("content");
    const QString destination = processor.apply(id, out(), QStringLiteral("a.pdf"));
    test::write_file(destination, "the user's edits");
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    const QString blocker = test::write_file(root.file(QStringLiteral("not-a-folder")), "x");
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocker));

    EXPECT_THROW(processor.undo(actions().at(0).integer(QStringLiteral("id"))), FileSystemError);

    qputenv("XDG_DATA_HOME", saved);
    EXPECT_EQ(read_all(destination), QStringLiteral("the user's edits"));
    EXPECT_EQ(actions().at(0).text(QStringLiteral("status")), QStringLiteral("DONE"));
    EXPECT_EQ(attachment(id).text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
}

TEST_F(Processor, UndoOfADeletedCopySucceedsAndASecondUndoIsRefused)
{
    const qint64 id = stage("content");
    const QString destination = processor.apply(id, out(), QStringLiteral("a.pdf"));
    ASSERT_TRUE(QFile::remove(destination));
    const qint64 action = actions().at(0).integer(QStringLiteral("id"));

    EXPECT_EQ(processor.undo_action(action), UndoOutcome::AlreadyGone);
    for (const qint64 refused : {action, qint64(777)}) {
        try {
            processor.undo(refused);
            ADD_FAILURE() << "no failure for " << refused;
        } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), "Action cannot be undone");
        }
    }
}

TEST_F(Processor, UndoRefusesAFolderStandingAtTheDestination)
{
    const qint64 id = stage("content");
    const QString destination = processor.apply(id, out(), QStringLiteral("a.pdf"));
    ASSERT_TRUE(QFile::remove(destination));
    ASSERT_TRUE(QDir().mkpath(destination));
    EXPECT_THROW(processor.undo(actions().at(0).integer(QStringLiteral("id"))), FileSystemError);
    EXPECT_TRUE(QFileInfo(destination).isDir());
    EXPECT_EQ(actions().at(0).text(QStringLiteral("status")), QStringLiteral("DONE"));
}

TEST_F(Processor, FileUndoFileLeavesTwoActions)
{
    const qint64 id = stage("content");
    const QString first = processor.apply(id, out(), QStringLiteral("a.pdf"));
    processor.undo(actions().at(0).integer(QStringLiteral("id")));
    const QString second = processor.apply(id, out(), QStringLiteral("a.pdf"));

    EXPECT_EQ(second, first);
    const auto recorded = actions();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded.at(0).text(QStringLiteral("status")), QStringLiteral("UNDONE"));
    EXPECT_EQ(recorded.at(1).text(QStringLiteral("status")), QStringLiteral("DONE"));
    EXPECT_EQ(attachment(id).text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
}

// A signed document: the signature's row names the document's.
struct SignedCase {
    const char* label;
    const char* document;
    const char* signature;
    const char* filed_as;
    const char* signature_filed_as;
};

class SignedDocument : public Processor, public ::testing::WithParamInterface<SignedCase> {
protected:
    qint64 sign(qint64 document, const QByteArray& content, const QString& name)
    {
        const qint64 id = stage(content, QStringLiteral("NEW"), name);
        db.execute(QStringLiteral("UPDATE attachments SET signature_of=? WHERE id=?"), {document, id});
        return id;
    }
};

TEST_P(SignedDocument, IsFiledAndUndoneWithItsSignature)
{
    const SignedCase& c = GetParam();
    const qint64 document = stage("%PDF-1.4 invoice", QStringLiteral("NEW"), QString::fromUtf8(c.document));
    const qint64 signature = sign(document, "signature bytes", QString::fromUtf8(c.signature));

    const QString destination = processor.apply(document, out(), QString::fromUtf8(c.filed_as));

    EXPECT_EQ(destination, out(QString::fromUtf8(c.filed_as)));
    QStringList expected{QString::fromUtf8(c.filed_as), QString::fromUtf8(c.signature_filed_as)};
    expected.sort();
    EXPECT_EQ(entries(out()), expected);
    EXPECT_EQ(read_all(out(QString::fromUtf8(c.signature_filed_as))), QStringLiteral("signature bytes"));
    const auto recorded = actions();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].integer(QStringLiteral("attachment_id")), document);
    EXPECT_TRUE(recorded[0].is_null(QStringLiteral("unit_of")));
    EXPECT_EQ(recorded[1].integer(QStringLiteral("attachment_id")), signature);
    EXPECT_EQ(recorded[1].integer(QStringLiteral("unit_of")), recorded[0].integer(QStringLiteral("id")));
    EXPECT_EQ(recorded[1].text(QStringLiteral("destination_path")), out(QString::fromUtf8(c.signature_filed_as)));
    EXPECT_EQ(attachment(signature).text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
    EXPECT_EQ(attachment(signature).text(QStringLiteral("suggested_name")), QString::fromUtf8(c.signature_filed_as));

    // Undone from the signature's record, the document goes too.
    EXPECT_EQ(processor.undo_action(recorded[1].integer(QStringLiteral("id"))), UndoOutcome::Deleted);
    EXPECT_EQ(entries(out()), QStringList());
    for (const Row& action : actions())
        EXPECT_EQ(action.text(QStringLiteral("status")), QStringLiteral("UNDONE"));
    for (const qint64 id : {document, signature})
        EXPECT_EQ(attachment(id).text(QStringLiteral("status")), QStringLiteral("NEW"));

    // Filed again and undone from the document's record.
    processor.apply(document, out(), QString::fromUtf8(c.filed_as));
    EXPECT_EQ(entries(out()).size(), 2);
    processor.undo(actions().at(2).integer(QStringLiteral("id")));
    EXPECT_EQ(entries(out()), QStringList());
    EXPECT_EQ(attachment(signature).text(QStringLiteral("status")), QStringLiteral("NEW"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedDocument,
    ::testing::Values(SignedCase{"whole_name", "Счет 145.pdf", "Счет 145.pdf.sig", "2024-05 Счет 145 ООО Ромашка.pdf",
                                 "2024-05 Счет 145 ООО Ромашка.pdf.sig"},
                      SignedCase{"stem", "Счет 145.pdf", "Счет 145.p7s", "2024-05 Счет 145 ООО Ромашка.pdf",
                                 "2024-05 Счет 145 ООО Ромашка.p7s"},
                      SignedCase{"upper_case_extension", "Акт.pdf", "Акт.SGN", "Акт 7.pdf", "Акт 7.SGN"},
                      SignedCase{"name_without_suffix", "Счет.pdf", "Счет.pdf.sig", "Счет", "Счет.sig"}),
    [](const auto& info) { return std::string(info.param.label); });

// The document takes the first number under which its signature's name is free too.
TEST_F(SignedDocument, TakesANameFreeForTheWholeUnit)
{
    const qint64 document = stage("%PDF-1.4 invoice", QStringLiteral("NEW"), QStringLiteral("a.pdf"));
    sign(document, "signature bytes", QStringLiteral("a.pdf.sig"));
    test::write_file(out(QStringLiteral("Счет.pdf.sig")), "someone else's signature");
    test::write_file(out(QStringLiteral("Счет (1).pdf")), "someone else's document");

    EXPECT_EQ(processor.apply(document, out(), QStringLiteral("Счет.pdf")), out(QStringLiteral("Счет (2).pdf")));
    EXPECT_EQ(entries(out()), (QStringList{QStringLiteral("Счет (1).pdf"), QStringLiteral("Счет (2).pdf"),
                                           QStringLiteral("Счет (2).pdf.sig"), QStringLiteral("Счет.pdf.sig")}));
    EXPECT_EQ(read_all(out(QStringLiteral("Счет.pdf.sig"))), QStringLiteral("someone else's signature"));
}

// A unit that cannot be completed leaves nothing behind: no copy, no record.
TEST_F(SignedDocument, FilesNothingWhenASignatureCannotBeCopied)
{
    const qint64 document = stage("%PDF-1.4 invoice", QStringLiteral("NEW"), QStringLiteral("a.pdf"));
    const qint64 signature = sign(document, "signature bytes", QStringLiteral("a.pdf.sig"));
    ASSERT_TRUE(QFile::remove(attachment(signature).text(QStringLiteral("staging_path"))));

    EXPECT_TRUE(test::expect_error<FileSystemError>([&] { processor.apply(document, out(), QStringLiteral("a.pdf")); },
                                                    "Cannot read the staged file"));
    EXPECT_EQ(entries(out()), QStringList());
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(attachment(document).text(QStringLiteral("status")), QStringLiteral("NEW"));
}

// Filing a content once makes the other unfiled attachments with it duplicates, in the same write.
TEST_F(Processor, FilingMarksTheOtherCopiesDuplicate)
{
    const qint64 first = stage("same invoice");
    const qint64 copy = stage("same invoice");
    const qint64 other = stage("another invoice");
    const qint64 dangerous = stage("same invoice", QStringLiteral("DANGEROUS"), QStringLiteral("a.exe"));

    processor.apply(copy, out(), QStringLiteral("Счет.pdf"));

    EXPECT_EQ(attachment(copy).text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
    EXPECT_EQ(attachment(first).text(QStringLiteral("status")), QStringLiteral("DUPLICATE"));
    EXPECT_EQ(attachment(other).text(QStringLiteral("status")), QStringLiteral("NEW"));
    EXPECT_EQ(attachment(dangerous).text(QStringLiteral("status")), QStringLiteral("DANGEROUS"));
    EXPECT_TRUE(test::expect_error<InvalidValueError>([&] { processor.apply(first, out(), QStringLiteral("b.pdf")); },
                                                      "Attachment cannot be processed"));
    // Undo gives the filed one back; the duplicates stay what they became.
    processor.undo(actions().front().integer(QStringLiteral("id")));
    EXPECT_EQ(attachment(copy).text(QStringLiteral("status")), QStringLiteral("NEW"));
    EXPECT_EQ(attachment(first).text(QStringLiteral("status")), QStringLiteral("DUPLICATE"));
}

} // namespace
