#include "quillby/analysis/extraction.h"

#include "documents.h"
#include "helper_killer.h"
#include "quillby/analysis/parsing.h"
#include "temp_root.h"
#include "utf8_text.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#ifndef _WIN32
#include <sys/types.h>
#endif

using namespace quillby;
using namespace quillby::test;
using namespace std::chrono_literals;

namespace {

struct Record {
    QString category;
    QString message;
};

// Qt's message handler is process-wide; the fixture collects what is logged while a test runs.
QMutex g_records_mutex;
QList<Record> g_records;

void collect(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    const QMutexLocker lock(&g_records_mutex);
    g_records.push_back({QString::fromUtf8(context.category ? context.category : "default"), message});
}

class Extraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QMutexLocker lock(&g_records_mutex);
        g_records.clear();
        m_previous = qInstallMessageHandler(&collect);
    }
    void TearDown() override { qInstallMessageHandler(m_previous); }

    QString write(const QString& name, const QByteArray& bytes) { return write_file(root.file(name), bytes); }

    QString normal_pdf()
    {
        return write(QStringLiteral("invoice.pdf"),
                     make_pdf({S("Счет № 15\nот 10.04.2024"), QString(), QStringLiteral("Total 1 200,00 RUB")}));
    }

    static QList<Record> records(const QString& category)
    {
        const QMutexLocker lock(&g_records_mutex);
        QList<Record> out;
        for (const Record& record : g_records)
            if (record.category == category)
                out << record;
        return out;
    }

    TempRoot root;

private:
    QtMessageHandler m_previous = nullptr;
};

// Under AddressSanitizer an allocation beyond the helper's limit ends the helper with the sanitizer's
// report instead of failing inside it, so the helper cannot tell that it ran out of memory; the
// sanitizer also handles SIGSEGV itself.
#ifdef QUILLBY_SANITIZED
constexpr bool SANITIZED_HELPER = true;
#else
constexpr bool SANITIZED_HELPER = false;
#endif

TextExtractorOptions short_limits()
{
    TextExtractorOptions options;
    options.time_limit = 2000ms;
    options.memory_limit_mib = 256;
    return options;
}

// ---------------------------------------------------------------- same text as in-process

struct SameTextCase {
    const char* name;
    const char* file;
    QByteArray (*bytes)();
};

class SameText : public Extraction, public ::testing::WithParamInterface<SameTextCase> {};

