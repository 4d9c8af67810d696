// The lists' models and views: what each role gives, rows that stand empty until the rest of a
// page comes, and the views' selection.
#include "quillby/ui/history_model.h"
#include "quillby/ui/inbox_model.h"
#include "quillby/ui/table_view.h"

#include <QAbstractItemModelTester>
#include <QBrush>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QTableView>
#include <QtTest>

#include <memory>

using namespace quillby;

namespace {

// The cells follow the column order that headers() checks: date, sender, subject, file, type,
// folder, name, status. The file name fills both cell 3 and cell 6. The folder cell holds the
// short "2024/05" while the whole path goes in separately, so a tip can be told from the cell's
// text. Without a mark the row is plain.
InboxRow inbox_row(qint64 id, const QString& file, const QString& status, std::optional<InboxMark> mark = {})
{
    return {id,
            {QStringLiteral("2024-05-01T09:30"), QStringLiteral("anna@example.com"), QStringLiteral("Счёт"), file,
             QStringLiteral("Invoice (HIGH)"), QStringLiteral("2024/05"), file, status},
            QStringLiteral("/out/2024/05"),
            std::move(mark)};
}

// The three kinds of row: plain, dangerous, duplicate.
std::vector<InboxRow> three_rows()
{
    // The order is fixed: roles_data() addresses these as rows 0, 1 and 2. The ids 11 to 13 differ
    // from the row numbers, so a mix-up of the two shows.
    std::vector<InboxRow> rows;
    rows.push_back(inbox_row(11, QStringLiteral("a.pdf"), QStringLiteral("NEW")));
    // The mark's flag picks the look: true is expected to give the #fde4e1 background, false
    // #fdf3d8. Its text is the reason that ends up in the tips.
    rows.push_back(inbox_row(12, QStringLiteral("run.exe"), QStringLiteral("DANGEROUS"),
                             InboxMark{true, QStringLiteral("Исполняемый файл — не подшивается")}));
    rows.push_back(inbox_row(13, QStringLiteral("b.pdf"), QStringLiteral("DUPLICATE"),
                             InboxMark{false, QStringLiteral("Уже подшит: /old/b.pdf")}));
    return rows;
}

// A role's value as text: a background as its colour, an icon as "icon", nothing as "<none>".
QString shown(const QVariant& value, int role)
{
    // This comes first because an invalid value would convert to a default brush, whose black
    // would read "#000000" and hide that the model gave nothing.
    if (!value.isValid())
        return QStringLiteral("<none>");
    if (role == Qt::BackgroundRole)
        return value.value<QBrush>().color().name();
    if (role == Qt::DecorationRole)
        return value.value<QIcon>().isNull() ? QStringLiteral("<null icon>") : QStringLiteral("icon");
    return value.toString();
}

} // namespace

