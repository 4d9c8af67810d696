/*
 * Shows the mail accounts in a table and lets the user add, edit, delete and test them. Each
 * account action starts from the selected row's id, reads or writes the database, then passes
 * secrets to the credential store, which answers through callbacks. Those callbacks may run after
 * the dialog is gone, so they capture copies of what they need. A connection test runs on its own
 * thread and reports through queued signals; m_test holds it and decides whether another may
 * start. The button states follow from the selection and that test, so both kinds of change end in
 * update_buttons.
 */
#include "quillby/ui/accounts_tab.h"

#include "quillby/base/errors.h"
#include "quillby/mail/mailbox_state.h"
#include "quillby/mail/oauth.h"
#include "quillby/mail/sign_in_help.h"
#include "quillby/ui/account_dialog.h"
#include "quillby/ui/account_model.h"
#include "quillby/ui/account_sign_in.h"
#include "quillby/ui/connection_test.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/table_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace quillby {

namespace {

const QString ACCOUNT = QStringLiteral("Почтовый аккаунт");
const QString IMAP = QStringLiteral("IMAP");
// Applies to every column but the last: a measured width of 500 becomes 340, while 120 stays 120.
constexpr int MAX_COLUMN_WIDTH = 340;

// The button is made without a parent; it gets one, and with it an owner, when its layout becomes
// part of the tab's layout.
QPushButton* button(const QString& text, const char* name, const QString& accessible)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(accessible);
    return b;
}

} // namespace

AccountsTab::AccountsTab(Database& db, Repository& repo, CredentialStore& credentials, ImapService& imap,
                         Prompter& prompter, AccountSignIn& sign_in, std::function<bool()> sync_running,
                         std::function<void()> refresh_all, QWidget* parent)
    : QWidget(parent), m_db(db), m_repo(repo), m_credentials(credentials), m_imap(imap), m_prompter(prompter),
      m_sign_in(sign_in), m_sync_running(std::move(sync_running)), m_refresh_all(std::move(refresh_all))
{
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* add = button(QStringLiteral("Добавить"), "add_account", QStringLiteral("Добавить почтовый аккаунт"));
    m_edit = button(QStringLiteral("Изменить"), "edit_account", QStringLiteral("Изменить выбранный аккаунт"));
    m_test_button = button(QStringLiteral("Проверить подключение"), "test_account",
                           QStringLiteral("Проверить подключение выбранного аккаунта"));
    m_delete = button(QStringLiteral("Удалить"), "delete_account", QStringLiteral("Удалить выбранный аккаунт"));
    connect(add, &QPushButton::clicked, this, &AccountsTab::add_account);
    connect(m_edit, &QPushButton::clicked, this, &AccountsTab::edit_account);
    connect(m_test_button, &QPushButton::clicked, this, &AccountsTab::test_account);
    connect(m_delete, &QPushButton::clicked, this, &AccountsTab::delete_account);
    for (QPushButton* b : {add, m_edit, m_test_button, m_delete})
        bar->addWidget(b);
    for (QPushButton* b : {m_edit, m_test_button, m_delete})
        b->setToolTip(QStringLiteral("Выберите аккаунт в таблице"));
    // While a test runs the window stays usable; this says so and offers to give up on it.
    m_test_status = new QLabel;
    m_test_status->setObjectName(QStringLiteral("test_status"));
    m_test_status->hide();
    m_test_cancel =
        button(QStringLiteral("Отменить проверку"), "cancel_test", QStringLiteral("Отменить проверку подключения"));
    m_test_cancel->hide();
    connect(m_test_cancel, &QPushButton::clicked, this, &AccountsTab::cancel_test);
    bar->addWidget(m_test_status);
    bar->addWidget(m_test_cancel);
    bar->addStretch(1);
    layout->addLayout(bar);

    m_model = new AccountModel(this);
    m_table = make_table_view(m_model, QStringLiteral("account_table"));
    m_table->setAccessibleName(QStringLiteral("Почтовые аккаунты"));
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The selection model exists only once the view has its model, and setting another model on
    // the view would replace it. This connection therefore has to follow make_table_view and holds
    // for this one model.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &AccountsTab::update_buttons);
    layout->addWidget(m_table);
    set_tab_order({add, m_edit, m_test_button, m_delete, m_test_cancel, m_table});
    // Nothing is selected yet, so this disables editing, testing and deleting from the start.
    update_buttons();
}

