#pragma once

#include "quillby/analysis/rules.h"
#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/filing/processor.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/oauth.h"
#include "quillby/ui/account_sign_in.h"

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
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTableView;
class QTableWidgetItem;
class QTimer;
class QVBoxLayout;

namespace quillby {

class AccountsTab;
class ConnectionTest;
class ExportTab;
class Prompter;
class RulesTab;
class SettingsTab;
class SyncWorker;

// One table row: the record id carried by every cell, and the cell texts.
using TableRow = std::pair<std::optional<qint64>, QStringList>;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int SYNC_INTERVAL_MS = 900000;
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
    [[nodiscard]] QTableWidget* rule_table() const;
    [[nodiscard]] QTableWidget* undo_table() const;
    [[nodiscard]] QTableView* account_table() const;
    [[nodiscard]] QLineEdit* output() const;
    [[nodiscard]] QCheckBox* background() const;
    [[nodiscard]] QTimer* timer() const { return m_timer; }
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

private:
    void build_inbox();
    void build_processed();
    void build_rules();
    void add_not_document_button(QHBoxLayout* bar);
    void refresh_hidden();
    // rows without the attachments whose content the user hid.
    [[nodiscard]] std::vector<Row> without_hidden(std::vector<Row> rows);
    // Shows, in the rule dialog, a rule that would file item's sender's next attachments into folder
    // under name, and stores it if the user agrees.
    void offer_rule_from_correction(const Attachment& item, const QString& folder, const QString& name);
    void build_undo();
    void build_accounts();
    void build_settings();
    void build_export();

    void build_sync_progress();
    // The progress bar and its cancel button leave the status bar.
    void end_sync_progress();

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
    std::unique_ptr<Prompter> m_own_prompter;
    Prompter* m_prompter = nullptr;
    std::unique_ptr<BrowserOpener> m_own_browser;
    BrowserOpener* m_browser = nullptr;
    std::unique_ptr<AccountSignIn> m_sign_in;

    QTabWidget* m_tabs = nullptr;
    QTableWidget* m_inbox = nullptr;
    QLineEdit* m_search = nullptr;
    QTableWidget* m_processed = nullptr;
    RulesTab* m_rules = nullptr;
    QPushButton* m_not_document = nullptr;
    QTableWidget* m_undo_table = nullptr;
    // The Inbox holds only the first screen of its page; finish_inbox adds the rest.
    bool m_inbox_partial = false;
    std::unique_ptr<InboxRest> m_inbox_rest;
    // How the next refresh_all fills the Inbox: first_screen_first only until the window's first one.
    FirstInbox m_first_inbox = FirstInbox::whole_page;
    bool m_processed_stale = false;
    bool m_undo_stale = false;
    AccountsTab* m_accounts = nullptr;
    SettingsTab* m_settings = nullptr;
    ExportTab* m_export = nullptr;
    QTimer* m_timer = nullptr;
    QPushButton* m_preview_button = nullptr;
    QPushButton* m_undo_button = nullptr;
    QLabel* m_inbox_hint = nullptr;
    QProgressBar* m_sync_progress = nullptr;
    QPushButton* m_sync_cancel = nullptr;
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
