// Time until the main window is shown, with a data folder holding many attachment rows against an
// empty one, on the offscreen platform. A start is a fresh process that does what the program's start
// does up to a painted window (Qt, style, translations, database, closing interrupted runs, window),
// timed from its launch; also timed alone, in this process: opening the database and building,
// showing and painting a window. The two folders alternate so that load and caches weigh on both
// alike, and one start of each comes first to warm up.
//   bench_startup [starts per folder] [attachment rows]      defaults: 7 100000
//   bench_startup --show DATA_FOLDER                         one start; prints "shown" when first painted,
//                                                            "ready" when the queued work is done too
//   bench_startup --fill DATA_FOLDER ROWS                    only make a data folder (for profiling a start)
//   bench_startup --scale DIR [--sizes N,N,...] [--starts N] [--baseline PROGRAM]
//       the window at 10k, 100k, 300k and 1M attachment rows (half filed), side by side with growth and
//       targets: starts against an empty folder, a second open of the database, "Показать ещё" ten times
//       in each list, peak memory, CSV and Excel exports. The folders are made in DIR once and used again
//       by later runs. PROGRAM: this bench built from other sources, run in turn with this one.
//   bench_startup --paging DATA_FOLDER OUT                   one start with the refreshes, pages and exports
//   bench_startup --open-again DATABASE                      five opens of a database opened before
#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/ui/export_tab.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"

#include "quillby/mail/imap_service.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTranslator>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quillby;

namespace {

// How the messages' dates follow their rows. The application writes rows as mail arrives, so the
// newest messages are the last rows of the file; dates scattered over the rows make the newest
// page's rows lie all over the file, a worst case shown for information.
enum class Layout { arrival, scattered };

// A data folder of `rows` attachments, two per message, as years of use leave it: filed_twentieths
// of every twenty filed (each with its copy in the action log), one refused as dangerous, the rest
// waiting in the Inbox. Written in transactions of 20,000 rows, as intake writes, so that the log
// stays small.
void fill(const QString& root, int rows, Layout layout = Layout::arrival, int filed_twentieths = 13)
{
    Database db(QDir(root).filePath(QStringLiteral("quillby.sqlite3")));
    Settings(db).set_text(SettingKey::OutputRoot, QDir(root).filePath(QStringLiteral("out")));
    if (rows == 0)
        return;
    const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                                     "VALUES('Work','Generic IMAP','me@example.org','h',993,'me')"))
                               .last_insert_id;
    qint64 message = 0;
    constexpr int CHUNK = 20000;
    for (int first = 0; first < rows; first += CHUNK)
        db.transaction([&] {
            for (int i = first; i < std::min(rows, first + CHUNK); ++i) {
                // Seven years of mail either way: from 2018 on, a message about every 74 minutes in arrival order.
                const QString date = layout == Layout::arrival
                                         ? QDateTime(QDate(2018, 1, 1), QTime(0, 0), Qt::UTC)
                                               .addSecs(qint64(i / 2) * 7 * 365 * 24 * 3600 / std::max(1, rows / 2))
                                               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss+00:00"))
                                         : QStringLiteral("20%1-%2-%3T10:00:00+00:00")
                                               .arg(18 + i % 7)
                                               .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                                               .arg(1 + i % 28, 2, 10, QLatin1Char('0'));
                if (i % 2 == 0)
                    message =
                        db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,"
                                                  "subject) VALUES(?,'INBOX',?,?,?,?)"),
                                   {account, QString::number(i / 2), date,
                                    QStringLiteral("buh%1@supplier%2.example.com").arg(i % 37).arg(i % 101),
                                    QStringLiteral("Счёт № %1 от поставщика").arg(i)})
                            .last_insert_id;
                const int kind = i % 20;
                const QString status = kind < filed_twentieths ? QStringLiteral("PROCESSED")
                                       : kind < 19             ? QStringLiteral("NEW")
                                                               : QStringLiteral("DANGEROUS");
                const QString name = QStringLiteral("invoice_%1.pdf").arg(i);
                const QString folder = QStringLiteral("/out/Invoice/") + date.left(4);
                const qint64 attachment =
                    db.execute(QStringLiteral(
                                   "INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                   "content_type,size,checksum,staging_path,category,confidence,company,"
                                   "document_number,document_date,amount,currency,status,processed_at,"
                                   "suggested_folder,suggested_name) "
                                   "VALUES(?,?,?,'application/pdf',?,?,?,'Invoice','HIGH',?,?,?,?,'RUB',?,?,?,?)"),
                               {message, i % 2, name, 20000 + i % 5000,
                                QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')),
                                QStringLiteral("/staging/%1/%2").arg(i / 2).arg(name),
                                QStringLiteral("ООО Компания %1").arg(i % 50), QString::number(10000 + i),
                                date.left(10), QStringLiteral("%1.00").arg(1000 + i % 9000), status,
                                status == QLatin1String("PROCESSED")
                                    ? QVariant(date.left(10) + QStringLiteral(" 12:00:00"))
                                    : QVariant(),
                                folder, name})
                        .last_insert_id;
                if (status == QLatin1String("PROCESSED"))
                    db.execute(
                        QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path,"
                                       "created_dirs) VALUES(?,'COPY',?,?,'[]')"),
                        {attachment, QStringLiteral("/staging/%1/%2").arg(i / 2).arg(name),
                         QString(folder + QLatin1Char('/') + name)});
            }
        });
}

