// Archived attachments: each file inside becomes an attachment row of its own, within the bounds.
#include "archives.h"
#include "documents.h"
#include "mime_builder.h"
#include "quillby/analysis/archive.h"
#include "quillby/analysis/extraction.h"
#include "quillby/base/database.h"
#include "quillby/mail/message_intake.h"
#include "temp_root.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

using namespace quillby;
using namespace quillby::test;

namespace {

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray invoice_pdf()
{
    return make_pdf({QStringLiteral("Счет на оплату № 145 от 03.03.2025\nПоставщик: ООО «Ромашка», ИНН 5012345672\n"
                                    "Итого к оплате: 12 500,00 руб.")});
}

const QByteArray ACT_TEXT = QByteArrayLiteral("Акт № 77 от 14.02.2025\nИтого: 8 400,00 руб.");

class ArchiveIntake : public testing::Test {
protected:
    int take_in(const QString& uid, const QString& name, const QByteArray& bytes)
    {
        const QByteArray raw =
            Mime::multipart("mixed", {Mime::text(QStringLiteral("см. вложение")), Mime::attachment(name, bytes)})
                .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                         "Wed, 05 Mar 2025 10:20:30 +0300");
        return intake.store_message(account, QStringLiteral("INBOX"), uid, raw);
    }

    std::vector<Row> rows(const QString& uid)
    {
        return db.query(QStringLiteral("SELECT a.* FROM attachments a JOIN messages m ON m.id=a.message_id "
                                       "WHERE m.uid=? ORDER BY a.attachment_index"),
                        {uid});
    }

    // Leftovers of unpacking anywhere in the staging area.
    QStringList unpack_folders()
    {
        QStringList found;
        QDirIterator it(intake.staging_root(), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            if (it.next().contains(QStringLiteral(".unpack-")))
                found << it.filePath();
        return found;
    }

    TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                               "VALUES('a','p','e','h','u')"))
                         .last_insert_id;
    MessageIntake intake{db, root.file(QStringLiteral("staging"))};
};

struct KindCase {
    const char* name;
    ArchiveKind kind;
    QString file_name;
};

TEST_F(ArchiveIntake, EachArchivedFileIsAnAttachmentOfItsOwn)
{
    const std::vector<KindCase> cases = {
        {"zip", ArchiveKind::Zip, QStringLiteral("Документы.zip")},
        {"7z", ArchiveKind::SevenZip, QStringLiteral("Документы.7z")},
        {"tar.gz", ArchiveKind::TarGz, QStringLiteral("Документы.tar.gz")},
        {"tar.bz2", ArchiveKind::TarBz2, QStringLiteral("Документы.tar.bz2")},
        {"tar.xz", ArchiveKind::TarXz, QStringLiteral("Документы.TAR.XZ")},
    };
    const QByteArray pdf = invoice_pdf();
    int uid = 0;
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::number(++uid);
        const QByteArray archive = make_archive(
            c.kind, {{QStringLiteral("Счет 145.pdf"), pdf}, {QStringLiteral("папка/Акт 77.txt"), ACT_TEXT}});
        ASSERT_EQ(take_in(id, c.file_name, archive), 3);
        const std::vector<Row> got = rows(id);
        ASSERT_EQ(got.size(), 3u);
        const Row& container = got[0];
        EXPECT_EQ(container.text(QStringLiteral("original_filename")), c.file_name);
        EXPECT_TRUE(container.is_null(QStringLiteral("container_id")));
        EXPECT_EQ(container.text(QStringLiteral("archive_path")), QString());
        EXPECT_EQ(container.text(QStringLiteral("note")), QString());
        const QString folder = QFileInfo(container.text(QStringLiteral("staging_path"))).path();

        const Row& invoice = got[1];
        EXPECT_EQ(invoice.text(QStringLiteral("original_filename")), QStringLiteral("Счет 145.pdf"));
        EXPECT_EQ(invoice.text(QStringLiteral("archive_path")), c.file_name + QStringLiteral(" › Счет 145.pdf"));
        EXPECT_EQ(invoice.integer(QStringLiteral("container_id")), container.integer(QStringLiteral("id")));
        EXPECT_EQ(invoice.text(QStringLiteral("content_type")), QStringLiteral("application/pdf"));
        EXPECT_EQ(invoice.integer(QStringLiteral("size")), pdf.size());
        EXPECT_EQ(invoice.text(QStringLiteral("checksum")), sha256(pdf));
        EXPECT_EQ(invoice.text(QStringLiteral("category")), QStringLiteral("Invoice"));
        EXPECT_EQ(invoice.text(QStringLiteral("document_number")), QStringLiteral("145"));
        EXPECT_EQ(invoice.text(QStringLiteral("status")), QStringLiteral("NEW"));
        QFile staged(invoice.text(QStringLiteral("staging_path")));
        ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
        EXPECT_EQ(staged.readAll(), pdf);
        EXPECT_EQ(QFileInfo(staged).path(), folder);

        const Row& act = got[2];
        EXPECT_EQ(act.text(QStringLiteral("original_filename")), QStringLiteral("Акт 77.txt"));
        EXPECT_EQ(act.text(QStringLiteral("archive_path")), c.file_name + QStringLiteral(" › папка/Акт 77.txt"));
        EXPECT_EQ(act.text(QStringLiteral("category")), QStringLiteral("Act"));
        EXPECT_EQ(act.text(QStringLiteral("document_number")), QStringLiteral("77"));
        EXPECT_GT(act.integer(QStringLiteral("attachment_index")), invoice.integer(QStringLiteral("attachment_index")));
    }
    EXPECT_TRUE(unpack_folders().isEmpty()) << unpack_folders().join(u',').toStdString();
}

