// The GUI thread's worst stall while the user works in a long history. For each size it opens the real
// main window (offscreen) on a data folder of that many attachment rows (the scale benches' folder:
// two to a message, half of them filed with their actions, the search index complete), runs a timer
// every 2 ms on the GUI thread and drives the window as a user does: the start, a refresh of
// everything, each tab shown, the Processed search typed key by key (and typed fast, and a two-letter
// one, and cleared), ten clicks of "Показать ещё" in Inbox, Processed and Undo, every tab's refresh
// with those pages listed, and a CSV and an Excel export started and stopped, and one left to its end.
// An action's stall is the longest time between two ticks of the timer from the moment it is begun
// until what it started has shown (the list's rows came, the export ended) and the window has been
// quiet a moment. Target: at most 100 ms for every action. Printed beside it, for information: the time
// from the action until its first change of a list came (for the fast typing, an earlier key's rows
// may be that change), or until the export ended.
//   bench_latency [--sizes 100000,1000000] [--dir DIR]
// The folders are built under DIR (default /tmp/quillby-bench-latency) once and reused by later runs.
#include "quillby/base/database.h"
#include "quillby/base/search_index.h"
#include "quillby/base/settings.h"
#include "quillby/ui/export_tab.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"
#include "scale_folder.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace quillby;
using namespace quillby::bench;

namespace {

constexpr double TARGET_MS = 100;
constexpr int TICK_MS = 2;

// The folder for rows, built when an earlier run has not left it complete.
QString folder(const QString& root, qint64 rows)
{
    const QString dir = QDir(root).filePath(QString::number(rows));
    const QString done = QDir(dir).filePath(QStringLiteral("built"));
    if (QFile::exists(done))
        return dir;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QStringLiteral("quillby.sqlite3"));
    std::fprintf(stderr, "building %lld rows in %s\n", static_cast<long long>(rows), qPrintable(dir));
    {
        Database db(path);
        drop_newer_schema(db);
        db.execute(QStringLiteral("PRAGMA foreign_keys=OFF"));
        fill(db, rows);
        db.checkpoint();
    }
    Database db(path);
    const Words words;
    SearchIndex(db).build(5000, {}, [&](const Row& row) { return words.text(row.integer(QStringLiteral("id"))); });
    Settings(db).set_text(SettingKey::OutputRoot, QDir(dir).filePath(QStringLiteral("out")));
    db.checkpoint();
    QFile marker(done);
    if (!marker.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(done));
    return dir;
}

// Answers as a user who agrees and saves where asked; what would be shown goes to stderr.
class BenchPrompter : public Prompter {
public:
    explicit BenchPrompter(QString dir) : m_dir(std::move(dir)) {}
    QMessageBox::StandardButton question(QWidget*, const QString&, const QString&) override { return QMessageBox::Yes; }
    void information(QWidget*, const QString& title, const QString& text) override { say(title, text); }
    void warning(QWidget*, const QString& title, const QString& text) override { say(title, text); }
    void critical(QWidget*, const QString& title, const QString& text) override { say(title, text); }
    QString save_file_name(QWidget*, const QString&, const QString& proposed, const QString&) override
    {
        return QDir(m_dir).filePath(QFileInfo(proposed).fileName());
    }
    bool open_file(QWidget*, const QString&) override { return false; }
    bool open_folder(QWidget*, const QString&) override { return false; }

private:
    static void say(const QString& title, const QString& text)
    {
        std::fprintf(stderr, "  [%s] %s\n", qPrintable(title), qPrintable(text));
    }
    QString m_dir;
};

// The timer on the GUI thread and the longest time between its ticks since begin().
class Probe : public QObject {
public:
    Probe()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(TICK_MS);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_timer.start();
    }
    void begin()
    {
        m_last = m_clock.nsecsElapsed();
        m_worst = 0;
    }
    // The worst gap so far, the time since the last tick counted too.
    [[nodiscard]] double worst_ms()
    {
        tick();
        return double(m_worst) / 1e6;
    }
    [[nodiscard]] qint64 now() const { return m_clock.nsecsElapsed(); }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_worst = std::max(m_worst, now - m_last);
        m_last = now;
    }
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

// Counts the changes of the models watched, so that an action is known to have shown its rows.
class Changes : public QObject {
public:
    void watch(QAbstractItemModel* model)
    {
        connect(model, &QAbstractItemModel::modelReset, this, [this] { changed(); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { changed(); });
        connect(model, &QAbstractItemModel::dataChanged, this, [this] { changed(); });
        connect(model, &QAbstractItemModel::rowsInserted, this, [this] { changed(); });
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { changed(); });
    }
    [[nodiscard]] int count() const { return m_count; }
    [[nodiscard]] qint64 last_ns() const { return m_last.isValid() ? m_last.nsecsElapsed() : -1; }

private:
    void changed()
    {
        ++m_count;
        m_last.start();
    }
    int m_count = 0;
    QElapsedTimer m_last;
};

