// Windows that fit their screen, and the window's place, size and list columns kept between sessions.
// CTest runs this program on screens of several sizes (QUILLBY_TEST_SCREEN names the one it set up).
#include "quillby/base/settings.h"
#include "quillby/ui/preview_dialog.h"
#include "quillby/ui/window_layout.h"
#include "ui_fixture.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QScreen>
#include <QStatusBar>

using namespace quillby;
using namespace quillby::test;

namespace {

// Queried on every call, so expected sizes follow whatever screen this run has. It is the
// available area, without panels or docks, in device-independent pixels, and it needs the
// application object to exist.
QRect screen_area()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Drags the right edge of column's header by dx, as a user would.
void drag_edge(QTableView* table, int column, int dx)
{
    QHeaderView* header = table->horizontalHeader();
    QWidget* viewport = header->viewport();
    // The last pixel inside the section, where the header takes a press as the start of a resize:
    // a section at x 100 that is 80 wide gives x 179. Viewport coordinates already account for
    // horizontal scrolling.
    const QPoint edge(header->sectionViewportPosition(column) + header->sectionSize(column) - 1, header->height() / 2);
    const auto send = [&](QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons) {
        // A scroll area gets its mouse input through its viewport, so the events go there and not
        // to the header itself. sendEvent delivers before it returns, which allows an event on the
        // stack and lets callers read the new width right after the drag.
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    send(QEvent::MouseButtonPress, edge, Qt::LeftButton);
    // Both moves are measured from the press point, not from each other: a dx of 60 goes to +30,
    // then +60, so the column grows by 60 in all.
    send(QEvent::MouseMove, edge + QPoint(dx / 2, 0), Qt::LeftButton);
    send(QEvent::MouseMove, edge + QPoint(dx, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, edge + QPoint(dx, 0), Qt::NoButton);
}

} // namespace

// QtTest runs each private slot as a test, and a slot ending in _data fills the rows for the one
// it is named after. Tests that open a main window build their own Seeded first, so no settings
// leak between them and the window is destroyed before the database and prompter it was given.
class WindowLayoutTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The screen is the one CTest set up for this run, at its scale.
    void runs_on_the_screen_asked_for()
    {
        const QByteArray asked = qgetenv("QUILLBY_TEST_SCREEN");
        if (asked.isEmpty())
            QSKIP("run without a screen of its own");
        const QScreen* screen = QGuiApplication::primaryScreen();
        // Qt reports geometry in device-independent pixels, while the variable holds physical
        // ones: 1280x800 at a ratio of 1.5 is compared as 1920x1200.
        const QSize physical = screen->geometry().size() * screen->devicePixelRatio();
        QCOMPARE(QStringLiteral("%1x%2").arg(physical.width()).arg(physical.height()), QString::fromLatin1(asked));
        QCOMPARE(screen->devicePixelRatio(), qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble());
    }

    void fitted_size_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("fits exactly") << QSize(1280, 800) << QRect(0, 0, 1280, 800) << QSize(1280, 800);
        QTest::newRow("large screen: as wanted") << QSize(1280, 800) << QRect(0, 0, 1920, 1040) << QSize(1280, 800);
        // Each dimension is bounded on its own: the height drops to 760 while the width stays
        // 1280, with no scaling to keep the proportions.
        QTest::newRow("panel takes height") << QSize(1280, 800) << QRect(0, 0, 1280, 760) << QSize(1280, 760);
        QTest::newRow("small screen: all of it") << QSize(1280, 800) << QRect(0, 0, 1024, 728) << QSize(1024, 728);
        QTest::newRow("second screen's origin") << QSize(1120, 720) << QRect(1920, -200, 1000, 700) << QSize(1000, 700);
        // A null rectangle has size 0x0, so bounding by it would give an empty window; it has to
        // mean no limit.
        QTest::newRow("no screen known") << QSize(1280, 800) << QRect() << QSize(1280, 800);
    }

    void fitted_size()
    {
        QFETCH(QSize, wanted);
        QFETCH(QRect, available);
        QFETCH(QSize, expected);
        // The qualification is needed because this slot's own name hides the free function inside
        // the class.
        QCOMPARE(quillby::fitted_size(wanted, available), expected);
    }

