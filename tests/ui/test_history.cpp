// Processed, Undo and the CSV export, on filed copies in real folders.
#include "quillby/base/search_index.h"
#include "quillby/ui/export_tab.h"
#include "quillby/ui/history_tab.h"
#include "quillby/ui/search_index_build.h"
#include "ui_fixture.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>

#include <map>
#include <set>

using namespace quillby;
using namespace quillby::test;

namespace {

struct Filed {
    qint64 attachment;
    QString copy;
};

Filed file_one(Seeded& seed, MainWindow& w, const QString& name, const QByteArray& content,
               const QString& received = QStringLiteral("2024-05-01T09:30:00+00:00"), const Seeded::Fields& fields = {},
               const QString& inn = {})
{
    const qint64 id = seed.attachment(seed.message(seed.account(), received), name, content, fields);
    if (!inn.isEmpty())
        seed.db->execute(QStringLiteral("UPDATE attachments SET company_inn=? WHERE id=?"), {inn, id});
    const QString copy = w.processor().apply(id, seed.output, name);
    w.refresh_all();
    return {id, copy};
}

// Runs export, which starts the CSV log on the export's thread, and waits for its end; false when
// nothing was started or it did not end in time.
bool exported(MainWindow& w, const std::function<void()>& start)
{
    auto* tab = w.findChild<ExportTab*>();
    QSignalSpy finished(tab, &ExportTab::export_finished);
    start();
    return tab->exporting() && finished.wait(60000);
}

QString action_status(Database& db, qint64 action)
{
    return db.query(QStringLiteral("SELECT status FROM actions WHERE id=?"), {action})
        .front()
        .text(QStringLiteral("status"));
}

} // namespace

class HistoryTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private Q_SLOTS:
    void initTestCase()
    {
        // The trash lives under the data home; keep it inside the test's own folder.
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_DATA_HOME", QString(m_home.path() + QStringLiteral("/share")).toUtf8());
    }

    // Stored times are UTC; the lists show them in the local zone, which CTest sets to Moscow (UTC+3),
    // so a late evening in UTC is the next morning here. The document's own date is shown as written.
    void times_are_local_and_the_document_date_is_shown_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("document_date");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("shown_date");
        QTest::newRow("late evening UTC") << QStringLiteral("2024-05-01 21:30:00") << QStringLiteral("2024-03-14")
                                          << QStringLiteral("02.05.2024 00:30") << QStringLiteral("14.03.2024");
        QTest::newRow("new year's eve") << QStringLiteral("2024-12-31 22:05:59") << QStringLiteral("2024-12-31")
                                        << QStringLiteral("01.01.2025 01:05") << QStringLiteral("31.12.2024");
        QTest::newRow("no document date")
            << QStringLiteral("2024-06-10 08:00:00") << QString() << QStringLiteral("10.06.2024 11:00") << QString();
        QTest::newRow("a date as the sender wrote it")
            << QStringLiteral("2024-06-10 08:00:00") << QStringLiteral("в июне") << QStringLiteral("10.06.2024 11:00")
            << QStringLiteral("в июне");
    }
    void times_are_local_and_the_document_date_is_shown()
    {
        QFETCH(QString, stored);
        QFETCH(QString, document_date);
        QFETCH(QString, shown);
        QFETCH(QString, shown_date);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        Seeded::Fields fields;
        fields.date = document_date;
        const Filed filed =
            file_one(seed, *w, QStringLiteral("a.pdf"), "a", QStringLiteral("2024-05-01T09:30:00+00:00"), fields);
        seed.db->execute(QStringLiteral("UPDATE attachments SET processed_at=? WHERE id=?"),
                         {stored, filed.attachment});
        seed.db->execute(QStringLiteral("UPDATE actions SET created_at=?"), {stored});
        w->refresh_all();
        QCOMPARE(cell(listed(w->processed()), 0, 0), shown);
        QCOMPARE(cell(listed(w->processed()), 0, 1), shown_date);
        QCOMPARE(cell(listed(w->undo_table()), 0, 0), shown);
        // What is stored stays UTC.
        QCOMPARE(seed.db->query(QStringLiteral("SELECT processed_at FROM attachments"))
                     .front()
                     .text(QStringLiteral("processed_at")),
                 stored);
    }

    void undo_data()
    {
        QTest::addColumn<bool>("change_copy");
        QTest::newRow("unchanged copy is deleted") << false;
        QTest::newRow("changed copy goes to the trash") << true;
    }
    void undo()
    {
        QFETCH(bool, change_copy);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QString name = change_copy ? QStringLiteral("edited.pdf") : QStringLiteral("plain.pdf");
        const Filed filed = file_one(seed, *w, name, "original");
        QCOMPARE(row_count(listed(w->processed())), 1);
        if (change_copy)
            write_file(filed.copy, "the user's own edits");

        const qint64 action =
            seed.db->query(QStringLiteral("SELECT id FROM actions")).front().integer(QStringLiteral("id"));
        QVERIFY(select_id(listed(w->undo_table()), action));
        child<QPushButton>(w.get(), "undo_button")->click();
        QVERIFY(prompter.take().empty());

        QVERIFY(!QFileInfo::exists(filed.copy));
        const QString trashed = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                QStringLiteral("/Trash/files/") + name;
        if (change_copy) {
            QCOMPARE(read_all(trashed), QByteArray("the user's own edits"));
            QVERIFY2(w->statusBar()->currentMessage().contains(QStringLiteral("корзину")),
                     qPrintable(w->statusBar()->currentMessage()));
        } else {
            QVERIFY(!QFileInfo::exists(trashed));
            QCOMPARE(w->statusBar()->currentMessage(),
                     QString(QStringLiteral("Отменено, удалена копия: ") + filed.copy));
        }
        QCOMPARE(action_status(*seed.db, action), QStringLiteral("UNDONE"));
        QCOMPARE(row_count(listed(w->processed())), 0);
        QCOMPARE(row_count(w->inbox()), 1);
        QCOMPARE(cell(listed(w->undo_table()), 0, 3), QStringLiteral("UNDONE"));

        // The same action a second time is refused and changes nothing; the button says so beforehand.
        QVERIFY(select_id(listed(w->undo_table()), action));
        QVERIFY(!child<QPushButton>(w.get(), "undo_button")->isEnabled());
        w->undo_selected();
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(shown[0].title, QStringLiteral("Undo"));
        QCOMPARE(shown[0].text, QStringLiteral("Action cannot be undone"));

        // Nothing selected: nothing happens.
        listed(w->undo_table())->clearSelection();
        w->undo_selected();
        QVERIFY(prompter.shown.empty());
    }

    // A filed row's menu opens its copy or its folder, or takes the filing back as the Undo tab does;
    // a double click opens the copy.
    void row_menu()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const Filed filed = file_one(seed, *w, QStringLiteral("акт.pdf"), "content");
        const Filed other = file_one(seed, *w, QStringLiteral("other.pdf"), "other");
        QTableView* processed = listed(w->processed());
        QCOMPARE(processed->contextMenuPolicy(), Qt::ActionsContextMenu);
        QStringList texts;
        for (const QAction* action : processed->actions())
            texts << action->text();
        QCOMPARE(texts, (QStringList{QStringLiteral("Открыть файл"), QStringLiteral("Показать в папке"),
                                     QStringLiteral("Отменить подшивку")}));
        QVERIFY(!child<QAction>(processed, "open_copy")->isEnabled());

        QVERIFY(select_id(processed, filed.attachment));
        child<QAction>(processed, "open_copy")->trigger();
        child<QAction>(processed, "open_folder")->trigger();
        QCOMPARE(prompter.opened, (QStringList{filed.copy, QFileInfo(filed.copy).absolutePath()}));

        prompter.opened.clear();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->tabs()->setCurrentWidget(processed->parentWidget());
        const QRect cell_rect = processed->visualRect(processed->model()->index(selected_row(processed), 2));
        // As a real double click comes: a press first, then the second click.
        QTest::mousePress(processed->viewport(), Qt::LeftButton, {}, cell_rect.center());
        QTest::mouseDClick(processed->viewport(), Qt::LeftButton, {}, cell_rect.center());
        QCOMPARE(prompter.opened, QStringList{filed.copy});

        QVERIFY(select_id(processed, filed.attachment));
        child<QAction>(processed, "undo_filing")->trigger();
        QVERIFY(prompter.take().empty());
        QVERIFY(!QFileInfo::exists(filed.copy));
        QVERIFY(QFileInfo::exists(other.copy));
        QCOMPARE(w->statusBar()->currentMessage(), QString(QStringLiteral("Отменено, удалена копия: ") + filed.copy));
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, 3), QStringLiteral("other.pdf"));
        QCOMPARE(cell(listed(w->undo_table()), 1, 3), QStringLiteral("UNDONE"));
        QCOMPARE(cell(listed(w->undo_table()), 0, 3), QStringLiteral("DONE"));
    }

    void row_menu_refusals_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("step"); // what happens to the copy before the menu is used
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text"); // the warning, with %1 for the copy's path
        QTest::newRow("the copy is gone")
            << QStringLiteral("a.pdf") << QStringLiteral("delete copy") << QStringLiteral("open_copy")
            << QStringLiteral("Открыть файл") << QStringLiteral("Подшитой копии нет на месте: %1");
        QTest::newRow("a type the system may run")
            << QStringLiteral("a.hta") << QString() << QStringLiteral("open_copy") << QStringLiteral("Открыть файл")
            << QStringLiteral("Файлы этого типа из Quillby не открываются: %1");
        QTest::newRow("the filing was undone meanwhile")
            << QStringLiteral("a.pdf") << QStringLiteral("undo behind the list") << QStringLiteral("undo_filing")
            << QStringLiteral("Undo") << QStringLiteral("Эта подшивка уже отменена: её копии нет в журнале действий.");
    }
    void row_menu_refusals()
    {
        QFETCH(QString, filename);
        QFETCH(QString, step);
        QFETCH(QString, action);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const Filed filed = file_one(seed, *w, filename, "content");
        QVERIFY(select_id(listed(w->processed()), filed.attachment));
        if (step == QLatin1String("delete copy"))
            QVERIFY(QFile::remove(filed.copy));
        if (step == QLatin1String("undo behind the list"))
            seed.db->execute(QStringLiteral("UPDATE actions SET status='UNDONE'"));
        child<QAction>(listed(w->processed()), action.toLatin1().constData())->trigger();
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(shown[0].title, title);
        QCOMPARE(shown[0].text, text.arg(QDir::toNativeSeparators(filed.copy)));
        QCOMPARE(prompter.opened, QStringList());
    }

    void file_undo_and_file_again()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const Filed filed = file_one(seed, *w, QStringLiteral("a.pdf"), "content");
        select_row(listed(w->undo_table()), 0);
        w->undo_selected();
        QVERIFY(select_id(w->inbox(), filed.attachment));
        prompter.on_dialog = press_accept;
        w->preview_selected();
        QVERIFY(prompter.shown.empty());
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(row_count(listed(w->undo_table())), 2);
        QCOMPARE(cell(listed(w->undo_table()), 0, 3), QStringLiteral("DONE"));
        QCOMPARE(cell(listed(w->undo_table()), 1, 3), QStringLiteral("UNDONE"));
        QCOMPARE(cell(listed(w->undo_table()), 0, 1), QStringLiteral("a.pdf"));
        QCOMPARE(cell(listed(w->undo_table()), 0, 2), QString(seed.output + QStringLiteral("/2024/05/a.pdf")));
        QCOMPARE(cell(listed(w->undo_table()), 1, 2), filed.copy);
    }

    void search_narrows_at_each_keystroke()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        Seeded::Fields romashka;
        romashka.company = QStringLiteral("ООО Ромашка");
        file_one(seed, *w, QStringLiteral("one.pdf"), "1", QStringLiteral("2024-05-01T09:30:00+00:00"), romashka,
                 QStringLiteral("7728123459"));
        file_one(seed, *w, QStringLiteral("two.pdf"), "2", QStringLiteral("2024-05-02T09:30:00+00:00"));
        QCOMPARE(row_count(listed(w->processed())), 2);
        // Newest message first.
        QCOMPARE(cell(listed(w->processed()), 0, 3), QStringLiteral("two.pdf"));
        QCOMPARE(headers(listed(w->processed())),
                 (QStringList{QStringLiteral("Дата"), QStringLiteral("Дата документа"), QStringLiteral("Отправитель"),
                              QStringLiteral("Файл"), QStringLiteral("Категория"), QStringLiteral("Компания"),
                              QStringLiteral("ИНН"), QStringLiteral("Номер"), QStringLiteral("Путь")}));
        QCOMPARE(cell(listed(w->processed()), 1, 6), QStringLiteral("7728123459"));
        QCOMPARE(cell(listed(w->processed()), 0, 6), QString());

        auto* search = child<QLineEdit>(w.get(), "search");
        QCOMPARE(search->placeholderText(),
                 QStringLiteral("Поиск по файлу, отправителю, компании, ИНН, категории, номеру"));
        QTest::keyClicks(search, QStringLiteral("t"));
        QCOMPARE(row_count(listed(w->processed())), 1);
        search->clear();
        QCOMPARE(row_count(listed(w->processed())), 2);
        // One character at a time, as typed (keyClicks takes Latin-1 only).
        for (const QChar c : QStringLiteral("ромаш"))
            search->insert(QString(c));
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, 5), QStringLiteral("ООО Ромашка"));
        // The counterparty's taxpayer number finds its document, whole or in part.
        search->setText(QStringLiteral("7728123459"));
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, 3), QStringLiteral("one.pdf"));
        search->setText(QStringLiteral("81234"));
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, 3), QStringLiteral("one.pdf"));
        search->setText(QStringLiteral("7728123450"));
        QCOMPARE(row_count(listed(w->processed())), 0);
    }

    // The rows are read off the GUI thread: the list keeps its rows and selection until the newest
    // search's rows come, and a search typed over an earlier one never shows the earlier one's rows.
    void a_newer_search_supersedes_an_older_one()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        std::map<QString, qint64> ids;
        for (const char* company : {"ООО Ромашка", "ООО Лютик", "ООО Василёк"}) {
            Seeded::Fields fields;
            fields.company = QString::fromUtf8(company);
            ids[fields.company] = file_one(seed, *w, QString(fields.company + QStringLiteral(".pdf")), company,
                                           QStringLiteral("2024-05-01T09:30:00+00:00"), fields)
                                      .attachment;
        }
        QTableView* processed = listed(w->processed());
        QCOMPARE(row_count(processed), 3);
        QVERIFY(select_id(processed, ids.at(QStringLiteral("ООО Лютик"))));
        QStringList shown;
        connect(processed->model(), &QAbstractItemModel::modelReset, this, [&] {
            QStringList companies;
            for (int r = 0; r < row_count(processed); ++r)
                companies << cell(processed, r, 5);
            shown << companies.join(QLatin1Char('+'));
        });

        for (int round = 0; round < 5; ++round) {
            w->search()->setText(QStringLiteral("ромашка"));
            w->search()->setText(QStringLiteral("лют"));
        }
        // Nothing has come yet: the rows and the selection are those from before, under a busy pointer.
        QCOMPARE(row_count(processed), 3);
        QCOMPARE(selected_id(processed), ids.at(QStringLiteral("ООО Лютик")));
        QCOMPARE(processed->viewport()->cursor().shape(), Qt::BusyCursor);
        QCOMPARE(row_count(listed(processed)), 1);
        QCOMPARE(processed->viewport()->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(cell(processed, 0, 5), QStringLiteral("ООО Лютик"));
        QCOMPARE(shown, QStringList{QStringLiteral("ООО Лютик")});
        // The selected record is still selected among the new rows.
        QCOMPARE(selected_id(processed), ids.at(QStringLiteral("ООО Лютик")));
    }

    // A read that fails says so in the status bar, in words, and the list keeps the rows it had.
    void a_failed_read_is_told_in_the_status_bar_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("breaking");
        QTest::addColumn<QString>("line");
        QTest::newRow("Processed") << QStringLiteral("processed")
                                   << QStringLiteral("ALTER TABLE messages RENAME TO messages_elsewhere")
                                   << QStringLiteral("Не удалось прочитать список Processed: no such table: messages");
        QTest::newRow("Undo") << QStringLiteral("undo") << QStringLiteral("DROP TABLE actions")
                              << QStringLiteral("Не удалось прочитать список Undo: no such table: actions");
    }
    void a_failed_read_is_told_in_the_status_bar()
    {
        QFETCH(QString, list);
        QFETCH(QString, breaking);
        QFETCH(QString, line);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        file_one(seed, *w, QStringLiteral("a.pdf"), "a");
        const auto table = [&] { return list == QLatin1String("undo") ? w->undo_table() : w->processed(); };
        QCOMPARE(row_count(listed(table())), 1);
        seed.db->execute(breaking);
        if (list == QLatin1String("undo"))
            w->refresh_undo();
        else
            w->refresh_processed();
        QTRY_COMPARE(w->statusBar()->currentMessage(), line);
        QCOMPARE(row_count(listed(table())), 1);
        QVERIFY(prompter.shown.empty());
    }

    // A row that only its document's text matched says where in every cell's tip and carries a mark in
    // its file cell; a row matched by a field shows its tips as they are.
    void a_find_in_the_text_shows_where_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("note");
        QTest::newRow("in the text alone") << QStringLiteral("аренды") << QStringLiteral("scan.pdf")
                                           << QStringLiteral("Найдено в тексте: «Договор аренды нежилого помещения»");
        QTest::newRow("in the file name") << QStringLiteral("lease") << QStringLiteral("lease.pdf") << QString();
    }
    void a_find_in_the_text_shows_where()
    {
        QFETCH(QString, search);
        QFETCH(QString, file);
        QFETCH(QString, note);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const Filed scan = file_one(seed, *w, QStringLiteral("scan.pdf"), "1");
        file_one(seed, *w, QStringLiteral("lease.pdf"), "2");
        seed.db->execute(QStringLiteral("UPDATE attachment_search SET text=? WHERE rowid=?"),
                         {QStringLiteral("Договор аренды нежилого помещения"), scan.attachment});
        w->search()->setText(search);
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, ProcessedTab::FILE_COLUMN), file);
        const QAbstractItemModel* model = listed(w->processed())->model();
        for (int c = 0; c < model->columnCount(); ++c) {
            const QString own = cell(listed(w->processed()), 0, c);
            const QString tip = model->index(0, c).data(Qt::ToolTipRole).toString();
            if (note.isEmpty())
                QCOMPARE(tip, own);
            else
                QCOMPARE(tip, own.isEmpty() ? note : QString(own + QLatin1Char('\n') + note));
        }
        const QVariant mark = model->index(0, ProcessedTab::FILE_COLUMN).data(Qt::DecorationRole);
        QCOMPARE(mark.isValid() && !mark.value<QIcon>().isNull(), !note.isEmpty());
        QVERIFY(!model->index(0, 0).data(Qt::DecorationRole).isValid());
    }

    // A data folder whose index misses rows gets them in the background, the status bar counting the
    // rows; the search then finds them through the index.
    void an_incomplete_index_is_built_in_the_background()
    {
        Seeded seed;
        Seeded::Fields romashka;
        romashka.company = QStringLiteral("ООО Ромашка");
        std::vector<qint64> ids;
        for (int i = 0; i < 120; ++i)
            ids.push_back(seed.attachment(seed.message(seed.account(), QStringLiteral("2024-05-01T09:30:00+00:00")),
                                          QStringLiteral("doc%1.txt").arg(i), QByteArray::number(i),
                                          i == 7 ? romashka : Seeded::Fields{}));
        seed.db->execute(QStringLiteral("UPDATE attachments SET status='PROCESSED'"));
        seed.db->execute(QStringLiteral("DELETE FROM attachment_search"));
        seed.db->execute(QStringLiteral("UPDATE search_backfill SET below=?"), {ids.back() + 1});
        QVERIFY(!SearchIndex(*seed.db).complete());

        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        auto* build = w->findChild<SearchIndexBuild*>(QStringLiteral("search_index_build"));
        QVERIFY(build);
        QStringList lines;
        connect(w->statusBar(), &QStatusBar::messageChanged, this, [&lines](const QString& text) { lines << text; });
        QSignalSpy finished(build, &SearchIndexBuild::finished);
        QVERIFY(build->running());
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.front().front().toBool(), true);
        QVERIFY2(lines.contains(QStringLiteral("Поиск по тексту документов: подготовлено 120 из 120")),
                 qPrintable(lines.join(QLatin1Char('|'))));
        QVERIFY(lines.contains(QStringLiteral("Поиск по тексту документов: подготовлено 50 из 120")));
        QVERIFY(w->statusBar()->currentMessage().isEmpty());
        QVERIFY(SearchIndex(*seed.db).complete());
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM attachment_search")).front().at(0).toLongLong(),
                 qint64(120));

        // Through the index now: the row is found by its company only because its entry was rebuilt.
        w->search()->setText(QStringLiteral("ромашка"));
        QCOMPARE(row_count(listed(w->processed())), 1);
        QCOMPARE(cell(listed(w->processed()), 0, ProcessedTab::FILE_COLUMN), QStringLiteral("doc7.txt"));
    }

    // Closing the window stops the build; what it did stays, and the next window goes on from there.
    void closing_the_window_stops_the_index_build()
    {
        Seeded seed;
        seed.bulk(3000, QStringLiteral("PROCESSED"));
        seed.db->execute(QStringLiteral("DELETE FROM attachment_search"));
        seed.db->execute(
            QStringLiteral("UPDATE search_backfill SET below=?"),
            {seed.db->query(QStringLiteral("SELECT MAX(id) FROM attachments")).front().at(0).toLongLong() + 1});
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(w->findChild<SearchIndexBuild*>()->running());
        w.reset();
        QVERIFY(SearchIndex(*seed.db).pending() > 0);
        auto again = seed.window(prompter);
        auto* build = again->findChild<SearchIndexBuild*>();
        QSignalSpy finished(build, &SearchIndexBuild::finished);
        QVERIFY(finished.wait(60000));
        QVERIFY(SearchIndex(*seed.db).complete());
        again->search()->setText(QStringLiteral("bulk2999"));
        QCOMPARE(row_count(listed(again->processed())), 1);
    }

    void exports_log_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("count");
        QTest::newRow("everything") << QString() << QStringList{QStringLiteral("b.pdf"), QStringLiteral("a.pdf")}
                                    << QStringLiteral("2 записей");
        QTest::newRow("with a search text")
            << QStringLiteral("Кавычки") << QStringList{QStringLiteral("a.pdf")} << QStringLiteral("1 записей");
        QTest::newRow("by the counterparty's ИНН")
            << QStringLiteral("7728123459") << QStringList{QStringLiteral("a.pdf")} << QStringLiteral("1 записей");
        QTest::newRow("nothing matches") << QStringLiteral("нет такого") << QStringList{}
                                         << QStringLiteral("0 записей");
    }
    void exports_log()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, files);
        QFETCH(QString, count);
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        Seeded::Fields quoted;
        quoted.company = QStringLiteral("ООО \"Кавычки, и запятая\"");
        quoted.number = QStringLiteral("A-1");
        file_one(seed, *w, QStringLiteral("a.pdf"), "a", QStringLiteral("2024-05-01T09:30:00+00:00"), quoted,
                 QStringLiteral("7728123459"));
        file_one(seed, *w, QStringLiteral("b.pdf"), "b", QStringLiteral("2024-05-02T09:30:00+00:00"));
        child<QLineEdit>(w.get(), "search")->setText(search);

        QByteArray expected("\xEF\xBB\xBF"
                            "timestamp,sender,filename,category,company,company_inn,document_number,destination\r\n");
        for (const QString& file : files) {
            const Row row =
                seed.db->query(QStringLiteral("SELECT * FROM attachments WHERE original_filename=?"), {file}).front();
            QByteArray company = row.text(QStringLiteral("company")).toUtf8();
            if (company.contains(','))
                company = "\"" + company.replace("\"", "\"\"") + "\"";
            expected += row.text(QStringLiteral("processed_at")).toUtf8() + ",anna@example.com," + file.toUtf8() +
                        ",Invoice," + company + "," + row.text(QStringLiteral("company_inn")).toUtf8() + "," +
                        row.text(QStringLiteral("document_number")).toUtf8() + "," +
                        QString(seed.output + QLatin1Char('/') + file).toUtf8() + "\r\n";
        }
        if (!files.isEmpty())
            QVERIFY(
                expected.contains(search.isEmpty() ? "b.pdf" : "\"ООО \"\"Кавычки, и запятая\"\"\",7728123459,A-1"));

        const QString path = QString(seed.dir.path() + QStringLiteral("/log.csv"));
        write_file(path, "an older, longer file that must be replaced whole");
        prompter.save_path = path;
        QVERIFY(exported(*w, [&] { child<QPushButton>(w.get(), "export_csv")->click(); }));
        // The chooser starts in the user's documents folder.
        QCOMPARE(prompter.asked, (QStringList{QStringLiteral("Экспорт журнала"),
                                              QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                                  .filePath(QStringLiteral("quillby-log.csv")),
                                              QStringLiteral("CSV (*.csv)")}));
        QVERIFY(prompter.shown.empty());
        QCOMPARE(read_all(path), expected);
        QCOMPARE(w->statusBar()->currentMessage(),
                 QString(QStringLiteral("Журнал сохранён: ") + QDir::toNativeSeparators(path) + QStringLiteral(" (") +
                         count + QStringLiteral(")")));
    }

    // A log longer than a list of the Processed tab is written whole, and the status line counts its records.
    void exports_every_filed_row_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("count");
        const int filed = 2 * MainWindow::PAGE_ROWS + 12;
        QTest::newRow("everything") << QString() << filed << QStringLiteral("2012 записей");
        QTest::newRow("one company") << QStringLiteral("Бета") << filed / 2 << QStringLiteral("1006 записей");
    }
    void exports_every_filed_row()
    {
        QFETCH(QString, search);
        QFETCH(int, expected);
        QFETCH(QString, count);
        Seeded seed;
        seed.bulk(2 * MainWindow::PAGE_ROWS + 12, QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        child<QLineEdit>(w.get(), "search")->setText(search);
        prompter.save_path = QString(seed.dir.path() + QStringLiteral("/log.csv"));
        QVERIFY(exported(*w, [&] { w->export_log_csv(); }));
        QVERIFY(prompter.shown.empty());

        const QList<QByteArray> records = read_all(prompter.save_path).split('\n');
        QCOMPARE(records.size(), expected + 2); // the header, the rows and the empty rest after the last CR LF
        QVERIFY(records.last().isEmpty());
        // Newest message first, down to the oldest matching one.
        const int first = search.isEmpty() ? 0 : 1;
        const int last = search.isEmpty() ? expected - 1 : 2 * expected - 1;
        QVERIFY2(records.at(1).contains(QStringLiteral("bulk%1.pdf").arg(first, 4, 10, QLatin1Char('0')).toUtf8()),
                 records.at(1).constData());
        QVERIFY2(
            records.at(expected).contains(QStringLiteral("bulk%1.pdf").arg(last, 4, 10, QLatin1Char('0')).toUtf8()),
            records.at(expected).constData());
        QCOMPARE(w->statusBar()->currentMessage(),
                 QString(QStringLiteral("Журнал сохранён: ") + QDir::toNativeSeparators(prompter.save_path) +
                         QStringLiteral(" (") + count + QStringLiteral(")")));
    }

    // Long lists start with their first page; "Показать ещё" adds the next one until none is left, and a
    // refresh keeps what was loaded.
    void long_lists_show_more_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("file_column");
        QTest::addColumn<bool>("newest_message_first");
        QTest::newRow("undo: newest action first") << QStringLiteral("undo") << 1 << false;
        QTest::newRow("processed: newest message first") << QStringLiteral("processed") << 3 << true;
    }
    void long_lists_show_more()
    {
        QFETCH(QString, list);
        QFETCH(int, file_column);
        QFETCH(bool, newest_message_first);
        const int total = 2 * MainWindow::PAGE_ROWS + 1;
        Seeded seed;
        seed.bulk(total, QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Asked for anew at each look, as a refresh may leave a hidden list to be filled when next read.
        const auto table = [&] {
            return list == QLatin1String("undo") ? listed(w->undo_table()) : listed(w->processed());
        };
        auto* more = w->findChild<QPushButton*>(list + QStringLiteral("_more"));
        QVERIFY(more);
        // bulk0000.pdf has the newest message; its action is the oldest.
        const auto name = [&](int row) {
            const int i = newest_message_first ? row : total - 1 - row;
            return QStringLiteral("bulk%1.pdf").arg(i, 4, 10, QLatin1Char('0'));
        };
        QCOMPARE(row_count(table()), MainWindow::PAGE_ROWS);
        QCOMPARE(cell(table(), 0, file_column), name(0));
        QVERIFY(!more->isHidden());
        QCOMPARE(more->text(), QStringLiteral("Показать ещё"));

        more->click();
        QCOMPARE(row_count(table()), 2 * MainWindow::PAGE_ROWS);
        QCOMPARE(cell(table(), MainWindow::PAGE_ROWS, file_column), name(MainWindow::PAGE_ROWS));
        QVERIFY(!more->isHidden());
        more->click();
        QCOMPARE(row_count(table()), total);
        QCOMPARE(cell(table(), total - 1, file_column), name(total - 1));
        QVERIFY(more->isHidden());

        w->refresh_all();
        QCOMPARE(row_count(table()), total);
        QVERIFY(more->isHidden());

        // A new search text lists its own first page.
        w->search()->setText(QStringLiteral("bulk"));
        QCOMPARE(row_count(listed(w->processed())), MainWindow::PAGE_ROWS);
        QVERIFY(!child<QPushButton>(w.get(), "processed_more")->isHidden());
    }

    // "Показать ещё" reads only the next page: a change to a row already listed shows only at the next
    // refresh, and after two clicks every row is there once, in order.
    void show_more_reads_the_next_page_alone_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("file_column");
        QTest::addColumn<bool>("newest_message_first");
        QTest::newRow("inbox") << QStringLiteral("inbox") << 3 << true;
        QTest::newRow("processed") << QStringLiteral("processed") << 3 << true;
        QTest::newRow("undo") << QStringLiteral("undo") << 1 << false;
    }
    void show_more_reads_the_next_page_alone()
    {
        QFETCH(QString, list);
        QFETCH(int, file_column);
        QFETCH(bool, newest_message_first);
        const int total = 2 * MainWindow::PAGE_ROWS + MainWindow::PAGE_ROWS / 2;
        Seeded seed;
        const std::vector<qint64> ids =
            seed.bulk(total, list == QLatin1String("inbox") ? QStringLiteral("NEW") : QStringLiteral("PROCESSED"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const auto table = [&] {
            if (list == QLatin1String("inbox"))
                return w->inbox();
            return list == QLatin1String("undo") ? listed(w->undo_table()) : listed(w->processed());
        };
        const auto name = [&](int row) {
            const int i = newest_message_first ? row : total - 1 - row;
            return QStringLiteral("bulk%1.pdf").arg(i, 4, 10, QLatin1Char('0'));
        };
        QCOMPARE(row_count(table()), MainWindow::PAGE_ROWS);
        // Renamed under the list's first row: a click that read from the start again would show it.
        const qint64 first = ids[static_cast<size_t>(newest_message_first ? 0 : total - 1)];
        seed.db->execute(QStringLiteral("UPDATE attachments SET original_filename='renamed.pdf' WHERE id=?"), {first});
        auto* more = child<QPushButton>(w.get(), QString(list + QStringLiteral("_more")).toLatin1().constData());
        more->click();
        QCOMPARE(row_count(table()), 2 * MainWindow::PAGE_ROWS);
        more->click();
        QCOMPARE(row_count(table()), total);
        QVERIFY(more->isHidden());
        QCOMPARE(cell(table(), 0, file_column), name(0));
        std::set<QString> seen;
        for (int row = 1; row < total; ++row) {
            const QString shown = cell(table(), row, file_column);
            QCOMPARE(shown, name(row));
            QVERIFY(seen.insert(shown).second);
        }

        // A refresh reads from the start, as many rows as are shown.
        w->refresh_all();
        QCOMPARE(row_count(table()), total);
        QCOMPARE(cell(table(), 0, file_column), QStringLiteral("renamed.pdf"));
        QCOMPARE(cell(table(), total - 1, file_column), name(total - 1));
    }

    // Lists on hidden tabs catch up with what a refresh found once their tab is shown.
    void hidden_lists_fill_when_shown()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        file_one(seed, *w, QStringLiteral("late.pdf"), "late");
        for (const char* name : {"processed", "undo_table"}) {
            auto* table = child<QTableView>(w.get(), name);
            QVERIFY2(table, name);
            QWidget* page = w->tabs()->widget(0);
            for (int i = 0; i < w->tabs()->count(); ++i)
                if (w->tabs()->widget(i)->isAncestorOf(table))
                    page = w->tabs()->widget(i);
            w->tabs()->setCurrentWidget(page);
            QCOMPARE(row_count(listed(table)), 1);
            QCOMPARE(cell(table, 0, QByteArray(name) == "processed" ? 3 : 1), QStringLiteral("late.pdf"));
        }
    }

    void export_cancelled_or_failing()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->statusBar()->clearMessage();
        prompter.save_path.clear();
        w->export_log_csv();
        QVERIFY(prompter.shown.empty());
        QVERIFY(w->statusBar()->currentMessage().isEmpty());

        // A target that cannot be written: a warning, no file, no "saved" line.
        const QString path = QString(seed.dir.path() + QStringLiteral("/missing/folder/log.csv"));
        prompter.save_path = path;
        QVERIFY(exported(*w, [&] { w->export_log_csv(); }));
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(shown[0].title, QStringLiteral("Экспорт"));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(w->statusBar()->currentMessage().isEmpty());
    }
};

QTEST_MAIN(HistoryTest)
#include "test_history.moc"