struct Figure {
    std::string action;
    double stall_ms = 0; // the worst time between two ticks
    double shown_ms = 0; // from the action until what it started had shown; -1: nothing to show
};

struct Session {
    Probe& probe;
    Changes& changes;
    std::vector<Figure> figures;

    // Runs action as the user's step and waits until `expected` more changes came (or until done()
    // when given) and then `quiet_ms` passed without one; records the worst stall meanwhile.
    void run(const std::string& name, const std::function<void()>& action, int expected = 1,
             const std::function<bool()>& done = {}, int quiet_ms = 100)
    {
        const int before = changes.count();
        QElapsedTimer limit;
        limit.start();
        probe.begin();
        action();
        const auto arrived = [&] { return done ? done() : changes.count() - before >= expected; };
        const qint64 quiet_ns = qint64(quiet_ms) * 1000000;
        double shown_ms = -1;
        while (limit.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (!arrived())
                continue;
            if (shown_ms < 0 && (done || expected > 0))
                shown_ms = double(limit.nsecsElapsed()) / 1e6;
            // Quiet since the last change, or since the action when it changed nothing.
            if (changes.count() == before ? limit.elapsed() >= quiet_ms : changes.last_ns() >= quiet_ns)
                break;
        }
        if (!arrived())
            std::fprintf(stderr, "  %s: did not settle\n", name.c_str());
        const double worst = probe.worst_ms();
        std::fprintf(stderr, "  %-40s stall %9.1f ms, shown after %9.1f ms\n", name.c_str(), worst, shown_ms);
        record(name, worst, shown_ms);
    }
    void record(const std::string& name, double stall_ms, double shown_ms)
    {
        for (Figure& f : figures)
            if (f.action == name) {
                f.stall_ms = std::max(f.stall_ms, stall_ms);
                f.shown_ms = std::max(f.shown_ms, shown_ms);
                return;
            }
        figures.push_back({name, stall_ms, shown_ms});
    }
    // Lets the window run for ms with nothing driven.
    static void idle(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
};

template <typename T>
T* find(QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s in the window", name);
    return found;
}

std::vector<Figure> measure(const QString& dir)
{
    Probe probe;
    Changes changes;
    Session s{probe, changes, {}};
    BenchPrompter prompter(dir);
    Database db(QDir(dir).filePath(QStringLiteral("quillby.sqlite3")));
    QFile::remove(QDir(dir).filePath(QStringLiteral("quillby-log.csv")));
    QFile::remove(QDir(dir).filePath(QStringLiteral("quillby-log.xlsx")));

    std::unique_ptr<MainWindow> window;
    s.run(
        "start: window built and shown",
        [&] {
            window =
                std::make_unique<MainWindow>(db, dir, &prompter, nullptr, MainWindow::FirstInbox::first_screen_first);
            changes.watch(find<QTableView>(window.get(), "inbox")->model());
            changes.watch(find<QTableView>(window.get(), "processed")->model());
            changes.watch(find<QTableView>(window.get(), "undo_table")->model());
            window->show();
        },
        0, {}, 500);
    MainWindow& w = *window;
    QTabWidget* tabs = w.tabs();
    QLineEdit* search = find<QLineEdit>(&w, "search");
    auto* exporter = w.findChild<ExportTab*>();
    QWidget* processed_tab = find<QTableView>(&w, "processed")->parentWidget();
    QWidget* undo_tab = find<QTableView>(&w, "undo_table")->parentWidget();
    QWidget* inbox_tab = find<QTableView>(&w, "inbox")->parentWidget();
    const auto tab_of = [&](QWidget* page) { return [tabs, page] { tabs->setCurrentWidget(page); }; };

    s.run("refresh all (on Inbox)", [&] { w.refresh_all(); });
    s.run("show Processed (first read)", tab_of(processed_tab));
    s.run("refresh Processed", [&] { w.refresh_processed(); });

    // Each key's result waited for, as a slow typist sees it.
    const QString word = u(FREQUENT_WORD).left(7);
    for (int i = 0; i < word.size(); ++i) {
        const std::string name = "search key " + std::to_string(i + 1) + " '" + word.left(i + 1).toStdString() + "'";
        s.run(name, [&] { search->insert(QString(word.at(i))); });
    }
    s.run("search cleared", [&] { search->clear(); });
    // A key every 80 ms, and the last result waited for.
    s.run("search typed fast (key / 80 ms)", [&] {
        for (const QChar c : word) {
            search->insert(QString(c));
            Session::idle(80);
        }
    });
    s.run("search cleared", [&] { search->clear(); });
    s.run("search two letters 'ка'", [&] { search->setText(u("ка")); });
    s.run("search cleared", [&] { search->clear(); });
    s.run("search wildcard '%'", [&] { search->setText(QStringLiteral("%")); });
    s.run("search cleared", [&] { search->clear(); });

    // Ten clicks, or fewer when the whole list is shown sooner.
    const auto more = [&](const char* label, const char* name) {
        auto* button = find<QPushButton>(&w, name);
        for (int i = 0; i < 10 && !button->isHidden(); ++i)
            s.run(label, [button] { button->click(); });
    };
    more("Processed: Показать ещё x10", "processed_more");
    s.run("show Undo (first read)", tab_of(undo_tab));
    more("Undo: Показать ещё x10", "undo_more");
    s.run("show Inbox", tab_of(inbox_tab), 0);
    more("Inbox: Показать ещё x10", "inbox_more");

    // With eleven pages listed in each.
    s.run("refresh Inbox (11 pages)", [&] { w.refresh_inbox(); });
    s.run("refresh Processed (11 pages)", [&] { w.refresh_processed(); });
    s.run("refresh Undo (11 pages)", [&] { w.refresh_undo(); });
    s.run(
        "refresh Rules", [&] { w.refresh_rules(); }, 0);
    s.run(
        "refresh Accounts", [&] { w.refresh_accounts(); }, 0);
    s.run("refresh all (on Inbox)", [&] { w.refresh_all(); });
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < tabs->count(); ++i)
            s.run(
                "switch tabs (each, twice)", [&] { tabs->setCurrentIndex(i); },
                tabs->widget(i) == processed_tab || tabs->widget(i) == undo_tab ? (round == 0 ? 1 : 0) : 0);

