#include "quillby/ui/table_view.h"

#include "quillby/base/errors.h"

#include <QCollator>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <limits>

namespace quillby {

namespace {

constexpr int MAX_COLUMN_WIDTH = 340;
constexpr int MIN_SHRUNK_COLUMN_WIDTH = 140;
constexpr int COLUMN_SAMPLE_ROWS = 50;
constexpr char WIDTHS_KEPT[] = "quillby_widths_kept";

// The row-number header, as wide as its widest number. Qt's own header measures the first and the
// last hundred of its sections whenever the row count changes, which costs more than painting the
// rows on screen; row numbers grow only with their digits, so the first and the last section tell.
class RowNumbers : public QHeaderView {
public:
    explicit RowNumbers(QWidget* parent) : QHeaderView(Qt::Vertical, parent)
    {
        // As the table's own header is set up.
        setSectionsClickable(true);
        setHighlightSections(true);
    }

    [[nodiscard]] QSize sizeHint() const override
    {
        QSize hint(0, 0);
        if (count() > 0)
            hint = sectionSizeFromContents(0).expandedTo(sectionSizeFromContents(count() - 1));
        return hint;
    }
};

// Tells a column resized by the user's hand from one resized by code: only the first happens while a
// mouse button is down on the header.
class WidthWatch : public QObject {
public:
    explicit WidthWatch(QTableView* table) : QObject(table->horizontalHeader()), m_table(table)
    {
        QHeaderView* header = table->horizontalHeader();
        header->viewport()->installEventFilter(this);
        connect(header, &QHeaderView::sectionResized, this, [this] {
            if (m_pressed)
                keep_widths(m_table, true);
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            m_pressed = true;
        else if (event->type() == QEvent::MouseButtonRelease)
            m_pressed = false;
        return QObject::eventFilter(watched, event);
    }

private:
    QTableView* m_table;
    bool m_pressed = false;
};

// Sorts by SORT_ROLE: numbers by value, texts as a Russian reader orders them, the digits in them
// by their value ("счёт 9" before "счёт 10", which also orders stored timestamps); a cell without a
// key after every cell with one.
class ListSort : public QSortFilterProxyModel {
public:
    explicit ListSort(QObject* parent) : QSortFilterProxyModel(parent), m_collator(QLocale(QLocale::Russian))
    {
        m_collator.setNumericMode(true);
        m_collator.setCaseSensitivity(Qt::CaseInsensitive);
        setSortRole(SORT_ROLE);
    }

protected:
    [[nodiscard]] bool lessThan(const QModelIndex& left, const QModelIndex& right) const override
    {
        const QVariant l = left.data(sortRole());
        const QVariant r = right.data(sortRole());
        if (!l.isValid() || !r.isValid())
            return l.isValid() && !r.isValid();
        const auto number = [](const QVariant& v) {
            const int type = v.metaType().id();
            return type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Double;
        };
        if (number(l) && number(r))
            return l.toDouble() < r.toDouble();
        return m_collator.compare(l.toString(), r.toString()) < 0;
    }

private:
    QCollator m_collator;
};

void set_up(QTableView* table)
{
    watch_widths(table);
    table->setVerticalHeader(new RowNumbers(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    // A value longer than its column ends in "…" on its one line (its tip shows it whole); wrapped,
    // its second line would be cut by the row's height.
    table->setWordWrap(false);
    // The arrows move between rows; Tab leaves the list for the next control.
    table->setTabKeyNavigation(false);
}

// The widest any column may be so that all of them fit in available: none when they fit as they
// are, else from MAX_COLUMN_WIDTH down in steps of 10 to no less than MIN_SHRUNK_COLUMN_WIDTH.
int column_cap(const std::vector<int>& widths, int available)
{
    auto total_at = [&](int cap) {
        int total = 0;
        for (int w : widths)
            total += qMin(w, cap);
        return total;
    };
    int cap =
        total_at(std::numeric_limits<int>::max()) <= available ? std::numeric_limits<int>::max() : MAX_COLUMN_WIDTH;
    while (cap > MIN_SHRUNK_COLUMN_WIDTH && total_at(cap) > available)
        cap -= 10;
    return cap;
}

} // namespace

QTableView* make_table_view(QAbstractItemModel* model, const QString& name)
{
    auto* view = new QTableView;
    set_up(view);
    auto* sorted = new ListSort(view);
    sorted->setSourceModel(model);
    view->setModel(sorted);
    QHeaderView* header = view->horizontalHeader();
    // Unsorted until the user clicks a header: the model's own order (newest first).
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorClearable(true);
    view->setSortingEnabled(true);
    view->setObjectName(name);
    return view;
}

QTableWidget* make_table_widget(const QStringList& headers)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
    set_up(table);
    table->setHorizontalHeaderLabels(headers);
    return table;
}

void fill_table_widget(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate)
{
    table->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const auto& [id, values] = rows[static_cast<size_t>(i)];
        const QVariant data = id ? QVariant(static_cast<qlonglong>(*id)) : QVariant();
        for (int j = 0; j < values.size() && j < table->columnCount(); ++j) {
            // A long value may be cut in its column; the tip shows it whole.
            auto* item = new QTableWidgetItem(values.at(j));
            item->setData(RECORD_ID_ROLE, data);
            item->setToolTip(values.at(j));
            if (decorate)
                decorate(i, j, *item);
            table->setItem(i, j, item);
        }
    }
    fit_columns(table);
}

// The first rows are a fair sample and keep this cheap at every refresh and keystroke.
void fit_columns(QTableView* table)
{
    if (widths_kept(table))
        return;
    QHeaderView* header = table->horizontalHeader();
    header->setResizeContentsPrecision(COLUMN_SAMPLE_ROWS);
    table->resizeColumnsToContents();
    const int columns = header->count();
    std::vector<int> widths;
    for (int j = 0; j < columns; ++j)
        widths.push_back(table->columnWidth(j));
    // When everything does not fit, the widest columns give way first (down to a floor), so the
    // short columns at the right, such as the status, stay in view.
    const int available = (table->isVisible() ? table->viewport()->width() : table->window()->width() - 60) -
                          table->verticalHeader()->width();
    const int cap = column_cap(widths, available);
    for (int j = 0; j + 1 < columns; ++j)
        table->setColumnWidth(j, qMin(widths[static_cast<size_t>(j)], cap));
    // Sizing to contents also sized the last column; hand it back to the stretch.
    header->setStretchLastSection(false);
    header->setStretchLastSection(true);
}

bool widths_kept(const QTableView* table)
{
    return table->horizontalHeader()->property(WIDTHS_KEPT).toBool();
}

void keep_widths(QTableView* table, bool kept)
{
    table->horizontalHeader()->setProperty(WIDTHS_KEPT, kept);
}

void watch_widths(QTableView* table)
{
    new WidthWatch(table);
}

std::optional<qint64> selected_id(const QAbstractItemView* view)
{
    const QItemSelectionModel* selection = view->selectionModel();
    if (!selection)
        return std::nullopt;
    // A cell left out of a short row carries nothing; its neighbours carry the row's id.
    for (const QModelIndex& index : selection->selectedIndexes())
        if (const QVariant data = index.data(RECORD_ID_ROLE); !data.isNull())
            return data.toLongLong();
    return std::nullopt;
}

int selected_row(const QAbstractItemView* view)
{
    const QModelIndexList selected = view->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

bool select_id(QTableView* view, qint64 id)
{
    view->clearSelection();
    const QAbstractItemModel* model = view->model();
    for (int r = 0; r < model->rowCount(); ++r) {
        const QVariant data = model->index(r, 0).data(RECORD_ID_ROLE);
        if (!data.isNull() && data.toLongLong() == id) {
            view->selectRow(r);
            return true;
        }
    }
    return false;
}

void set_tab_order(const std::vector<QWidget*>& widgets)
{
    for (std::size_t i = 1; i < widgets.size(); ++i)
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

QString failure_of(const char* what, const std::function<void()>& refresh)
{
    try {
        refresh();
    } catch (const std::exception& e) {
        return QString(QString::fromUtf8(what) + QStringLiteral(": ") + message_of(e));
    }
    return {};
}

void MoreRows::build(QVBoxLayout* layout, const QString& name, QObject* receiver,
                     const std::function<void()>& more_asked)
{
    auto* bar = new QHBoxLayout;
    button = new QPushButton(QStringLiteral("Показать ещё"));
    button->setObjectName(name);
    button->setAccessibleName(QStringLiteral("Показать ещё строки"));
    button->setToolTip(QString(QStringLiteral("Загрузить ещё ") + QString::number(LIST_PAGE_ROWS) +
                               QStringLiteral(" более старых строк")));
    button->setAccessibleDescription(button->toolTip());
    shown = new QLabel;
    shown->setObjectName(QString(name + QStringLiteral("_shown")));
    button->hide();
    shown->hide();
    QObject::connect(button, &QPushButton::clicked, receiver, [this, more_asked] {
        limit += LIST_PAGE_ROWS;
        more_asked();
    });
    bar->addWidget(shown);
    bar->addWidget(button);
    bar->addStretch(1);
    layout->addLayout(bar);
}

void MoreRows::show(qint64 shown_rows, const std::function<qint64()>& total_rows, qint64 fetched) const
{
    // Only a full page can have more behind it; a short one spares the count.
    const qint64 total = (fetched < 0 ? shown_rows : fetched) < limit ? shown_rows : total_rows();
    const bool more_exist = total > shown_rows;
    if (more_exist) {
        const QLocale russian(QLocale::Russian);
        shown->setText(QString(QStringLiteral("Показано ") + russian.toString(shown_rows) + QStringLiteral(" из ") +
                               russian.toString(total)));
    }
    shown->setVisible(more_exist);
    button->setVisible(more_exist);
}

} // namespace quillby