AccountsTab::~AccountsTab()
{
    // Done here in the body, while the tab's members and the services behind its references can
    // still be used by the test's thread.
    stop_test();
}

// Does nothing without a test, so the window may call it early and the destructor again later.
// Unlike cancel_test, it blocks until the thread has ended.
void AccountsTab::stop_test()
{
    if (!m_test)
        return;
    // The connections are cut before the cancel, so that what the test emits while it winds down
    // is not passed to the tab or to the sign-in object.
    m_test->disconnect(this);
    m_test->disconnect(&m_sign_in);
    m_test->cancel();
    // The object may be destroyed only after its thread has ended; cancel alone does not promise
    // that.
    m_test->wait();
    m_test.reset();
}

void AccountsTab::refresh()
{
    // The selection is remembered by id, because a row number can mean another account once the
    // list is replaced.
    const std::optional<qint64> selected = selected_id(m_table);
    std::vector<AccountModel::Account> accounts;
    for (const Row& row : m_repo.accounts()) {
        const qint64 id = row.integer(QStringLiteral("id"));
        // A refused token is not a password problem; its own message says what to do.
        const bool browser = sign_in_method(m_db, id) == QString::fromUtf16(SIGN_IN_OAUTH);
        accounts.push_back(AccountModel::listed(row, browser));
    }
    // The new list is complete before it replaces the old one. If reading an account throws, the
    // table still shows the previous rows.
    m_model->set_accounts(std::move(accounts));
    fit_columns();
    if (selected)
        select_id(m_table, *selected);
    // Called directly because a model reset clears the selection without emitting
    // selectionChanged. If the selected account is gone, its buttons would otherwise stay enabled.
    update_buttons();
    Q_EMIT refreshed();
}

// For callers that have finished their own work and have nobody to pass an exception to; the list
// then simply stays as it was.
void AccountsTab::refresh_shown()
{
    try {
        refresh();
    } catch (const std::exception& e) {
        Q_EMIT status_message(QString(QStringLiteral("Accounts: ") + message_of(e)));
    }
}

void AccountsTab::fit_columns()
{
    if (widths_kept(m_table))
        return;
    m_table->resizeColumnsToContents();
    // The condition j + 1 < count leaves out the last column: with six columns, 0 to 4 are capped
    // and 5 is left to stretch.
    for (int j = 0; j + 1 < m_model->columnCount(); ++j)
        m_table->setColumnWidth(j, qMin(m_table->columnWidth(j), MAX_COLUMN_WIDTH));
    // Sizing to contents also sized the last column; hand it back to the stretch.
    m_table->horizontalHeader()->setStretchLastSection(false);
    // Setting the property to the value it already has does nothing, so it is switched off first
    // to make the header stretch the column again.
    m_table->horizontalHeader()->setStretchLastSection(true);
}

void AccountsTab::update_buttons()
{
    // An empty optional means no selection. The test button needs more than a selection: a
    // cancelled test whose thread is still ending keeps it disabled.
    const bool chosen = selected_id(m_table).has_value();
    m_edit->setEnabled(chosen);
    m_delete->setEnabled(chosen);
    // One connection test at a time: the button comes back when the last one's thread is done.
    m_test_button->setEnabled(chosen && !(m_test && m_test->isRunning()));
}

