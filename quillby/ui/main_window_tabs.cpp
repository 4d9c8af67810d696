// The Rules, Accounts, Settings and Export tabs in the window, and the window's members that stand for them.
#include "quillby/ui/main_window.h"

#include "quillby/mail/sync_run.h"
#include "quillby/ui/account_sign_in.h"
#include "quillby/ui/accounts_tab.h"
#include "quillby/ui/export_tab.h"
#include "quillby/ui/rules_tab.h"
#include "quillby/ui/settings_tab.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>

namespace quillby {

void MainWindow::build_rules()
{
    const auto samples = [this] {
        RuleSamples samples;
        for (const Row& row : m_inbox_tab->page_rows())
            samples.items.push_back(Repository::attachment(row));
        samples.selected = m_inbox_tab->selected_id();
        return samples;
    };
    m_rules = new RulesTab(
        m_repo, *m_prompter, [this](const QStringList& headers) { return table(headers); },
        [this](QTableWidget* table, const RulesTab::TableRows& rows) { populate(table, rows); }, samples,
        [this] { return output() ? output()->text() : default_output_root(); });
    connect(m_rules, &RulesTab::rules_changed, this, [this] { guarded("Inbox", &MainWindow::refresh_inbox); });
    connect(m_rules, &RulesTab::status_message, statusBar(), &QStatusBar::showMessage);
    m_tabs->addTab(m_rules, QStringLiteral("Rules"));
}

void MainWindow::build_accounts()
{
    m_accounts = new AccountsTab(
        m_db, m_repo, m_credentials, m_imap, *m_prompter, *m_sign_in,
        [this] { return worker() && worker()->isRunning(); }, [this] { refresh_all(); });
    connect(m_accounts, &AccountsTab::refreshed, this, &MainWindow::update_inbox_hint);
    connect(m_accounts, &AccountsTab::status_message, statusBar(), &QStatusBar::showMessage);
    connect(m_sign_in.get(), &AccountSignIn::accounts_changed, this,
            [this] { guarded("Accounts", &MainWindow::refresh_accounts); });
    connect(m_sign_in.get(), &AccountSignIn::sign_in_needed, this, &MainWindow::sign_in_needed);
    m_tabs->addTab(m_accounts, QStringLiteral("Accounts"));
}

void MainWindow::build_settings()
{
    m_settings = new SettingsTab(m_db, *m_prompter, default_output_root());
    // The same switch as the tray's pause entry: both go through set_auto_sync.
    connect(m_settings->background(), &QCheckBox::toggled, this, &MainWindow::set_auto_sync);
    connect(m_settings, &SettingsTab::inbox_changed, this, [this] { guarded("Inbox", &MainWindow::refresh_inbox); });
    connect(m_settings, &SettingsTab::status_message, statusBar(), &QStatusBar::showMessage);
    m_settings->load();
    m_tabs->addTab(m_settings, QStringLiteral("Settings"));
}

void MainWindow::build_export()
{
    m_export = new ExportTab(m_db, m_repo, *m_prompter, [this] { return search()->text(); });
    connect(m_export, &ExportTab::status_message, statusBar(), &QStatusBar::showMessage);
    m_tabs->addTab(m_export, QStringLiteral("Export"));
}

QTableWidget* MainWindow::rule_table() const
{
    return m_rules->table();
}

QTableView* MainWindow::account_table() const
{
    return m_accounts ? m_accounts->table() : nullptr;
}

QLineEdit* MainWindow::output() const
{
    return m_settings ? m_settings->output() : nullptr;
}

QCheckBox* MainWindow::background() const
{
    return m_settings ? m_settings->background() : nullptr;
}

ConnectionTest* MainWindow::connection_test() const
{
    return m_accounts->connection_test();
}

void MainWindow::refresh_rules()
{
    m_rules->refresh();
}

void MainWindow::refresh_accounts()
{
    m_accounts->refresh();
}

void MainWindow::add_account()
{
    m_accounts->add_account();
}

void MainWindow::edit_account()
{
    m_accounts->edit_account();
}

void MainWindow::delete_account()
{
    m_accounts->delete_account();
}

void MainWindow::test_account()
{
    m_accounts->test_account();
}

void MainWindow::cancel_test()
{
    m_accounts->cancel_test();
}

void MainWindow::add_rule()
{
    m_rules->add_rule();
}

void MainWindow::edit_rule()
{
    m_rules->edit_rule();
}

void MainWindow::delete_rule()
{
    m_rules->delete_rule();
}

void MainWindow::toggle_rule(bool enabled)
{
    m_rules->toggle_rule(enabled);
}

void MainWindow::offer_rule_from_correction(const Attachment& item, const QString& folder, const QString& name)
{
    m_rules->offer_rule_from_correction(item, folder, name);
}

void MainWindow::refresh_hidden()
{
    m_settings->refresh_hidden();
}

void MainWindow::hide_selected_document()
{
    m_inbox_tab->hide_selected_document();
}

void MainWindow::restore_hidden()
{
    m_settings->restore_hidden();
}

void MainWindow::choose_output()
{
    m_settings->choose_output();
}

void MainWindow::export_log_csv()
{
    m_export->export_log_csv();
}

void MainWindow::export_log_xlsx()
{
    m_export->export_log_xlsx();
}

} // namespace quillby
