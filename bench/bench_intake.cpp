// Intake alone, without a server: the peak memory of taking in one large message and the CPU time of
// taking in a corpus. Each measuring run is a process of its own, so its peak RSS is its own.
//   bench_intake make-large FILE MB     a message with one attachment of MB MiB of random bytes, base64
//   bench_intake make-corpus DIR N      N messages with PDF (a tenth over 20 pages), DOCX, XLSX and JPEG parts
//   bench_intake store FILE [memory|spilled]
//                                       intake of one message: read whole into memory first (what the
//                                       client holds for a small message), or from the file the client
//                                       spills a large one to; prints the peak RSS against its bound
//   bench_intake store-dir DIR          intake of every .eml file in DIR; prints the CPU time of the
//                                       process and of its extraction helpers
#include "documents.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

using namespace quillby;
using namespace quillby::test;

namespace {

const QByteArray DATE = "Wed, 05 Mar 2025 10:20:30 +0300";

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray random_bytes(qint64 size, quint32 seed)
{
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), static_cast<qsizetype>(size / 4));
    return data;
}

int make_large(const QString& path, int mib)
{
    const QByteArray raw =
        Mime::multipart("mixed", {Mime::text(QStringLiteral("see attached")),
                                  Mime::attachment(QStringLiteral("archive.bin"), random_bytes(qint64(mib) << 20, 7))})
            .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Large"), DATE);
    if (!write_file(path, raw))
        return 1;
    std::printf("%s: %.1f MiB\n", qPrintable(path), raw.size() / 1048576.0);
    return 0;
}

QStringList pdf_pages(int count, int seed)
{
    QStringList pages;
    for (int p = 0; p < count; ++p)
        pages << QStringLiteral("Счет на оплату № %1-%2 от 01.02.2025\nИтого к оплате: %3,00 руб.\nООО Ромашка")
                     .arg(seed)
                     .arg(p)
                     .arg(1000 + seed);
    return pages;
}

int make_corpus(const QString& dir, int count)
{
    if (!QDir().mkpath(dir))
        return 1;
    for (int i = 0; i < count; ++i) {
        std::vector<Mime> parts{Mime::text(QStringLiteral("Документы во вложении"))};
        parts.push_back(Mime::attachment(QStringLiteral("Счет %1.pdf").arg(i),
                                         make_pdf(pdf_pages(i % 10 == 0 ? 25 : 2, i)), "application/pdf"));
        if (i % 3 == 0)
            parts.push_back(Mime::attachment(
                QStringLiteral("Акт %1.docx").arg(i),
                make_docx(QStringList{QStringLiteral("Акт выполненных работ № %1 от 03.02.2025").arg(i)}),
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
        if (i % 4 == 0) {
            XlsxSheet sheet{QStringLiteral("Лист1"), {}, {}};
            for (int r = 1; r <= 30; ++r)
                sheet.cells[r] = {{1, QStringLiteral("Позиция %1").arg(r)}, {2, double(r * 10)}};
            parts.push_back(Mime::attachment(QStringLiteral("Реестр %1.xlsx").arg(i), make_xlsx({sheet}),
                                             "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"));
        }
        if (i % 2 == 0)
            parts.push_back(Mime::attachment(QStringLiteral("photo%1.jpg").arg(i),
                                             random_bytes(200 * 1024, static_cast<quint32>(i)), "image/jpeg"));
        const QByteArray raw =
            Mime::multipart("mixed", std::move(parts))
                .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы %1").arg(i), DATE);
        if (!write_file(QDir(dir).filePath(QStringLiteral("%1.eml").arg(i, 5, 10, QLatin1Char('0'))), raw))
            return 1;
    }
    return 0;
}

qint64 peak_rss_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    return -1;
}

double cpu_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Scratch {
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<ImapService> service;
    qint64 account = 0;

    Scratch()
    {
        db = std::make_unique<Database>(dir.filePath(QStringLiteral("q.sqlite3")));
        account = db->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                             "VALUES('a','p','e','h','u')"))
                      .last_insert_id;
        service = std::make_unique<ImapService>(*db, dir.filePath(QStringLiteral("staging")));
    }
};

int store_one(const QString& path, const QString& mode)
{
    Scratch scratch;
    const qint64 size = QFileInfo(path).size();
    int stored = 0;
    if (mode == QLatin1String("memory")) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray raw = file.readAll();
        stored = scratch.service->store_message(scratch.account, QStringLiteral("INBOX"), QStringLiteral("1"), raw);
    } else {
        // As the client leaves a literal over its spill size: in a closed temporary file.
        ImapLiteral literal;
        literal.size = size;
        literal.file =
            std::make_shared<QTemporaryFile>(QDir(scratch.dir.path()).filePath(QStringLiteral("lit-XXXXXX")));
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly) || !literal.file->open())
            return 1;
        while (!in.atEnd())
            literal.file->write(in.read(1 << 20));
        literal.file->close();
        stored = scratch.service->store_message(scratch.account, QStringLiteral("INBOX"), QStringLiteral("1"), literal);
    }
    const double rss = peak_rss_kib() / 1024.0;
    const double mib = size / 1048576.0;
    std::printf("%s: %d attachment(s), message %.1f MiB, peak RSS %.1f MiB, bound 2 x message + 80 = %.1f MiB, "
                "ratio to bound %.2f\n",
                qPrintable(mode), stored, mib, rss, 2 * mib + 80, rss / (2 * mib + 80));
    return 0;
}

int store_dir(const QString& dir)
{
    Scratch scratch;
    const QStringList files = QDir(dir).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
    int uid = 0, attachments = 0;
    QElapsedTimer wall;
    wall.start();
    for (const QString& name : files) {
        QFile file(QDir(dir).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        attachments += scratch.service->store_message(scratch.account, QStringLiteral("INBOX"), QString::number(++uid),
                                                      file.readAll());
    }
    const double seconds = wall.elapsed() / 1000.0;
    scratch.service.reset(); // ends the extraction helper, so its CPU time is counted
    std::printf("%d messages, %d attachments: wall %.2f s, cpu %.2f s (process %.2f s, helpers %.2f s)\n", uid,
                attachments, seconds, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN), cpu_seconds(RUSAGE_SELF),
                cpu_seconds(RUSAGE_CHILDREN));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString command = args.value(1);
    if (command == QLatin1String("make-large") && args.size() == 4)
        return make_large(args.at(2), args.at(3).toInt());
    if (command == QLatin1String("make-corpus") && args.size() == 4)
        return make_corpus(args.at(2), args.at(3).toInt());
    if (command == QLatin1String("store") && (args.size() == 3 || args.size() == 4))
        return store_one(args.at(2), args.value(3, QStringLiteral("spilled")));
    if (command == QLatin1String("store-dir") && args.size() == 3)
        return store_dir(args.at(2));
    std::fprintf(stderr, "usage: bench_intake make-large FILE MB | make-corpus DIR N | store FILE [memory|spilled] | "
                         "store-dir DIR\n");
    return 2;
}
