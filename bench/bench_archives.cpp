// Intake of archived attachments: the CPU time of one archive entry against the same file sent as an
// attachment of its own (this process and its extraction helper together), and how hostile archives
// are given up: the wall time of their intake and the helper's peak memory.
//
//   bench_archives [--documents N] [--rounds R]
//
// Ends non-zero when an entry costs more than 1.2 times the file sent unpacked, or a hostile archive takes
// longer than the helper's time limit or its helper more memory than the limit.
#include "archives.h"
#include "document_corpus.h"
#include "mime_builder.h"

#include "quillby/base/database.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/message_intake.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace quillby;

namespace {

double self_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a running process, from /proc.
double process_cpu_seconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid == 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a running process in MiB.
double peak_mib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid == 0 || !status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return 0;
}

QByteArray message(const std::vector<test::Mime>& attachments)
{
    std::vector<test::Mime> parts{test::Mime::text(QStringLiteral("см. вложение"))};
    parts.insert(parts.end(), attachments.begin(), attachments.end());
    return test::Mime::multipart("mixed", parts)
        .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"), "Wed, 05 Mar 2025 10:20:30 +0300");
}

struct Cost {
    double cpu = 0; // seconds, this process and the helper
    int rows = 0;
};

ImapLiteral literal_of(const QByteArray& raw)
{
    ImapLiteral literal;
    literal.size = raw.size();
    literal.bytes = raw;
    return literal;
}