    void placed_rect_data()
    {
        const QRect left(0, 0, 1920, 1040);
        const QRect right(1920, 0, 1280, 760);
        QTest::addColumn<QRect>("remembered");
        QTest::addColumn<QList<QRect>>("screens");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("on its screen: unchanged")
            << QRect(100, 80, 1280, 800) << QList<QRect>{left} << QRect(100, 80, 1280, 800);
        // The right edge would be at 1200 + 1280 = 2480, past 1920, so x becomes 1920 - 1280 =
        // 640; y and the size stay.
        QTest::newRow("over the right edge: moved in")
            << QRect(1200, 80, 1280, 800) << QList<QRect>{left} << QRect(640, 80, 1280, 800);
        QTest::newRow("above the top: moved down")
            << QRect(100, -300, 1280, 800) << QList<QRect>{left} << QRect(100, 0, 1280, 800);
        QTest::newRow("on the second screen: stays there")
            << QRect(2000, 0, 1000, 700) << QList<QRect>{left, right} << QRect(2000, 0, 1000, 700);
        QTest::newRow("larger than its screen: shrunk")
            << QRect(1950, 10, 1600, 900) << QList<QRect>{left, right} << QRect(1920, 0, 1280, 760);
        // Centring on the primary gives (1920 - 1000) / 2 = 460 and (1040 - 700) / 2 = 170.
        QTest::newRow("second screen gone: centred on primary")
            << QRect(2000, 0, 1000, 700) << QList<QRect>{left} << QRect(460, 170, 1000, 700);
        // Only 20 of the 1000 pixels of width still overlap the screen. The window is centred like
        // one with no overlap, not pushed in to x 920.
        QTest::newRow("a sliver left on screen counts as gone")
            << QRect(1900, 100, 1000, 700) << QList<QRect>{left} << QRect(460, 170, 1000, 700);
        QTest::newRow("far away and too large: primary's size")
            << QRect(-5000, -5000, 2560, 1600) << QList<QRect>{left} << QRect(0, 0, 1920, 1040);
        QTest::newRow("no screens: centred on primary")
            << QRect(100, 80, 1280, 800) << QList<QRect>{} << QRect(320, 120, 1280, 800);
    }

    void placed_rect()
    {
        QFETCH(QRect, remembered);
        QFETCH(QList<QRect>, screens);
        QFETCH(QRect, expected);
        // The primary area is passed apart from the list, so there is a place to fall back on even
        // when the list is empty.
        QCOMPARE(quillby::placed_rect(remembered, screens, QRect(0, 0, 1920, 1040)), expected);
    }

