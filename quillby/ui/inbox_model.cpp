/*
 * Feeds the attachment table from rows in memory while letting the list be longer than what is
 * held. m_count is the length the view is told and held() is the number of real rows; between
 * calls m_count is never below held(), and the rows past held() give no data. A caller can set the
 * first rows, widen the list with empty ones and then append the rest into them. Each change of
 * length is announced to the view around the change itself, so selection and scrolling can follow.
 */
#include "quillby/ui/inbox_model.h"

#include "quillby/ui/palette_colours.h"
#include "quillby/ui/table_view.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QStyle>

namespace quillby {

namespace {

// The order is tied to the column constants: "Дата" is 0, "Папка" 5 and "Статус" 7. The size of
// this list is also the column count.
const QStringList HEADERS{QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Тема"),
                          QStringLiteral("Файл"), QStringLiteral("Тип"),         QStringLiteral("Папка"),
                          QStringLiteral("Имя"),  QStringLiteral("Статус")};

const QColor DANGEROUS_TINT(0xfd, 0xe4, 0xe1);
const QColor DUPLICATE_TINT(0xfd, 0xf3, 0xd8);

} // namespace

InboxModel::InboxModel(QObject* parent) : QAbstractTableModel(parent) {}

int InboxModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a cell, and cells in a flat table have no children.
    return parent.isValid() ? 0 : m_count;
}

int InboxModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(HEADERS.size());
}

QVariant InboxModel::data(const QModelIndex& index, int role) const
{
    // An empty row answers nothing for every role, the record id included, so it cannot be
    // mistaken for a record.
    if (!index.isValid() || index.row() >= held())
        return {};
    const InboxRow& row = m_rows[static_cast<size_t>(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole: return column < row.cells.size() ? row.cells.at(column) : QString();
    case RECORD_ID_ROLE: return static_cast<qlonglong>(row.id);
    case SORT_ROLE:
        // The stored time is preferred to the displayed text for sorting; a row without one falls
        // back to its cell text.
        if (column == DATE_COLUMN && !row.received.isEmpty())
            return row.received;
        return column < row.cells.size() ? row.cells.at(column) : QString();
    case Qt::ToolTipRole: return tip(row, column);
    case Qt::BackgroundRole:
        // A soft red or yellow in a light palette, a dark shade of it in a dark one; the text always reads.
        if (row.mark)
            return QBrush(
                tinted_background(row.mark->dangerous ? DANGEROUS_TINT : DUPLICATE_TINT, QGuiApplication::palette()));
        return {};
    case Qt::ForegroundRole:
        if (row.mark)
            return QBrush(QGuiApplication::palette().color(QPalette::Text));
        return {};
    case Qt::DecorationRole:
        if (row.mark && column == STATUS_COLUMN)
            return row.mark->dangerous ? m_critical : m_warning;
        return {};
    default: return {};
    }
}

// A cell's own text, which its column may cut; the folder's whole path; and a mark's reason.
QVariant InboxModel::tip(const InboxRow& row, int column) const
{
    const QString own =
        column == FOLDER_COLUMN ? row.folder : (column < row.cells.size() ? row.cells.at(column) : QString());
    if (!row.mark)
        return own;
    // The status cell gives the reason alone; other cells of a marked row give their own text,
    // then the reason on a second line.
    if (column == STATUS_COLUMN)
        return row.mark->reason;
    return QString(own + QLatin1Char('\n') + row.mark->reason);
}

QVariant InboxModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < HEADERS.size())
        return HEADERS.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags InboxModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void InboxModel::reset(std::vector<InboxRow> rows)
{
    // Runs before the rows are moved away below, and so that the icons exist when the view first
    // asks for them.
    load_icons(rows);
    beginResetModel();
    m_rows = std::move(rows);
    m_count = held();
    endResetModel();
}

// With 50 rows held, a count of 80 and 100 new rows, end is 150 and filled is 80: the first 30
// fill rows 50 to 79 and the other 70 are inserted as 80 to 149. With a count of 200, the list is
// first cut to 150 and all 100 go into empty rows.
void InboxModel::append(std::vector<InboxRow> rows)
{
    load_icons(rows);
    const int first = held();
    const int end = first + static_cast<int>(rows.size());
    set_row_count(qMax(first, qMin(m_count, end))); // the empty rows the new ones do not fill go
    const int filled = m_count;                     // rows [first, filled) stand empty and take the first new ones
    m_rows.reserve(static_cast<size_t>(end));
    const auto split = rows.begin() + (filled - first);
    // These rows already count for the view, so only their contents are announced as changed, not
    // an insertion.
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(split));
    if (filled > first)
        Q_EMIT dataChanged(index(first, 0), index(filled - 1, columnCount() - 1));
    if (end > filled) {
        beginInsertRows({}, filled, end - 1);
        m_rows.insert(m_rows.end(), std::make_move_iterator(split), std::make_move_iterator(rows.end()));
        m_count = end;
        endInsertRows();
    }
}

// A negative count is taken as 0, and an unchanged count sends no signals. Growing adds no
// InboxRow, only a larger m_count.
void InboxModel::set_row_count(int count)
{
    count = qMax(0, count);
    if (count > m_count) {
        beginInsertRows({}, m_count, count - 1);
        m_count = count;
        endInsertRows();
    } else if (count < m_count) {
        beginRemoveRows({}, count, m_count - 1);
        m_count = count;
        // Removing empty rows leaves m_rows alone; held rows are cut only when the new count is
        // below them.
        if (held() > count)
            m_rows.resize(static_cast<size_t>(count));
        endRemoveRows();
    }
}

void InboxModel::load_icons(const std::vector<InboxRow>& rows)
{
    // One icon stands for both, as they are loaded together; later calls return here at once.
    if (!m_critical.isNull())
        return;
    for (const InboxRow& row : rows)
        if (row.mark) {
            m_critical = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
            m_warning = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            return;
        }
}

} // namespace quillby
