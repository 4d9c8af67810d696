// How soon a first synchronisation shows its first document: the window, a real Dovecot on loopback
// holding a generated mailbox, and the time from sync() to the Inbox's first row, beside the time to
// the run's end (its status line) and the longest the window's event loop was held meanwhile (the
// Inbox following the run included). Each run starts from a fresh data folder, so each is a first sync.
//
//   bench_live_inbox [runs] [messages]      defaults: 3 1000
#include "documents.h"
#include "dovecot_fixture.h"
#include "keyring_fixture.h"
#include "mime_builder.h"

#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/mail/credentials.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"
#include "waiting_store.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace quillby;
using namespace quillby::test;

namespace {

// Boxes are counted, never shown: a failure of the run must not wait for a click.
class QuietPrompter : public Prompter {
public:
    QMessageBox::StandardButton question(QWidget*, const QString&, const QString&) override { return QMessageBox::No; }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString& text) override { problems << text; }
    void critical(QWidget*, const QString&, const QString& text) override { problems << text; }
    QString save_file_name(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString existing_directory(QWidget*, const QString&, const QString&) override { return {}; }
    bool open_file(QWidget*, const QString&) override { return false; }
    int run_dialog(QDialog&) override { return 0; }
    QStringList problems;
};

// A message with a one-page invoice and a text file, about 3 KB.
QByteArray message(int i)
{
    const QString number = QString::number(1000 + i);
    const QByteArray pdf =
        make_pdf({QString(QStringLiteral("Счёт на оплату № ") + number + QStringLiteral(" от 05.03.2025\nИтого: ") +
                          QString::number(1000 + 7 * i) + QStringLiteral(",00 руб."))});
    return Mime::multipart(
               "mixed", {Mime::text(QStringLiteral("Добрый день, счёт во вложении.")),
                         Mime::attachment(QString(QStringLiteral("Счёт ") + number + QStringLiteral(".pdf")), pdf,
                                          "application/pdf"),
                         Mime::attachment(QString(QStringLiteral("Реестр ") + number + QStringLiteral(".txt")),
                                          QString(QStringLiteral("Реестр к счёту ") + number).toUtf8(), "text/plain")})
        .message(QStringLiteral("Бухгалтерия <buh@example.org>"), QString(QStringLiteral("Счёт ") + number),
                 "Wed, 05 Mar 2025 10:20:30 +0000");
}

struct Times {
    double first_row = -1; // seconds from sync()
    double end = -1;
    double longest_stall = 0; // seconds between two turns of the event loop
    int rows = 0;             // listed at the end: the Inbox's first page
    int stored = 0;           // attachment rows in the database
};

Times one_run(const DovecotFixture& server, CredentialStore& store, int messages)
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).filePath(QStringLiteral("data"));
    QDir().mkpath(root);
    Database db(QDir(root).filePath(QStringLiteral("quillby.sqlite3")));
    Settings(db).set_text(SettingKey::OutputRoot, QDir(dir.path()).filePath(QStringLiteral("out")));
    const qint64 id = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                                "sync_period_days) VALUES('Почта','Generic IMAP','tester@localhost',"
                                                "?,?,?,0)"),
                                 {server.host(), server.port(), server.user()})
                          .last_insert_id;
    quillby::test::WaitingStore(store).save(id, server.password());
    QuietPrompter prompter;
    MainWindow window(db, root, &prompter);
    window.show();
    QTableView* inbox = window.inbox();
    Times times;
    QElapsedTimer clock;
    clock.start();
    window.sync();
    const QString done = QStringLiteral("Найдено вложений: ");
    qint64 turn = clock.nsecsElapsed();
    while (!window.statusBar()->currentMessage().startsWith(done)) {
        QTest::qWait(5);
        const qint64 now = clock.nsecsElapsed();
        times.longest_stall = std::max(times.longest_stall, (now - turn) / 1e9);
        turn = now;
        if (times.first_row < 0 && inbox->model()->rowCount() > 0)
            times.first_row = clock.nsecsElapsed() / 1e9;
        if (!prompter.problems.isEmpty() || clock.elapsed() > 600000)
            break;
    }
    times.end = clock.nsecsElapsed() / 1e9;
    times.rows = inbox->model()->rowCount();
    times.stored = int(db.query(QStringLiteral("SELECT COUNT(*) FROM attachments")).front().at(0).toLongLong());
    if (!prompter.problems.isEmpty())
        std::fprintf(stderr, "the run failed: %s\n", qPrintable(prompter.problems.join(QStringLiteral("; "))));
    return times;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

    KeyringFixture keyring;
    DovecotFixture server;
    QSslConfiguration::setDefaultConfiguration(server.ssl_configuration());
    for (int i = 0; i < messages; ++i)
        server.deliver(message(i));
    CredentialStore store;

    std::vector<double> first;
    std::vector<double> end;
    std::vector<double> stall;
    bool complete = true;
    for (int r = 0; r < runs; ++r) {
        const Times t = one_run(server, store, messages);
        complete = complete && t.first_row >= 0 && t.stored == 2 * messages &&
                   t.rows == std::min(2 * messages, int(MainWindow::PAGE_ROWS));
        first.push_back(t.first_row);
        end.push_back(t.end);
        stall.push_back(t.longest_stall);
        std::printf("run %d/%d: first row %.3f s, whole run %.3f s, longest stall %.3f s, %d attachments stored, "
                    "%d listed\n",
                    r + 1, runs, t.first_row, t.end, t.longest_stall, t.stored, t.rows);
    }
    std::printf("first sync of %d messages (%d attachments), median of %d: first row in the Inbox %.3f s, "
                "whole run %.3f s, longest stall of the window %.3f s\n",
                messages, 2 * messages, runs, median(first), median(end), median(stall));
    return complete ? 0 : 1;
}
