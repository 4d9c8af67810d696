#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/connection_test.h"
#include "quillby/ui/desktop_browser.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/sync_controller.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <vector>

namespace quillby {

namespace {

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
Q_LOGGING_CATEGORY(lcWindow, "quillby.ui")
constexpr int MAX_COLUMN_WIDTH = 340;
constexpr int MIN_SHRUNK_COLUMN_WIDTH = 140;
constexpr int COLUMN_SAMPLE_ROWS = 50;

// A cell that keeps its text, its row's record id and its tool tip in members of its own; the tip,
// unless one is set, is its own text: a long sender, subject or path may be cut in its column and
// the tip shows it whole. A thousand-row list makes eight thousand cells, and giving each its roles
// through the item's list of values would cost an allocation or two per cell. Once the cell is in
// its table, a role is set as usual (the table hears of it), and a value set so wins.
class Cell : public QTableWidgetItem {
public:
    Cell(const QString& text, const QVariant& id) : QTableWidgetItem(UserType), m_text(text), m_id(id) {}
    [[nodiscard]] QVariant data(int role) const override
    {
        const QVariant set = QTableWidgetItem::data(role);
        if (set.isValid())
            return set;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole: return m_text;
        case Qt::UserRole: return m_id;
        case Qt::ToolTipRole: return m_tip.isValid() ? m_tip : data(Qt::DisplayRole);
        default: return set;
        }
    }
    void setData(int role, const QVariant& value) override
    {
        const bool own = role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::UserRole;
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            m_text = value.toString();
        else if (role == Qt::UserRole)
            m_id = value;
        else if (role == Qt::ToolTipRole && !tableWidget()) {
            m_tip = value;
            return;
        }
        if (tableWidget() || !own)
            QTableWidgetItem::setData(role, value); // tells the table, once the cell is in one
    }
    [[nodiscard]] QTableWidgetItem* clone() const override { return new Cell(*this); }

private:
    QString m_text;
    QVariant m_id;
    QVariant m_tip;
};

// One item per value, carrying the row's id, as many as the table has columns for; decorate, when
// given, finishes each before it is placed, while setting a role still costs nothing. The model's
// per-cell change signals are held back while filling (the view repaints once afterwards), which
// keeps a refresh of a thousand rows cheap.
// From first_row on: the rows before it stay, and only what is below them is repainted.
void fill_cells(QTableWidget* table, const std::vector<TableRow>& rows, const MainWindow::CellDecorator& decorate,
                int first_row = 0)
{
    table->setRowCount(first_row + static_cast<int>(rows.size()));
    const bool blocked = table->model()->blockSignals(true);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const auto& [id, values] = rows[static_cast<size_t>(i)];
        const QVariant data = id ? QVariant(static_cast<qlonglong>(*id)) : QVariant();
        for (int j = 0; j < values.size() && j < table->columnCount(); ++j) {
            auto* item = new Cell(values.at(j), data);
            if (decorate)
                decorate(i, j, *item);
            table->setItem(first_row + i, j, item);
        }
    }
    table->model()->blockSignals(blocked);
    QWidget* viewport = table->viewport();
    const int top = first_row == 0 ? 0 : table->rowViewportPosition(first_row);
    if (top < viewport->height())
        viewport->update(QRect(0, qMax(0, top), viewport->width(), viewport->height() - qMax(0, top)));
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

// Columns as wide as their texts, within reason, so that dates and names are not cut short;
// the last column keeps stretching over what is left. The first rows are a fair sample and
// keep this cheap at every refresh and keystroke.
void fit_columns(QTableWidget* table)
{
    table->horizontalHeader()->setResizeContentsPrecision(COLUMN_SAMPLE_ROWS);
    table->resizeColumnsToContents();
    std::vector<int> widths;
    for (int j = 0; j < table->columnCount(); ++j)
        widths.push_back(table->columnWidth(j));
    // When everything does not fit, the widest columns give way first (down to a floor), so the
    // short columns at the right, such as the status, stay in view.
    const int available = (table->isVisible() ? table->viewport()->width() : table->window()->width() - 60) -
                          table->verticalHeader()->width();
    const int cap = column_cap(widths, available);
    for (int j = 0; j + 1 < table->columnCount(); ++j)
        table->setColumnWidth(j, qMin(widths[static_cast<size_t>(j)], cap));
    // Sizing to contents also sized the last column; hand it back to the stretch.
    table->horizontalHeader()->setStretchLastSection(false);
    table->horizontalHeader()->setStretchLastSection(true);
}

} // namespace

