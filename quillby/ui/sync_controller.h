#pragma once

#include "quillby/base/database.h"
#include "quillby/mail/idle_watcher.h"
#include "quillby/mail/sync_run.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <set>
#include <vector>

class QProgressBar;
class QPushButton;
class QStatusBar;
class QTimer;
class QWidget;

namespace quillby {

class CredentialStore;
class ImapService;
class Prompter;
class Repository;

// The window's synchronisation: one run at a time, started by the timer, the tray or the Inbox
// button; its progress bar and stop button in the status bar; the one failure box; and, when the
// window goes, the stop of a running run, waited for and recorded.
class SyncController : public QObject {
    Q_OBJECT

public:
    static constexpr int SYNC_INTERVAL_MS = 900000;
    // How often a running run is looked at for attachments it has stored, for stored(): often until the
    // first are seen, so that they show at once, then about once a second.
    static constexpr int FIRST_STORED_POLL_MS = 100;
    static constexpr int STORED_POLL_MS = 1000;

    // status: where the bar, its button and the outcome go; window: the parent of the boxes.
    SyncController(Database& db, Repository& repo, ImapService& imap, CredentialStore& credentials, Prompter& prompter,
                   QStatusBar& status, QWidget& window, QObject* parent = nullptr);
    // Stops a running run and waits for it, as stop() does.
    ~SyncController() override;
    Q_DISABLE_COPY_MOVE(SyncController)

    // The running or last run; nullptr before the first.
    [[nodiscard]] SyncRun* run() const { return m_run.get(); }
    [[nodiscard]] bool running() const { return m_run && m_run->isRunning(); }
    [[nodiscard]] QTimer* timer() const { return m_timer; }
    [[nodiscard]] bool auto_sync() const;
    // The window is going: what a run still reports is not shown.
    [[nodiscard]] bool closing() const { return m_closing; }

    // Starts a run of the enabled accounts unless one is running.
    void sync();
    // New mail in an account (its IDLE watcher said so): a run of that account, at once or, when a run
    // is under way, as soon as it has ended. An account is never synchronised by two runs at once.
    void sync_account(qint64 account_id);

    // Push: from now on, while automatic synchronisation is on, every enabled account is watched with
    // IDLE on its first mailbox, and new mail there starts sync_account(). The timer stays for the
    // other mailboxes and for servers without IDLE.
    void start_push(IdleOptions options = {});
    // The watchers follow the accounts as they are stored now (added, changed, deleted, disabled).
    void update_push();
    // The account's watcher, nullptr when it has none.
    [[nodiscard]] IdleWatcher* watcher(qint64 account_id) const;
    void set_auto_sync(bool on);
    // Asks the running run to stop, as quitting does; what was taken in stays.
    void cancel_sync();
    // Quitting: the timer stops, a running run is asked to stop and waited for, and recorded as interrupted.
    void stop();

    // A run's outcome, as its signals bring it.
    void finish_run(const SyncTotals& totals, const QStringList& failures);
    void fail_run(const QString& message);
    void show_progress(const QString& account, const QString& mailbox, int done, int total);
    // A problem met while handling synchronised(): shown in the same box as the accounts' failures.
    void report(const QString& problem);

Q_SIGNALS:
    void auto_sync_changed(bool on);
    // A run the timer started took in count new attachments the user has not hidden.
    void documents_arrived(int count);
    // A run took in mail (found: the status line's count); the window's lists follow. Problems go to report().
    void synchronised(bool by_timer, const QString& found);
    // A run stopped on the user's request; what came in before it is to be shown.
    void stopped();
    // A running run has stored attachments since the last time (heard at once for the first, then at
    // most once a STORED_POLL_MS), or a run that failed stored some: the Inbox shows them without
    // waiting for its end.
    void stored();
    void tokens_renewed(qint64 account_id, const QString& tokens);
    void sign_in_required(qint64 account_id, const QString& message);

private:
    // Starts a run of these accounts (enabled ones, read just now); by_timer: nobody asked for it.
    void start_run(std::vector<Row> accounts, bool by_timer);
    // The runs that new mail asked for while another was under way.
    void run_wanted();
    void stop_push();
    void build_progress();
    void show_started();
    void end_progress();
    // The one "Синхронизация" box: not opened while another is still open (timer runs would pile them up).
    void show_failure(const QString& text);
    // How many of the run's attachments the user has not hidden.
    [[nodiscard]] qint64 arrived(const SyncTotals& totals);
    void record_interrupted();
    // stored(), when the database holds attachments newer than the last ones announced.
    void announce_stored();

    Database& m_db;
    Repository& m_repo;
    ImapService& m_imap;
    CredentialStore& m_credentials;
    Prompter& m_prompter;
    QStatusBar& m_status;
    QWidget& m_window;
    std::unique_ptr<SyncRun> m_run;
    QTimer* m_timer = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_cancel = nullptr;
    // Problems reported while synchronised() is handled.
    QStringList m_problems;

    // The highest sync_runs id before the current run started: its runs lie above it.
    qint64 m_run_floor = 0;
    bool m_closing = false;
    bool m_box_open = false;
    // The next sync() call comes from the timer; the running run was started by it.
    bool m_next_by_timer = false;
    bool m_run_by_timer = false;
    // The last attachment stored before this run: the run's own rows come after it.
    qint64 m_attachments_before_run = 0;
    // The user pressed the progress bar's stop button during this run.
    bool m_cancel_asked = false;

    // Push: the watchers by account, with what each was made from; watchers asked to stop that have
    // not ended yet; accounts with new mail waiting for the running run to end.
    bool m_push = false;
    IdleOptions m_idle_options;
    struct Watched {
        QString key;
        std::unique_ptr<IdleWatcher> watcher;
    };
    std::map<qint64, Watched> m_watchers;
    std::vector<std::unique_ptr<IdleWatcher>> m_retiring;
    std::set<qint64> m_wanted;
    // Looks for stored attachments while a run runs.
    QTimer* m_stored_poll = nullptr;
    // The newest attachment that stored() has announced.
    qint64 m_announced = 0;
};

} // namespace quillby
