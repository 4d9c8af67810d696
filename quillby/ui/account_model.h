#pragma once

#include "quillby/base/database.h"
#include "quillby/ui/table_view.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include <optional>
#include <vector>

class QAbstractItemView;

namespace quillby {

// The Accounts tab's list: one row per mail account, in the order given; read only.
class AccountModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // The account's record id, on every cell of its row.
    static constexpr int ID_ROLE = Qt::UserRole;
    enum Column : int { LABEL, PROVIDER, EMAIL, SERVER, LAST_SYNC, LAST_ERROR, COLUMN_COUNT };

    struct Account {
        qint64 id = 0;
        QStringList cells; // one text per column
        // The "Ошибка" cell's explanation of the stored error; empty when there is none to give.
        QString error_tip;
        // The stored last_sync_at, what its column sorts by; empty for an account never synchronised.
        QString last_sync;
    };

    // An accounts row as the list shows it. browser_sign_in: the account signs in through the browser,
    // where a refused token is no password problem and its stored message already says what to do.
    [[nodiscard]] static Account listed(const Row& row, bool browser_sign_in);

    explicit AccountModel(QObject* parent = nullptr);

    void set_accounts(std::vector<Account> accounts);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<Account> m_accounts;
    QIcon m_explained; // beside an error that has an explanation in its tip
};

} // namespace quillby
