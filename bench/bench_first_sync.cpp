// A long first synchronisation: a generated mailbox of 20,000 messages (by default) in a real Dovecot,
// taken into a fresh data folder by one sync in a process of its own, watched from outside while it
// runs. Every 100 ms the bench reads the sizes of the database and of its write-ahead log; every
// second it counts the stored messages through a read-only connection of its own (a short read, as
// the window makes). It prints the messages stored in each 10-second window, the first full window
// against the last (bound: within 15 %), the log's largest size against the database's size at that
// moment (bound: at most twice the database or 64 MiB, whichever is larger), and the sync's wall time,
// CPU time (its extraction helpers included) and peak RSS.
//
//   bench_first_sync [--undated] [messages] [sync child program ...]   defaults: 20000, this build's child
//
// --undated leaves the Date header out of every message (as some scanners and exports do), so that
// intake cannot narrow its search for an earlier copy by date.
// With several child programs (say the child of another build, then this one's) each syncs the same
// mailbox in turn into a folder of its own, and the figures are printed side by side.
//
// The messages are written straight into the server's Maildir (as DovecotFixture::deliver does) and the
// server indexes them once before the first sync, so that the sync alone is measured.
#include "documents.h"
#include "dovecot_fixture.h"
#include "mime_builder.h"
#include "spawn_job.h"
#include "temp_root.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTimeZone>

#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace quillby;
using namespace quillby::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr qint64 LOG_FLOOR_BYTES = qint64(64) << 20; // the log may always reach this size
constexpr int WINDOW_SECONDS = 10;
constexpr auto SIZE_PERIOD = std::chrono::milliseconds(100);
constexpr int SIZES_PER_COUNT = 10; // the stored messages are counted every second

// ---------------------------------------------------------------- the mailbox

QString words(std::mt19937& random, int count)
{
    static const QStringList vocabulary = {
        QStringLiteral("счет"),       QStringLiteral("договор"),  QStringLiteral("поставки"),
        QStringLiteral("оплата"),     QStringLiteral("товар"),    QStringLiteral("акт"),
        QStringLiteral("услуги"),     QStringLiteral("сумма"),    QStringLiteral("НДС"),
        QStringLiteral("руб."),       QStringLiteral("итого"),    QStringLiteral("№"),
        QStringLiteral("15.03.2024"), QStringLiteral("1 200,00"), QStringLiteral("ООО"),
        QStringLiteral("Ромашка"),    QStringLiteral("ИНН"),      QStringLiteral("7701234567")};
    std::uniform_int_distribution<qsizetype> pick(0, vocabulary.size() - 1);
    QStringList line;
    for (int w = 0; w < count; ++w)
        line << vocabulary[pick(random)];
    return line.join(QLatin1Char(' '));
}