void AccountsTab::add_account()
{
    // No row is passed, which makes this the dialog for a new account; edit_with passes the stored
    // row instead.
    AccountDialog dialog(this, std::nullopt, m_sign_in.oauth_setup(), FolderSetup{&m_imap, &m_credentials});
    if (m_prompter.run_dialog(dialog) != QDialog::Accepted)
        return;
    // Declared outside the try block so that the handler can tell how far things got: with an id
    // the row was already saved and must be taken back, without one there is only an error to
    // show.
    std::optional<qint64> id;
    try {
        id = m_repo.save_account(dialog.data());
        const bool oauth = dialog.sign_in_method() == QString::fromUtf16(SIGN_IN_OAUTH);
        // Copied now, because the dialog is destroyed when this method returns and the store may
        // answer later. For a browser sign-in the password passed on is empty.
        const QString password = oauth ? QString() : dialog.password()->text();
        // The steps run one after another: the sign-in method and tokens first, then the password
        // from the callback. A failure at either step takes the new account back. The true marks
        // tokens already stored under this id as stale, since they cannot belong to an account
        // just created.
        m_sign_in.store_sign_in(*id, dialog, true, this, [this, id = *id, password](const QString& failure) {
            if (!failure.isEmpty()) {
                take_back(id, failure);
                return;
            }
            m_credentials.save(id, password, this, [this, id](const QString& failure) {
                if (!failure.isEmpty())
                    take_back(id, failure);
            });
        });
    } catch (const std::exception& e) {
        if (id)
            take_back(*id, message_of(e));
        else
            m_prompter.critical(this, ACCOUNT, message_of(e));
    }
    // Shows the new row at once, without waiting for the credential store. If the store fails
    // later, take_back refreshes again.
    refresh_shown();
}

// The message is taken by value because a second failure may be added to it.
void AccountsTab::take_back(qint64 id, QString message)
{
    // Without its password or its tokens the new account could never sync; take the row back out. A
    // run that started while the store was answering keeps it (runs leave such an account out), and
    // the user can delete it afterwards.
    try {
        // The sign-in method is keyed by the account's id, so it is dropped along with the row; a
        // later account given the same id would otherwise inherit it.
        if (!m_sync_running())
            m_repo.delete_account(id, [&] { forget_sign_in_method(m_db, id); });
    } catch (const std::exception& again) {
        // The original reason stays first and the failed deletion follows on a new line, so the
        // user sees both in one box.
        message += QString(QStringLiteral("\n") + message_of(again));
    }
    m_prompter.critical(this, ACCOUNT, message);
    refresh_shown();
}

void AccountsTab::edit_account()
{
    const auto id = selected_id(m_table);
    // One dialog at a time, also while the tokens it shows are being read.
    if (!id || m_edit_pending)
        return;
    // Must be set before the call: for an account without browser sign-in the callback runs at
    // once, inside read_oauth_setup. Set afterwards, the flag would stay true and block every
    // later edit.
    m_edit_pending = true;
    try {
        m_sign_in.read_oauth_setup(*id, this, [this, id = *id](const OAuthSetup& setup, const QString& failure) {
            m_edit_pending = false;
            if (failure.isEmpty())
                edit_with(id, setup);
            else
                m_prompter.critical(this, ACCOUNT, failure);
        });
    } catch (const std::exception& e) {
        // When the call throws, the callback has not cleared the flag, and without this line no
        // account could be edited again.
        m_edit_pending = false;
        m_prompter.critical(this, ACCOUNT, message_of(e));
    }
}

void AccountsTab::edit_with(qint64 id, const OAuthSetup& setup)
{
    std::optional<Row> row;
    try {
        // Read only now, as the account may have changed or been deleted while the credential
        // store was answering.
        row = m_repo.account(id);
    } catch (const std::exception& e) {
        m_prompter.critical(this, ACCOUNT, message_of(e));
        return;
    }
    // The account has gone in the meantime; refreshing removes it from the table, and no dialog
    // opens.
    if (!row) {
        refresh_shown();
        return;
    }
    AccountDialog dialog(this, row, setup);
    if (m_prompter.run_dialog(dialog) != QDialog::Accepted)
        return;
    try {
        // Passing the id updates the existing account. The local row still holds the values from
        // before the save, so the provider comparison below sees the old one: changing "A" to "B"
        // gives stale = true.
        m_repo.save_account(dialog.data(), id);
        // Left empty, it means the stored password is not touched. That is the case for a browser
        // sign-in and for a password field the user left blank.
        std::optional<QString> password;
        if (dialog.sign_in_method() != QString::fromUtf16(SIGN_IN_OAUTH) && !dialog.password()->text().isEmpty())
            password = dialog.password()->text();
        // Tokens are the provider's: after a change of provider only a new sign-in counts.
        const bool stale = dialog.provider()->currentText() != row->text(QStringLiteral("provider"));
        // The account's row is already saved at this point, so a failure here is only reported;
        // nothing is taken back as it is for a new account.
        m_sign_in.store_sign_in(id, dialog, stale, this, [this, id, password](const QString& failure) {
            if (!failure.isEmpty()) {
                m_prompter.critical(this, ACCOUNT, failure);
                return;
            }
            if (password)
                m_credentials.save(id, *password, this, [this](const QString& failure) {
                    if (!failure.isEmpty())
                        m_prompter.critical(this, ACCOUNT, failure);
                });
        });
    } catch (const std::exception& e) {
        m_prompter.critical(this, ACCOUNT, message_of(e));
    }
    refresh_shown();
}

