#include "quillby/ui/history_model.h"

#include <QApplication>
#include <QStyle>

namespace quillby {

HistoryModel::HistoryModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), m_headers(std::move(headers))
{
}

int HistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& [id, cells] = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
    case SORT_ROLE:
        if (static_cast<size_t>(index.row()) < m_sort_keys.size()) {
            const QStringList& keys = m_sort_keys[static_cast<size_t>(index.row())];
            if (index.column() < keys.size() && !keys.at(index.column()).isEmpty())
                return keys.at(index.column());
        }
        return index.column() < cells.size() ? cells.at(index.column()) : QString();
    case Qt::DisplayRole: return index.column() < cells.size() ? cells.at(index.column()) : QString();
    case Qt::ToolTipRole: {
        const QString own = index.column() < cells.size() ? cells.at(index.column()) : QString();
        const QString note = note_of(index.row());
        if (note.isEmpty())
            return own;
        return own.isEmpty() ? note : QString(own + QLatin1Char('\n') + note);
    }
    case Qt::DecorationRole:
        if (index.column() == m_note_column && !note_of(index.row()).isEmpty())
            return m_note_icon;
        return {};
    case RECORD_ID_ROLE: return id ? QVariant(static_cast<qlonglong>(*id)) : QVariant();
    default: return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_headers.size())
        return m_headers.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

QString HistoryModel::note_of(int row) const
{
    return static_cast<size_t>(row) < m_notes.size() ? m_notes[static_cast<size_t>(row)] : QString();
}

void HistoryModel::load_icon(const std::vector<QString>& notes)
{
    if (!m_note_icon.isNull())
        return;
    for (const QString& note : notes)
        if (!note.isEmpty()) {
            m_note_icon = QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView);
            return;
        }
}

void HistoryModel::reset(std::vector<TableRow> rows, std::vector<QStringList> sort_keys, std::vector<QString> notes)
{
    load_icon(notes);
    beginResetModel();
    m_rows = std::move(rows);
    m_sort_keys = std::move(sort_keys);
    m_notes = std::move(notes);
    endResetModel();
}

void HistoryModel::append(std::vector<TableRow> rows, std::vector<QStringList> sort_keys, std::vector<QString> notes)
{
    if (rows.empty())
        return;
    load_icon(notes);
    const auto first = m_rows.size();
    const auto end = first + rows.size();
    beginInsertRows({}, static_cast<int>(first), static_cast<int>(end) - 1);
    // Keys and notes stay aligned with the rows whatever was given for the earlier ones.
    m_sort_keys.resize(first);
    m_notes.resize(first);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    m_sort_keys.insert(m_sort_keys.end(), std::make_move_iterator(sort_keys.begin()),
                       std::make_move_iterator(sort_keys.end()));
    m_notes.insert(m_notes.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    endInsertRows();
}

} // namespace quillby