TEST_F(ArchiveIntake, AnArchiveInsideIsOpenedAndOneInsideThatIsNot)
{
    const QByteArray deep = make_archive(ArchiveKind::Zip, {{QStringLiteral("x.txt"), "deep"}});
    const QByteArray inner = make_archive(
        ArchiveKind::SevenZip, {{QStringLiteral("Счет 145.pdf"), invoice_pdf()}, {QStringLiteral("deep.zip"), deep}});
    const QByteArray outer = make_archive(ArchiveKind::Zip, {{QStringLiteral("inner.7z"), inner}});
    ASSERT_EQ(take_in(QStringLiteral("1"), QStringLiteral("outer.zip"), outer), 4);
    const std::vector<Row> got = rows(QStringLiteral("1"));
    ASSERT_EQ(got.size(), 4u);
    QStringList shown;
    for (const Row& row : got)
        shown << row.text(QStringLiteral("archive_path")) + u'|' + row.text(QStringLiteral("note"));
    EXPECT_EQ(shown, (QStringList{QStringLiteral("|"), QStringLiteral("outer.zip › inner.7z|"),
                                  QStringLiteral("outer.zip › inner.7z › Счет 145.pdf|"),
                                  QStringLiteral("outer.zip › inner.7z › deep.zip|Вложенный архив не распакован")}));
    EXPECT_EQ(got[2].integer(QStringLiteral("container_id")), got[1].integer(QStringLiteral("id")));
    EXPECT_EQ(got[3].integer(QStringLiteral("container_id")), got[1].integer(QStringLiteral("id")));
    EXPECT_EQ(got[2].text(QStringLiteral("document_number")), QStringLiteral("145"));
}

TEST_F(ArchiveIntake, NamesThatClimbOutStayInTheMessageFolder)
{
    const QByteArray archive = make_archive(ArchiveKind::Tar, {{QStringLiteral("../../evil.txt"), "a"},
                                                               {QStringLiteral("/etc/cron.d/x.txt"), "b"},
                                                               {QStringLiteral("./ok/../../y.txt"), "c"}});
    ASSERT_EQ(take_in(QStringLiteral("1"), QStringLiteral("a.tar"), archive), 4);
    const std::vector<Row> got = rows(QStringLiteral("1"));
    ASSERT_EQ(got.size(), 4u);
    const QString folder = QFileInfo(got[0].text(QStringLiteral("staging_path"))).path();
    const QStringList expected = {QStringLiteral("a.tar › evil.txt"), QStringLiteral("a.tar › etc/cron.d/x.txt"),
                                  QStringLiteral("a.tar › ok/y.txt")};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Row& row = got[size_t(i) + 1];
        EXPECT_EQ(row.text(QStringLiteral("archive_path")), expected[i]);
        EXPECT_EQ(QFileInfo(row.text(QStringLiteral("staging_path"))).path(), folder);
    }
    EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("evil.txt"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(intake.staging_root()).filePath(QStringLiteral("evil.txt"))));
}

TEST_F(ArchiveIntake, ZipNamesWithoutTheUtf8FlagAreReadAsWindowsWritesThem)
{
    ArchiveOptions options;
    options.name_charset = "CP866";
    const QByteArray archive = make_archive(ArchiveKind::Zip, {{QStringLiteral("Акт сверки.txt"), ACT_TEXT}}, options);
    ASSERT_EQ(take_in(QStringLiteral("1"), QStringLiteral("a.zip"), archive), 2);
    EXPECT_EQ(rows(QStringLiteral("1")).at(1).text(QStringLiteral("original_filename")),
              QStringLiteral("Акт сверки.txt"));
}

struct HostileCase {
    const char* name;
    std::function<QByteArray()> bytes;
    QString note;
};