// One named part: a one- or two-page PDF (more than half of them), a DOCX or an XLSX, each of its own content.
Mime attachment(std::mt19937& random, const QString& tag)
{
    const unsigned kind = random() % 100;
    if (kind < 55) {
        QStringList pages;
        for (int p = 0, count = 1 + int(random() % 2); p < count; ++p) {
            QStringList lines{QStringLiteral("Счет на оплату № %1").arg(tag)};
            for (int l = 0; l < 25; ++l)
                lines << words(random, 9);
            pages << lines.join(QLatin1Char('\n'));
        }
        const QString name =
            random() % 2 ? QStringLiteral("Счет_%1.pdf").arg(tag) : QStringLiteral("invoice_%1.pdf").arg(tag);
        return Mime::attachment(name, make_pdf(pages), "application/pdf");
    }
    if (kind < 80) {
        QStringList paragraphs{QStringLiteral("Договор № Д-%1").arg(tag)};
        for (int p = 0; p < 12; ++p)
            paragraphs << words(random, 15);
        return Mime::attachment(QStringLiteral("Договор_%1.docx").arg(tag), make_docx(paragraphs),
                                "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    }
    XlsxSheet sheet{QStringLiteral("Лист1"), {}, {}};
    sheet.cells[1][1] = QStringLiteral("Отчет %1").arg(tag);
    for (int r = 2; r < 27; ++r) {
        sheet.cells[r][1] = words(random, 2);
        sheet.cells[r][2] = double(random() % 100000) / 100.0;
    }
    return Mime::attachment(QStringLiteral("report_%1.xlsx").arg(tag), make_xlsx({sheet}),
                            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
}

struct Letter {
    QByteArray raw;
    QDateTime date;
    int parts = 0;
};

// The i-th message, from its own seed, so that messages can be made on several threads and still come
// out the same: a tenth without attachments, two thirds with one, the rest with two. Dates rise
// through some 14 months, 20 to 40 minutes apart (the Date header only when dated); 60 senders;
// subjects mostly numbered.
Letter letter(int i, bool dated)
{
    std::mt19937 random(20250305u + 7919u * unsigned(i));
    const QString n = QString::number(i);
    Letter result;
    std::vector<Mime> parts{
        Mime::text(QStringLiteral("Добрый день! Документы по заказу %1.\n").arg(n) + words(random, 30))};
    const unsigned shape = random() % 100;
    result.parts = shape < 10 ? 0 : shape < 75 ? 1 : 2;
    for (int k = 0; k < result.parts; ++k)
        parts.push_back(attachment(random, n + QLatin1Char('_') + QString::number(k)));
    const QTimeZone moscow(3 * 3600);
    result.date = QDateTime(QDate(2024, 3, 1), QTime(8, 0), moscow).addSecs(qint64(i) * 1800 + random() % 600);
    const QByteArray date =
        QLocale::c().toString(result.date, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1() + " +0300";
    const unsigned topic = random() % 10;
    const QString subject = topic < 6   ? QStringLiteral("Счет на оплату № %1").arg(n)
                            : topic < 9 ? QStringLiteral("Документы по заказу %1").arg(n)
                                        : QStringLiteral("Сверка расчетов");
    const QString from = QStringLiteral("Бухгалтерия %1 <buh%1@example.org>").arg(i % 60);
    const Mime body = result.parts == 0 ? std::move(parts.front()) : Mime::multipart("mixed", std::move(parts));
    result.raw = body.message(from, subject, dated ? date : QByteArray());
    return result;
}

struct Mailbox {
    int messages = 0;
    int parts = 0;
    qint64 bytes = 0;
};

// Made in chunks on a few threads, delivered in order (UIDs follow delivery).
Mailbox fill(DovecotFixture& server, int messages, bool dated)
{
    Mailbox box{messages};
    constexpr int CHUNK = 1024;
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 4);
    std::vector<Letter> chunk;
    for (int first = 1; first <= messages; first += CHUNK) {
        const int count = std::min(CHUNK, messages - first + 1);
        chunk.assign(size_t(count), {});
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int k = t; k < count; k += threads)
                    chunk[size_t(k)] = letter(first + k, dated);
            });
        for (std::thread& w : workers)
            w.join();
        for (const Letter& l : chunk) {
            server.deliver(l.raw, l.date);
            box.parts += l.parts;
            box.bytes += l.raw.size();
        }
    }
    return box;
}

// ---------------------------------------------------------------- watching the data folder

qint64 file_size(const QByteArray& path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 ? qint64(info.st_size) : 0;
}

struct Sample {
    double t = 0; // seconds since the job started
    int stored = 0;
    qint64 db = 0;
    qint64 wal = 0;
};

