// A data folder's years of mail: the costs that must stay flat as its rows grow. For each size it
// builds a data folder of that many attachment rows (two to a message, half of them filed with their
// actions, a hundredth of the messages stored under an earlier UIDVALIDITY) directly through SQL, as
// a file made before the search index, opens it as the application does, builds the index, and then
// measures side by side:
//   - the retired-copy lookup intake makes for each message, in its LIKE form and in the range form;
//   - intake of 100 new small messages through MessageIntake, while another thread reads as the
//     window does, with the write-ahead log's largest size;
//   - the Processed search (status PROCESSED) for a word that one row holds, one that 10,000 rows
//     hold and one that none holds, through the index and in the LIKE form, in the company field
//     and in the document's text (which the LIKE form does not search);
// and after the sizes a long intake (a first sync of 3,000 messages) into an empty folder with the
// same reader, printing the log's largest size against the database's. Growth exponents compare the
// smallest size with the largest: 0 is flat, 1 linear.
//   bench_scale [--sizes 10000,100000,300000] [--million] [--dir DIR] [--keep]
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/base/search_index.h"
#include "quillby/mail/message_intake.h"
#include "scale_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

using namespace quillby;
using namespace quillby::test;
using namespace quillby::bench;

namespace {

double ms(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

qint64 file_size(const QString& path)
{
    return QFileInfo(path).size();
}

// Reads as the window does while a sync runs: the Inbox's first page, again and again.
class Reader {
public:
    explicit Reader(Database& db)
        : m_thread([this, &db] {
              Repository repo(db);
              while (!m_stop.load()) {
                  (void)repo.unfiled_attachments(200);
                  ++m_reads;
              }
          })
    {
    }
    ~Reader()
    {
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] int reads() const { return m_reads.load(); }

private:
    std::atomic_bool m_stop{false};
    std::atomic_int m_reads{0};
    std::thread m_thread;
};

QByteArray small_message(qint64 n)
{
    const QByteArray text = QStringLiteral("Договор аренды № %1 от 01.02.2025. Сумма %2,00 руб. ООО «Ромашка».")
                                .arg(n)
                                .arg(1000 + n)
                                .toUtf8();
    return Mime::multipart("mixed", {Mime::text(QStringLiteral("Документы во вложении")),
                                     Mime::attachment(QStringLiteral("Договор %1.txt").arg(n), text)})
        .message(QStringLiteral("Бухгалтер <buh@romashka.ru>"), QStringLiteral("Договор %1").arg(n),
                 "Wed, 05 Mar 2025 10:20:30 +0300");
}

struct IntakeFigures {
    double ms_per_message = 0;
    qint64 wal_peak = 0;
    int reads = 0;
};

// count new messages through intake with a reader alongside; the log's size is taken after each.
IntakeFigures take_in(Database& db, const QString& staging, qint64 first_uid, int count)
{
    MessageIntake intake(db, staging);
    IntakeFigures figures;
    const QString wal = db.path() + QStringLiteral("-wal");
    Reader reader(db);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        intake.store_message(1, QStringLiteral("INBOX"), QString::number(first_uid + i), small_message(first_uid + i));
        figures.wal_peak = std::max(figures.wal_peak, file_size(wal));
    }
    figures.ms_per_message = ms(timer) / count;
    figures.reads = reader.reads();
    return figures;
}

// The median of five runs of f, in milliseconds.
template <class F>
double median_ms(F&& f)
{
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        runs.push_back(ms(timer));
    }
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

struct Figures {
    qint64 rows = 0;
    double build_s = 0, open_s = 0, index_s = 0;
    qint64 file_before = 0, file_after = 0;
    double retired_like_ms = 0, retired_range_ms = 0;
    IntakeFigures intake;
    // search: name -> (index ms, LIKE ms or -1, hits)
    std::map<std::string, std::tuple<double, double, qint64>> search;
};

// The lookup as intake made it, and as it makes it now, for a message that has no retired copy.
double retired_lookup_ms(Database& db, bool like)
{
    const QString sql = like ? QStringLiteral("SELECT id FROM messages WHERE account_id=? AND mailbox=? AND uid LIKE "
                                              "'v%' AND sender=? AND subject=? AND received_at=? LIMIT 1")
                             : QStringLiteral("SELECT id FROM messages INDEXED BY idx_messages_retired WHERE "
                                              "account_id=? AND mailbox=? AND uid>='v' AND uid<'w' AND sender=? AND "
                                              "subject=? AND received_at=? LIMIT 1");
    QElapsedTimer timer;
    timer.start();
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i)
        (void)db.query(sql, {1, QStringLiteral("INBOX"), QStringLiteral("buh7@partner7.ru"),
                             QStringLiteral("Новое письмо %1").arg(i), QStringLiteral("2025-03-05T07:20:30+00:00")});
    return ms(timer) / runs;
}

