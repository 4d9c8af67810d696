#pragma once

#include "quillby/ui/table_view.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

namespace quillby {

// The rows of a history list (Processed, Undo): each row's record id and its cells' texts, every
// cell its own tip, for a value its column cuts short.
class HistoryModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit HistoryModel(QStringList headers, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The list becomes these rows.
    // The list becomes these rows. sort_keys: per row, what each column sorts by where it is not
    // the text shown (a stored timestamp under a local time); empty or missing: the text.
    void reset(std::vector<TableRow> rows, std::vector<QStringList> sort_keys = {});

private:
    QStringList m_headers;
    std::vector<TableRow> m_rows;
    std::vector<QStringList> m_sort_keys;
};

} // namespace quillby