// Intake of the messages in a fresh database through one extractor, whose helper is started (and its
// tables built) before the measurement.
Cost take_in(const std::vector<QByteArray>& messages, const QByteArray& warm)
{
    QTemporaryDir dir;
    Database db(QDir(dir.path()).filePath(QStringLiteral("q.sqlite3")));
    const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                     "VALUES('a','p','e','h','u')"))
                               .last_insert_id;
    MessageIntake intake(db, QDir(dir.path()).filePath(QStringLiteral("staging")));
    TextExtractor extractor(intake.extraction());
    int uid = 0;
    const auto store = [&](const QByteArray& raw) {
        MessageIntake::PreparedPtr prepared = intake.prepare_message(
            account, QStringLiteral("INBOX"), QString::number(++uid), literal_of(raw), extractor, nullptr);
        return intake.commit_message(*prepared, nullptr);
    };
    store(warm);
    const qint64 helper = extractor.helper_pid();
    const double helper_before = process_cpu_seconds(helper);
    const double self_before = self_cpu_seconds();
    Cost cost;
    for (const QByteArray& raw : messages)
        cost.rows += store(raw);
    if (extractor.helper_pid() != helper)
        std::fprintf(stderr, "bench_archives: the helper was replaced; its CPU is not counted whole\n");
    cost.cpu = self_cpu_seconds() - self_before + process_cpu_seconds(helper) - helper_before;
    return cost;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    int documents = 40;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--documents") == 0 && i + 1 < argc)
            documents = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
    }
    bench::CorpusOptions options;
    options.per_form = std::max(1, documents / int(bench::corpus_forms().size()));
    std::vector<bench::CorpusDocument> corpus = bench::make_text_documents(options);
    std::erase_if(corpus, [](const bench::CorpusDocument& d) { return d.name.endsWith(QLatin1String(".xml")); });
    std::printf("corpus: %zu documents\n", corpus.size());

    // Ten files a message: as ten attachments, and as one zip of them.
    std::vector<QByteArray> unpacked;
    std::vector<QByteArray> zipped;
    for (size_t from = 0; from < corpus.size(); from += 10) {
        std::vector<test::Mime> parts;
        test::ArchiveEntries entries;
        for (size_t i = from; i < std::min(corpus.size(), from + 10); ++i) {
            parts.push_back(test::Mime::attachment(corpus[i].name, corpus[i].bytes));
            entries.emplace_back(corpus[i].name, corpus[i].bytes);
        }
        unpacked.push_back(message(parts));
        zipped.push_back(message({test::Mime::attachment(QStringLiteral("Документы.zip"),
                                                         test::make_archive(test::ArchiveKind::Zip, entries))}));
    }

    const QByteArray warm = message({test::Mime::attachment(corpus.front().name, corpus.front().bytes)});
    double best_unpacked = 1e9;
    double best_zipped = 1e9;
    int rows_unpacked = 0;
    int rows_zipped = 0;
    for (int r = 0; r < rounds; ++r) {
        const Cost a = take_in(unpacked, warm);
        const Cost b = take_in(zipped, warm);
        best_unpacked = std::min(best_unpacked, a.cpu);
        best_zipped = std::min(best_zipped, b.cpu);
        rows_unpacked = a.rows;
        rows_zipped = b.rows;
    }
    const double per_file = best_unpacked / double(corpus.size()) * 1000.0;
    const double per_entry = best_zipped / double(corpus.size()) * 1000.0;
    const double ratio = per_entry / per_file;
    std::printf("intake CPU per file: unpacked %.2f ms (%d rows), archive entry %.2f ms (%d rows incl. %zu archives); "
                "ratio %.2f (bound 1.20)\n",
                per_file, rows_unpacked, per_entry, rows_zipped, zipped.size(), ratio);
    bool ok = ratio <= 1.2 && rows_zipped == rows_unpacked + int(zipped.size());

    struct Hostile {
        const char* name;
        std::function<QByteArray()> bytes;
    };
    const std::vector<Hostile> hostile = {
        {"zip bomb, 256 MiB of zeros",
         [] {
             return test::make_archive(test::ArchiveKind::Zip, {{QStringLiteral("a.txt"), QByteArray(256 << 20, '0')}});
         }},
        {"tar.xz bomb, 256 MiB of zeros",
         [] {
             return test::make_archive(test::ArchiveKind::TarXz,
                                       {{QStringLiteral("a.txt"), QByteArray(256 << 20, '0')}});
         }},
        {"10000 entries",
         [] {
             test::ArchiveEntries entries;
             for (int i = 0; i < 10000; ++i)
                 entries.emplace_back(QStringLiteral("f%1.txt").arg(i), QByteArray::number(i));
             return test::make_archive(test::ArchiveKind::Zip, entries);
         }},
        {"zip of 20 zip bombs",
         [] {
             const QByteArray bomb =
                 test::make_archive(test::ArchiveKind::Zip, {{QStringLiteral("a.txt"), QByteArray(64 << 20, '0')}});
             test::ArchiveEntries entries;
             for (int i = 0; i < 20; ++i)
                 entries.emplace_back(QStringLiteral("b%1.zip").arg(i), bomb);
             return test::make_archive(test::ArchiveKind::Zip, entries);
         }},
        {"encrypted zip",
         [] {
             test::ArchiveOptions encrypted;
             encrypted.password = QStringLiteral("secret");
             return test::make_archive(test::ArchiveKind::Zip, {{QStringLiteral("a.pdf"), QByteArray(100000, 'x')}},
                                       encrypted);
         }},
    };
    for (const Hostile& h : hostile) {
        const QByteArray raw = message({test::Mime::attachment(QStringLiteral("Документы.zip"), h.bytes())});
        QTemporaryDir dir;
        Database db(QDir(dir.path()).filePath(QStringLiteral("q.sqlite3")));
        const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                         "VALUES('a','p','e','h','u')"))
                                   .last_insert_id;
        MessageIntake intake(db, QDir(dir.path()).filePath(QStringLiteral("staging")));
        TextExtractor own(intake.extraction());
        QElapsedTimer timer;
        timer.start();
        MessageIntake::PreparedPtr prepared = intake.prepare_message(
            account, QStringLiteral("INBOX"), QStringLiteral("1"), literal_of(raw), own, nullptr);
        const qint64 elapsed = timer.elapsed();
        const double peak = peak_mib(own.helper_pid());
        const int rows = intake.commit_message(*prepared, nullptr);
        const QString note =
            db.query(QStringLiteral("SELECT note FROM attachments ORDER BY id LIMIT 1")).at(0).at(0).toString();
        std::printf("%-32s %6lld ms, helper peak %6.1f MiB, %d row(s) (%lld inner), note: %s\n", h.name,
                    static_cast<long long>(elapsed), peak, rows,
                    static_cast<long long>(
                        db.query(QStringLiteral("SELECT COUNT(*) FROM attachments WHERE container_id IS NOT NULL"))
                            .at(0)
                            .at(0)
                            .toLongLong()),
                    qUtf8Printable(note));
        ok = ok && elapsed < intake.extraction().time_limit.count() && peak < intake.extraction().memory_limit_mib;
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