// Notes the first paint of a window: the earliest call posted from inside its first paint runs once
// that paint is done. Watching the application sees the paint before anything the window posts from it.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, const QElapsedTimer& clock, std::function<void()> on_painted)
        : m_window(window), m_clock(clock), m_on_painted(std::move(on_painted))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~FirstPaint() override { QCoreApplication::instance()->removeEventFilter(this); }
    FirstPaint(const FirstPaint&) = delete;
    FirstPaint& operator=(const FirstPaint&) = delete;
    [[nodiscard]] bool done() const { return m_done; }
    // Milliseconds on the clock when the first paint was done.
    [[nodiscard]] double at() const { return m_at; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!m_posted && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == m_window) {
            m_posted = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_at = double(m_clock.nsecsElapsed()) / 1e6;
                    m_done = true;
                    if (m_on_painted)
                        m_on_painted();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget* m_window;
    const QElapsedTimer& m_clock;
    std::function<void()> m_on_painted;
    bool m_posted = false;
    bool m_done = false;
    double m_at = 0;
};

struct Shown {
    double painted = 0; // the window is on the screen
    double ready = 0;   // and what it queued for afterwards is done too
};

// Opens the folder's database and shows a window on it; milliseconds until its first paint is done,
// and until nothing is left queued. on_painted runs as soon as the first paint is done.
// then, when given, has the window once it is ready, before it is closed.
Shown start(const QString& root, Prompter& prompter, bool as_program = false,
            const std::function<void()>& on_painted = {}, const std::function<void(MainWindow&)>& then = {})
{
    QElapsedTimer clock;
    clock.start();
    Database db(QDir(root).filePath(QStringLiteral("quillby.sqlite3")));
    if (as_program) {
        close_interrupted_runs(db);
        (void)Settings(db).flag(SettingKey::LegalAccepted);
    }
    MainWindow window(db, root, &prompter, nullptr, MainWindow::FirstInbox::first_screen_first); // as the program
    FirstPaint first_paint(&window, clock, on_painted);
    window.show();
    while (!first_paint.done())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    Shown shown;
    shown.painted = first_paint.at();
    // Until a round of posted events and window events leaves nothing behind, and the Inbox's first
    // page is whole (asking for the list finishes it, should it be left for later still).
    for (int round = 0; round < 3; ++round) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    (void)window.inbox();
    shown.ready = double(clock.nsecsElapsed()) / 1e6;
    if (then)
        then(window);
    window.close();
    return shown;
}

// One start as a process of its own; milliseconds from its launch until it reports the window painted,
// and until it reports it ready. program: this bench, or the same bench built from other sources.
Shown start_process(const QString& root, const QString& program = QCoreApplication::applicationFilePath())
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(program, {QStringLiteral("--show"), root});
    auto next_line = [&](const char* expected) {
        while (!child.canReadLine() && child.waitForReadyRead(60000)) {
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (child.readLine().trimmed() != expected)
            qFatal("the start on %s did not report \"%s\"", qPrintable(root), expected);
        return ms;
    };
    Shown shown;
    shown.painted = next_line("shown");
    shown.ready = next_line("ready");
    child.waitForFinished(60000);
    return shown;
}

