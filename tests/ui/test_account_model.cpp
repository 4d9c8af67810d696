// The Accounts list's model: what each cell shows and explains, and the id every row carries.
#include "quillby/ui/account_model.h"

#include <QTableView>
#include <QtTest>

#include <memory>

using namespace quillby;

namespace {

Row account_row(qint64 id, const QString& provider, const QString& host, const QString& last_sync,
                const QString& last_error)
{
    static const auto columns = std::make_shared<const QStringList>(QStringList{
        QStringLiteral("id"), QStringLiteral("label"), QStringLiteral("provider"), QStringLiteral("email"),
        QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("last_sync_at"), QStringLiteral("last_error")});
    return Row(columns, {id, QStringLiteral("Работа"), provider, QStringLiteral("me@example.org"), host, 993,
                         last_sync.isNull() ? QVariant() : QVariant(last_sync), last_error});
}

const QString REFUSED = QStringLiteral("[AUTHENTICATIONFAILED] Invalid credentials (Failure)");

} // namespace

class AccountModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cells_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("last_sync");
        QTest::addColumn<QString>("last_error");
        QTest::addColumn<bool>("browser");
        QTest::addColumn<QString>("shown_sync");
        QTest::addColumn<QString>("tip_adds"); // what the error cell's tip says below the error; empty: nothing
        QTest::newRow("never synchronised")
            << QStringLiteral("Generic IMAP") << QString() << QString() << false << QStringLiteral("—") << QString();
        QTest::newRow("refused app password")
            << QStringLiteral("Gmail") << QStringLiteral("2025-01-01 10:00:00") << REFUSED << false
            << QStringLiteral("01.01.2025 13:00") << QStringLiteral("«Пароли приложений»");
        QTest::newRow("refused browser sign-in") << QStringLiteral("Gmail") << QStringLiteral("2025-01-01 10:00:00")
                                                 << REFUSED << true << QStringLiteral("01.01.2025 13:00") << QString();
        QTest::newRow("error without a server code")
            << QStringLiteral("Gmail") << QString() << QStringLiteral("Connection refused") << false
            << QStringLiteral("—") << QString();
    }
    void cells()
    {
        QFETCH(QString, provider);
        QFETCH(QString, last_sync);
        QFETCH(QString, last_error);
        QFETCH(bool, browser);
        QFETCH(QString, shown_sync);
        QFETCH(QString, tip_adds);
        AccountModel model;
        model.set_accounts({AccountModel::listed(
            account_row(7, provider, QStringLiteral("imap.gmail.com"), last_sync, last_error), browser)});
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.columnCount(), 6);
        const auto text = [&](int column, int role) { return model.index(0, column).data(role).toString(); };
        const QStringList shown{text(0, Qt::DisplayRole), text(1, Qt::DisplayRole), text(2, Qt::DisplayRole),
                                text(3, Qt::DisplayRole), text(4, Qt::DisplayRole), text(5, Qt::DisplayRole)};
        QCOMPARE(shown, (QStringList{QStringLiteral("Работа"), provider, QStringLiteral("me@example.org"),
                                     QStringLiteral("imap.gmail.com:993"), shown_sync, last_error}));
        // A cell's tip is its whole text, so that a cut one can be read.
        QCOMPARE(text(AccountModel::SERVER, Qt::ToolTipRole), QStringLiteral("imap.gmail.com:993"));
        const QString tip = text(AccountModel::LAST_ERROR, Qt::ToolTipRole);
        const QVariant icon = model.index(0, AccountModel::LAST_ERROR).data(Qt::DecorationRole);
        if (tip_adds.isEmpty()) {
            QCOMPARE(tip, last_error);
            QVERIFY(!icon.isValid());
        } else {
            QVERIFY2(tip.startsWith(QString(last_error + QStringLiteral("\n\n"))), qPrintable(tip));
            QVERIFY2(tip.contains(tip_adds), qPrintable(tip));
            QVERIFY(!icon.value<QIcon>().isNull());
        }
        for (int column = 0; column < model.columnCount(); ++column) {
            QCOMPARE(model.index(0, column).data(AccountModel::ID_ROLE).toLongLong(), 7);
            QCOMPARE(model.flags(model.index(0, column)), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
    }

    void headers()
    {
        AccountModel model;
        QStringList titles;
        for (int column = 0; column < model.columnCount(); ++column)
            titles << model.headerData(column, Qt::Horizontal).toString();
        QCOMPARE(titles, (QStringList{QStringLiteral("Название"), QStringLiteral("Провайдер"), QStringLiteral("Email"),
                                      QStringLiteral("IMAP"), QStringLiteral("Последняя синхронизация"),
                                      QStringLiteral("Ошибка")}));
    }

    void selected_id_is_the_selected_rows_account()
    {
        AccountModel model;
        model.set_accounts(
            {AccountModel::listed(account_row(3, QStringLiteral("Gmail"), QStringLiteral("a"), {}, {}), false),
             AccountModel::listed(account_row(9, QStringLiteral("Gmail"), QStringLiteral("b"), {}, {}), false)});
        QTableView view;
        view.setModel(&model);
        view.setSelectionBehavior(QAbstractItemView::SelectRows);
        QCOMPARE(selected_id(&view), std::nullopt);
        view.selectRow(1);
        QCOMPARE(selected_id(&view), std::optional<qint64>(9));
        view.selectRow(0);
        QCOMPARE(selected_id(&view), std::optional<qint64>(3));
        view.clearSelection();
        QCOMPARE(selected_id(&view), std::nullopt);
    }
};

QTEST_MAIN(AccountModelTest)
#include "test_account_model.moc"