Figures measure(const QString& dir, qint64 rows)
{
    Figures f;
    f.rows = rows;
    const QString path = QDir(dir).filePath(QStringLiteral("quillby.sqlite3"));
    const Words words;
    QElapsedTimer timer;
    timer.start();
    {
        Database db(path);
        drop_newer_schema(db);
        // Checked rows are what the bench writes; without the actions' index each check reads them all.
        db.execute(QStringLiteral("PRAGMA foreign_keys=OFF"));
        fill(db, rows);
        db.checkpoint();
    }
    f.build_s = ms(timer) / 1000;
    f.file_before = file_size(path);

    timer.restart();
    Database db(path);
    f.open_s = ms(timer) / 1000;
    timer.restart();
    SearchIndex index(db);
    qint64 last_report = 0;
    index.build(
        5000,
        [&](qint64 done, qint64 total) {
            if (done - last_report >= total / 10 || done == total) {
                std::fprintf(stderr, "  index %lld/%lld\r", static_cast<long long>(done),
                             static_cast<long long>(total));
                last_report = done;
            }
            return true;
        },
        [&](const Row& row) { return words.text(row.integer(QStringLiteral("id"))); });
    std::fprintf(stderr, "\n");
    f.index_s = ms(timer) / 1000;
    db.checkpoint();
    f.file_after = file_size(path);

    f.retired_like_ms = retired_lookup_ms(db, true);
    f.retired_range_ms = retired_lookup_ms(db, false);

    Repository repo(db);
    const auto search = [&](const std::string& name, const QString& text, bool like_too) {
        qint64 hits = 0;
        const double indexed =
            median_ms([&] { hits = static_cast<qint64>(repo.attachments(AttachmentStatus::Processed, text).size()); });
        double liked = -1;
        if (like_too) {
            db.execute(QStringLiteral("UPDATE search_backfill SET below=1")); // the search's LIKE form
            liked = median_ms([&] { (void)repo.attachments(AttachmentStatus::Processed, text); });
            db.execute(QStringLiteral("UPDATE search_backfill SET below=0"));
        }
        f.search[name] = {indexed, liked, hits};
    };
    search("field, 1 row", u(RARE_COMPANY), true);
    search("field, 10,000 rows", u(FREQUENT_COMPANY), true);
    search("field, no row", u(ABSENT), true);
    search("text, 1 row", u(RARE_WORD), false);
    search("text, 10,000 rows", u(FREQUENT_WORD), false);
    search("text, no row", u(ABSENT), false);

    f.intake = take_in(db, QDir(dir).filePath(QStringLiteral("staging")), 10'000'000, 100);
    return f;
}

double exponent(double small, double large, double n_small, double n_large)
{
    if (small <= 0 || large <= 0)
        return 0;
    return std::log(large / small) / std::log(n_large / n_small);
}

