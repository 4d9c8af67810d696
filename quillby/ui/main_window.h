#pragma once

#include "quillby/analysis/rules.h"
#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/filing/processor.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/oauth.h"
#include "quillby/ui/account_sign_in.h"
#include "quillby/ui/inbox_tab.h"
#include "quillby/ui/table_view.h"

#include <QMainWindow>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTableWidgetItem;
class QTimer;

namespace quillby {

class SearchIndexBuild;

class AccountsTab;
class ConnectionTest;
class ExportTab;
class ProcessedTab;
class UndoTab;
class Prompter;
class RulesTab;
class SettingsTab;
class SyncController;
class SyncRun;
struct SyncTotals;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int SYNC_INTERVAL_MS = 900000;
    static constexpr int PAGE_ROWS = LIST_PAGE_ROWS;
    static constexpr int FIRST_SCREEN_ROWS = InboxTab::FIRST_SCREEN_ROWS;
    static constexpr int UNPAINTED_FINISH_MS = InboxTab::UNPAINTED_FINISH_MS;
    using FirstInbox = quillby::FirstInbox;

    // prompter: where boxes, choosers and modal dialogs go; nullptr uses the real ones.
    // browser: where the OAuth sign-in opens its page; nullptr uses the desktop's browser.
    MainWindow(Database& db, const QString& data_root, Prompter* prompter = nullptr, BrowserOpener* browser = nullptr,
               FirstInbox first_inbox = FirstInbox::whole_page);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The table widgets of the short lists (see make_table_widget).
    [[nodiscard]] QTableWidget* table(const QStringList& headers);
    void populate(QTableWidget* table, const std::vector<TableRow>& rows);
    using CellDecorator = quillby::CellDecorator;
    void populate(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate);
    [[nodiscard]] std::optional<qint64> selected_id(QTableWidget* table) const;

    // Members under the names the window's parts use.
    [[nodiscard]] Database& db() const { return m_db; }
    [[nodiscard]] const QString& root() const { return m_root; }
    [[nodiscard]] Repository& repo() { return m_repo; }
    [[nodiscard]] CredentialStore& credentials() { return m_credentials; }
    [[nodiscard]] ImapService& imap() { return m_imap; }
    [[nodiscard]] AttachmentProcessor& processor() { return m_processor; }
    // The running or last synchronisation run; nullptr before the first.
    [[nodiscard]] SyncRun* worker() const;
    // The runs, the timer and the IDLE watchers.
    [[nodiscard]] SyncController& sync_controller() const { return *m_sync; }
    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }
    // The Inbox list, with the whole page in it (see FirstInbox).
    [[nodiscard]] QTableView* inbox() const;
    [[nodiscard]] QLineEdit* search() const;
    // The history lists, their read started if a refresh left them for later (it ends off the GUI thread).
    [[nodiscard]] QTableView* processed() const;
    [[nodiscard]] QTableWidget* rule_table() const;
    [[nodiscard]] QTableView* undo_table() const;
    [[nodiscard]] QTableView* account_table() const;
    [[nodiscard]] QLineEdit* output() const;
    [[nodiscard]] QCheckBox* background() const;
    [[nodiscard]] QTimer* timer() const;
    [[nodiscard]] Prompter& prompter() const { return *m_prompter; }
    [[nodiscard]] ConnectionTest* connection_test() const;
    // The browser sign-in of accounts: their tokens, and a provider that stops accepting them.
    [[nodiscard]] AccountSignIn& sign_in() { return *m_sign_in; }

    // Whether the timer runs; the Settings check box and the tray's pause entry both show it.
    [[nodiscard]] bool auto_sync() const;

    // The default output root: home/Documents/Quillby, native separators.
    [[nodiscard]] static QString default_output_root();

