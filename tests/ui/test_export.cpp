// The Export tab's Excel workbook and CSV log: written off the GUI thread with a progress bar, stopped
// without a trace, and named with their folder offered once saved.
#include "quillby/ui/export_tab.h"
#include "ui_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>

#include <zip.h>

using namespace quillby;
using namespace quillby::test;

namespace {

// The workbook's sheet as text; empty when there is no workbook.
QByteArray sheet_xml(const QString& path)
{
    int error = 0;
    // The archive is opened read-only and let go with zip_discard, so looking into a workbook can
    // never write to it. The unique_ptr releases it on each return path.
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(
        zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error), &zip_discard);
    // zip_open gives null for a missing file as well as for one that is no archive. Both come out
    // as empty text, in which sheet_rows counts 0 rows, one less than even an empty log's header.
    if (!zip)
        return {};
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(zip.get(), "xl/worksheets/sheet1.xml", 0),
                                                            &zip_fclose);
    if (!file)
        return {};
    QByteArray out;
    char chunk[65536];
    // zip_fread returns the bytes read, 0 at the end and -1 on an error, so the loop ends on
    // either. Only the n bytes just read are appended, not the whole chunk.
    for (zip_int64_t n; (n = zip_fread(file.get(), chunk, sizeof chunk)) > 0;)
        out.append(chunk, qsizetype(n));
    return out;
}

// Counts opening row tags, the header's among them: two filed files make 3. The space after "row"
// keeps longer tag names that begin the same way out of the count.
qsizetype sheet_rows(const QByteArray& sheet)
{
    return sheet.count("<row ");
}

// Seeds a message with one attachment, files it through the window's own processor and refreshes
// the lists. The name also serves as the content, so files of different names differ in content
// too.
void file_one(Seeded& seed, MainWindow& w, const QString& name, const QString& received, const QString& company)
{
    Seeded::Fields fields;
    fields.company = company;
    const qint64 id = seed.attachment(seed.message(seed.account(), received), name, name.toUtf8(), fields);
    w.processor().apply(id, seed.output, name);
    w.refresh_all();
}

ExportTab* export_tab(MainWindow& w)
{
    return w.findChild<ExportTab*>();
}

} // namespace

