/*
 * Presents mail accounts as a flat, read-only table. listed turns a database row into finished
 * cell texts, plus the id and the raw sync time that the cells do not show as such; set_accounts
 * swaps in a whole list of these records, and data picks from them by role.
 */
#include "quillby/ui/account_model.h"

#include "quillby/base/text.h"
#include "quillby/mail/sign_in_help.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QStyle>

namespace quillby {

AccountModel::Account AccountModel::listed(const Row& row, bool browser_sign_in)
{
    Account account;
    account.id = row.integer(QStringLiteral("id"));
    const QString host = row.text(QStringLiteral("host"));
    const QString provider = row.text(QStringLiteral("provider"));
    const QString last = row.text(QStringLiteral("last_sync_at"));
    const QString error = row.text(QStringLiteral("last_error"));
    // Cells are looked up by column number, so this order must agree with the header titles and
    // with constants such as LAST_SYNC and LAST_ERROR.
    account.cells = {row.text(QStringLiteral("label")),
                     provider,
                     row.text(QStringLiteral("email")),
                     QString(host + QLatin1Char(':') + QString::number(row.integer(QStringLiteral("port")))),
                     last.isEmpty() ? QStringLiteral("—") : display_time(last),
                     error};
    // Sorting uses this stored text, not the display form. It is empty where the cell shows a
    // dash.
    account.last_sync = last;
    // Help is looked up only for an error on an account without browser sign-in. Otherwise
    // error_tip stays empty, which data() takes as the sign to show no icon and the plain text as
    // the tip.
    if (!error.isEmpty() && !browser_sign_in) {
        const QString help = sign_in_help(provider, host, error);
        if (!help.isEmpty())
            account.error_tip = with_sign_in_help(error, help);
    }
    return account;
}

// The icon is fetched from the style once, so a QApplication must exist before a model is made.
AccountModel::AccountModel(QObject* parent)
    : QAbstractTableModel(parent), m_explained(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation))
{
}

void AccountModel::set_accounts(std::vector<Account> accounts)
{
    // The reset makes views drop their old indexes; a row number kept from before may now mean
    // another account.
    beginResetModel();
    m_accounts = std::move(accounts);
    endResetModel();
}

int AccountModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_accounts.size());
}

int AccountModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant AccountModel::data(const QModelIndex& index, int role) const
{
    // Keeps the row within m_accounts, whose operator[] does no check of its own.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Account& account = m_accounts[static_cast<std::size_t>(index.row())];
    const bool explained = index.column() == LAST_ERROR && !account.error_tip.isEmpty();
    switch (role) {
    case Qt::DisplayRole: return account.cells.value(index.column());
    // A long label or address may be cut in its column; the tip shows it whole.
    case Qt::ToolTipRole: return explained ? account.error_tip : account.cells.value(index.column());
    case Qt::DecorationRole: return explained ? QVariant(m_explained) : QVariant();
    // The same in every column, so the account can be identified from any cell of its row.
    case ID_ROLE: return QVariant(static_cast<qlonglong>(account.id));
    case SORT_ROLE: return index.column() == LAST_SYNC ? account.last_sync : account.cells.value(index.column());
    default: return {};
    }
}

QVariant AccountModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const QStringList titles = {QStringLiteral("Название"),
                                       QStringLiteral("Провайдер"),
                                       QStringLiteral("Email"),
                                       QStringLiteral("IMAP"),
                                       QStringLiteral("Последняя синхронизация"),
                                       QStringLiteral("Ошибка")};
    return titles.value(section);
}

Qt::ItemFlags AccountModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace quillby
