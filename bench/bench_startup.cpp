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
#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"

#include "quillby/mail/imap_service.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QStyleFactory>
#include <QTableView>
#include <QTemporaryDir>
#include <QTranslator>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

using namespace quillby;

namespace {

// How the messages' dates follow their rows. The application writes rows as mail arrives, so the
// newest messages are the last rows of the file; dates scattered over the rows make the newest
// page's rows lie all over the file, a worst case shown for information.
enum class Layout { arrival, scattered };

// A data folder of `rows` attachments, two per message, as years of use leave it: most filed (each
// with its copy in the action log), a third waiting in the Inbox, some refused as dangerous.
void fill(const QString& root, int rows, Layout layout = Layout::arrival)
{
    Database db(QDir(root).filePath(QStringLiteral("quillby.sqlite3")));
    Settings(db).set_text(SettingKey::OutputRoot, QDir(root).filePath(QStringLiteral("out")));
    if (rows == 0)
        return;
    db.transaction([&] {
        const qint64 account =
            db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                      "VALUES('Work','Generic IMAP','me@example.org','h',993,'me')"))
                .last_insert_id;
        qint64 message = 0;
        for (int i = 0; i < rows; ++i) {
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
                message = db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,"
                                                    "subject) VALUES(?,'INBOX',?,?,?,?)"),
                                     {account, QString::number(i / 2), date,
                                      QStringLiteral("buh%1@supplier%2.example.com").arg(i % 37).arg(i % 101),
                                      QStringLiteral("Счёт № %1 от поставщика").arg(i)})
                              .last_insert_id;
            const int kind = i % 20;
            const QString status = kind < 13   ? QStringLiteral("PROCESSED")
                                   : kind < 19 ? QStringLiteral("NEW")
                                               : QStringLiteral("DANGEROUS");
            const QString name = QStringLiteral("invoice_%1.pdf").arg(i);
            const QString folder = QStringLiteral("/out/Invoice/") + date.left(4);
            const qint64 attachment =
                db.execute(
                      QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                     "content_type,size,checksum,staging_path,category,confidence,company,"
                                     "document_number,document_date,amount,currency,status,processed_at,"
                                     "suggested_folder,suggested_name) "
                                     "VALUES(?,?,?,'application/pdf',?,?,?,'Invoice','HIGH',?,?,?,?,'RUB',?,?,?,?)"),
                      {message, i % 2, name, 20000 + i % 5000, QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')),
                       QStringLiteral("/staging/%1/%2").arg(i / 2).arg(name),
                       QStringLiteral("ООО Компания %1").arg(i % 50), QString::number(10000 + i), date.left(10),
                       QStringLiteral("%1.00").arg(1000 + i % 9000), status,
                       status == QLatin1String("PROCESSED") ? QVariant(date.left(10) + QStringLiteral(" 12:00:00"))
                                                            : QVariant(),
                       folder, name})
                    .last_insert_id;
            if (status == QLatin1String("PROCESSED"))
                db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path,"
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
Shown start(const QString& root, Prompter& prompter, bool as_program = false,
            const std::function<void()>& on_painted = {})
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
    // Until a round of posted events and window events leaves nothing behind.
    for (int round = 0; round < 3; ++round) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    shown.ready = double(clock.nsecsElapsed()) / 1e6;
    window.close();
    return shown;
}

// One start as a process of its own; milliseconds from its launch until it reports the window painted,
// and until it reports it ready.
Shown start_process(const QString& root)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--show"), root});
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
    start(QString::fromLocal8Bit(argv[2]), prompter, true, [] {
        std::printf("shown\n");
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