TEST_P(SameText, EqualsInProcessExtraction)
{
    const QString path = write(S(GetParam().file), GetParam().bytes());
    TextExtractor extractor;
    const QString text = extractor.extract(path);
    EXPECT_EQ(text.toStdString(), extract_text(path).toStdString());
    EXPECT_NE(extractor.helper_pid(), 0) << "the file was not read by the helper";
    EXPECT_TRUE(records(QStringLiteral("quillby.extraction")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SameText,
    ::testing::Values(
        SameTextCase{"Pdf", "счёт\nmit Umbruch.pdf",
                     [] {
                         return make_pdf({S("Счет № 15\nот 10.04.2024"), QString(), QStringLiteral("page 3")});
                     }},
        SameTextCase{"Txt", "notes.txt", [] { return QByteArray("line one\r\nline two\rthree\n\xff\xfe end"); }},
        SameTextCase{"Docx", "act.docx",
                     [] {
                         return make_docx({S("Акт № 7"), QStringLiteral("second\tpart")});
                     }},
        SameTextCase{"DamagedPdf", "cut.pdf", [] { return make_truncated_pdf(); }},
        SameTextCase{"Unsupported", "archive.rar", [] { return QByteArray("Rar!"); }}),
    [](const ::testing::TestParamInfo<SameTextCase>& info) { return std::string(info.param.name); });

TEST_F(Extraction, OneHelperServesManyFilesFromAnyThread)
{
    const QString pdf = normal_pdf();
    const QString txt = write(QStringLiteral("a.txt"), QByteArray(150000, 'x'));
    TextExtractor extractor;
    ASSERT_EQ(extractor.extract(pdf).toStdString(), extract_text(pdf).toStdString());
    const qint64 pid = extractor.helper_pid();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(extractor.extract(txt).size(), 100000);

    // Each synchronisation runs on a thread of its own; the helper is not tied to the first one.
    QString from_thread;
    std::unique_ptr<QThread> thread(QThread::create([&] { from_thread = extractor.extract(pdf); }));
    thread->start();
    ASSERT_TRUE(thread->wait(60000));
    EXPECT_EQ(from_thread.toStdString(), extract_text(pdf).toStdString());
    EXPECT_EQ(extractor.helper_pid(), pid);
}

TEST_F(Extraction, ReaderMessagesReachThisProcessLog)
{
    const QString path = write(QStringLiteral("junk.pdf"), QByteArray("%PDF-1.4\nnot really a document"));
    TextExtractor extractor;
    EXPECT_EQ(extractor.extract(path), QString());
    EXPECT_FALSE(records(QStringLiteral("poppler")).isEmpty());
    EXPECT_TRUE(records(QStringLiteral("quillby.extraction")).isEmpty());
}

// ---------------------------------------------------------------- hostile files

struct HostileCase {
    const char* name;
    QByteArray (*bytes)();
    bool fills_memory;
};

class Hostile : public Extraction, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, IsGivenUpAndTheNextFileIsServed)
{
    if (GetParam().fills_memory && SANITIZED_HELPER)
        GTEST_SKIP() << "the sanitizer ends a helper that reaches its memory limit";
    const QString hostile = write(QStringLiteral("hostile.pdf"), GetParam().bytes());
    const QString normal = normal_pdf();
    TextExtractor extractor(short_limits());
    ASSERT_EQ(extractor.extract(normal).toStdString(), extract_text(normal).toStdString());
    const qint64 first = extractor.helper_pid();

    EXPECT_EQ(extractor.extract(hostile), QString());
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::GivenUp);
    EXPECT_EQ(extractor.helper_pid(), 0) << "the helper that gave up was not ended";
    const QList<Record> warnings = records(QStringLiteral("quillby.extraction"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].message.contains(hostile)) << warnings[0].message.toStdString();
    EXPECT_TRUE(warnings[0].message.contains(QStringLiteral("exceeded the time limit of 2 s")) ||
                warnings[0].message.contains(QStringLiteral("exceeded the memory limit of 256 MiB")))
        << warnings[0].message.toStdString();

    EXPECT_EQ(extractor.extract(normal).toStdString(), extract_text(normal).toStdString());
    EXPECT_NE(extractor.helper_pid(), 0);
    EXPECT_NE(extractor.helper_pid(), first);
}