// Each test builds its own seeded data, prompter and window, in that order. The window is thus
// destroyed first, while the data and the prompter it was made with still exist.
class ExportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writes_the_filed_rows_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("everything") << QString() << QStringList{QStringLiteral("b.pdf"), QStringLiteral("a.pdf")};
        QTest::newRow("with a search text") << QStringLiteral("Ромашка") << QStringList{QStringLiteral("a.pdf")};
        // An empty result is still an export: the workbook is expected with its header row alone.
        QTest::newRow("nothing matches") << QStringLiteral("нет такого") << QStringList{};
    }
    void writes_the_filed_rows()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, files);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // The company is the only field given here that holds "Ромашка"; the file names do not, so
        // the search case matches through the company.
        file_one(seed, *w, QStringLiteral("a.pdf"), QStringLiteral("2024-05-01T09:30:00+00:00"),
                 QStringLiteral("ООО Ромашка"));
        file_one(seed, *w, QStringLiteral("b.pdf"), QStringLiteral("2024-05-02T09:30:00+00:00"),
                 QStringLiteral("АО Вектор"));
        child<QLineEdit>(w.get(), "search")->setText(search);
        const QString path = QString(seed.dir.path() + QStringLiteral("/log.xlsx"));
        // This path is the chooser's answer. It has to be set before the click, because the
        // chooser is asked within it: prompter.asked is already checked before any waiting.
        prompter.save_path = path;

        // The spy stands before the click, so the end of a very quick export cannot be missed.
        QSignalSpy finished(export_tab(*w), &ExportTab::export_finished);
        child<QPushButton>(w.get(), "export_xlsx")->click();
        // Three strings are recorded for one chooser: its title, the suggested file in the
        // documents folder and the file filter.
        QCOMPARE(prompter.asked, (QStringList{QStringLiteral("Экспорт журнала"),
                                              QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                                  .filePath(QStringLiteral("quillby-log.xlsx")),
                                              QStringLiteral("Excel (*.xlsx)")}));
        QVERIFY(finished.wait(20000));
        QVERIFY(prompter.shown.empty());

        const QByteArray sheet = sheet_xml(path);
        QCOMPARE(sheet_rows(sheet), files.size() + 1); // the header and the rows
        for (const QString& file : files)
            QVERIFY2(sheet.contains(file.toUtf8()), qPrintable(file));
        // The word after the number does not change with the count, so an empty log ends in "(0
        // записей)". The status bar and the tab's label must carry the very same line.
        const QString saved =
            QString(QStringLiteral("Журнал сохранён: ") + QDir::toNativeSeparators(path) + QStringLiteral(" (") +
                    QString::number(files.size()) + QStringLiteral(" записей)"));
        QCOMPARE(w->statusBar()->currentMessage(), saved);
        QCOMPARE(child<QLabel>(w.get(), "export_saved")->text(), saved);
        // The folder is offered, and opened only when asked.
        QVERIFY(prompter.opened_folders.isEmpty());
        child<QPushButton>(w.get(), "open_export_folder")->click();
        QCOMPARE(prompter.opened_folders, QStringList{seed.dir.path()});
    }

    // Either log is written on another thread: the click returns at once, the bar and the stop
    // button show meanwhile, and a stop leaves the target as it was.
    void stops_without_a_trace_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("before"); // what stood at the target; null: nothing
        QTest::newRow("workbook, no file before") << QStringLiteral("xlsx") << QByteArray();
        QTest::newRow("workbook, an older file stays") << QStringLiteral("xlsx") << QByteArray("an older workbook");
        QTest::newRow("csv, no file before") << QStringLiteral("csv") << QByteArray();
        QTest::newRow("csv, an older file stays") << QStringLiteral("csv") << QByteArray("an older, longer log");
    }
    // Starts an export through the format's button, checks the tab while it runs, stops it and
    // then compares the folder with what stood there before.
    void stops_without_a_trace()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, before);
        Seeded seed;
        // The log has to be long enough to be still unfinished when the stop button is clicked;
        // otherwise it would be saved and the checks for a stopped export would fail.
        seed.bulk(20000, QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // isVisible() is true only if every ancestor is shown too, so the window must be shown and
        // the Export tab be current before the bar and the stop button are looked at.
        w->show();
        w->tabs()->setCurrentWidget(export_tab(*w));
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QString path = QString(seed.dir.path() + QStringLiteral("/log.") + format);
        // Null means no older file at all, which is different from an empty one, hence isNull()
        // and not isEmpty().
        if (!before.isNull())
            write_file(path, before);
        prompter.save_path = path;

        QSignalSpy finished(export_tab(*w), &ExportTab::export_finished);
        child<QPushButton>(w.get(), QString(QStringLiteral("export_") + format).toLatin1().constData())->click();
        // No event loop runs from the click down to the stop, so whatever is queued for the GUI
        // thread meanwhile cannot change the state these checks see.
        QVERIFY(export_tab(*w)->exporting());
        QVERIFY(child<QProgressBar>(w.get(), "export_progress")->isVisible());
        QVERIFY(!child<QPushButton>(w.get(), "export_xlsx")->isEnabled());
        QVERIFY(!child<QPushButton>(w.get(), "export_csv")->isEnabled());
        auto* stop = child<QPushButton>(w.get(), "export_cancel");
        QVERIFY(stop->isVisible());
        stop->click();
        // A stopped export announces its end with the same signal as a finished one; the buttons
        // and labels are checked only after it.
        QVERIFY(finished.wait(20000));

        // A null and an empty QByteArray compare equal, so this alone cannot tell a missing file
        // from an empty one. The folder listing below does that.
        QCOMPARE(read_all(path), before);
        // The star after the extension also catches a temporary file named after the target, such
        // as log.xlsx with a suffix, and not just the target itself.
        QCOMPARE(
            QDir(seed.dir.path()).entryList({QString(QStringLiteral("*.") + format + QLatin1Char('*'))}, QDir::Files),
            before.isNull() ? QStringList{} : QStringList{QString(QStringLiteral("log.") + format)});
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Экспорт остановлен, файл не записан"));
        QVERIFY(child<QLabel>(w.get(), "export_saved")->isHidden());
        QVERIFY(child<QProgressBar>(w.get(), "export_progress")->isHidden());
        QVERIFY(child<QPushButton>(w.get(), "export_xlsx")->isEnabled());
        QVERIFY(prompter.shown.empty());
    }

    // A long log is written whole, the bar counting up to its rows.
    void long_log_shows_progress()
    {
        Seeded seed;
        const int filed = 2500;
        seed.bulk(filed, QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        prompter.save_path = QString(seed.dir.path() + QStringLiteral("/log.xlsx"));
        auto* bar = child<QProgressBar>(w.get(), "export_progress");
        QList<int> values;
        // valueChanged comes only when the value really changes, so the list holds the bar's
        // distinct steps in order.
        connect(bar, &QProgressBar::valueChanged, this, [&values](int value) { values << value; });
        QSignalSpy finished(export_tab(*w), &ExportTab::export_finished);
        w->export_log_xlsx();
        QVERIFY(finished.wait(60000));
        QCOMPARE(sheet_rows(sheet_xml(prompter.save_path)), filed + 1);
        QCOMPARE(bar->maximum(), filed);
        // A jump to 0 and one to the full count would make two changes; a third proves a step in
        // between.
        QVERIFY2(values.size() > 2, qPrintable(QString::number(values.size())));
        QCOMPARE(values.last(), filed);
    }

    // The target's folder does not exist, so the export starts but cannot write. It must still end
    // with export_finished, show one warning and leave no "saved" line.
    void failure_is_shown()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Cleared first, so that an empty status bar at the end shows that the failed export wrote
        // nothing there.
        w->statusBar()->clearMessage();
        const QString path = QString(seed.dir.path() + QStringLiteral("/missing/folder/log.xlsx"));
        prompter.save_path = path;
        QSignalSpy finished(export_tab(*w), &ExportTab::export_finished);
        w->export_log_xlsx();
        QVERIFY(finished.wait(20000));
        const auto shown = prompter.take();
        // A failed QCOMPARE returns from the test, so shown[0] is reached only when there is an
        // entry.
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(shown[0].title, QStringLiteral("Экспорт"));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(w->statusBar()->currentMessage().isEmpty());
        QVERIFY(child<QLabel>(w.get(), "export_saved")->isHidden());
    }

    void cancelled_chooser_starts_nothing()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // An empty path stands for a chooser closed without a choice.
        prompter.save_path.clear();
        w->export_log_xlsx();
        QVERIFY(!export_tab(*w)->exporting());
        QVERIFY(prompter.shown.empty());
        QVERIFY(w->statusBar()->currentMessage().isEmpty());
    }

    // Closing the window while a workbook is being written stops it and leaves nothing behind.
    void closing_the_window_stops_the_export()
    {
        Seeded seed;
        seed.bulk(20000, QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QString path = QString(seed.dir.path() + QStringLiteral("/log.xlsx"));
        prompter.save_path = path;
        w->export_log_xlsx();
        QVERIFY(export_tab(*w)->exporting());
        // The checks follow at once, with no event loop in between, so the window's destruction
        // must itself end the writing and remove what was begun.
        w.reset();
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(QDir(seed.dir.path()).entryList({QStringLiteral("*.xlsx*")}, QDir::Files), QStringList{});
    }

    // The CSV log names its file too, and offers its folder the same way.
    void csv_names_its_file()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        file_one(seed, *w, QStringLiteral("a.pdf"), QStringLiteral("2024-05-01T09:30:00+00:00"), QString());
        prompter.save_path = QString(seed.dir.path() + QStringLiteral("/log.csv"));
        QSignalSpy finished(export_tab(*w), &ExportTab::export_finished);
        child<QPushButton>(w.get(), "export_csv")->click();
        QVERIFY(finished.wait(20000));
        const QString saved = QString(QStringLiteral("Журнал сохранён: ") +
                                      QDir::toNativeSeparators(prompter.save_path) + QStringLiteral(" (1 записей)"));
        QCOMPARE(child<QLabel>(w.get(), "export_saved")->text(), saved);
        child<QPushButton>(w.get(), "open_export_folder")->click();
        QCOMPARE(prompter.opened_folders, QStringList{seed.dir.path()});
    }
};

// Supplies main() with the application object that widgets need. The moc file included after it is
// required because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(ExportTest)
#include "test_export.moc"
