#pragma once

#include "quillby/ui/table_view.h"

#include <QAbstractTableModel>
#include <QIcon>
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

    // The list becomes these rows. sort_keys: per row, what each column sorts by where it is not
    // the text shown (a stored timestamp under a local time); empty or missing: the text. notes: per
    // row, a line added under every cell's tip, and a small mark in the note column; empty: none.
    void reset(std::vector<TableRow> rows, std::vector<QStringList> sort_keys = {}, std::vector<QString> notes = {});
    // rows, with their sort keys and notes as for reset(), come after the rows held.
    void append(std::vector<TableRow> rows, std::vector<QStringList> sort_keys = {}, std::vector<QString> notes = {});
    // The column whose cell carries the mark of a row with a note; -1: none.
    void set_note_column(int column) { m_note_column = column; }

private:
    [[nodiscard]] QString note_of(int row) const;
    void load_icon(const std::vector<QString>& notes);

    QStringList m_headers;
    std::vector<TableRow> m_rows;
    std::vector<QStringList> m_sort_keys;
    std::vector<QString> m_notes;
    int m_note_column = -1;
    // Made once the first row with a note comes.
    QIcon m_note_icon;
};

} // namespace quillby
