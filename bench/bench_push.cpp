// Push latency: from another client's APPEND of a message to a real Dovecot until its attachment row is
// in the window's Inbox, with the window's IDLE watcher on the account's INBOX and the 15-minute timer
// far off. Each message is appended only once the previous one is listed.
//
//   bench_push [messages]      default 20
#include "dovecot_fixture.h"
#include "keyring_fixture.h"
#include "mime_builder.h"

#include "quillby/base/database.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/idle_watcher.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/sync_controller.h"
#include "waiting_store.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace quillby;
using namespace quillby::test;

namespace {

// Every box is answered at once: a box would hold the event loop, and the bench measures none.
class QuietPrompter : public Prompter {
public:
    QMessageBox::StandardButton question(QWidget*, const QString&, const QString&) override { return QMessageBox::No; }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void critical(QWidget*, const QString&, const QString& text) override
    {
        std::fprintf(stderr, "box: %s\n", qPrintable(text));
    }
    int run_dialog(QDialog&) override { return QDialog::Rejected; }
};

QByteArray message(int n)
{
    const QString name = QStringLiteral("Счёт %1.pdf").arg(n);
    return Mime::multipart("mixed",
                           {Mime::text(QStringLiteral("см. вложение")),
                            Mime::attachment(name, QByteArray("push ") + QByteArray::number(n), "application/pdf")})
        .message(QStringLiteral("Анна <anna@example.org>"), QStringLiteral("Счёт %1").arg(n),
                 "Wed, 05 Mar 2025 10:20:30 +0000");
}

// Runs the event loop until done() or the deadline; whether done() came true.
template <typename Done>
bool wait_for(Done done, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    KeyringFixture keyring;
    DovecotFixture server;
    QSslConfiguration::setDefaultConfiguration(server.ssl_configuration());
    QTemporaryDir dir;
    Database db(dir.filePath(QStringLiteral("quillby.sqlite3")));
    const qint64 id = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                                "sync_period_days) VALUES('Dovecot','Generic IMAP',"
                                                "'tester@localhost',?,?,?,0)"),
                                 {server.host(), server.port(), server.user()})
                          .last_insert_id;
    const CredentialStore store(std::chrono::milliseconds(10000));
    quillby::test::WaitingStore(store).save(id, server.password());

    QuietPrompter prompter;
    MainWindow window(db, dir.path(), &prompter);
    window.start_push();
    IdleWatcher* watcher = window.sync_controller().watcher(id);
    bool idling = false;
    QObject::connect(watcher, &IdleWatcher::idling, &app, [&idling] { idling = true; });
    if (!wait_for([&] { return idling; }, 20000)) {
        std::fprintf(stderr, "the watcher did not start idling\n");
        return 1;
    }

    std::vector<double> ms;
    for (int n = 1; n <= count; ++n) {
        QElapsedTimer clock;
        clock.start();
        server.append("INBOX", message(n));
        if (!wait_for([&] { return window.inbox()->model()->rowCount() >= n; }, 60000)) {
            std::fprintf(stderr, "message %d did not reach the Inbox within 60 s\n", n);
            return 1;
        }
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        // The run that listed it has ended before the next message comes, as it would for mail a
        // person sends.
        wait_for([&] { return !window.sync_controller().running(); }, 60000);
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const double median =
        sorted.size() % 2 ? sorted[sorted.size() / 2] : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf("push: APPEND to Dovecot -> row in the Inbox, %d messages\n", count);
    std::printf("  each (ms):");
    for (const double m : ms)
        std::printf(" %.0f", m);
    std::printf("\n  median %.1f ms, max %.1f ms, min %.1f ms\n", median, sorted.back(), sorted.front());
    return 0;
}
