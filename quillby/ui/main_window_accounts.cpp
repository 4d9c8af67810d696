// Accounts tab: the mailboxes the application polls, their dialog and the connection test.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/mail/mailbox_state.h"
#include "quillby/mail/oauth.h"
#include "quillby/mail/sign_in_help.h"
#include "quillby/mail/sync_run.h"
#include "quillby/ui/account_dialog.h"
#include "quillby/ui/connection_test.h"
#include "quillby/ui/message_box.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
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
    // While a test runs the window stays usable; this says so and offers to give up on it.
    m_test_button = test;
    m_test_status = new QLabel;
    m_test_status->setObjectName(QStringLiteral("test_status"));
    m_test_status->hide();
    m_test_cancel = button(QStringLiteral("Отменить проверку"), "cancel_test");
    m_test_cancel->hide();
    connect(m_test_cancel, &QPushButton::clicked, this, &MainWindow::cancel_test);
    bar->addWidget(m_test_status);
    bar->addWidget(m_test_cancel);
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
    explain_account_errors();
}

void MainWindow::add_account()
{
    AccountDialog dialog(this, std::nullopt, oauth_setup(std::nullopt));
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;
    std::optional<qint64> id;
    try {
        id = m_repo.save_account(dialog.data());
        const bool oauth = dialog.sign_in_method() == QString::fromUtf16(SIGN_IN_OAUTH);
        m_credentials.save(*id, oauth ? QString() : dialog.password()->text());
        store_sign_in(*id, dialog, true);
    } catch (const std::exception& e) {
        QString message = message_of(e);
        // Without its password the new account could never sync; take the row back out.
        if (id) {
            try {
                m_repo.delete_account(*id, [&] { forget_sign_in_method(m_db, *id); });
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
    std::optional<AccountDialog> dialog_holder;
    try {
        dialog_holder.emplace(this, row, oauth_setup(*id));
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
        return;
    }
    AccountDialog& dialog = *dialog_holder;
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;
    try {
        m_repo.save_account(dialog.data(), *id);
        if (dialog.sign_in_method() != QString::fromUtf16(SIGN_IN_OAUTH) && !dialog.password()->text().isEmpty())
            m_credentials.save(*id, dialog.password()->text());
        // Tokens are the provider's: after a change of provider only a new sign-in counts.
        store_sign_in(*id, dialog, dialog.provider()->currentText() != row->text(QStringLiteral("provider")));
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
    if (worker() && worker()->isRunning()) {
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
    if (worker() && worker()->isRunning()) {
        m_prompter->warning(this, QStringLiteral("Удаление"), busy);
        return;
    }

    try {
        // A later account may get the same id; it must not inherit this one's mailbox state.
        m_repo.delete_account(*id, [&] {
            forget_mailbox_states(m_db, *id);
            forget_sign_in_method(m_db, *id);
        });
    } catch (const std::exception& e) {
        m_prompter->critical(this, ACCOUNT, message_of(e));
        return;
    }
    // Only now that the account is gone: a failed delete above must still find its password.
    try {
        m_credentials.remove(*id);
        m_credentials.remove_tokens(*id);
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
    // One test at a time; a cancelled one is let finish first (a fraction of a second).
    if (!id || (m_test && m_test->isRunning()))
        return;
    std::optional<Row> row;
    std::optional<QString> password;
    std::optional<OAuthJob> oauth;
    try {
        row = m_repo.account(*id);
        if (!row)
            return;
        if (sign_in_method(m_db, *id) == QString::fromUtf16(SIGN_IN_OAUTH)) {
            oauth = oauth_job(*row);
            if (!oauth->problem.isEmpty()) {
                m_prompter->critical(this, IMAP, oauth->problem);
                return;
            }
        } else {
            // The credential store answers through this thread's event loop, so it is read here.
            password = m_credentials.get(*id);
        }
    } catch (const std::exception& e) {
        m_prompter->critical(this, IMAP, message_of(e));
        return;
    }
    if (!oauth && (!password || password->isEmpty())) {
        m_prompter->critical(this, IMAP,
                             QStringLiteral("Для этого аккаунта не сохранён пароль. Нажмите «Изменить» и "
                                            "введите пароль приложения или токен."));
        return;
    }
    m_test = std::make_unique<ConnectionTest>(m_imap, *row, password);
    connect(m_test.get(), &ConnectionTest::succeeded, this, &MainWindow::test_succeeded, Qt::QueuedConnection);
    connect(m_test.get(), &ConnectionTest::failed, this, &MainWindow::test_failed, Qt::QueuedConnection);
    connect(m_test.get(), &ConnectionTest::finished, this, &MainWindow::test_finished, Qt::QueuedConnection);
    connect_test_tokens();
    if (oauth) {
        m_test->use_oauth(*oauth->provider, *oauth->tokens);
        connect(m_test.get(), &ConnectionTest::sign_in_required, this, &MainWindow::oauth_sign_in_required,
                Qt::QueuedConnection);
    }
    show_testing(true, QStringLiteral("Проверка подключения к %1:%2…")
                           .arg(row->text(QStringLiteral("host")))
                           .arg(row->integer(QStringLiteral("port"))));
    m_test->start();
}

void MainWindow::cancel_test()
{
    if (!m_test || !m_test->isRunning())
        return;
    m_test->cancel();
    // What it still reports is not shown: the user has moved on.
    m_test->disconnect(this);
    connect(m_test.get(), &ConnectionTest::finished, this, &MainWindow::test_finished, Qt::QueuedConnection);
    connect_test_tokens();
    show_testing(false, QStringLiteral("Проверка подключения отменена"));
    m_test_button->setEnabled(false); // until the thread is done
}

void MainWindow::connect_test_tokens()
{
    // Renewed tokens are kept even from a cancelled test: the provider may have retired the old ones.
    connect(m_test.get(), &ConnectionTest::tokens_renewed, this, &MainWindow::oauth_tokens_renewed,
            Qt::QueuedConnection);
}

void MainWindow::test_succeeded(bool listed)
{
    show_testing(false, QString());
    if (listed)
        m_prompter->information(this, IMAP, QStringLiteral("Подключение успешно"));
    else
        m_prompter->warning(this, IMAP,
                            QStringLiteral("Вход выполнен, но сервер отказал в списке папок (LIST). Проверьте "
                                           "права доступа аккаунта к IMAP."));
}

void MainWindow::test_failed(const QString& message, const QString& help)
{
    show_testing(false, QString());
    m_prompter->critical(this, IMAP, with_sign_in_help(message, help));
}

void MainWindow::test_finished()
{
    update_buttons();
}

void MainWindow::show_testing(bool testing, const QString& text)
{
    m_test_button->setEnabled(!testing);
    if (!testing)
        update_buttons();
    m_test_cancel->setVisible(testing);
    m_test_status->setText(text);
    m_test_status->setVisible(!text.isEmpty());
}

void MainWindow::explain_account_errors()
{
    for (int r = 0; r < m_account_table->rowCount(); ++r) {
        QTableWidgetItem* error = m_account_table->item(r, 5);
        QTableWidgetItem* provider = m_account_table->item(r, 1);
        if (!error || !provider || error->text().isEmpty())
            continue;
        // A refused token is not a password problem; its own message says what to do.
        const qint64 id = error->data(Qt::UserRole).toLongLong();
        if (sign_in_method(m_db, id) == QString::fromUtf16(SIGN_IN_OAUTH))
            continue;
        const QString host = m_account_table->item(r, 3)->text().section(QLatin1Char(':'), 0, -2);
        const QString help = sign_in_help(provider->text(), host, error->text());
        if (help.isEmpty())
            continue;
        error->setToolTip(with_sign_in_help(error->text(), help));
        error->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    }
}

} // namespace quillby