int show_once(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QTranslator qt_texts;
    if (qt_texts.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt_texts);
    Prompter prompter;
    // "ready" before the window is closed and destroyed: what that costs is no part of the start.
    start(
        QString::fromLocal8Bit(argv[2]), prompter, true,
        [] {
            std::printf("shown\n");
            std::fflush(stdout);
        },
        [](MainWindow&) {
            std::printf("ready\n");
            std::fflush(stdout);
        });
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The window at scale: data folders of growing size (half of the rows filed) against an empty one,
// each figure side by side with its growth and its target.

// A line of /proc/self/status in MiB ("VmHWM:" the peak resident memory, "VmRSS:" the present).
double status_mib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

// The highest resident memory seen while it runs, sampled every few milliseconds on a thread of its own.
class RssSampler {
public:
    RssSampler()
        : m_thread([this] {
              while (!m_stop.load()) {
                  const double now = status_mib("VmRSS:");
                  if (now > m_peak.load())
                      m_peak = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~RssSampler() { stop(); }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    double stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic_bool m_stop{false};
    std::atomic<double> m_peak{0};
    std::thread m_thread;
};

// Answers the session's questions: exports go to path; anything said is told on stderr.
class SessionPrompter : public Prompter {
public:
    QString path;
    QString save_file_name(QWidget*, const QString&, const QString&, const QString&) override { return path; }
    QMessageBox::StandardButton question(QWidget*, const QString&, const QString& text) override
    {
        std::fprintf(stderr, "question: %s\n", qPrintable(text));
        return QMessageBox::No;
    }
    void information(QWidget*, const QString&, const QString& text) override
    {
        std::fprintf(stderr, "information: %s\n", qPrintable(text));
    }
    void warning(QWidget*, const QString&, const QString& text) override
    {
        std::fprintf(stderr, "warning: %s\n", qPrintable(text));
    }
    void critical(QWidget*, const QString&, const QString& text) override
    {
        std::fprintf(stderr, "critical: %s\n", qPrintable(text));
    }
};

void drain()
{
    for (int round = 0; round < 3; ++round) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

double ms_of(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Ten clicks of a list's "Показать ещё", each timed until its rows are listed and painted: the slowest
// and the tenth (-1 when the button went before it).
void page_through(MainWindow& window, QTableView* view, const char* button_name, const std::string& key,
                  std::map<std::string, double>& figures)
{
    for (int i = 0; i < window.tabs()->count(); ++i)
        if (window.tabs()->widget(i)->isAncestorOf(view))
            window.tabs()->setCurrentIndex(i);
    drain();
    auto* button = window.findChild<QPushButton*>(QString::fromLatin1(button_name));
    double slowest = 0;
    double tenth = -1;
    for (int click = 1; click <= 10; ++click) {
        if (!button || button->isHidden())
            break;
        const int before = view->model()->rowCount();
        QElapsedTimer timer;
        timer.start();
        button->click();
        while (view->model()->rowCount() <= before && timer.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        // and painted
        drain();
        const double ms = ms_of(timer);
        slowest = std::max(slowest, ms);
        if (click == 10)
            tenth = ms;
        std::fprintf(stderr, "%s %.1f ms%s", key.c_str(), ms, click == 10 ? "\n" : ", ");
    }
    figures[key + "_slowest"] = slowest;
    figures[key + "_tenth"] = tenth;
    figures[key + "_rows"] = view->model()->rowCount();
}

// One export through the Export tab (on its worker), waited for: rows a second and how far the
// resident memory rose over what it was before; -1 for both when it wrote nothing.
void export_once(MainWindow& window, SessionPrompter& prompter, bool xlsx, const QString& out, const std::string& key,
                 std::map<std::string, double>& figures)
{
    auto* exporter = window.findChild<ExportTab*>();
    prompter.path = QDir(out).filePath(xlsx ? QStringLiteral("log.xlsx") : QStringLiteral("log.csv"));
    QFile::remove(prompter.path);
    qint64 rows = -1;
    const QMetaObject::Connection said =
        QObject::connect(exporter, &ExportTab::status_message, [&](const QString& text) {
            static const QRegularExpression written(QStringLiteral("\\((\\d+) записей\\)"));
            if (const QRegularExpressionMatch match = written.match(text); match.hasMatch())
                rows = match.captured(1).toLongLong();
        });
    QEventLoop loop;
    QObject::connect(exporter, &ExportTab::export_finished, &loop, &QEventLoop::quit);
    const double before = status_mib("VmRSS:");
    RssSampler sampler;
    QElapsedTimer timer;
    timer.start();
    if (xlsx)
        window.export_log_xlsx();
    else
        window.export_log_csv();
    loop.exec();
    const double seconds = ms_of(timer) / 1000;
    const double peak = sampler.stop();
    QObject::disconnect(said);
    const bool written = rows > 0 && QFileInfo(prompter.path).size() > 0;
    if (!written)
        std::fprintf(stderr, "the %s export wrote nothing\n", xlsx ? "xlsx" : "csv");
    figures[key + "_rows_per_s"] = written ? double(rows) / seconds : -1;
    figures[key + "_rise"] = written ? peak - before : -1;
    QFile::remove(prompter.path);
}

// In a process of its own: the program's start, three refreshes of every list, ten pages of each
// list, a CSV and an Excel export; prints "figure value" lines.
int session_once(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    SessionPrompter prompter;
    const QString out = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(out);
    std::map<std::string, double> figures;
    start(QString::fromLocal8Bit(argv[2]), prompter, true, {}, [&](MainWindow& window) {
        figures["peak_start"] = status_mib("VmHWM:");
        std::vector<double> refreshes;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer timer;
            timer.start();
            window.refresh_all();
            drain();
            refreshes.push_back(ms_of(timer));
        }
        figures["refresh_ms"] = median(refreshes);
        page_through(window, window.inbox(), "inbox_more", "inbox", figures);
        page_through(window, window.processed(), "processed_more", "processed", figures);
        page_through(window, window.undo_table(), "undo_more", "undo", figures);
        window.tabs()->setCurrentIndex(0);
        drain();
        figures["peak_paging"] = status_mib("VmHWM:");
        export_once(window, prompter, false, out, "csv", figures);
        export_once(window, prompter, true, out, "xlsx", figures);
        figures["peak_all"] = status_mib("VmHWM:");
    });
    for (const auto& [name, value] : figures)
        std::printf("%s %.3f\n", name.c_str(), value);
    return 0;
}

// Runs program with args and reads the "figure value" lines it prints.
std::map<std::string, double> figures_of(const QString& program, const QStringList& args)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, args);
    if (!child.waitForFinished(30 * 60 * 1000) || child.exitCode() != 0)
        qFatal("%s %s did not end well", qPrintable(program), qPrintable(args.join(QLatin1Char(' '))));
    std::map<std::string, double> figures;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 2)
            figures[parts[0].toStdString()] = parts[1].toDouble();
    }
    return figures;
}

// Statements of every connection this process opens that change the schema when they run: CREATE,
// ALTER and DROP (CREATE ... IF NOT EXISTS included). Counted through a trace that every new
// connection gets; the count lives here because SQLite's hook for new connections takes no context.
std::atomic_int& schema_statements()
{
    static std::atomic_int count{0};
    return count;
}

int count_schema_statement(unsigned, void*, void*, void* sql)
{
    const QByteArray text = QByteArray(static_cast<const char*>(sql)).trimmed().toUpper();
    if (text.startsWith("CREATE") || text.startsWith("ALTER") || text.startsWith("DROP"))
        ++schema_statements();
    return 0;
}

int trace_connection(sqlite3* db, const char**, const struct sqlite3_api_routines*)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &count_schema_statement, nullptr);
    return SQLITE_OK;
}

