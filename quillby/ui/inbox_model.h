#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillby {

// Why a DANGEROUS or DUPLICATE row cannot simply be filed: shown by an icon, a soft background and
// the reason in the row's tips.
struct InboxMark {
    bool dangerous = false;
    QString reason;
};

// One attachment as the Inbox lists it.
struct InboxRow {
    qint64 id = 0;
    QStringList cells; // one text per column
    QString folder;    // the whole suggested folder, the "Папка" cell's tip
    std::optional<InboxMark> mark;
    QString received; // the message's stored received_at, what the "Дата" column sorts by
};

// The Inbox's rows. It may count more rows than it holds: those after the held ones stand empty
// until the rest of the page is read.
class InboxModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int DATE_COLUMN = 0;
    static constexpr int FOLDER_COLUMN = 5;
    static constexpr int STATUS_COLUMN = 7;

    explicit InboxModel(QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The list becomes these rows.
    void reset(std::vector<InboxRow> rows);
    // rows come after the held ones, into the empty rows first; the list ends with them.
    void append(std::vector<InboxRow> rows);
    // count rows in all: empty ones after the held rows, or the held rows cut short.
    void set_row_count(int count);
    // How many rows are held (the rest of the count stands empty).
    [[nodiscard]] int held() const { return static_cast<int>(m_rows.size()); }

private:
    [[nodiscard]] QVariant tip(const InboxRow& row, int column) const;
    void load_icons(const std::vector<InboxRow>& rows);

    std::vector<InboxRow> m_rows;
    int m_count = 0;
    // Made once the first marked row comes.
    QIcon m_critical;
    QIcon m_warning;
};

} // namespace quillby
