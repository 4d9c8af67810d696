#include "quillby/ui/history_model.h"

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
    case Qt::DisplayRole:
    case Qt::ToolTipRole: return index.column() < cells.size() ? cells.at(index.column()) : QString();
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

void HistoryModel::reset(std::vector<TableRow> rows, std::vector<QStringList> sort_keys)
{
    beginResetModel();
    m_rows = std::move(rows);
    m_sort_keys = std::move(sort_keys);
    endResetModel();
}

} // namespace quillby