public Q_SLOTS:
    void refresh_all();
    void refresh_inbox();
    // The Inbox while mail comes in: read again, with the selection and the rows in view kept.
    void follow_inbox();
    // The rest of the page that the window's first refresh left out of the Inbox; nothing when none.
    void finish_inbox();
    void refresh_processed();
    void refresh_rules();
    void refresh_undo();
    void refresh_accounts();

    void sync();
    // From now on new mail in an account's first mailbox starts its synchronisation (IDLE); the timer
    // stays for the rest. Start-up calls it once the window is shown.
    void start_push();
    void set_auto_sync(bool on);
    // Asks the running synchronisation to stop, as quitting does; what was taken in stays.
    void cancel_sync();
    // Shows and raises the window on its Inbox tab (the tray's notice leads here).
    void open_inbox();
    // Ends a running connection test; its outcome is not shown.
    void cancel_test();

    void preview_selected();
    void choose_output();
    void add_account();
    void edit_account();
    void delete_account();
    void test_account();
    void add_rule();
    // Opens the selected rule in the rule dialog and stores what was changed.
    void edit_rule();
    // Deletes the selected rule after asking.
    void delete_rule();
    // Switches the selected rule on or off.
    void toggle_rule(bool enabled);
    // Hides the selected attachment and every one with the same content, now and in later syncs.
    void hide_selected_document();
    // Brings the contents selected in "Скрытые вложения" back to the Inbox.
    void restore_hidden();
    void undo_selected();
    // Opens the user's guide in the system's viewer for it.
    void open_guide();
    void export_log_csv();
    // The same log as an Excel workbook, written off the GUI thread.
    void export_log_xlsx();

Q_SIGNALS:
    void auto_sync_changed(bool on);
    // A synchronisation the timer started took in count new attachments (the tray tells the user).
    void documents_arrived(int count);
    // An account must be signed in again through the browser; text says which and how (the tray shows it).
    void sign_in_needed(const QString& text);

private Q_SLOTS:
    void sync_done(const QVariantMap& totals, const QStringList& failures);
    void sync_failed(const QString& message);
    void sync_progress(const QString& account, const QString& mailbox, int done, int total);
    // After a run that took in mail: the lists follow, and the own organisation may be asked for.
    void after_sync(bool by_timer, const QString& found);

private:
    void build_inbox(FirstInbox first_inbox);
    void build_processed();
    void build_rules();
    void refresh_hidden();
    // Shows, in the rule dialog, a rule that would file item's sender's next attachments into folder
    // under name, and stores it if the user agrees.
    void offer_rule_from_correction(const Attachment& item, const QString& folder, const QString& name);
    void build_undo();
    void build_accounts();
    void build_settings();
    void build_export();
    // F5 synchronises; Ctrl+F goes to the search of the Processed tab.
    void build_shortcuts();

    // The synchronisation's controller, its bar and button in the status bar.
    // The tabs in their order, then the status bar's sync controls, the menu and the shortcuts.
    void build_tabs(FirstInbox first_inbox);
    void build_sync_progress();
    // The menu bar's "Справка".
    void build_help_menu();

    // Runs a refresh so that a failure is shown in the status bar instead of escaping.
    void guarded(const char* what, void (MainWindow::*refresh)());
    // A history list that a refresh left for later is filled once its tab is shown or it is asked for.
    void refresh_shown();
    // Quitting: asks a running run to stop, waits for it and records it as interrupted.
    void stop_worker();
    void start_index_build();
    // The hint over an empty Inbox: add a mailbox first, or synchronise.
    void update_inbox_hint();

    Database& m_db;
    QString m_root;
    Repository m_repo;
    CredentialStore m_credentials;
    ImapService m_imap;
    AttachmentProcessor m_processor;
    // Before the services in destruction: it stops its run while they are still there.
    SearchIndexBuild* m_index_build = nullptr;
    // The build's last line in the status bar, taken away when it ends.
    QString m_index_line;
    std::unique_ptr<SyncController> m_sync;
    std::unique_ptr<Prompter> m_own_prompter;
    Prompter* m_prompter = nullptr;
    std::unique_ptr<BrowserOpener> m_own_browser;
    BrowserOpener* m_browser = nullptr;
    std::unique_ptr<AccountSignIn> m_sign_in;

    QTabWidget* m_tabs = nullptr;
    InboxTab* m_inbox_tab = nullptr;
    ProcessedTab* m_processed_tab = nullptr;
    RulesTab* m_rules = nullptr;
    UndoTab* m_undo_tab = nullptr;
    AccountsTab* m_accounts = nullptr;
    SettingsTab* m_settings = nullptr;
    ExportTab* m_export = nullptr;
};

} // namespace quillby