void print(const std::vector<Figures>& all)
{
    const auto row = [&](const char* label, auto value, const char* format) {
        std::printf("%-44s", label);
        for (const Figures& f : all)
            std::printf(format, value(f));
        if (all.size() > 1)
            std::printf("   %+.2f", exponent(value(all.front()), value(all.back()), double(all.front().rows),
                                             double(all.back().rows)));
        std::printf("\n");
    };
    std::printf("\n%-44s", "attachment rows");
    for (const Figures& f : all)
        std::printf("%12lld", static_cast<long long>(f.rows));
    std::printf("   growth\n");
    row(
        "build through SQL, s", [](const Figures& f) { return f.build_s; }, "%12.1f");
    row(
        "first open (new indexes), s", [](const Figures& f) { return f.open_s; }, "%12.2f");
    row(
        "search index build, s", [](const Figures& f) { return f.index_s; }, "%12.1f");
    row(
        "file before index, MiB", [](const Figures& f) { return f.file_before / 1048576.0; }, "%12.1f");
    row(
        "file with index, MiB", [](const Figures& f) { return f.file_after / 1048576.0; }, "%12.1f");
    row(
        "retired lookup, LIKE 'v%', ms", [](const Figures& f) { return f.retired_like_ms; }, "%12.3f");
    row(
        "retired lookup, range + index, ms", [](const Figures& f) { return f.retired_range_ms; }, "%12.3f");
    row(
        "intake of 100, ms per message", [](const Figures& f) { return f.intake.ms_per_message; }, "%12.2f");
    row(
        "  largest log meanwhile, MiB", [](const Figures& f) { return f.intake.wal_peak / 1048576.0; }, "%12.2f");
    for (const auto& [name, entry] : all.front().search) {
        const std::string label = "search " + name + ", index, ms";
        row(
            label.c_str(), [&](const Figures& f) { return std::get<0>(f.search.at(name)); }, "%12.2f");
        if (std::get<1>(entry) >= 0) {
            const std::string like = "search " + name + ", LIKE, ms";
            row(
                like.c_str(), [&](const Figures& f) { return std::get<1>(f.search.at(name)); }, "%12.2f");
        }
        const std::string hits = "  rows listed";
        row(
            hits.c_str(), [&](const Figures& f) { return double(std::get<2>(f.search.at(name))); }, "%12.0f");
    }
}

// A first sync into an empty folder with the window reading: the log's largest size against the file.
void long_intake(const QString& dir, int messages)
{
    const QString path = QDir(dir).filePath(QStringLiteral("quillby.sqlite3"));
    Database db(path);
    db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) VALUES('a','p','e','h','u')"));
    const IntakeFigures f = take_in(db, QDir(dir).filePath(QStringLiteral("staging")), 1, messages);
    std::printf("\nlong intake of %d messages: %.2f ms per message, %d reads alongside; largest log %.2f MiB, "
                "database %.2f MiB (log at most %.2f times the database)\n",
                messages, f.ms_per_message, f.reads, f.wal_peak / 1048576.0, file_size(path) / 1048576.0,
                double(f.wal_peak) / double(std::max<qint64>(1, file_size(path))));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    std::vector<qint64> sizes{10000, 100000, 300000};
    QString root;
    bool keep = false;
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--sizes") && i + 1 < args.size()) {
            sizes.clear();
            for (const QString& size : args.at(++i).split(QLatin1Char(',')))
                sizes.push_back(size.toLongLong());
        } else if (args.at(i) == QLatin1String("--million")) {
            sizes.push_back(1000000);
        } else if (args.at(i) == QLatin1String("--dir") && i + 1 < args.size()) {
            root = args.at(++i);
        } else if (args.at(i) == QLatin1String("--keep")) {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_scale [--sizes N,N,...] [--million] [--dir DIR] [--keep]\n");
            return 2;
        }
    }
    QTemporaryDir temporary(root.isEmpty() ? QDir::temp().filePath(QStringLiteral("bench_scale-XXXXXX"))
                                           : QDir(root).filePath(QStringLiteral("bench_scale-XXXXXX")));
    temporary.setAutoRemove(!keep);
    std::vector<Figures> all;
    for (qint64 rows : sizes) {
        const QString dir = QDir(temporary.path()).filePath(QString::number(rows));
        QDir().mkpath(dir);
        std::fprintf(stderr, "%lld rows\n", static_cast<long long>(rows));
        all.push_back(measure(dir, rows));
        if (!keep)
            QDir(dir).removeRecursively();
    }
    print(all);
    const QString dir = QDir(temporary.path()).filePath(QStringLiteral("first-sync"));
    QDir().mkpath(dir);
    long_intake(dir, 3000);
    return 0;
}
