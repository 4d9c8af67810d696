// The Inbox refresh with many stored rules against none, one Processed search keystroke, and the CSV
// export of a long filing log.
#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"

#include "ratio_reporter.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quillby;

namespace {

// Answers the export's file chooser with a fixed path instead of asking.
class SavePrompter : public Prompter {
public:
    QString save_file_name(QWidget*, const QString&, const QString&, const QString&) override { return path; }
    QString path;
};

// `count` attachments (one per message), optionally already filed, and `rules` stored rules whose
// first condition is a pattern that matches no subject.
struct Fixture {
    explicit Fixture(int rules, bool filed, int count = 1000)
    {
        db = std::make_unique<Database>(dir.path() + QStringLiteral("/quillby.sqlite3"));
        Settings(*db).set_text(SettingKey::OutputRoot, QString(dir.path() + QStringLiteral("/out")));
        db->transaction([&] {
            const qint64 account =
                db->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                           "VALUES('a','Generic IMAP','a@b.c','h',993,'u')"))
                    .last_insert_id;
            for (int i = 0; i < count; ++i) {
                const qint64 message =
                    db->execute(
                          QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                         "VALUES(?,'INBOX',?,?,?,?)"),
                          {account, QString::number(i),
                           QStringLiteral("2024-%1-%2T10:00:00+00:00")
                               .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                               .arg(1 + i % 28, 2, 10, QLatin1Char('0')),
                           QStringLiteral("sender%1@example.com").arg(i % 37),
                           QStringLiteral("Счёт № %1 от поставщика").arg(i)})
                        .last_insert_id;
                db->execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                           "content_type,size,checksum,staging_path,company,document_number,status,"
                                           "processed_at,suggested_folder,suggested_name) "
                                           "VALUES(?,0,?,'application/pdf',1000,'c','/s',?,?,?,?,?,?)"),
                            {message, QStringLiteral("invoice_%1.pdf").arg(i),
                             QStringLiteral("ООО Компания %1").arg(i % 50), QString::number(10000 + i),
                             filed ? QStringLiteral("PROCESSED") : QStringLiteral("NEW"),
                             filed ? QVariant(QStringLiteral("2024-06-01 12:00:00")) : QVariant(),
                             QStringLiteral("/out/2024/06"), QStringLiteral("invoice_%1.pdf").arg(i)});
            }
            for (int r = 0; r < rules; ++r)
                db->execute(
                    QStringLiteral("INSERT INTO rules(name,conditions,actions) VALUES(?,?,?)"),
                    {QStringLiteral("rule %1").arg(r),
                     QStringLiteral("{\"subject_regex\": \"^Договор\\\\s+%1-\\\\d+$\", \"extension\": \"pdf\"}").arg(r),
                     QStringLiteral("{\"folder\": \"{category}/{YYYY}\", \"rename\": \"{original_filename}\", "
                                    "\"category\": \"Contract\"}")});
        });
        window = std::make_unique<MainWindow>(*db, dir.path(), &prompter);
    }

    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    SavePrompter prompter;
    std::unique_ptr<MainWindow> window;
};

void refresh_inbox(benchmark::State& state)
{
    Fixture f(static_cast<int>(state.range(0)), false);
    for (auto _ : state)
        f.window->refresh_inbox();
    if (f.window->inbox()->model()->rowCount() != 1000)
        state.SkipWithError("the Inbox did not list all attachments");
}
BENCHMARK(refresh_inbox)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One keystroke in the Processed search field: the query and the table refill it triggers.
void processed_search_keystroke(benchmark::State& state)
{
    Fixture f(0, true);
    QLineEdit* search = f.window->search();
    bool odd = false;
    for (auto _ : state) {
        // Alternate between "1" and "" so that every keystroke changes the text and lists rows.
        search->setText(odd ? QString() : QStringLiteral("1"));
        odd = !odd;
    }
    if (f.window->processed()->model()->rowCount() == 0)
        state.SkipWithError("the Processed tab listed nothing");
}
BENCHMARK(processed_search_keystroke)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The export of 50,000 filed rows: every row is written, read from one statement as it goes.
void export_log_csv(benchmark::State& state)
{
    const int rows = 50000;
    Fixture f(0, true, rows);
    f.prompter.path = f.dir.path() + QStringLiteral("/log.csv");
    for (auto _ : state)
        f.window->export_log_csv();
    QFile log(f.prompter.path);
    qint64 lines = 0;
    if (log.open(QIODevice::ReadOnly))
        while (!log.atEnd())
            lines += log.readLine().endsWith('\n') ? 1 : 0;
    if (lines != rows + 1)
        state.SkipWithError("the log does not hold every filed row");
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(export_log_csv)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter.check("refresh_inbox/100", "refresh_inbox/0", 2.0, "Inbox refresh, 100 rules / no rules") ? 0 : 1;
}