qint64 schema_version(const QString& path)
{
    sqlite3* db = nullptr;
    qint64 version = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            version = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return version;
}

struct Opened {
    double ms = 0;             // median of five opens
    int schema_statements = 0; // run by the five
    bool schema_changed = false;
};

// Opens of a data folder's database that has been opened before, as every start but the first.
Opened open_again(const QString& path)
{
    Opened opened;
    const qint64 before = schema_version(path);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    schema_statements() = 0;
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        {
            Database db(path);
        }
        runs.push_back(ms_of(timer));
    }
    opened.schema_statements = schema_statements().load();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    opened.ms = median(runs);
    opened.schema_changed = schema_version(path) != before;
    return opened;
}

// In a process of its own, so that another build's opening can be measured too.
int open_again_once(const char* path)
{
    const Opened opened = open_again(QString::fromLocal8Bit(path));
    std::printf("open_ms %.3f\nschema_statements %d\nschema_changed %d\n", opened.ms, opened.schema_statements,
                opened.schema_changed ? 1 : 0);
    return 0;
}

// A data folder of rows attachments, half filed, made once and kept: a folder made before is used as
// it is (a mark file says it is complete).
QString scale_folder(const QString& dir, int rows)
{
    const QString root = QDir(dir).filePath(QStringLiteral("rows-%1").arg(rows));
    const QString mark = QDir(root).filePath(QStringLiteral("complete"));
    if (QFileInfo::exists(mark))
        return root;
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    QElapsedTimer timer;
    timer.start();
    fill(root, rows, Layout::arrival, 10);
    QFile complete(mark);
    if (!complete.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(mark));
    std::fprintf(stderr, "made %s in %.0f s\n", qPrintable(root), ms_of(timer) / 1000);
    return root;
}

