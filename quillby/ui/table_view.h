#pragma once
// The lists' shared behaviour: the views and table widgets, the record id of a selection, the column
// widths, and the "Показать ещё" row under a long list.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QAbstractItemModel;
class QAbstractItemView;
class QLabel;
class QObject;
class QPushButton;
class QTableView;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;
class QWidget;

namespace quillby {

// Rows the Inbox, Processed and Undo lists load at first and add at each "Показать ещё".
inline constexpr int LIST_PAGE_ROWS = 1000;
// The role under which every cell of a list gives its row's record id.
inline constexpr int RECORD_ID_ROLE = Qt::UserRole;
// The role under which a list's model gives what a cell sorts by: the stored value where the cell
// shows it otherwise (a timestamp, a missing value), else the cell's text.
inline constexpr int SORT_ROLE = Qt::UserRole + 2;

// One table row: the record id carried by every cell, and the cell texts.
using TableRow = std::pair<std::optional<qint64>, QStringList>;

// A view of model named name: whole-row selection, no editing, last column stretched, Tab leaving the
// list. A click on a column's header sorts by it (ascending, descending, then as the model lists);
// the view shows the model through a sorting proxy, which keeps the sort over refreshes. Equal keys
// keep the model's order; numbers within texts sort by their value.
[[nodiscard]] QTableView* make_table_view(QAbstractItemModel* model, const QString& name);
// A table widget that behaves the same, for the short lists filled cell by cell.
[[nodiscard]] QTableWidget* make_table_widget(const QStringList& headers);
// Fills table with rows (each cell its own tip), decorate(row, column, cell) finishing each new cell
// before it is placed, and sizes the columns.
using CellDecorator = std::function<void(int, int, QTableWidgetItem&)>;
void fill_table_widget(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate = {});
// Columns as wide as their texts, within reason, the first rows a sample; the last keeps stretching.
// Leaves the widths alone once they are kept (see widths_kept).
void fit_columns(QTableView* table);

// Whether the list's column widths are the user's: an edge was dragged, or an earlier session's
// widths were restored. fit_columns then leaves them as they are.
[[nodiscard]] bool widths_kept(const QTableView* table);
void keep_widths(QTableView* table, bool kept);
// From now on a drag of a column's edge keeps the widths; the lists made here watch from the start.
void watch_widths(QTableView* table);

// The record id of the first selected row; none when nothing, or a row without one, is selected.
[[nodiscard]] std::optional<qint64> selected_id(const QAbstractItemView* view);
// The first selected row, -1 when none.
[[nodiscard]] int selected_row(const QAbstractItemView* view);
// Selects the row carrying id, alone; false, and nothing selected, when no row does.
bool select_id(QTableView* view, qint64 id);

// Tab goes through widgets in this order.
void set_tab_order(const std::vector<QWidget*>& widgets);

// Runs refresh; a failure comes back as the status-bar line "what: message" instead of escaping,
// success as an empty string.
[[nodiscard]] QString failure_of(const char* what, const std::function<void()>& refresh);

// The "Показать ещё" row under a long list: how many rows the list loads (a page more per click, kept
// by later refreshes, which read them all from the start; a click reads only the page it adds) and
// the widgets that tell whether more exist.
struct MoreRows {
    int limit = LIST_PAGE_ROWS;
    QLabel* shown = nullptr;
    QPushButton* button = nullptr;

    // Adds the row to layout, the button named name and the count name_shown, both hidden until
    // show() finds more rows; a click raises the limit and calls more_asked.
    void build(QVBoxLayout* layout, const QString& name, QObject* receiver, const std::function<void()>& more_asked);
    // shown rows listed; total_rows is asked only when a full page came back.
    // fetched: the rows the page's query returned, when some of them were then left out of the list.
    void show(qint64 shown_rows, const std::function<qint64()>& total_rows, qint64 fetched = -1) const;
};

} // namespace quillby