INSTANTIATE_TEST_SUITE_P(
    Pdfs, Hostile,
    ::testing::Values(HostileCase{"TextOperators", [] { return make_pdf_text_operators(); }, false},
                      HostileCase{"FlateBomb", [] { return make_pdf_flate_bomb(); }, true}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(Extraction, HostileFilesAreSmall)
{
    EXPECT_LT(make_pdf_text_operators().size(), 100 * 1024);
    EXPECT_LT(make_pdf_flate_bomb().size(), 100 * 1024);
}

TEST_F(Extraction, MemoryLimitEndsABomb)
{
    if (SANITIZED_HELPER)
        GTEST_SKIP() << "the sanitizer ends a helper that reaches its memory limit";
    // With time to spare, it is the memory limit that stops the bomb.
    const QString bomb = write(QStringLiteral("bomb.pdf"), make_pdf_flate_bomb());
    TextExtractorOptions options = short_limits();
    options.time_limit = 300s;
    TextExtractor extractor(options);
    EXPECT_EQ(extractor.extract(bomb), QString());
    const QList<Record> warnings = records(QStringLiteral("quillby.extraction"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].message.contains(QStringLiteral("exceeded the memory limit of 256 MiB")))
        << warnings[0].message.toStdString();
}

TEST_F(Extraction, StopFlagEndsARunningExtraction)
{
    const QString hostile = write(QStringLiteral("hostile.pdf"), make_pdf_text_operators());
    const QString normal = normal_pdf();
    TextExtractorOptions options = short_limits();
    options.time_limit = 600s; // only the flag can end it in time
    TextExtractor extractor(options);
    ASSERT_EQ(extractor.extract(normal).toStdString(), extract_text(normal).toStdString());

    std::atomic_bool stop = false;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const QString text = extractor.extract(hostile, &stop);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(text, QString());
    EXPECT_LT(took, 10s);
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::Stopped);
    EXPECT_EQ(extractor.helper_pid(), 0);
    EXPECT_TRUE(records(QStringLiteral("quillby.extraction")).isEmpty()) << "a stop is not a failure";

    // A set flag refuses further work at once; a cleared one lets the next file through.
    EXPECT_EQ(extractor.extract(normal, &stop), QString());
    stop = false;
    EXPECT_EQ(extractor.extract(normal, &stop).toStdString(), extract_text(normal).toStdString());
}

#ifndef _WIN32
bool is_zombie(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype paren = line.lastIndexOf(')');
    return paren >= 0 && line.mid(paren + 2, 1) == "Z";
}

TEST_F(Extraction, HelperEndedWhileIdleIsReplaced)
{
    const QString normal = normal_pdf();
    TextExtractor extractor;
    ASSERT_EQ(extractor.extract(normal).toStdString(), extract_text(normal).toStdString());
    const qint64 pid = extractor.helper_pid();
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    for (int i = 0; i < 1000 && !is_zombie(pid); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(is_zombie(pid));

    EXPECT_EQ(extractor.extract(normal).toStdString(), extract_text(normal).toStdString());
    EXPECT_NE(extractor.helper_pid(), pid);
    EXPECT_TRUE(records(QStringLiteral("quillby.extraction")).isEmpty());
}
TEST_F(Extraction, AProgramThatIsNoHelperIsNotTrusted)
{
    // A program that starts but does not speak the protocol (here one that prints and exits).
    const QString normal = normal_pdf();
    const QString fake = write(QStringLiteral("fake-helper"), QByteArray("#!/bin/sh\necho hello\n"));
    QFile::setPermissions(fake, QFile::permissions(fake) | QFileDevice::ExeOwner);
    TextExtractorOptions options = short_limits();
    options.helper_path = fake;
    TextExtractor extractor(options);
    EXPECT_EQ(extractor.extract(normal), QString()) << "nothing is read in this process";
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::NoHelper);
    EXPECT_EQ(extractor.helper_pid(), 0);
    EXPECT_EQ(records(QStringLiteral("quillby.extraction")).size(), 1);
}

// ---------------------------------------------------------------- a helper that ends halfway

// A helper killed from outside (the OOM killer, a task manager) or crashing costs the file nothing:
// a fresh helper reads it once more, and the log says how the first one ended.
struct EndingCase {
    const char* name;
    int signal;
    const char* said;
    // Under AddressSanitizer, where it differs: the sanitizer catches SIGSEGV, reports and exits with 1.
    const char* said_sanitized = nullptr;
};

class HelperEnded : public Extraction, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(HelperEnded, HalfwayThroughAFileHasItReadOnceMore)
{
    const QString normal = normal_pdf();
    const SlowHelper slow(root.path(), 4s);
    TextExtractorOptions options;
    options.helper_path = slow.path();
    TextExtractor extractor(options);
    const HelperKiller killer(slow, 1, GetParam().signal, 1s);

    EXPECT_EQ(extractor.extract(normal).toStdString(), extract_text(normal).toStdString());
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::Read);
    EXPECT_EQ(killer.killed(), 1);
    EXPECT_EQ(slow.pids().size(), 2u);
    const QList<Record> warnings = records(QStringLiteral("quillby.extraction"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].message.contains(normal)) << warnings[0].message.toStdString();
    const char* said = SANITIZED_HELPER && GetParam().said_sanitized ? GetParam().said_sanitized : GetParam().said;
    EXPECT_TRUE(warnings[0].message.contains(QLatin1String(said))) << warnings[0].message.toStdString();
    EXPECT_FALSE(warnings[0].message.contains(QStringLiteral("limit"))) << warnings[0].message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, HelperEnded,
                         ::testing::Values(EndingCase{"Kill", SIGKILL, "ended by signal 9 (killed from outside)"},
                                           EndingCase{"Terminate", SIGTERM, "ended by signal 15 (killed from outside)"},
                                           EndingCase{"Segfault", SIGSEGV, "ended by signal 11 (crashed)",
                                                      "exited with exit code 1"},
                                           EndingCase{"Abort", SIGABRT, "ended by signal 6 (crashed)"}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST_F(Extraction, HelperEndedTwiceGivesTheFileUp)
{
    const QString normal = normal_pdf();
    const SlowHelper slow(root.path(), 4s);
    TextExtractorOptions options;
    options.helper_path = slow.path();
    TextExtractor extractor(options);
    {
        const HelperKiller killer(slow, 2, SIGKILL, 1s);
        EXPECT_EQ(extractor.extract(normal), QString());
        EXPECT_EQ(killer.killed(), 2);
    }
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::GivenUp);
    EXPECT_EQ(slow.pids().size(), 2u) << "read once more, not twice";
    const QList<Record> warnings = records(QStringLiteral("quillby.extraction"));
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[1].message.contains(normal)) << warnings[1].message.toStdString();
    EXPECT_TRUE(warnings[1].message.contains(
        QStringLiteral("the helper ended twice while reading it (ended by signal 9 (killed from outside), then "
                       "ended by signal 9 (killed from outside))")))
        << warnings[1].message.toStdString();
}

