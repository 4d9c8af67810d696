#pragma once

#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_service.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QTableView;

namespace quillby {

class AccountModel;
class AccountSignIn;
class ConnectionTest;
class Prompter;
struct OAuthSetup;

// The Accounts tab: the mailboxes the application polls, their dialog and the connection test.
class AccountsTab : public QWidget {
    Q_OBJECT

public:
    // The window's services. sync_running: a synchronisation is under way (an account is not deleted
    // under it); refresh_all: every tab after an account is gone, throwing what it cannot show.
    AccountsTab(Database& db, Repository& repo, CredentialStore& credentials, ImapService& imap, Prompter& prompter,
                AccountSignIn& sign_in, std::function<bool()> sync_running, std::function<void()> refresh_all,
                QWidget* parent = nullptr);
    ~AccountsTab() override;
    Q_DISABLE_COPY_MOVE(AccountsTab)

    [[nodiscard]] QTableView* table() const { return m_table; }
    [[nodiscard]] ConnectionTest* connection_test() const { return m_test.get(); }
    // Ends a running connection test and waits for its thread, before the services it uses go away.
    void stop_test();

public Q_SLOTS:
    // Reads the accounts again; the selected one stays selected. Throws what it cannot read.
    void refresh();
    void add_account();
    void edit_account();
    void delete_account();
    void test_account();
    // Ends a running connection test; its outcome is not shown.
    void cancel_test();

Q_SIGNALS:
    // The list was read again.
    void refreshed();
    // A failure that leaves the tab usable, for the status bar.
    void status_message(const QString& text, int timeout_ms = 0);

private Q_SLOTS:
    void test_succeeded(bool listed);
    void test_failed(const QString& message, const QString& help);
    void test_finished();

private:
    // The edit dialog of the account, once what it shows of the browser sign-in has been read.
    void edit_with(qint64 id, const OAuthSetup& setup);
    // A new account whose secrets could not be stored goes again; message says why.
    void take_back(qint64 id, QString message);
    // refresh, with a failure shown in the status bar instead of escaping.
    void refresh_shown();
    // Columns as wide as their texts, within reason; the last one stretches over the rest.
    void fit_columns();
    // Editing, testing and deleting are offered for a selected account only.
    void update_buttons();
    // The connection test's busy state.
    void show_testing(bool testing, const QString& text);
    void connect_test_tokens();

    Database& m_db;
    Repository& m_repo;
    CredentialStore& m_credentials;
    ImapService& m_imap;
    Prompter& m_prompter;
    AccountSignIn& m_sign_in;
    std::function<bool()> m_sync_running;
    std::function<void()> m_refresh_all;
    // The running or last connection test; kept until the next one so that a cancelled one can finish.
    std::unique_ptr<ConnectionTest> m_test;
    bool m_edit_pending = false;

    AccountModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_test_button = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_test_cancel = nullptr;
    QLabel* m_test_status = nullptr;
};

} // namespace quillby