// What one build did at one size.
struct ScaleFigures {
    int rows = 0;
    Shown empty, full; // medians of the starts
    std::map<std::string, double> session;
    [[nodiscard]] double at(const std::string& key) const
    {
        const auto found = session.find(key);
        return found == session.end() ? -1.0 : found->second;
    }
};

double exponent(double small, double large, double n_small, double n_large)
{
    if (small <= 0 || large <= 0)
        return 0;
    return std::log(large / small) / std::log(n_large / n_small);
}

// One figure: its value at each size, the growth, the target and the verdict at the largest size, for
// this build and, under it, for the baseline's when there is one. A value below 0 is one not measured.
bool print_figure(const std::vector<std::vector<ScaleFigures>>& builds, const char* label, const char* format,
                  const std::function<double(const ScaleFigures&)>& value, const char* target = "",
                  const std::function<bool(double)>& meets = {})
{
    bool pass = true;
    for (size_t b = 0; b < builds.size(); ++b) {
        const std::vector<ScaleFigures>& all = builds[b];
        std::printf("%-42s", b == 0 ? label : "  baseline");
        for (const ScaleFigures& f : all) {
            if (value(f) < 0)
                std::printf("%11s", "-");
            else
                std::printf(format, value(f));
        }
        const double growth =
            all.size() > 1 ? exponent(value(all.front()), value(all.back()), all.front().rows, all.back().rows) : 0;
        std::printf("  %+6.2f  %-10s", growth, target);
        if (meets) {
            const bool met = meets(value(all.back()));
            std::printf("%s", met ? "PASS" : "FAIL");
            if (b == 0)
                pass = met;
        }
        std::printf("\n");
    }
    return pass;
}

