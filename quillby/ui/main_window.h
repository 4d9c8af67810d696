#pragma once

#include "quillby/analysis/rules.h"
#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/filing/processor.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/oauth.h"

#include <QMainWindow>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QListWidget;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class QVBoxLayout;

namespace quillby {

class ConnectionTest;
class OwnOrganisationsEditor;
class AccountDialog;
class Prompter;
class RuleDialog;
class SyncWorker;
struct OAuthSetup;

// One table row: the record id carried by every cell, and the cell texts.
using TableRow = std::pair<std::optional<qint64>, QStringList>;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int SYNC_INTERVAL_MS = 900000;
    // The role under which a history row's status cell carries its ActionStatus.
    static constexpr int ACTION_STATUS_ROLE = Qt::UserRole + 1;
    // Rows the Inbox, Processed and Undo lists load at first and add at each "Показать ещё".
    static constexpr int PAGE_ROWS = 1000;
    // Rows a first_screen_first window's first refresh puts in the Inbox before its first paint; as
    // many as size the columns, so the rest of the page changes no width.
    static constexpr int FIRST_SCREEN_ROWS = 50;
    // The rest of the first page comes after the first paint, or after this long unpainted.
    static constexpr int UNPAINTED_FINISH_MS = 300;

    // How the window's first refresh fills a long Inbox: the whole page before the constructor returns,
    // or, for a window shown at once (the program's start), the first screen only, with the rest of
    // the page read right after the first paint.
    enum class FirstInbox { whole_page, first_screen_first };

    // prompter: where boxes, choosers and modal dialogs go; nullptr uses the real ones.
    // browser: where the OAuth sign-in opens its page; nullptr uses the desktop's browser.
    MainWindow(Database& db, const QString& data_root, Prompter* prompter = nullptr, BrowserOpener* browser = nullptr,
               FirstInbox first_inbox = FirstInbox::whole_page);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The table factory: whole-row selection, no editing, last column stretched.
    [[nodiscard]] QTableWidget* table(const QStringList& headers);
    void populate(QTableWidget* table, const std::vector<TableRow>& rows);
    // The same, with decorate(row, column, cell) called on each new cell before it is placed.
    using CellDecorator = std::function<void(int, int, QTableWidgetItem&)>;
    void populate(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate);
    [[nodiscard]] std::optional<qint64> selected_id(QTableWidget* table) const;

    // Members under the names the window's parts use.
    [[nodiscard]] Database& db() const { return m_db; }
    [[nodiscard]] const QString& root() const { return m_root; }
    [[nodiscard]] Repository& repo() { return m_repo; }
    [[nodiscard]] CredentialStore& credentials() { return m_credentials; }
    [[nodiscard]] ImapService& imap() { return m_imap; }
    [[nodiscard]] AttachmentProcessor& processor() { return m_processor; }
    [[nodiscard]] SyncWorker* worker() const { return m_worker.get(); }
    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }
    // The Inbox table, with the whole page in it (see FirstInbox).
    [[nodiscard]] QTableWidget* inbox() const;
    [[nodiscard]] QLineEdit* search() const { return m_search; }
    // The history tables, brought up to date if a refresh left them for later.
    [[nodiscard]] QTableWidget* processed() const;
    [[nodiscard]] QTableWidget* rule_table() const { return m_rule_table; }
    [[nodiscard]] QTableWidget* undo_table() const;
    [[nodiscard]] QTableWidget* account_table() const { return m_account_table; }
    [[nodiscard]] QLineEdit* output() const { return m_output; }
    [[nodiscard]] QCheckBox* background() const { return m_background; }
    [[nodiscard]] QTimer* timer() const { return m_timer; }
    [[nodiscard]] Prompter& prompter() const { return *m_prompter; }
    [[nodiscard]] ConnectionTest* connection_test() const { return m_test.get(); }

    // Whether the timer runs; the Settings check box and the tray's pause entry both show it.
    [[nodiscard]] bool auto_sync() const;

    // The default output root: home/Documents/Quillby, native separators.
    [[nodiscard]] static QString default_output_root();

public Q_SLOTS:
    void refresh_all();
    void refresh_inbox();
    // The rest of the page that the window's first refresh left out of the Inbox; nothing when none.
    void finish_inbox();
    void refresh_processed();
    void refresh_rules();
    void refresh_undo();
    void refresh_accounts();

    void sync();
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
    void export_log_csv();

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
    void test_succeeded(bool listed);
    void test_failed(const QString& message, const QString& help);
    void test_finished();
    void oauth_tokens_renewed(qint64 account_id, const QString& tokens);
    void oauth_sign_in_required(qint64 account_id, const QString& message);