// The sizes of the database and its log, and the count of stored messages through a read-only
// connection of its own.
class Watcher {
public:
    explicit Watcher(const QString& db_path)
        : m_db(QFile::encodeName(db_path)), m_wal(QFile::encodeName(db_path + QStringLiteral("-wal")))
    {
        if (sqlite3_open_v2(m_db.constData(), &m_handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(m_handle, "SELECT count(*) FROM messages", -1, &m_count, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot read " + m_db.toStdString());
        sqlite3_busy_timeout(m_handle, 1000);
    }
    ~Watcher()
    {
        sqlite3_finalize(m_count);
        sqlite3_close(m_handle);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    [[nodiscard]] Sample sizes(double t) const { return {t, -1, file_size(m_db), file_size(m_wal)}; }
    // -1 when the read failed (busy for a second): the sample is left out of the series.
    [[nodiscard]] int stored()
    {
        const int rc = sqlite3_step(m_count);
        const int n = rc == SQLITE_ROW ? sqlite3_column_int(m_count, 0) : -1;
        sqlite3_reset(m_count);
        return n;
    }

private:
    QByteArray m_db;
    QByteArray m_wal;
    sqlite3* m_handle = nullptr;
    sqlite3_stmt* m_count = nullptr;
};

// ---------------------------------------------------------------- the measured sync

struct Run {
    QString child;
    double wall = 0; // seconds
    double cpu = 0;  // user + system, the process and its reaped children (the extraction helpers)
    double rss_mb = 0;
    std::vector<Sample> counted; // every second while the sync runs; stored -1 where the count failed
    int stored_at_end = 0;
    qint64 db_at_end = 0;
    Sample log_peak;   // the sample with the largest log
    int samples = 0;   // of the sizes
    int log_empty = 0; // samples that found the log emptied (or not there)
    QString out;
    QString err;
};

QString read_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Runs a program to its end, its output dropped; returns its exit status (-1 when it did not exit).
int run_quietly(std::vector<QByteArray> args)
{
    const pid_t pid = bench::spawn_job(args, {}, {}, environ);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("lost " + args[0].toStdString());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh database as the child's own build makes it, so that a child of another build syncs into the
// file that build would make (this build's schema may hold more): the child runs once for an account
// that does not exist, which opens the file and ends there. Then the account, and recognition off
// unless asked for (the mailbox holds no scans; QUILLBY_BENCH_OCR=1 keeps it on), in plain SQL.
qint64 prepare_database(const QString& child, const QString& db_path, const QString& staging,
                        const DovecotFixture& server)
{
    (void)run_quietly({QFile::encodeName(child), QFile::encodeName(db_path), QFile::encodeName(staging), "0",
                       server.password().toUtf8(), QFile::encodeName(server.ca_path())});
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    const bool opened =
        sqlite3_open_v2(QFile::encodeName(db_path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    const QByteArray host = server.host().toUtf8();
    const QByteArray user = server.user().toUtf8();
    bool done = opened && sqlite3_prepare_v2(db,
                                             "INSERT INTO accounts(label,provider,email,host,port,username,"
                                             "sync_period_days) VALUES('Bench','Generic IMAP','tester@example.org',"
                                             "?,?,?,0)",
                                             -1, &insert, nullptr) == SQLITE_OK;
    done = done && sqlite3_bind_text(insert, 1, host.constData(), int(host.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_int(insert, 2, server.port()) == SQLITE_OK &&
           sqlite3_bind_text(insert, 3, user.constData(), int(user.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_finalize(insert);
    const qint64 account = done ? sqlite3_last_insert_rowid(db) : 0;
    if (done && !qEnvironmentVariableIsSet("QUILLBY_BENCH_OCR"))
        done = sqlite3_exec(db,
                            "INSERT INTO settings(key,value) VALUES('ocr','false') ON CONFLICT(key) DO UPDATE SET "
                            "value=excluded.value",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (!done)
        throw std::runtime_error("cannot prepare " + db_path.toStdString() + " with " + child.toStdString() + ": " +
                                 error);
    return account;
}

// One sync by child into the fresh folder root, through the job launcher, watched until it ends.
Run watched_sync(const QString& child, const QDir& root, const DovecotFixture& server, const Mailbox& box)
{
    const QString db_path = root.filePath(QStringLiteral("quillby.sqlite3"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    const qint64 account = prepare_database(child, db_path, staging, server);
    Watcher watcher(db_path);

    const QByteArray out_path = QFile::encodeName(root.filePath(QStringLiteral("job.out")));
    const QByteArray err_path = QFile::encodeName(root.filePath(QStringLiteral("job.err")));
    const QByteArray result_path = QFile::encodeName(root.filePath(QStringLiteral("job.result")));
    std::vector<QByteArray> arg_storage{QByteArray(QUILLBY_JOB_LAUNCHER), result_path,
                                        QFile::encodeName(child),         QFile::encodeName(db_path),
                                        QFile::encodeName(staging),       QByteArray::number(account),
                                        server.password().toUtf8(),       QFile::encodeName(server.ca_path())};
    const Clock::time_point start = Clock::now();
    const pid_t pid = bench::spawn_job(arg_storage, out_path, err_path, environ);

    Run run{child};
    int status = 0;
    for (int tick = 1;; ++tick) {
        std::this_thread::sleep_until(start + tick * SIZE_PERIOD);
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("lost the measured sync");
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        Sample sample = watcher.sizes(t);
        ++run.samples;
        if (sample.wal == 0)
            ++run.log_empty;
        if (sample.wal > run.log_peak.wal)
            run.log_peak = sample;
        if (tick % SIZES_PER_COUNT == 0 && done != pid) {
            sample.stored = watcher.stored();
            run.counted.push_back(sample);
        }
        if (done == pid)
            break;
    }
    const QList<QByteArray> fields = [&] {
        QFile result(QString::fromLocal8Bit(result_path));
        return result.open(QIODevice::ReadOnly) ? result.readAll().simplified().split(' ') : QList<QByteArray>();
    }();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields.size() != 4)
        throw std::runtime_error("the job launcher failed for " + child.toStdString());
    run.wall = fields[1].toDouble();
    run.cpu = fields[2].toDouble();
    run.rss_mb = fields[3].toDouble() / 1024.0;
    run.out = read_text(QString::fromLocal8Bit(out_path));
    run.err = read_text(QString::fromLocal8Bit(err_path));
    const QString expected = QStringLiteral("%1 %2").arg(box.messages).arg(box.parts);
    if (fields[0].toInt() != 0 || run.out != expected)
        throw std::runtime_error(QStringLiteral("the sync by %1 failed (status %2, expected \"%3\"): %4 %5")
                                     .arg(child, QString::fromLatin1(fields[0]), expected, run.out, run.err.right(2000))
                                     .toStdString());
    run.stored_at_end = watcher.stored();
    run.db_at_end = file_size(QFile::encodeName(db_path));
    if (run.stored_at_end != box.messages)
        throw std::runtime_error(QStringLiteral("the sync by %1 stored %2 messages of %3")
                                     .arg(child)
                                     .arg(run.stored_at_end)
                                     .arg(box.messages)
                                     .toStdString());
    return run;
}

// ---------------------------------------------------------------- reporting

struct Window {
    double from = 0; // seconds since the job started
    int stored = 0;
    qint64 db_end = 0;
    qint64 wal_end = 0;
};

// Ten-second windows of the per-second counts from the first count that found a message stored, so
// that starting the process, signing in and the search do not count; full ones only: the last ends at
// or before the first count that found every message. A window with a failed count at either end is
// left out.
std::vector<Window> windows(const Run& run, int messages)
{
    std::vector<Window> result;
    const std::vector<Sample>& c = run.counted;
    std::size_t first = 0;
    while (first < c.size() && c[first].stored <= 0)
        ++first;
    std::size_t end = first;
    while (end + 1 < c.size() && c[end].stored < messages)
        ++end;
    for (std::size_t from = first; from + WINDOW_SECONDS <= end && end < c.size(); from += WINDOW_SECONDS) {
        const Sample& a = c[from];
        const Sample& b = c[from + WINDOW_SECONDS];
        if (a.stored >= 0 && b.stored >= 0)
            result.push_back({a.t, b.stored - a.stored, b.db, b.wal});
    }
    return result;
}

// When the per-second counts (and the count at the end) first reached n, interpolated between two
// counts; -1 when they never did.
double reached(const Run& run, int n)
{
    std::vector<Sample> counts = run.counted;
    counts.push_back({run.wall, run.stored_at_end, run.db_at_end, 0});
    for (std::size_t i = 1; i < counts.size(); ++i) {
        const Sample& a = counts[i - 1];
        const Sample& b = counts[i];
        if (a.stored >= 0 && b.stored >= n && b.stored > a.stored)
            return a.t + (b.t - a.t) * double(std::max(0, n - a.stored)) / double(b.stored - a.stored);
    }
    return -1;
}

bool target(const char* what, double value, double bound)
{
    const bool pass = value <= bound;
    std::printf("%-66s %8.3f (bound %.2f) %s\n", what, value, bound, pass ? "PASS" : "FAIL");
    return pass;
}

bool report(const Run& run, const Mailbox& box)
{
    const std::vector<Window> series = windows(run, box.messages);
    std::printf("\nfirst sync by %s\n", qPrintable(run.child));
    std::printf("  %-16s %10s %10s %14s %14s\n", "window, s", "messages", "per s", "database MiB", "log MiB at end");
    for (const Window& w : series)
        std::printf("  %6.1f - %6.1f  %10d %10.1f %14.1f %14.1f\n", w.from, w.from + WINDOW_SECONDS, w.stored,
                    double(w.stored) / WINDOW_SECONDS, double(w.db_end) / MIB, double(w.wal_end) / MIB);
    // Every second's messages, to see where a slope or a stall lies.
    std::printf("  messages per second:");
    for (std::size_t i = 1; i < run.counted.size(); ++i) {
        const int a = run.counted[i - 1].stored, b = run.counted[i].stored;
        std::printf(i % 20 == 1 ? "\n    %4d" : " %4d", a >= 0 && b >= 0 ? b - a : -1);
    }
    std::printf("\n");
    const auto first_stored =
        std::find_if(run.counted.begin(), run.counted.end(), [](const Sample& s) { return s.stored > 0; });
    std::printf("  wall %.1f s (a message stored by %.1f s), CPU %.1f s (the sync and its helpers), peak RSS %.1f "
                "MiB; %d messages, %.0f per s overall\n",
                run.wall, first_stored == run.counted.end() ? 0.0 : first_stored->t, run.cpu, run.rss_mb, box.messages,
                box.messages / run.wall);
    std::printf("  log: largest %.1f MiB at %.1f s, database then %.1f MiB; emptied in %d of %d samples (every "
                "%lld ms); database at the end %.1f MiB\n",
                double(run.log_peak.wal) / MIB, run.log_peak.t, double(run.log_peak.db) / MIB, run.log_empty,
                run.samples, static_cast<long long>(SIZE_PERIOD.count()), double(run.db_at_end) / MIB);

    // The same question over the whole run, less at the mercy of a busy second: the second half of the
    // messages against the first.
    const double start = reached(run, 1), half = reached(run, box.messages / 2), end = reached(run, box.messages);
    if (start >= 0 && half > start && end > half)
        std::printf("%-66s %8.3f (for information: %.1f s, then %.1f s)\n",
                    "time for the second half of the messages / the first half:", (end - half) / (half - start),
                    half - start, end - half);
    bool pass = true;
    if (series.size() < 2) {
        std::printf("fewer than two full %d-second windows: no rate to compare (give more messages)\n", WINDOW_SECONDS);
        pass = false;
    } else {
        const double ratio = double(series.back().stored) / double(std::max(1, series.front().stored));
        std::printf("%-66s %8.3f (last / first: %d / %d messages)\n",
                    "rate of the last full window / the first:", ratio, series.back().stored, series.front().stored);
        pass &= target("|last / first full window - 1|:", std::abs(ratio - 1.0), 0.15);
    }
    const double bound = double(std::max(2 * run.log_peak.db, LOG_FLOOR_BYTES));
    pass &= target("largest log / max(2 x database then, 64 MiB):", double(run.log_peak.wal) / bound, 1.0);
    return pass;
}

int run_bench(int messages, bool dated, const QStringList& children)
{
    TempRoot work;
    DovecotFixture server;
    std::printf("generating %d messages into Dovecot's Maildir...\n", messages);
    std::fflush(stdout);
    const Clock::time_point made = Clock::now();
    const Mailbox box = fill(server, messages, dated);
    // Dovecot numbers and indexes the new files at the first look; a server holding the mailbox has
    // done so long before a client's first sync.
    (void)server.imap({"STATUS INBOX (MESSAGES UIDNEXT)"});
    std::printf("mailbox: %d messages%s, %d named parts, %.1f MB, made and indexed in %.1f s\n", box.messages,
                dated ? "" : " without a Date header", box.parts, double(box.bytes) / 1e6,
                std::chrono::duration<double>(Clock::now() - made).count());
    std::fflush(stdout);

    std::vector<Run> runs;
    for (qsizetype i = 0; i < children.size(); ++i) {
        const QDir root(work.file(QStringLiteral("sync-%1").arg(i + 1)));
        if (!QDir().mkpath(root.path()))
            throw std::runtime_error("cannot create " + root.path().toStdString());
        runs.push_back(watched_sync(children.at(i), root, server, box));
        std::printf("sync %lld of %lld: %.1f s\n", static_cast<long long>(i + 1),
                    static_cast<long long>(children.size()), runs.back().wall);
        std::fflush(stdout);
    }
    bool pass = true;
    for (const Run& run : runs)
        pass &= report(run, box);
    return pass ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    const bool dated = !args.removeAll(QStringLiteral("--undated"));
    bool number = true;
    const int messages = args.isEmpty() ? 20000 : args.takeFirst().toInt(&number);
    if (!number || messages < 1) {
        std::fprintf(stderr, "usage: bench_first_sync [--undated] [messages] [sync child program ...]\n");
        return 2;
    }
    QStringList children = args;
    if (children.isEmpty())
        children << QStringLiteral(QUILLBY_SYNC_CHILD);
    for (QString& child : children) {
        child = QFileInfo(child).absoluteFilePath();
        if (!QFileInfo(child).isExecutable()) {
            std::fprintf(stderr, "bench_first_sync: %s is no program\n", qPrintable(child));
            return 2;
        }
    }
    try {
        return run_bench(messages, dated, children);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_first_sync: %s\n", e.what());
        return 2;
    }
}