MainWindow::MainWindow(Database& db, const QString& data_root, Prompter* prompter, BrowserOpener* browser,
                       FirstInbox first_inbox)
    : QMainWindow(nullptr), m_db(db), m_root(data_root), m_repo(db), m_credentials(),
      m_imap(db, QDir(data_root).filePath(QStringLiteral("staging"))), m_processor(db), m_first_inbox(first_inbox)
{
    if (!prompter) {
        m_own_prompter = std::make_unique<Prompter>();
        prompter = m_own_prompter.get();
    }
    if (!browser) {
        m_own_browser = std::make_unique<DesktopBrowser>();
        browser = m_own_browser.get();
    }
    m_browser = browser;
    m_prompter = prompter;

    setWindowTitle(QStringLiteral("Quillby — вложения из почты в правильные папки"));
    resize(1280, 800);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    setCentralWidget(m_tabs);

    build_inbox();
    build_processed();
    build_rules();
    build_undo();
    build_accounts();
    build_settings();
    build_export();
    build_sync_progress();

    // The window must come up even when stored data cannot be shown; the failure is reported.
    try {
        refresh_all();
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "first refresh failed:" << e.what();
        statusBar()->showMessage(QStringLiteral("Ошибка обновления: ") + message_of(e));
    }
}

MainWindow::~MainWindow()
{
    if (m_test) {
        m_test->disconnect(this);
        m_test->cancel();
        m_test->wait();
    }
    stop_worker();
}

QTableWidget* MainWindow::table(const QStringList& headers)
{
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()));
    t->setVerticalHeader(new RowNumbers(t));
    t->setHorizontalHeaderLabels(headers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->horizontalHeader()->setStretchLastSection(true);
    return t;
}

void MainWindow::populate(QTableWidget* table, const std::vector<TableRow>& rows)
{
    populate(table, rows, {});
}

void MainWindow::populate(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate)
{
    fill_cells(table, rows, decorate);
    fit_columns(table);
}

void MainWindow::fill_rows(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate,
                           int first_row)
{
    fill_cells(table, rows, decorate, first_row);
}

std::optional<qint64> MainWindow::selected_id(QTableWidget* table) const
{
    const auto items = table->selectedItems();
    if (items.isEmpty())
        return std::nullopt;
    const QVariant data = items.first()->data(Qt::UserRole);
    if (data.isNull())
        return std::nullopt;
    return data.toLongLong();
}

void MainWindow::refresh_all()
{
    if (m_first_inbox == FirstInbox::first_screen_first)
        start_inbox();
    else
        refresh_inbox();
    // The history lists are filled when their tab is shown or their table is asked for: a long
    // history would otherwise weigh on every start and every refresh.
    m_processed_stale = true;
    m_undo_stale = true;
    refresh_rules();
    refresh_accounts();
    refresh_shown();
}

QString MainWindow::default_output_root()
{
    return QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral("Documents/Quillby")));
}

void MainWindow::build_more(QVBoxLayout* layout, const QString& name, MoreRows& more, const char* what,
                            void (MainWindow::*refresh)())
{
    auto* bar = new QHBoxLayout;
    more.button = new QPushButton(QStringLiteral("Показать ещё"));
    more.button->setObjectName(name);
    more.button->setToolTip(
        QString(QStringLiteral("Загрузить ещё ") + QString::number(PAGE_ROWS) + QStringLiteral(" более старых строк")));
    more.shown = new QLabel;
    more.shown->setObjectName(QString(name + QStringLiteral("_shown")));
    more.button->hide();
    more.shown->hide();
    connect(more.button, &QPushButton::clicked, this, [this, &more, what, refresh] {
        more.limit += PAGE_ROWS;
        guarded(what, refresh);
    });
    bar->addWidget(more.shown);
    bar->addWidget(more.button);
    bar->addStretch(1);
    layout->addLayout(bar);
}

void MainWindow::show_more(const MoreRows& more, qint64 shown, const std::function<qint64()>& total_rows,
                           qint64 fetched)
{
    // Only a full page can have more behind it; a short one spares the count.
    const qint64 total = (fetched < 0 ? shown : fetched) < more.limit ? shown : total_rows();
    const bool more_exist = total > shown;
    if (more_exist) {
        const QLocale russian(QLocale::Russian);
        more.shown->setText(QString(QStringLiteral("Показано ") + russian.toString(shown) + QStringLiteral(" из ") +
                                    russian.toString(total)));
    }
    more.shown->setVisible(more_exist);
    more.button->setVisible(more_exist);
}

void MainWindow::build_export()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* button = new QPushButton(QStringLiteral("Экспорт CSV"));
    button->setObjectName(QStringLiteral("export_csv"));
    connect(button, &QPushButton::clicked, this, &MainWindow::export_log_csv);
    layout->addWidget(button);
    layout->addStretch(1);
    m_tabs->addTab(page, QStringLiteral("Export"));
}

} // namespace quillby