TEST_F(ArchiveIntake, HostileArchivesAreGivenUpWithinTheLimitsAndIntakeGoesOn)
{
    const std::vector<HostileCase> cases = {
        {"zip bomb",
         [] {
             return make_archive(ArchiveKind::Zip, {{QStringLiteral("zeros.txt"), QByteArray(64 << 20, '0')}});
         },
         QStringLiteral("Архив не распакован: сжат подозрительно сильно")},
        {"1001 entries",
         [] {
             ArchiveEntries entries;
             for (int i = 0; i <= MAX_ARCHIVE_ENTRIES; ++i)
                 entries.emplace_back(QStringLiteral("f%1.txt").arg(i), QByteArray::number(i));
             return make_archive(ArchiveKind::Zip, entries);
         },
         QStringLiteral("Архив не распакован: в нём больше 1000 файлов")},
        {"encrypted zip",
         [] {
             ArchiveOptions options;
             options.password = QStringLiteral("secret");
             return make_archive(ArchiveKind::Zip, {{QStringLiteral("Счет 145.pdf"), invoice_pdf()}}, options);
         },
         QStringLiteral("Архив защищён паролем")},
        {"cut short",
         [] {
             return make_archive(ArchiveKind::SevenZip, {{QStringLiteral("Счет.pdf"), invoice_pdf()}}).left(100);
         },
         QStringLiteral("Архив повреждён или не поддерживается")},
        {"not an archive", [] { return QByteArrayLiteral("PK but nothing more"); },
         QStringLiteral("Архив повреждён или не поддерживается")},
    };
    int uid = 0;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::number(++uid);
        const QByteArray bytes = c.bytes();
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(take_in(id, QStringLiteral("Документы.zip"), bytes), 1);
        EXPECT_LT(timer.elapsed(), intake.extraction().time_limit.count());
        const std::vector<Row> got = rows(id);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text(QStringLiteral("note")), c.note);
        EXPECT_EQ(got[0].text(QStringLiteral("checksum")), sha256(bytes)) << "the archive itself stays, whole";
    }
    EXPECT_TRUE(unpack_folders().isEmpty()) << unpack_folders().join(u',').toStdString();
    // The same intake goes on with the next message.
    EXPECT_EQ(take_in(QStringLiteral("100"), QStringLiteral("ok.zip"),
                      make_archive(ArchiveKind::Zip, {{QStringLiteral("Акт 77.txt"), ACT_TEXT}})),
              2);
}

TEST(ArchiveBounds, UnpackingStopsAtTheBudgetAndLeavesNothing)
{
    TempRoot root;
    const QString archive =
        write_file(root.file(QStringLiteral("a.zip")), make_archive(ArchiveKind::Zip,
                                                                    {{QStringLiteral("a.txt"), QByteArray(3000, 'a')},
                                                                     {QStringLiteral("b.txt"), QByteArray(3000, 'b')}},
                                                                    {QString(), {}, true}));
    struct Case {
        const char* name;
        ArchiveBudget budget;
        ArchiveOutcome outcome;
        size_t entries;
    };
    const Case cases[] = {
        {"within", {2, 6000}, ArchiveOutcome::Unpacked, 2},
        {"bytes", {2, 5999}, ArchiveOutcome::TooLarge, 0},
        {"entries", {1, 6000}, ArchiveOutcome::TooManyEntries, 0},
    };
    TextExtractorOptions options;
    TextExtractor extractor(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root.file(QStringLiteral("out-") + QLatin1String(c.name));
        const ArchiveListing listing = extractor.unpack(archive, folder, c.budget);
        EXPECT_EQ(listing.outcome, c.outcome);
        ASSERT_EQ(listing.entries.size(), c.entries);
        EXPECT_EQ(QFileInfo::exists(folder), c.entries > 0);
        for (size_t i = 0; i < c.entries; ++i) {
            QFile file(QDir(folder).filePath(QString::number(i)));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(sha256(file.readAll()), listing.entries[i].checksum);
            EXPECT_EQ(listing.entries[i].size, 3000);
        }
    }
    EXPECT_NE(extractor.helper_pid(), 0) << "bounds are answers, not failures of the helper";
}

TEST(ArchiveNames, SafeEntryPaths)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.pdf", "a/b.pdf"}, {"../../etc/passwd", "etc/passwd"},
        {"/abs/x", "abs/x"},    {"C:\\Windows\\x.exe", "Windows/x.exe"},
        {"./a/./b", "a/b"},     {"..", "file"},
        {"", "file"},
    };
    for (const auto& [raw, safe] : cases)
        EXPECT_EQ(safe_entry_path(QString::fromUtf8(raw)), QString::fromUtf8(safe)) << raw;
}

TEST(ArchiveNames, ArchiveKindsByName)
{
    const std::pair<const char*, bool> cases[] = {
        {"a.zip", true},    {"a.7Z", true},    {"a.rar", true},     {"a.tar", true},
        {"a.tar.gz", true}, {"a.tgz", true},   {"a.tar.bz2", true}, {"a.tar.xz", true},
        {"a.gz", false},    {"a.docx", false}, {".zip", false},     {"zip", false},
    };
    for (const auto& [name, archive] : cases)
        EXPECT_EQ(is_archive_name(QString::fromUtf8(name)), archive) << name;
}

} // namespace