    const auto export_run = [&](const char* format, const char* button_name, bool stop) {
        auto* button = find<QPushButton>(&w, button_name);
        auto* bar = find<QProgressBar>(&w, "export_progress");
        auto* cancel = find<QPushButton>(&w, "export_cancel");
        bool ended = false;
        const auto connection = QObject::connect(exporter, &ExportTab::export_finished, [&] { ended = true; });
        if (stop) {
            s.run(
                std::string("export ") + format + ": start", [&] { button->click(); }, 0,
                [&] { return ended || bar->value() > 0; }, 50);
            s.run(
                std::string("export ") + format + ": stop and end", [&] { cancel->click(); }, 0, [&] { return ended; },
                50);
        } else {
            s.run(
                std::string("export ") + format + ": whole, start to end", [&] { button->click(); }, 0,
                [&] { return ended; }, 50);
        }
        QObject::disconnect(connection);
    };
    tabs->setCurrentWidget(exporter);
    export_run("CSV", "export_csv", true);
    export_run("Excel", "export_xlsx", true);
    export_run("CSV", "export_csv", false);
    tabs->setCurrentWidget(inbox_tab);
    s.run(
        "window closed", [&] { window.reset(); }, 0);
    return s.figures;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<qint64> sizes{100000, 1000000};
    QString root = QStringLiteral("/tmp/quillby-bench-latency");
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--sizes") && i + 1 < args.size()) {
            sizes.clear();
            for (const QString& size : args.at(++i).split(QLatin1Char(',')))
                sizes.push_back(size.toLongLong());
        } else if (args.at(i) == QLatin1String("--dir") && i + 1 < args.size()) {
            root = args.at(++i);
        } else {
            std::fprintf(stderr, "usage: bench_latency [--sizes N,N,...] [--dir DIR]\n");
            return 2;
        }
    }
    std::vector<std::vector<Figure>> all;
    for (const qint64 rows : sizes) {
        const QString dir = folder(root, rows);
        std::fprintf(stderr, "%lld rows\n", static_cast<long long>(rows));
        all.push_back(measure(dir));
    }

    std::printf("\nworst GUI-thread stall, ms (a tick every %d ms; target <= %.0f); then, for information, the\n"
                "time until the action's rows were shown (or the export ended), ms\n",
                TICK_MS, TARGET_MS);
    std::printf("%-40s", "attachment rows");
    for (int column = 0; column < 2; ++column) {
        for (const qint64 rows : sizes)
            std::printf("%11lld", static_cast<long long>(rows));
        std::printf(column == 0 ? "       " : "\n");
    }
    bool all_pass = true;
    for (size_t a = 0; a < all.front().size(); ++a) {
        const std::string& name = all.front()[a].action;
        // The name pads by bytes; a Cyrillic letter takes two.
        const auto letters = static_cast<int>(QString::fromStdString(name).size());
        std::printf("%s%*s", name.c_str(), std::max(0, 40 - letters), "");
        bool pass = true;
        for (const auto& figures : all) {
            const double ms = a < figures.size() ? figures[a].stall_ms : -1;
            pass = pass && ms >= 0 && ms <= TARGET_MS;
            std::printf("%11.1f", ms);
        }
        std::printf("   %s", pass ? "PASS" : "FAIL");
        for (const auto& figures : all) {
            if (a < figures.size() && figures[a].shown_ms >= 0)
                std::printf("%11.1f", figures[a].shown_ms);
            else
                std::printf("%11s", "-");
        }
        std::printf("\n");
        all_pass = all_pass && pass;
    }
    std::printf("%s\n", all_pass ? "all PASS" : "some FAIL");
    return all_pass ? 0 : 1;
}
