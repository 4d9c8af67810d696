// Colours chosen per palette: the contrast measure, the marks' backgrounds, and the Inbox and its hint
// as they are painted under Fusion's light palette and a dark one.
#include "quillby/ui/inbox_model.h"
#include "quillby/ui/palette_colours.h"
#include "ui_fixture.h"

#include <QApplication>
#include <QBrush>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>

using namespace quillby;
using namespace quillby::test;

namespace {

// Anything but "dark" gives the standard palette of whichever style is set at the time of the
// call, so the light rows mean Fusion's palette only because initTestCase has already set that
// style.
QPalette palette_named(const QString& name)
{
    return name == QLatin1String("dark") ? dark_palette() : QApplication::style()->standardPalette();
}

// Fills the eight cells in column order with fixed text; only the last, the status, varies. With
// std::nullopt as the mark the row is a plain one.
InboxRow inbox_row(qint64 id, const QString& status, std::optional<InboxMark> mark)
{
    return {id,
            {QStringLiteral("01.05.2024 09:30"), QStringLiteral("anna@example.com"), QStringLiteral("Счёт"),
             QStringLiteral("a.pdf"), QStringLiteral("Invoice (HIGH)"), QStringLiteral("2024/05"),
             QStringLiteral("a.pdf"), status},
            QStringLiteral("/out/2024/05"),
            std::move(mark)};
}

// Two decimals, fixed. Ratios are compared as this text, so 3.998 and 4.0 both become "4.00" and
// count as equal.
QString ratio_text(double ratio)
{
    return QString::number(ratio, 'f', 2);
}

} // namespace