void AccountsTab::delete_account()
{
    const auto id = selected_id(m_table);
    if (!id)
        return;
    const QString busy = QStringLiteral("Идёт синхронизация почты. Удалите аккаунт после её окончания.");
    // Checked before the question, to spare the user a confirmation that could not be carried out,
    // and again after it.
    if (m_sync_running()) {
        m_prompter.warning(this, QStringLiteral("Удаление"), busy);
        return;
    }

    QString text = QStringLiteral("Удалить аккаунт и локальные метаданные?");
    try {
        // Counted before asking, so the user knows what goes with the account: with 3 entries the
        // question gains a paragraph naming 3, with 0 it stays short. If the count fails, nothing
        // is deleted.
        const qint64 filed = m_repo.filed_action_count(*id);
        if (filed > 0)
            text += QString(QStringLiteral("\n\nЗаписей о разложенных файлах: ") + QString::number(filed) +
                            QStringLiteral(". Они будут удалены из журнала (вкладка Undo), а сами разложенные "
                                           "файлы останутся на своих местах."));
    } catch (const std::exception& e) {
        m_prompter.critical(this, ACCOUNT, message_of(e));
        return;
    }
    if (m_prompter.question(this, QStringLiteral("Удаление"), text) != QMessageBox::Yes)
        return;
    // A synchronisation may have started while the question was open.
    if (m_sync_running()) {
        m_prompter.warning(this, QStringLiteral("Удаление"), busy);
        return;
    }

    try {
        // A later account may get the same id; it must not inherit this one's mailbox state.
        m_repo.delete_account(*id, [&] {
            forget_mailbox_states(m_db, *id);
            forget_sign_in_method(m_db, *id);
        });
    } catch (const std::exception& e) {
        m_prompter.critical(this, ACCOUNT, message_of(e));
        return;
    }
    // Only now that the account is gone: a failed delete above must still find its password.
    const auto kept = [this](const QString& failure) {
        // Shared by both removals below. It is a warning, not an error, because the account itself
        // has already been deleted.
        m_prompter.warning(
            this, ACCOUNT,
            QString(QStringLiteral("Аккаунт удалён, но его пароль не удалось убрать из хранилища: ") + failure));
    };
    // The tokens are removed only after the password has gone, so the user gets at most one
    // warning. The id is copied because the answers may come after this method has returned.
    m_credentials.remove(*id, this, [this, id = *id, kept](const QString& failure) {
        if (!failure.isEmpty()) {
            kept(failure);
            return;
        }
        m_credentials.remove_tokens(id, this, [kept](const QString& failure) {
            if (!failure.isEmpty())
                kept(failure);
        });
    });
    try {
        // Refreshes every tab, not just this one, since the deleted account's log entries are
        // shown elsewhere.
        m_refresh_all();
    } catch (const std::exception& e) {
        m_prompter.critical(this, ACCOUNT, message_of(e));
    }
}