    // The first start: 1280x800 where that fits, else the whole available area.
    void first_window_fits_the_screen()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        // Read before show(), so the size must already be set when the window is constructed.
        QCOMPARE(w->size(), QSize(1280, 800).boundedTo(screen_area().size()));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(screen_area().contains(QRect(w->pos(), w->size())));
        QVERIFY(w->statusBar()->isVisible());
        // The status bar sits at the bottom edge, so it is the first part lost if the contents
        // force more height than the window has. Its geometry is in the window's coordinates,
        // hence rect() and not the screen area.
        QVERIFY(w->rect().contains(w->statusBar()->geometry()));
    }

    void dialogs_fit_the_window_screen_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::newRow("the preview's size") << QSize(1120, 720);
        QTest::newRow("larger than any screen here") << QSize(4000, 3000);
    }

    void dialogs_fit_the_window_screen()
    {
        QFETCH(QSize, wanted);
        QWidget parent;
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // Declared after its parent so that it is destroyed first; in the other order the parent
        // would delete a dialog that lives on the stack.
        QDialog dialog(&parent);
        fit_to_screen(dialog, wanted);
        QCOMPARE(dialog.size(), wanted.boundedTo(screen_area().size()));
    }

    void preview_fits_the_screen()
    {
        RecordingPrompter prompter;
        Attachment item;
        item.id = 1;
        item.original_filename = QStringLiteral("a.txt");
        PreviewDialog dialog(item, nullptr, prompter);
        QCOMPARE(dialog.size(), QSize(1120, 720).boundedTo(screen_area().size()));
    }

    // Place, size, a column widened by hand and the sort column come back in the next session.
    void remembers_place_size_and_columns()
    {
        Seeded seed;
        RecordingPrompter prompter;
        const QRect area = screen_area();
        const QPoint place = area.topLeft() + QPoint(40, 30);
        // The 60 pixels held back exceed the offset of 40 and 30, so the window lies wholly inside
        // the area and restoring it needs no correction. On an area 800 wide the width is 740 and
        // the right edge comes at 780.
        const QSize size = QSize(900, 560).boundedTo(area.size() - QSize(60, 60));
        int widened = 0;
        {
            // The inner scope is the first session: its window is destroyed at the closing brace,
            // and the second one can learn of it only through the shared database.
            auto w = seed.window(prompter);
            w->move(place);
            w->resize(size);
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            QTableView* inbox = w->inbox();
            QVERIFY(!widths_kept(inbox));
            // Taken once the window is exposed and just before the drag, since an untouched
            // column's width follows its contents.
            const int before = inbox->columnWidth(1);
            drag_edge(inbox, 1, 60);
            widened = inbox->columnWidth(1);
            QCOMPARE(widened, before + 60);
            QVERIFY(widths_kept(inbox));
            // listed() waits for the list's background read to finish before the sort is changed.
            listed(w->processed())->horizontalHeader()->setSortIndicator(2, Qt::DescendingOrder);
        }
        auto w = seed.window(prompter);
        QCOMPARE(w->pos(), place);
        QCOMPARE(w->size(), size);
        QVERIFY(!w->isMaximized());
        QVERIFY(widths_kept(w->inbox()));
        QCOMPARE(w->inbox()->columnWidth(1), widened);
        QCOMPARE(listed(w->processed())->horizontalHeader()->sortIndicatorSection(), 2);
        QCOMPARE(listed(w->processed())->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        // Columns the user never touched keep following their contents.
        QVERIFY(!widths_kept(listed(w->processed())));
    }

    void remembers_maximised()
    {
        Seeded seed;
        RecordingPrompter prompter;
        {
            auto w = seed.window(prompter);
            w->resize(700, 500);
            w->showMaximized();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            // A window manager may apply the maximised state some time after the request, so this
            // polls instead of checking once.
            QTRY_VERIFY(w->isMaximized());
        }
        auto w = seed.window(prompter);
        // The second window is not shown yet, so this checks the state it will open with, and
        // size() below still gives the normal size.
        QVERIFY(w->windowState() & Qt::WindowMaximized);
        // Leaving maximised goes back to the normal size it had.
        QCOMPARE(w->size(), QSize(700, 500));
    }

    void window_off_every_screen_is_centred()
    {
        Seeded seed;
        RecordingPrompter prompter;
        // Must be stored before the window is built, because the window takes its geometry from
        // the settings then.
        Settings(*seed.db).set_value(
            SettingKey::WindowGeometry,
            Json{{"x", 30000}, {"y", 20000}, {"width", 800}, {"height", 500}, {"maximized", false}});
        auto w = seed.window(prompter);
        const QSize size = QSize(800, 500).boundedTo(screen_area().size());
        QCOMPARE(w->size(), size);
        QRect centred(QPoint(), size);
        // Centred with QRect's own integer arithmetic, so rounding matches: in 1920x1040 at the
        // origin the centre is (959, 519), and 800x500 lands at (560, 270).
        centred.moveCenter(screen_area().center());
        QCOMPARE(w->pos(), centred.topLeft());
    }

    void unusable_settings_are_passed_over_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("geometry not an object") << QStringLiteral("window_geometry") << QStringLiteral("\"big\"");
        QTest::newRow("geometry without a width")
            << QStringLiteral("window_geometry") << QStringLiteral("{\"x\": 1, \"y\": 1, \"height\": 300}");
        QTest::newRow("geometry of no size")
            << QStringLiteral("window_geometry") << QStringLiteral("{\"x\": 1, \"y\": 1, \"width\": 0, \"height\": 0}");
        // Readable JSON, but its columns are not the Inbox's, so the whole entry is dropped,
        // widths_kept included.
        QTest::newRow("header of other columns")
            << QStringLiteral("header_inbox")
            << QStringLiteral("{\"columns\": [\"A\"], \"state\": \"AAAA\", \"widths_kept\": true}");
        // The flag alone must not count: without a state there are no widths to keep.
        QTest::newRow("header without state")
            << QStringLiteral("header_inbox") << QStringLiteral("{\"widths_kept\": true}");
        QTest::newRow("not JSON at all") << QStringLiteral("header_inbox") << QStringLiteral("{{");
    }

    void unusable_settings_are_passed_over()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        Seeded seed;
        RecordingPrompter prompter;
        // Written by plain SQL because the rows include text that is not valid JSON, which a Json
        // value could not carry.
        seed.db->execute(QStringLiteral("INSERT INTO settings(key,value) VALUES(?,?)"), {key, value});
        auto w = seed.window(prompter);
        // All three checks run for every row, so a bad header entry must not disturb the window's
        // size, nor bad geometry the columns, and no box may reach the user.
        QCOMPARE(w->size(), QSize(1280, 800).boundedTo(screen_area().size()));
        QVERIFY(!widths_kept(w->inbox()));
        QVERIFY(prompter.shown.empty());
    }
};

QTEST_MAIN(WindowLayoutTest)
#include "test_window_layout.moc"