// Qt Test runs each private slot as a test, once per row of the slot with the same name plus
// _data. The application's style and palette are global, so what one row sets would reach the next
// if cleanup did not undo it.
class PaletteColoursTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fixed style keeps the colours independent of the platform's native one. QApplication takes
    // ownership of the style object.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }
    // Runs after every data row, failed ones too, so a dark row cannot colour the row after it.
    void cleanup() { QApplication::setPalette(QApplication::style()->standardPalette()); }

    void contrast_ratio_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("expected");
        // The extreme of the scale: (1 + 0.05) / (0 + 0.05) = 21. The next row swaps the colours,
        // as the measure must not depend on which one is the text.
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
        QTest::newRow("the same colour") << QColor(0x33, 0x66, 0x99) << QColor(0x33, 0x66, 0x99) << 1.0;
        // One step of grey, 0x77 to 0x76, moves the ratio from 4.48 to 4.54, so a rough luminance
        // formula would show up in these two rows.
        QTest::newRow("grey #777 on white") << QColor(0x77, 0x77, 0x77) << QColor(Qt::white) << 4.48;
        QTest::newRow("grey #767676 on white") << QColor(0x76, 0x76, 0x76) << QColor(Qt::white) << 4.54;
        QTest::newRow("pure red on white") << QColor(Qt::red) << QColor(Qt::white) << 4.0;
    }

    void contrast_ratio()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, expected);
        // The namespace is spelled out because this slot has the same name as the function and
        // would hide it inside the class.
        QCOMPARE(ratio_text(quillby::contrast_ratio(a, b)), ratio_text(expected));
    }

    // Every mark and highlight tint, behind the text of each palette, and behind text too grey for any.
    void tinted_background_reads_data()
    {
        QTest::addColumn<QColor>("tint");
        QTest::addColumn<QColor>("text");
        const std::pair<const char*, QColor> tints[] = {
            {"dangerous", QColor(0xfd, 0xe4, 0xe1)}, {"duplicate", QColor(0xfd, 0xf3, 0xd8)},
            {"number", QColor(0xff, 0xe0, 0x8a)},    {"date", QColor(0xb9, 0xe2, 0xff)},
            {"amount", QColor(0xc6, 0xef, 0xc0)},    {"company", QColor(0xf7, 0xc9, 0xe3)},
            {"grey", QColor(0x80, 0x80, 0x80)}};
        const std::pair<const char*, QColor> texts[] = {{"black text", QColor(Qt::black)},
                                                        {"light text", QColor(0xef, 0xef, 0xef)},
                                                        {"white text", QColor(Qt::white)},
                                                        {"mid grey text", QColor(0x77, 0x77, 0x77)},
                                                        {"dark blue text", QColor(0x10, 0x20, 0x60)}};
        // Seven tints by five texts give 35 rows, named like "date, white text".
        for (const auto& [tint_name, tint] : tints)
            for (const auto& [text_name, text] : texts)
                QTest::addRow("%s, %s", tint_name, text_name) << tint << text;
    }

    void tinted_background_reads()
    {
        QFETCH(QColor, tint);
        QFETCH(QColor, text);
        const QColor background = tinted_background(tint, text);
        // The hardest text is #777777: white gives it 4.48 and black about 21 / 4.48 = 4.69, so
        // the background has to go almost to one end of the scale.
        const double ratio = quillby::contrast_ratio(background, text);
        QVERIFY2(ratio >= MIN_TEXT_CONTRAST, qPrintable(background.name() + QLatin1Char(' ') + ratio_text(ratio)));
    }

    // Under dark text the soft colours stay as they are; under light text the shade keeps their hue.
    void tinted_background_keeps_the_hue_data()
    {
        QTest::addColumn<QColor>("tint");
        QTest::newRow("dangerous") << QColor(0xfd, 0xe4, 0xe1);
        QTest::newRow("duplicate") << QColor(0xfd, 0xf3, 0xd8);
        QTest::newRow("date") << QColor(0xb9, 0xe2, 0xff);
        QTest::newRow("amount") << QColor(0xc6, 0xef, 0xc0);
    }

    void tinted_background_keeps_the_hue()
    {
        QFETCH(QColor, tint);
        // Names are compared as #rrggbb: under black text the tint must come back exactly, not
        // merely close.
        QCOMPARE(tinted_background(tint, QColor(Qt::black)).name(), tint.name());
        const QColor shade = tinted_background(tint, QColor(0xef, 0xef, 0xef));
        // Rounding a dark shade to 8-bit channels moves its hue a little, hence the 4 degrees. The
        // plain difference works because no tint here lies within 4 degrees of the wrap at 0/360;
        // "dangerous", at about 6, is the nearest. A redder tint would need a circular difference.
        QVERIFY2(qAbs(shade.hslHue() - tint.hslHue()) <= 4, qPrintable(shade.name()));
        // Lightness runs from 0 to 255. Without this check a tint returned unchanged would pass
        // the hue comparison.
        QVERIFY(shade.lightness() < 100);
    }

    void readable_text_data()
    {
        QTest::addColumn<QColor>("wanted");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("red on white reads") << QColor(0xb0, 0x00, 0x20) << QColor(Qt::white) << true;
        QTest::newRow("red on dark grey is lightened") << QColor(0xb0, 0x00, 0x20) << QColor(0x35, 0x35, 0x35) << false;
        QTest::newRow("grey on white is darkened") << QColor(0xa0, 0xa0, 0xa0) << QColor(Qt::white) << false;
        // Black at alpha 100 of 255 over white is seen as grey 155, with a contrast of about 2.8,
        // so it must be replaced although opaque black would read.
        QTest::newRow("half-transparent text on white") << QColor(0, 0, 0, 100) << QColor(Qt::white) << false;
        QTest::newRow("dark grey on dark base") << QColor(0x6a, 0x6a, 0x6a) << QColor(0x23, 0x23, 0x23) << false;
        // Here white reaches 4.48 and black about 4.69, so no shade in between can do better than
        // these two.
        QTest::newRow("mid grey background: black or white")
            << QColor(0x80, 0x80, 0x80) << QColor(0x77, 0x77, 0x77) << false;
    }

    void readable_text()
    {
        QFETCH(QColor, wanted);
        QFETCH(QColor, background);
        QFETCH(bool, unchanged);
        const QColor text = quillby::readable_text(wanted, background);
        const double ratio = quillby::contrast_ratio(text, background);
        QVERIFY2(ratio >= MIN_TEXT_CONTRAST, qPrintable(text.name() + QLatin1Char(' ') + ratio_text(ratio)));
        // A colour that already reads must come back as it was given; alpha takes part in the
        // comparison, so an opaque copy of a transparent colour counts as changed.
        QCOMPARE(text == wanted, unchanged);
    }

    void inbox_marks_read_data()
    {
        // The number is the row's place in the model filled below, where row 0 is the plain one;
        // it is not the attachment's id.
        QTest::addColumn<QString>("palette");
        QTest::addColumn<int>("row");
        QTest::newRow("light, dangerous") << QStringLiteral("light") << 1;
        QTest::newRow("light, duplicate") << QStringLiteral("light") << 2;
        QTest::newRow("dark, dangerous") << QStringLiteral("dark") << 1;
        QTest::newRow("dark, duplicate") << QStringLiteral("dark") << 2;
    }

    // The marked rows as painted: their background is the one the model gives, and the text on it reads.
    void inbox_marks_read()
    {
        QFETCH(QString, palette);
        QFETCH(int, row);
        QApplication::setPalette(palette_named(palette));
        auto* model = new InboxModel;
        std::vector<InboxRow> rows;
        rows.push_back(inbox_row(11, QStringLiteral("NEW"), std::nullopt));
        rows.push_back(inbox_row(12, QStringLiteral("DANGEROUS"), InboxMark{true, QStringLiteral("Исполняемый")}));
        rows.push_back(inbox_row(13, QStringLiteral("DUPLICATE"), InboxMark{false, QStringLiteral("Уже подшит")}));
        model->reset(std::move(rows));
        std::unique_ptr<QTableView> view(make_table_view(model, QStringLiteral("inbox")));
        // The model was created without a parent. From here on the view deletes it, also when a
        // failed check leaves the function early.
        model->setParent(view.get());
        view->resize(900, 300);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));

        // This index belongs to the model itself. The view's own index, needed for the cell's
        // rectangle, has to come from its proxy.
        const QModelIndex index = model->index(row, 1);
        const QColor background = index.data(Qt::BackgroundRole).value<QBrush>().color();
        const QColor text = index.data(Qt::ForegroundRole).value<QBrush>().color();
        // Ties the model's text colour to the one the view uses, so the ratio below is the one
        // seen on screen.
        QCOMPARE(text, view->palette().color(QPalette::Text));
        const double ratio = quillby::contrast_ratio(background, text);
        QVERIFY2(ratio >= MIN_TEXT_CONTRAST, qPrintable(background.name() + QLatin1Char(' ') + ratio_text(ratio)));
        // The painted cell shows that background beside its text.
        // The view shows the model through its sorting proxy; unsorted, the rows keep their places.
        const QRect cell = view->visualRect(view->model()->index(row, 1));
        const QImage painted = view->viewport()->grab().toImage();
        // The sample is taken near the right edge at half height, away from the left-aligned text
        // and just inside the cell's border.
        QCOMPARE(painted.pixelColor(cell.right() - 2, cell.center().y()).name(), background.name());
        // A plain row stays on the list's base.
        QVERIFY(!model->index(0, 1).data(Qt::BackgroundRole).isValid());
    }

    void inbox_hint_reads_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::newRow("light") << QStringLiteral("light");
        QTest::newRow("dark") << QStringLiteral("dark");
    }

    // The hint over the empty Inbox and its link, on the list's base.
    void inbox_hint_reads()
    {
        QFETCH(QString, palette);
        QApplication::setPalette(palette_named(palette));
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto* hint = child<QLabel>(w.get(), "inbox_hint");
        QVERIFY(hint && hint->isVisible());
        const QColor base = w->inbox()->viewport()->palette().color(QPalette::Base);
        // Makes sure the list really took on the palette; otherwise the dark row could pass with
        // light colours.
        QCOMPARE(base, palette_named(palette).color(QPalette::Base));
        // A QLabel draws plain text with WindowText and links with Link, so both have to read.
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Link}) {
            const QColor text = hint->palette().color(role);
            const double ratio = quillby::contrast_ratio(text, base);
            QVERIFY2(ratio >= MIN_TEXT_CONTRAST, qPrintable(text.name() + QLatin1Char(' ') + ratio_text(ratio)));
        }
    }

    // A palette changed while the window is open is followed.
    void hint_follows_a_changed_palette()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto* hint = child<QLabel>(w.get(), "inbox_hint");
        const QColor light = hint->palette().color(QPalette::WindowText);
        QApplication::setPalette(dark_palette());

        // Polled with the event loop running, because the hint may take its new colours only once
        // the palette change has been processed.
        QTRY_VERIFY(hint->palette().color(QPalette::WindowText) != light);
        const double ratio =
            quillby::contrast_ratio(hint->palette().color(QPalette::WindowText), dark_palette().color(QPalette::Base));
        QVERIFY2(ratio >= MIN_TEXT_CONTRAST, qPrintable(ratio_text(ratio)));
    }
};

QTEST_MAIN(PaletteColoursTest)
#include "test_palette_colours.moc"