// Starting a test replaces the previous object in m_test and so destroys it. The isRunning check
// ensures that its thread has ended by then.
void AccountsTab::test_account()
{
    const auto id = selected_id(m_table);
    // One test at a time; a cancelled one is let finish first (a fraction of a second).
    if (!id || (m_test && m_test->isRunning()))
        return;
    std::optional<Row> row;
    try {
        row = m_repo.account(*id);
    } catch (const std::exception& e) {
        m_prompter.critical(this, IMAP, message_of(e));
        return;
    }
    if (!row)
        return;
    // The test reads the password or the tokens itself, off this thread.
    m_test = std::make_unique<ConnectionTest>(m_db, m_imap, m_credentials, *row);
    // The connections are made before start, so no signal is missed, and are queued, so the slots
    // run from the receiver's event loop and may open message boxes.
    connect(m_test.get(), &ConnectionTest::succeeded, this, &AccountsTab::test_succeeded, Qt::QueuedConnection);
    connect(m_test.get(), &ConnectionTest::failed, this, &AccountsTab::test_failed, Qt::QueuedConnection);
    connect(m_test.get(), &ConnectionTest::finished, this, &AccountsTab::test_finished, Qt::QueuedConnection);
    connect_test_tokens();
    connect(m_test.get(), &ConnectionTest::sign_in_required, &m_sign_in, &AccountSignIn::sign_in_required,
            Qt::QueuedConnection);
    show_testing(true, QStringLiteral("Проверка подключения к %1:%2…")
                           .arg(row->text(QStringLiteral("host")))
                           .arg(row->integer(QStringLiteral("port"))));
    m_test->start();
}

void AccountsTab::cancel_test()
{
    if (!m_test || !m_test->isRunning())
        return;
    // Only asks the test to stop and returns at once, which keeps the window responsive; the
    // object stays in m_test until its thread has ended.
    m_test->cancel();
    // What it still reports is not shown: the user has moved on.
    m_test->disconnect(this);
    // Disconnecting by receiver also drops the finished and tokens_renewed connections. Both are
    // still needed and are made again just below.
    m_test->disconnect(&m_sign_in);
    connect(m_test.get(), &ConnectionTest::finished, this, &AccountsTab::test_finished, Qt::QueuedConnection);
    connect_test_tokens();
    show_testing(false, QStringLiteral("Проверка подключения отменена"));
    m_test_button->setEnabled(false); // until the thread is done
}

// Called for a new test and again after a cancel has cut the connections. It must not run twice
// without a disconnect between, or each renewal would be stored twice.
void AccountsTab::connect_test_tokens()
{
    // Renewed tokens are kept even from a cancelled test: the provider may have retired the old ones.
    connect(m_test.get(), &ConnectionTest::tokens_renewed, &m_sign_in, &AccountSignIn::tokens_renewed,
            Qt::QueuedConnection);
}

void AccountsTab::test_succeeded(bool listed)
{
    // The busy state ends before the message box opens, so the cancel button is not left showing
    // behind it.
    show_testing(false, QString());
    // Signing in and listing folders are judged separately: false means the login worked but the
    // folder list was refused, hence a warning and not an error.
    if (listed)
        m_prompter.information(this, IMAP, QStringLiteral("Подключение успешно"));
    else
        m_prompter.warning(this, IMAP,
                           QStringLiteral("Вход выполнен, но сервер отказал в списке папок (LIST). Проверьте "
                                          "права доступа аккаунта к IMAP."));
}

void AccountsTab::test_failed(const QString& message, const QString& help)
{
    show_testing(false, QString());
    m_prompter.critical(this, IMAP, with_sign_in_help(message, help));
}

// The outcome may arrive while the thread is still ending, when update_buttons keeps the test
// button disabled. This later call enables it if an account is selected.
void AccountsTab::test_finished()
{
    update_buttons();
}

void AccountsTab::show_testing(bool testing, const QString& text)
{
    m_test_button->setEnabled(!testing);
    // Refines the plain enabling above: the button stays disabled if no account is selected or the
    // thread is still running.
    if (!testing)
        update_buttons();
    m_test_cancel->setVisible(testing);
    m_test_status->setText(text);
    // Visibility follows the text, not the testing flag: after a cancel the cancel button is
    // hidden while the label still says so, and an empty text hides the label.
    m_test_status->setVisible(!text.isEmpty());
}

} // namespace quillby