// Qt Test runs the slots one by one and feeds roles() from roles_data(). Each test builds its own
// model, so none depends on another having run.
class InboxModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roles_data()
    {
        // These names and types must match the QFETCH lines in roles(), since Qt Test looks the
        // values up by name at run time.
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("expected");
        const int status = InboxModel::STATUS_COLUMN;
        const int folder = InboxModel::FOLDER_COLUMN;
        QTest::newRow("text") << 0 << 3 << int(Qt::DisplayRole) << QStringLiteral("a.pdf");
        // Asked of column 4 to show that the id does not hang on the first column. It is expected
        // as text because shown() ends in toString().
        QTest::newRow("record id") << 2 << 4 << RECORD_ID_ROLE << QStringLiteral("13");
        QTest::newRow("a cell's tip is its text")
            << 0 << 1 << int(Qt::ToolTipRole) << QStringLiteral("anna@example.com");
        QTest::newRow("the folder's tip is the whole folder")
            << 0 << folder << int(Qt::ToolTipRole) << QStringLiteral("/out/2024/05");
        QTest::newRow("plain: no background") << 0 << 0 << int(Qt::BackgroundRole) << QStringLiteral("<none>");
        QTest::newRow("plain: no icon") << 0 << status << int(Qt::DecorationRole) << QStringLiteral("<none>");
        QTest::newRow("plain: status tip") << 0 << status << int(Qt::ToolTipRole) << QStringLiteral("NEW");
        QTest::newRow("dangerous: background") << 1 << 2 << int(Qt::BackgroundRole) << QStringLiteral("#fde4e1");
        QTest::newRow("dangerous: icon") << 1 << status << int(Qt::DecorationRole) << QStringLiteral("icon");
        QTest::newRow("dangerous: no icon elsewhere") << 1 << 3 << int(Qt::DecorationRole) << QStringLiteral("<none>");
        QTest::newRow("dangerous: the status tip is the reason")
            << 1 << status << int(Qt::ToolTipRole) << QStringLiteral("Исполняемый файл — не подшивается");
        // Outside the status column the tip is the cell's own tip, a line break, then the reason;
        // the status column gives the reason alone.
        QTest::newRow("dangerous: other tips end with the reason")
            << 1 << 3 << int(Qt::ToolTipRole) << QStringLiteral("run.exe\nИсполняемый файл — не подшивается");
        QTest::newRow("duplicate: background") << 2 << 0 << int(Qt::BackgroundRole) << QStringLiteral("#fdf3d8");
        QTest::newRow("duplicate: icon") << 2 << status << int(Qt::DecorationRole) << QStringLiteral("icon");
        QTest::newRow("duplicate: folder tip and reason")
            << 2 << folder << int(Qt::ToolTipRole) << QStringLiteral("/out/2024/05\nУже подшит: /old/b.pdf");
    }
    void roles()
    {
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(int, role);
        QFETCH(QString, expected);
        InboxModel model;
        model.reset(three_rows());
        QCOMPARE(shown(model.index(row, column).data(role), role), expected);
        // The exact set of flags is compared, so a cell that became editable would fail here.
        QCOMPARE(model.flags(model.index(row, column)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }

    void headers()
    {
        // No rows are loaded, so the titles have to come without data. A column too many or too
        // few fails as well, as the lists would differ in length.
        InboxModel model;
        QStringList titles;
        for (int c = 0; c < model.columnCount(); ++c)
            titles << model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        QCOMPARE(titles, (QStringList{QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Тема"),
                                      QStringLiteral("Файл"), QStringLiteral("Тип"), QStringLiteral("Папка"),
                                      QStringLiteral("Имя"), QStringLiteral("Статус")}));
    }

    // Rows counted but not yet read stand empty; the rest of the page fills them and the count ends
    // with it. The tester fails the test on any change the model announces wrongly.
    void empty_rows_take_the_rest_of_the_page()
    {
        InboxModel model;
        // Attached before the first change, since it watches the model's signals from here on.
        // Declared after the model, it is destroyed first.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        std::vector<InboxRow> rows = three_rows();
        model.reset({rows[0]});
        // One row is held, so rows 1 to 4 now stand empty.
        model.set_row_count(5);
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(model.held(), 1);
        // An empty row gives an invalid value, not an empty text, for its cells and its id alike.
        QVERIFY(!model.index(1, 3).data().isValid());
        QVERIFY(!model.index(4, 0).data(RECORD_ID_ROLE).isValid());

        // Rows 1 and 2 are filled and rows 3 and 4 removed: 1 held + 2 new = 3.
        model.append({rows[1], rows[2]}); // fewer than the empty rows: the surplus goes
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.index(2, 3).data().toString(), QStringLiteral("b.pdf"));

        model.append({inbox_row(14, QStringLiteral("c.pdf"), QStringLiteral("NEW"))}); // no empty rows: added
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.index(3, 0).data(RECORD_ID_ROLE).toLongLong(), 14);

        // A count below the four held rows drops rows 2 and 3 for good, so held() falls together
        // with rowCount().
        model.set_row_count(2); // held rows cut short
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.held(), 2);
        model.reset(three_rows());
        QCOMPARE(model.rowCount(), 3);
        model.reset({});
        QCOMPARE(model.rowCount(), 0);
    }

    void history_rows()
    {
        HistoryModel model({QStringLiteral("Время"), QStringLiteral("Файл")});
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The second row has neither an id nor a second cell, to test both gaps at once.
        model.reset({{7, {QStringLiteral("10:00"), QStringLiteral("a very long name.pdf")}},
                     {std::nullopt, {QStringLiteral("11:00")}}});
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Файл"));
        QCOMPARE(model.index(0, 1).data().toString(), QStringLiteral("a very long name.pdf"));
        QCOMPARE(model.index(0, 1).data(Qt::ToolTipRole).toString(), QStringLiteral("a very long name.pdf"));
        QCOMPARE(model.index(0, 0).data(RECORD_ID_ROLE).toLongLong(), 7);
        QVERIFY(model.index(1, 0).data(RECORD_ID_ROLE).isNull());
        QCOMPARE(model.index(1, 1).data().toString(), QString()); // a short row's missing cell is empty
        model.reset({});
        QCOMPARE(model.rowCount(), 0);
    }

    void views_select_rows_and_refuse_editing()
    {
        HistoryModel model({QStringLiteral("A"), QStringLiteral("B")});
        model.reset({{7, {QStringLiteral("a"), QStringLiteral("b")}}, {9, {QStringLiteral("c"), QStringLiteral("d")}}});
        // The view is declared after the model it shows, so it is destroyed while the model still
        // exists.
        std::unique_ptr<QTableView> view(make_table_view(&model, QStringLiteral("list")));
        QCOMPARE(view->objectName(), QStringLiteral("list"));
        QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(view->horizontalHeader()->stretchLastSection());
        QVERIFY(!selected_id(view.get()));
        // The view must be on screen and laid out before visualRect() gives a place that can be
        // clicked.
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // A click on one cell selects its whole row, whose id every cell carries.
        const QRect second = view->visualRect(view->model()->index(1, 1));
        // The click goes to the viewport because visualRect() is in the viewport's coordinates,
        // which leave out the headers.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second.center());
        QCOMPARE(view->selectionModel()->selectedIndexes().size(), 2);
        QCOMPARE(selected_id(view.get()), std::optional<qint64>(9));
        QCOMPARE(selected_row(view.get()), 1);
        // A double click does not open an editor.
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, second.center());
        // Qt's default editor for text is a QLineEdit inside the view, so finding none means no
        // cell is being edited.
        QVERIFY(!view->findChild<QLineEdit*>());

        QVERIFY(select_id(view.get(), 7));
        QCOMPARE(selected_row(view.get()), 0);
        // Id 8 is in neither row. The failed search also clears the selection of row 0 made just
        // before, hence the -1 below.
        QVERIFY(!select_id(view.get(), 8));
        QCOMPARE(selected_row(view.get()), -1);
    }
};

QTEST_MAIN(InboxModelTest)
#include "test_inbox_model.moc"
