// Accounts tab: the mailboxes the application polls, their dialog and the connection test.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/mail/mailbox_state.h"
#include "quillby/ui/account_dialog.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/sync_worker.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quillby {

namespace {

const QString ACCOUNT = QStringLiteral("Почтовый аккаунт");
const QString IMAP = QStringLiteral("IMAP");

QPushButton* button(const QString& text, const char* name)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

} // namespace

void MainWindow::build_accounts()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* bar = new QHBoxLayout;
    auto* add = button(QStringLiteral("Добавить"), "add_account");
    auto* edit = button(QStringLiteral("Изменить"), "edit_account");
    auto* test = button(QStringLiteral("Проверить подключение"), "test_account");
    auto* remove = button(QStringLiteral("Удалить"), "delete_account");
    connect(add, &QPushButton::clicked, this, &MainWindow::add_account);
    connect(edit, &QPushButton::clicked, this, &MainWindow::edit_account);
    connect(test, &QPushButton::clicked, this, &MainWindow::test_account);
    connect(remove, &QPushButton::clicked, this, &MainWindow::delete_account);
    for (QPushButton* b : {add, edit, test, remove})
        bar->addWidget(b);
    // Editing, testing and deleting act on the selected account only.
    m_edit_account = edit;
    m_test_account = test;
    m_delete_account = remove;
    for (QPushButton* b : {edit, test, remove})
        b->setToolTip(QStringLiteral("Выберите аккаунт в таблице"));
    bar->addStretch(1);
    layout->addLayout(bar);
    m_account_table =
        table({QStringLiteral("Название"), QStringLiteral("Провайдер"), QStringLiteral("Email"), QStringLiteral("IMAP"),
               QStringLiteral("Последняя синхронизация"), QStringLiteral("Ошибка")});
    m_account_table->setObjectName(QStringLiteral("account_table"));
    connect(m_account_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::update_buttons);
    layout->addWidget(m_account_table);
    m_tabs->addTab(page, QStringLiteral("Accounts"));
}

void MainWindow::refresh_accounts()
{
    std::vector<TableRow> rows;
    for (const Row& row : m_repo.accounts()) {
        const QString last = row.text(QStringLiteral("last_sync_at"));
        rows.push_back({row.integer(QStringLiteral("id")),
                        {row.text(QStringLiteral("label")), row.text(QStringLiteral("provider")),
                         row.text(QStringLiteral("email")),
                         QString(row.text(QStringLiteral("host")) + QLatin1Char(':') +
                                 QString::number(row.integer(QStringLiteral("port")))),
                         last.isEmpty() ? QStringLiteral("—") : last, row.text(QStringLiteral("last_error"))}});
    }
    populate(m_account_table, rows);
    update_buttons();
    update_inbox_hint();
}

void MainWindow::add_account()
{
    AccountDialog dialog(this, std::nullopt);
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;
    std::optional<qint64> id;
    try {
        id = m_repo.save_account(dialog.data());
        m_credentials.save(*id, dialog.password()->text());
    } catch (const std::exception& e) {
        QString message = message_of(e);
        // Without its password the new account could never sync; take the row back out.
        if (id) {
            try {
                m_repo.delete_account(*id);
            } catch (const std::exception& again) {
                message += QString(QStringLiteral("\n") + message_of(again));
            }
        }
        m_prompter->critical(this, ACCOUNT, message);
    }
    guarded("Accounts", &MainWindow::refresh_accounts);
}

void MainWindow::edit_account()
{
    const auto id = selected_id(m_account_table);
    if (!id)
        return;
    std::optional<Row> row;
    try {
        row = m_repo.account(*id);
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
        return;
    }
    if (!row) {
        guarded("Accounts", &MainWindow::refresh_accounts);
        return;
    }
    AccountDialog dialog(this, row);
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;
    try {
        m_repo.save_account(dialog.data(), *id);
        if (!dialog.password()->text().isEmpty())
            m_credentials.save(*id, dialog.password()->text());
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
    }
    guarded("Accounts", &MainWindow::refresh_accounts);
}

void MainWindow::delete_account()
{
    const auto id = selected_id(m_account_table);
    if (!id)
        return;
    const QString busy = QStringLiteral("Идёт синхронизация почты. Удалите аккаунт после её окончания.");
    if (m_worker && m_worker->isRunning()) {
        m_prompter->warning(this, QStringLiteral("Удаление"), busy);
        return;
    }

    QString text = QStringLiteral("Удалить аккаунт и локальные метаданные?");
    try {
        const qint64 filed = m_repo.filed_action_count(*id);
        if (filed > 0)
            text += QString(QStringLiteral("\n\nЗаписей о разложенных файлах: ") + QString::number(filed) +
                            QStringLiteral(". Они будут удалены из журнала (вкладка Undo), а сами разложенные "
                                           "файлы останутся на своих местах."));
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
        return;
    }
    if (m_prompter->question(this, QStringLiteral("Удаление"), text) != QMessageBox::Yes)
        return;
    // A synchronisation may have started while the question was open.
    if (m_worker && m_worker->isRunning()) {
        m_prompter->warning(this, QStringLiteral("Удаление"), busy);
        return;
    }

    try {
        // A later account may get the same id; it must not inherit this one's mailbox state.
        m_repo.delete_account(*id, [&] { forget_mailbox_states(m_db, *id); });
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
        return;
    }
    // Only now that the account is gone: a failed delete above must still find its password.
    try {
        m_credentials.remove(*id);
    } catch (const std::exception& e) {
        m_prompter->warning(
            this, ACCOUNT,
            QString(QStringLiteral("Аккаунт удалён, но его пароль не удалось убрать из хранилища: ") + message_of(e)));
    }
    try {
        refresh_all();
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
    }
}

void MainWindow::test_account()
{
    const auto id = selected_id(m_account_table);
    if (!id)
        return;
    try {
        const std::optional<Row> row = m_repo.account(*id);
        if (!row)
            return;
        const std::optional<QString> password = m_credentials.get(*id);
        if (!password || password->isEmpty()) {
            m_prompter->critical(this, IMAP,
                                 QStringLiteral("Для этого аккаунта не сохранён пароль. Нажмите «Изменить» и "
                                                "введите пароль приложения или токен."));
            return;
        }
        if (m_imap.check(*row, password))
            m_prompter->information(this, IMAP, QStringLiteral("Подключение успешно"));
        else
            m_prompter->warning(this, IMAP,
                                QStringLiteral("Вход выполнен, но сервер отказал в списке папок (LIST). Проверьте "
                                               "права доступа аккаунта к IMAP."));
    } catch (const std::exception& e) {
        m_prompter->critical(this, IMAP, message_of(e));
    }
}

} // namespace quillby