private:
    void build_inbox();
    void build_processed();
    void build_rules();
    // Gives the rule dialog the Inbox's attachments, as read, for its example and count.
    void prepare_rule_dialog(RuleDialog& dialog);
    // After any change to the rules: the tab and the Inbox's suggestions follow at once.
    void rules_changed();
    void show_rule_switch();
    // Shows, in the rule dialog, a rule that would file item's sender's next attachments into folder
    // under name, and stores it if the user agrees.
    void add_not_document_button(QHBoxLayout* bar);
    void build_hidden_list(QFormLayout* form);
    void refresh_hidden();
    // rows without the attachments whose content the user hid.
    [[nodiscard]] std::vector<Row> without_hidden(std::vector<Row> rows);
    void offer_rule_from_correction(const Attachment& item, const QString& folder, const QString& name);
    void build_undo();
    void build_accounts();
    void build_settings();
    void build_export();

    void build_sync_progress();
    // The progress bar and its cancel button leave the status bar.
    void end_sync_progress();
    // The connection test's busy state in the Accounts tab.
    void show_testing(bool testing, const QString& text);
    void connect_test_tokens();
    // Explanations of the accounts' stored errors, in the "Ошибка" cells' tips.
    void explain_account_errors();
    // OAuth sign-in of accounts (main_window_oauth.cpp).
    [[nodiscard]] OAuthSetup oauth_setup(const std::optional<qint64>& account_id);
    [[nodiscard]] std::optional<OAuthTokens> stored_tokens(qint64 account_id);
    // After an accepted dialog: the sign-in method, and the tokens of a sign-in made in it.
    // stale: tokens stored under the id before are not this account's (a new account, or another
    // provider) and go unless the dialog signed in anew.
    void store_sign_in(qint64 account_id, const AccountDialog& dialog, bool stale);
    // The OAuth access for a job or a test, or the reason there is none.
    struct OAuthJob {
        std::optional<OAuthProvider> provider;
        std::optional<OAuthTokens> tokens;
        QString problem; // why the account cannot sign in now; empty when it can
    };
    [[nodiscard]] OAuthJob oauth_job(const Row& account);
    void record_sign_in_required(qint64 account_id, const QString& message);

    // Runs a refresh so that a failure is shown in the status bar instead of escaping.
    void guarded(const char* what, void (MainWindow::*refresh)());
    // A history list that a refresh left for later is filled once its tab is shown or it is asked for.
    void refresh_if_stale(QTableWidget* table);
    void refresh_shown();
    // Quitting: asks a running worker to stop, waits for it and records its run as interrupted.
    void stop_worker();
    void record_interrupted();
    // The one "Синхронизация" box: not opened while another is still open (timer runs would pile them up).
    void show_sync_failure(const QString& text);
    // Shows what went wrong with rules in the last refresh; remembers it for the sync status line.
    void show_rule_notice(const QString& notice);
    // Enables each action button only when its table's selection gives it something to act on.
    void update_buttons();
    // The hint over an empty Inbox: add a mailbox first, or synchronise.
    void update_inbox_hint();
    // A path under the output root as the part below it (native separators); others unchanged.
    [[nodiscard]] QString below_output(const QString& path) const;
    // DANGEROUS and DUPLICATE rows: an icon, a soft background and the reason in the tool tips.
    struct InboxMark {
        bool dangerous = false;
        QString reason;
    };
    [[nodiscard]] InboxMark inbox_mark(const Attachment& item);
    // What one read of the Inbox shows: the rows with their record ids, the full folders for the
    // tips, the marks by row, and how many rows the query gave before hidden ones were left out.
    struct InboxPage {
        std::vector<TableRow> rows;
        std::vector<QString> folders;
        std::map<int, InboxMark> marks;
        qint64 fetched = 0;
    };
    [[nodiscard]] InboxPage read_inbox(RuleRunner& runner, int limit, int offset);
    // Puts the page's rows into the table from first_row on; fit: and sizes the columns to them
    // (first_row is then 0).
    void place_inbox(const InboxPage& page, int first_row, bool fit);
    [[nodiscard]] qint64 visible_unfiled();
    // The rest of the window's first Inbox page, read with the same rules once the first screen is shown.
    struct InboxRest {
        InboxRest(Repository::ReadableRules rules, const QString& root)
            : unreadable(std::move(rules.unreadable)), runner(std::move(rules.rules), root)
        {
        }
        std::vector<RuleFailure> unreadable;
        RuleRunner runner;
        qint64 fetched = 0; // rows the first screen's query gave
        int placed = 0;     // rows it put in the table
        bool done = false;  // the rest is in the table too
    };
    void start_inbox();
    void complete_inbox();
    // populate without sizing the columns, from first_row on: the rows before it stay.
    static void fill_rows(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate,
                          int first_row);
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The "Показать ещё" row under a long list: how many rows the list loads (a page more per click,
    // kept by later refreshes) and the widgets that tell whether more exist.
    struct MoreRows {
        int limit = PAGE_ROWS;
        QLabel* shown = nullptr;
        QPushButton* button = nullptr;
    };
    void build_more(QVBoxLayout* layout, const QString& name, MoreRows& more, const char* what,
                    void (MainWindow::*refresh)());
    // total_rows is asked only when a full page came back.
    // fetched: the rows the page's query returned, when some of them were then left out of the table.
    static void show_more(const MoreRows& more, qint64 shown, const std::function<qint64()>& total_rows,
                          qint64 fetched = -1);

    Database& m_db;
    QString m_root;
    Repository m_repo;
    CredentialStore m_credentials;
    ImapService m_imap;
    AttachmentProcessor m_processor;
    std::unique_ptr<SyncWorker> m_worker;
    // The running or last connection test; kept until the next one so that a cancelled one can finish.
    std::unique_ptr<ConnectionTest> m_test;
    std::unique_ptr<Prompter> m_own_prompter;
    Prompter* m_prompter = nullptr;
    std::unique_ptr<BrowserOpener> m_own_browser;
    BrowserOpener* m_browser = nullptr;

    QTabWidget* m_tabs = nullptr;
    QTableWidget* m_inbox = nullptr;
    QLineEdit* m_search = nullptr;
    QTableWidget* m_processed = nullptr;
    QTableWidget* m_rule_table = nullptr;
    QCheckBox* m_rule_enabled = nullptr;
    QPushButton* m_not_document = nullptr;
    QListWidget* m_hidden_list = nullptr;
    QTableWidget* m_undo_table = nullptr;
    // The Inbox holds only the first screen of its page; finish_inbox adds the rest.
    bool m_inbox_partial = false;
    std::unique_ptr<InboxRest> m_inbox_rest;
    // How the next refresh_all fills the Inbox: first_screen_first only until the window's first one.
    FirstInbox m_first_inbox = FirstInbox::whole_page;
    bool m_processed_stale = false;
    bool m_undo_stale = false;
    QTableWidget* m_account_table = nullptr;
    QLineEdit* m_output = nullptr;
    QCheckBox* m_background = nullptr;
    OwnOrganisationsEditor* m_own_organisations = nullptr;
    QTimer* m_timer = nullptr;
    QPushButton* m_preview_button = nullptr;
    QPushButton* m_undo_button = nullptr;
    QPushButton* m_edit_account = nullptr;
    QPushButton* m_test_account = nullptr;
    QPushButton* m_delete_account = nullptr;
    QLabel* m_inbox_hint = nullptr;
    QProgressBar* m_sync_progress = nullptr;
    QPushButton* m_sync_cancel = nullptr;
    QPushButton* m_test_button = nullptr;
    QPushButton* m_test_cancel = nullptr;
    QLabel* m_test_status = nullptr;
    MoreRows m_inbox_more;
    MoreRows m_processed_more;
    MoreRows m_undo_more;

    // The status-bar text about rules that could not be evaluated in the last Inbox refresh.
    QString m_rule_notice;
    // The highest sync_runs id before the current worker started: its runs lie above it.
    qint64 m_run_floor = 0;
    bool m_closing = false;
    // sync() is gathering its jobs (password reads wait in a local event loop; a timer tick may come).
    bool m_gathering = false;
    bool m_sync_box_open = false;
    // The next sync() call comes from the timer; the running worker was started by it.
    bool m_next_by_timer = false;
    bool m_run_by_timer = false;
    // The last attachment stored before this run: the run's own rows come after it.
    qint64 m_attachments_before_run = 0;
    // The user pressed the progress bar's cancel button during this run.
    bool m_cancel_asked = false;
};

} // namespace quillby