TEST_F(Extraction, TheTimeLimitsOwnKillIsNoKillFromOutside)
{
    const QString normal = normal_pdf();
    const SlowHelper slow(root.path(), 4s);
    TextExtractorOptions options;
    options.helper_path = slow.path();
    options.time_limit = 1s;
    TextExtractor extractor(options);
    EXPECT_EQ(extractor.extract(normal), QString());
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::GivenUp);
    EXPECT_EQ(slow.pids().size(), 1u) << "a file over the time limit is not read again";
    const QList<Record> warnings = records(QStringLiteral("quillby.extraction"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].message.contains(QStringLiteral("exceeded the time limit of 1 s")))
        << warnings[0].message.toStdString();
}
#endif

TEST_F(Extraction, WithoutHelperReadsNothingAndWarnsOnce)
{
    const QString normal = normal_pdf();
    TextExtractorOptions options;
    options.helper_path = root.file(QStringLiteral("no-such-helper"));
    TextExtractor extractor(options);
    EXPECT_EQ(extractor.extract(normal), QString());
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::NoHelper);
    EXPECT_EQ(extractor.extract_document(normal).text, QString());
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::NoHelper);
    EXPECT_EQ(extractor.unpack(normal, root.file(QStringLiteral("out")), {}).outcome, ArchiveOutcome::GivenUp);
    EXPECT_EQ(extractor.last_outcome(), TextExtractor::Outcome::NoHelper);
    EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("out"))));
    EXPECT_EQ(extractor.helper_pid(), 0);
    const QList<Record> warnings = records(QStringLiteral("quillby.extraction"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].message.contains(QStringLiteral("no-such-helper"))) << warnings[0].message.toStdString();
}

// A program in an installed tree finds its helper beside itself or in the helper folder of that tree,
// and otherwise falls back on the build tree's.
TEST(TextExtractorDefaults, FindTheHelperOfAnInstalledTree)
{
    const TempRoot root;
    const QDir prefix(root.path());
    const QString bin = prefix.filePath(QStringLiteral(QUILLBY_TEST_INSTALL_BINDIR));
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString built = TextExtractor::default_helper_path(QString());
    ASSERT_FALSE(built.isEmpty());
    EXPECT_EQ(TextExtractor::default_helper_path(bin).toStdString(), built.toStdString());

    const auto install = [](const QString& path) {
        write_file(path, "#!/bin/sh\n");
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return QFileInfo(path).absoluteFilePath();
    };
    // A file that cannot be run is passed over.
    write_file(prefix.filePath(QStringLiteral(QUILLBY_TEST_INSTALL_HELPERDIR "/quillby-extract")), "");
    EXPECT_EQ(TextExtractor::default_helper_path(bin).toStdString(), built.toStdString());
    const QString installed =
        install(prefix.filePath(QStringLiteral(QUILLBY_TEST_INSTALL_HELPERDIR "/quillby-extract")));
    EXPECT_EQ(TextExtractor::default_helper_path(bin).toStdString(), installed.toStdString());
    const QString beside = install(QDir(bin).filePath(QStringLiteral("quillby-extract")));
    EXPECT_EQ(TextExtractor::default_helper_path(bin).toStdString(), beside.toStdString());
}

TEST(TextExtractorDefaults, FindTheBuiltHelperAndTheDocumentedLimits)
{
    EXPECT_FALSE(TextExtractor::default_helper_path().isEmpty());
    const TextExtractor extractor;
    EXPECT_EQ(extractor.options().time_limit, 20s);
    EXPECT_EQ(extractor.options().memory_limit_mib, 1024);
    EXPECT_EQ(extractor.options().max_chars, 100000);
    EXPECT_EQ(extractor.helper_pid(), 0) << "the helper starts on the first file, not before";
}

} // namespace