// Every figure at every size; with a baseline (the same bench built from other sources) each start,
// open and session runs with both builds in turn, so that load weighs on both alike.
int scale(const QString& dir, const std::vector<int>& sizes, int starts, const QString& baseline)
{
    QStringList programs{QCoreApplication::applicationFilePath()};
    if (!baseline.isEmpty())
        programs << baseline;
    const QString empty_root = scale_folder(dir, 0);
    std::vector<std::vector<ScaleFigures>> builds(programs.size());
    for (int rows : sizes) {
        const QString root = scale_folder(dir, rows);
        const QString database = QDir(root).filePath(QStringLiteral("quillby.sqlite3"));
        std::fprintf(stderr, "%d rows: starts\n", rows);
        std::vector<std::vector<Shown>> empty(programs.size()), full(programs.size());
        for (const QString& program : programs) {
            start_process(empty_root, program);
            start_process(root, program);
        }
        for (int i = 0; i < starts; ++i) {
            for (qsizetype p = 0; p < programs.size(); ++p) {
                empty[p].push_back(start_process(empty_root, programs[p]));
                full[p].push_back(start_process(root, programs[p]));
            }
        }
        const auto median_of = [](const std::vector<Shown>& v, double Shown::*field) {
            std::vector<double> ms;
            for (const Shown& s : v)
                ms.push_back(s.*field);
            return median(ms);
        };
        for (qsizetype p = 0; p < programs.size(); ++p) {
            ScaleFigures f;
            f.rows = rows;
            f.empty = {median_of(empty[p], &Shown::painted), median_of(empty[p], &Shown::ready)};
            f.full = {median_of(full[p], &Shown::painted), median_of(full[p], &Shown::ready)};
            std::fprintf(stderr, "%d rows: opening again, %s\n", rows, qPrintable(programs[p]));
            f.session = figures_of(programs[p], {QStringLiteral("--open-again"), database});
            std::fprintf(stderr, "%d rows: session, %s\n", rows, qPrintable(programs[p]));
            for (const auto& [key, value] :
                 figures_of(programs[p], {QStringLiteral("--paging"), root, QDir(dir).filePath(QStringLiteral("out"))}))
                f.session[key] = value;
            builds[p].push_back(f);
        }
    }

    const auto figure = [](const std::string& key) { return [key](const ScaleFigures& f) { return f.at(key); }; };
    const auto at_most = [](double bound) { return [bound](double v) { return v >= 0 && v <= bound; }; };
    const auto at_least = [](double bound) { return [bound](double v) { return v >= bound; }; };
    std::printf("\nmedians of %d starts per folder, alternating with the empty folder%s\n", starts,
                baseline.isEmpty() ? "" : " and with the baseline build");
    if (!baseline.isEmpty())
        std::printf("baseline: %s\n", qPrintable(baseline));
    std::printf("%-42s", "attachment rows (half filed)");
    for (int rows : sizes)
        std::printf("%11d", rows);
    std::printf("  growth  target\n");
    bool pass = true;
    print_figure(builds, "empty folder: first paint, ms", "%11.1f",
                 [](const ScaleFigures& f) { return f.empty.painted; });
    print_figure(builds, "first paint, ms", "%11.1f", [](const ScaleFigures& f) { return f.full.painted; });
    pass &= print_figure(
        builds, "first paint / empty", "%11.3f", [](const ScaleFigures& f) { return f.full.painted / f.empty.painted; },
        "<= 1.10", at_most(1.10));
    print_figure(builds, "empty folder: first page whole, ms", "%11.1f",
                 [](const ScaleFigures& f) { return f.empty.ready; });
    print_figure(builds, "first page whole (ready), ms", "%11.1f", [](const ScaleFigures& f) { return f.full.ready; });
    pass &= print_figure(
        builds, "first page whole / empty", "%11.3f",
        [](const ScaleFigures& f) { return f.full.ready / f.empty.ready; }, "<= 1.30", at_most(1.30));
    print_figure(builds, "second open of the database, ms", "%11.2f", figure("open_ms"));
    pass &= print_figure(builds, "  schema statements run by 5 opens", "%11.0f", figure("schema_statements"), "0",
                         at_most(0));
    pass &=
        print_figure(builds, "  schema changed by them (1 yes)", "%11.0f", figure("schema_changed"), "0", at_most(0));
    print_figure(builds, "refresh of the window, ms", "%11.1f", figure("refresh_ms"));
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"inbox", "Inbox"}, {"processed", "Processed"}, {"undo", "Undo"}}) {
        pass &= print_figure(builds, (name + " next page (10 clicks), worst, ms").c_str(), "%11.1f",
                             figure(key + "_slowest"), "<= 50", at_most(50));
        pass &= print_figure(builds, (name + " next page, 10th click, ms").c_str(), "%11.1f", figure(key + "_tenth"),
                             "<= 50", at_most(50));
        print_figure(builds, ("  " + name + " rows listed then").c_str(), "%11.0f", figure(key + "_rows"));
    }
    pass &= print_figure(builds, "peak RSS after start, MiB", "%11.1f", figure("peak_start"), "<= 150", at_most(150));
    pass &= print_figure(builds, "  after refreshes and paging, MiB", "%11.1f", figure("peak_paging"), "<= 150",
                         at_most(150));
    pass &= print_figure(builds, "  after both exports, MiB", "%11.1f", figure("peak_all"), "<= 150", at_most(150));
    pass &=
        print_figure(builds, "CSV export, rows/s", "%11.0f", figure("csv_rows_per_s"), ">= 100000", at_least(100000));
    pass &= print_figure(builds, "  RSS rise meanwhile, MiB", "%11.1f", figure("csv_rise"), "<= 16", at_most(16));
    pass &= print_figure(builds, "Excel export, rows/s", "%11.0f", figure("xlsx_rows_per_s"), ">= 100000",
                         at_least(100000));
    pass &= print_figure(builds, "  RSS rise meanwhile, MiB", "%11.1f", figure("xlsx_rise"), "<= 16", at_most(16));
    std::printf("the window at scale: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime folder; a missing one only adds a warning to every start.
    QTemporaryDir runtime_dir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_dir.path()));
    if (argc == 3 && qstrcmp(argv[1], "--show") == 0)
        return show_once(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--open-again") == 0)
        return open_again_once(argv[2]);
    if (argc == 4 && qstrcmp(argv[1], "--paging") == 0)
        return session_once(argc, argv);
    if (argc >= 3 && qstrcmp(argv[1], "--scale") == 0) {
        QCoreApplication app(argc, argv);
        std::vector<int> sizes{10000, 100000, 300000, 1000000};
        int starts = 5;
        QString baseline;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (qstrcmp(argv[i], "--sizes") == 0) {
                sizes.clear();
                for (const QByteArray& size : QByteArray(argv[i + 1]).split(','))
                    sizes.push_back(std::max(1, size.toInt()));
            } else if (qstrcmp(argv[i], "--starts") == 0) {
                starts = std::max(1, std::atoi(argv[i + 1]));
            } else if (qstrcmp(argv[i], "--baseline") == 0) {
                baseline = QString::fromLocal8Bit(argv[i + 1]);
            }
        }
        return scale(QString::fromLocal8Bit(argv[2]), sizes, starts, baseline);
    }
    if (argc == 4 && qstrcmp(argv[1], "--fill") == 0) {
        QCoreApplication app(argc, argv);
        QDir().mkpath(QString::fromLocal8Bit(argv[2]));
        fill(QString::fromLocal8Bit(argv[2]), std::max(0, std::atoi(argv[3])));
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const int starts = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
    const int rows = std::max(1, argc > 2 ? std::atoi(argv[2]) : 100000);

    QTemporaryDir empty_dir;
    QTemporaryDir full_dir;
    QTemporaryDir scattered_dir;
    QElapsedTimer clock;
    clock.start();
    fill(empty_dir.path(), 0);
    fill(full_dir.path(), rows);
    fill(scattered_dir.path(), rows, Layout::scattered);
    std::printf("data folders ready in %.1f s (%d attachment rows)\n", double(clock.elapsed()) / 1000.0, rows);

    Prompter prompter;
    for (const QTemporaryDir* dir : {&empty_dir, &full_dir, &scattered_dir}) {
        start_process(dir->path());
        start(dir->path(), prompter);
    }
    std::vector<Shown> empty, full, scattered, empty_window, full_window;
    for (int i = 0; i < starts; ++i) {
        empty.push_back(start_process(empty_dir.path()));
        full.push_back(start_process(full_dir.path()));
        scattered.push_back(start_process(scattered_dir.path()));
        empty_window.push_back(start(empty_dir.path(), prompter));
        full_window.push_back(start(full_dir.path(), prompter));
    }
    auto median_of = [](const std::vector<Shown>& v, double Shown::*field) {
        std::vector<double> ms;
        for (const Shown& s : v)
            ms.push_back(s.*field);
        return median(ms);
    };
    auto painted = [&](const std::vector<Shown>& v) { return median_of(v, &Shown::painted); };
    auto ready = [&](const std::vector<Shown>& v) { return median_of(v, &Shown::ready); };
    const double e = painted(empty);
    const double f = painted(full);
    std::printf("medians of %d starts; \"shown\": first paint done, \"ready\": nothing left queued after it\n", starts);
    std::printf("program start to window shown, empty database:   %8.1f ms   ready %8.1f ms\n", e, ready(empty));
    std::printf("program start to window shown, %6d attachments: %8.1f ms   ready %8.1f ms (ratio %.3f, for "
                "information)\n",
                rows, f, ready(full), ready(full) / ready(empty));
    std::printf("  the same rows with dates scattered over the file: %8.1f ms   ready %8.1f ms (ratio %.3f, for "
                "information)\n",
                painted(scattered), ready(scattered), painted(scattered) / e);
    std::printf("window alone (database, build, show, paint), empty:   %8.1f ms   ready %8.1f ms\n",
                painted(empty_window), ready(empty_window));
    std::printf("window alone (database, build, show, paint), %6d: %8.1f ms   ready %8.1f ms (ratio %.2f)\n", rows,
                painted(full_window), ready(full_window), painted(full_window) / painted(empty_window));
    const double ratio = f / e;
    const bool pass = ratio <= 1.3;
    std::printf("program start to window shown, %d attachment rows / empty database: %.3f (bound 1.30) %s\n", rows,
                ratio, pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
