// "Не документ": a hidden content stays out of the Inbox, also when it arrives again, until restored.
#include "ui_fixture.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

using namespace quillby;
using namespace quillby::test;

class HiddenTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hidden_logo_stays_hidden_until_restored()
    {
        Seeded seed;
        const qint64 account = seed.account();
        const QByteArray logo = "\x89PNG logo";
        const qint64 first = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                             QStringLiteral("logo.png"), logo);
        seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")),
                        QStringLiteral("image001.png"), logo);
        seed.attachment(seed.message(account, QStringLiteral("2024-05-03T09:30:00+00:00")), QStringLiteral("bill.pdf"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const auto files = [&] {
            QStringList out;
            for (int r = 0; r < row_count(w->inbox()); ++r)
                out << cell(w->inbox(), r, 3);
            out.sort();
            return out;
        };
        QCOMPARE(files(),
                 (QStringList{QStringLiteral("bill.pdf"), QStringLiteral("image001.png"), QStringLiteral("logo.png")}));
        auto* button = child<QPushButton>(w.get(), "not_document");
        QVERIFY(!button->isEnabled());
        QVERIFY(select_id(w->inbox(), first));
        QVERIFY(button->isEnabled());
        button->click();
        QVERIFY(prompter.shown.empty());
        QCOMPARE(files(), (QStringList{QStringLiteral("bill.pdf")}));
        auto* list = child<QListWidget>(w.get(), "hidden_list");
        QCOMPARE(list->count(), 1);
        QVERIFY2(list->item(0)->text().startsWith(QStringLiteral("logo.png — скрыто ")),
                 qPrintable(list->item(0)->text()));
        // Nothing is deleted: the rows and the staged files stay.
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM attachments")).front().at(0).toLongLong(), 3);
        const QString staged =
            seed.db->query(QStringLiteral("SELECT staging_path FROM attachments WHERE id=?"), {first})
                .front()
                .text(QStringLiteral("staging_path"));
        QCOMPARE(read_all(staged), logo);

        // The same logo in the next mail stays out too.
        seed.attachment(seed.message(account, QStringLiteral("2024-06-01T09:30:00+00:00")), QStringLiteral("logo.png"),
                        logo);
        w->refresh_all();
        QCOMPARE(files(), (QStringList{QStringLiteral("bill.pdf")}));

        list->item(0)->setSelected(true);
        child<QPushButton>(w.get(), "restore_hidden")->click();
        QCOMPARE(list->count(), 0);
        QCOMPARE(files(), (QStringList{QStringLiteral("bill.pdf"), QStringLiteral("image001.png"),
                                       QStringLiteral("logo.png"), QStringLiteral("logo.png")}));
    }

    // A hidden row inside a full page neither hides the pages behind it nor counts as one still to show.
    void hidden_rows_leave_the_next_page_reachable()
    {
        Seeded seed;
        const qint64 logo = seed.attachment(seed.message(seed.account(), QStringLiteral("2030-01-01T00:00:00+00:00")),
                                            QStringLiteral("logo.png"), "\x89PNG logo");
        seed.bulk(MainWindow::PAGE_ROWS + 2, QStringLiteral("NEW"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->inbox(), logo));
        child<QPushButton>(w.get(), "not_document")->click();
        auto* more = child<QPushButton>(w.get(), "inbox_more");
        QCOMPARE(row_count(w->inbox()), MainWindow::PAGE_ROWS - 1);
        QVERIFY(!more->isHidden());
        const QLocale russian(QLocale::Russian);
        QCOMPARE(child<QLabel>(w.get(), "inbox_more_shown")->text(),
                 QString(QStringLiteral("Показано ") + russian.toString(MainWindow::PAGE_ROWS - 1) +
                         QStringLiteral(" из ") + russian.toString(MainWindow::PAGE_ROWS + 2)));
        more->click();
        QCOMPARE(row_count(w->inbox()), MainWindow::PAGE_ROWS + 2);
        QVERIFY(more->isHidden());
    }
};

QTEST_MAIN(HiddenTest)
#include "test_hidden.moc"
