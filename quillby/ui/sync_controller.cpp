#include "quillby/ui/sync_controller.h"

#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/repository.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/sync_runs.h"
#include "quillby/ui/message_box.h"

#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace quillby {

namespace {
Q_LOGGING_CATEGORY(lcSync, "quillby.sync")

const QString SYNC = QStringLiteral("Синхронизация");
// How long quitting waits for the run to reach a point where it can stop.
constexpr int STOP_WAIT_MS = 5000;
} // namespace

SyncController::SyncController(Database& db, Repository& repo, ImapService& imap, CredentialStore& credentials,
                               Prompter& prompter, QStatusBar& status, QWidget& window, QObject* parent)
    : QObject(parent), m_db(db), m_repo(repo), m_imap(imap), m_credentials(credentials), m_prompter(prompter),
      m_status(status), m_window(window)
{
    build_progress();
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("timer"));
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_next_by_timer = true;
        sync();
        m_next_by_timer = false;
    });
    m_timer->start(SYNC_INTERVAL_MS);
    // A read of the newest id, not a wait on the run: the run's rows are committed whole, one message at
    // a time, so whatever this sees is complete.
    m_stored_poll = new QTimer(this);
    m_stored_poll->setObjectName(QStringLiteral("stored_poll"));
    connect(m_stored_poll, &QTimer::timeout, this, &SyncController::announce_stored);
}

SyncController::~SyncController()
{
    stop();
}

void SyncController::build_progress()
{
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("sync_progress"));
    m_progress->setAccessibleName(QStringLiteral("Ход синхронизации"));
    m_progress->setTextVisible(true);
    m_progress->setMinimumWidth(420);
    m_cancel = new QPushButton(QStringLiteral("Остановить"));
    m_cancel->setObjectName(QStringLiteral("sync_cancel"));
    m_cancel->setAccessibleName(QStringLiteral("Остановить синхронизацию"));
    m_cancel->setToolTip(QStringLiteral("Прервать синхронизацию; уже полученные письма останутся"));
    connect(m_cancel, &QPushButton::clicked, this, &SyncController::cancel_sync);
    m_status.addPermanentWidget(m_progress);
    m_status.addPermanentWidget(m_cancel);
    m_progress->hide();
    m_cancel->hide();
}

bool SyncController::auto_sync() const
{
    return m_timer->isActive();
}

void SyncController::set_auto_sync(bool on)
{
    if (on == auto_sync())
        return;
    if (on)
        m_timer->start(SYNC_INTERVAL_MS);
    else
        m_timer->stop();
    // The pause holds push too: nothing is synchronised by itself until it ends.
    update_push();
    Q_EMIT auto_sync_changed(on);
}

void SyncController::sync()
{
    if (m_closing || running())
        return;
    std::vector<Row> accounts;
    try {
        for (Row& account : m_repo.accounts())
            if (account.integer(QStringLiteral("enabled")) != 0)
                accounts.push_back(std::move(account));
    } catch (const std::exception& e) {
        show_failure(message_of(e));
        return;
    }
    start_run(std::move(accounts), m_next_by_timer);
}

void SyncController::sync_account(qint64 account_id)
{
    if (m_closing)
        return;
    m_wanted.insert(account_id);
    run_wanted();
}

void SyncController::run_wanted()
{
    if (m_closing || running() || m_wanted.empty())
        return;
    std::vector<Row> accounts;
    try {
        for (Row& account : m_repo.accounts())
            if (account.integer(QStringLiteral("enabled")) != 0 &&
                m_wanted.count(account.integer(QStringLiteral("id"))))
                accounts.push_back(std::move(account));
    } catch (const std::exception& e) {
        // The log keeps it; the next new mail or the timer tries again.
        qCWarning(lcSync) << "cannot read the accounts for a push synchronisation:" << e.what();
        return;
    }
    m_wanted.clear();
    start_run(std::move(accounts), true);
}

void SyncController::start_run(std::vector<Row> accounts, bool by_timer)
{
    if (accounts.empty())
        return;
    try {
        m_run_floor = latest_run_id(m_db);
        m_attachments_before_run = m_repo.last_attachment_id();
        m_announced = m_attachments_before_run;
    } catch (const std::exception& e) {
        show_failure(message_of(e));
        return;
    }
    // New mail noticed before this run started is what the run takes in.
    for (const Row& account : accounts)
        m_wanted.erase(account.integer(QStringLiteral("id")));
    auto run = std::make_unique<SyncRun>(m_db, m_imap, m_credentials, std::move(accounts));
    connect(run.get(), &SyncRun::done, this, &SyncController::finish_run);
    connect(run.get(), &SyncRun::failed, this, &SyncController::fail_run);
    connect(run.get(), &SyncRun::progress, this, &SyncController::show_progress);
    connect(run.get(), &SyncRun::tokens_renewed, this, &SyncController::tokens_renewed);
    // From the event loop, once the run's thread is gone and its outcome handled.
    connect(run.get(), &SyncRun::finished, this, [this] { QTimer::singleShot(0, this, [this] { run_wanted(); }); });
    connect(run.get(), &SyncRun::finished, m_stored_poll, &QTimer::stop);
    connect(run.get(), &SyncRun::sign_in_required, this, [this](qint64 account_id, const QString& message) {
        if (!m_closing)
            Q_EMIT sign_in_required(account_id, message);
    });
    // The previous run, if any, has finished (checked above); it goes once the signal being handled,
    // perhaps its own, has returned.
    if (m_run) {
        m_run->disconnect(this);
        m_run->setParent(this);
        m_run.release()->deleteLater();
    }
    m_run = std::move(run);
    m_run_by_timer = by_timer;
    m_cancel_asked = false;
    show_started();
    m_stored_poll->start(FIRST_STORED_POLL_MS);
    m_run->start();
}

void SyncController::announce_stored()
{
    if (m_closing)
        return;
    qint64 newest = 0;
    try {
        newest = m_repo.last_attachment_id();
    } catch (const std::exception& e) {
        // The end of the run refreshes the lists all the same; the next look may well succeed.
        qCWarning(lcSync) << "could not look for stored attachments:" << e.what();
        return;
    }
    if (newest <= m_announced)
        return;
    m_announced = newest;
    if (m_stored_poll->isActive())
        m_stored_poll->setInterval(STORED_POLL_MS);
    Q_EMIT stored();
}

void SyncController::show_started()
{
    m_progress->setRange(0, 0);
    m_progress->setFormat(QStringLiteral("Синхронизация…"));
    m_cancel->setEnabled(true);
    m_progress->show();
    m_cancel->show();
}

void SyncController::end_progress()
{
    m_progress->hide();
    m_cancel->hide();
}

void SyncController::show_progress(const QString& account, const QString& mailbox, int done, int total)
{
    if (m_closing || m_cancel_asked)
        return;
    // No total yet (0): the bar runs as a busy indicator.
    m_progress->setRange(0, total);
    m_progress->setValue(done);
    m_progress->setFormat(QStringLiteral("%1 · %2 · %3 из %4").arg(account, mailbox).arg(done).arg(total));
}

void SyncController::cancel_sync()
{
    if (!running())
        return;
    m_cancel_asked = true;
    m_run->request_stop();
    m_cancel->setEnabled(false);
    m_progress->setFormat(QStringLiteral("Остановка…"));
}

void SyncController::finish_run(const SyncTotals& totals, const QStringList& failures)
{
    if (m_closing)
        return;
    m_stored_poll->stop();
    end_progress();
    m_problems = failures;
    // When every account failed there is nothing to count: the status bar keeps its text.
    if (totals.accounts > 0) {
        QString found = QString(QStringLiteral("Найдено вложений: ") + QString::number(totals.attachments));
        // Messages the server kept refusing are named in the log; the user should know they exist.
        if (totals.given_up > 0)
            found += QStringLiteral(" · не удалось получить писем: %1 (подробности в журнале)").arg(totals.given_up);
        // Stored on their names alone; the next run reads them once a helper starts.
        if (totals.unread > 0)
            found += QStringLiteral(" · Не прочитано документов: %1 (помощник не запустился)").arg(totals.unread);
        m_status.showMessage(found);
        try {
            // A run nobody watched: the tray tells of what it brought.
            if (m_run_by_timer)
                if (const qint64 count = arrived(totals); count > 0)
                    Q_EMIT documents_arrived(int(std::min<qint64>(count, INT_MAX)));
        } catch (const std::exception& e) {
            m_problems << message_of(e);
        }
        Q_EMIT synchronised(m_run_by_timer, found);
    }
    const QStringList problems = std::exchange(m_problems, {});
    if (!problems.isEmpty())
        show_failure(problems.join(QStringLiteral("\n\n")));
}

qint64 SyncController::arrived(const SyncTotals& totals)
{
    // Contents the user hid are left out, as the Inbox leaves them out.
    HiddenAttachments hidden(m_db);
    return qint64(totals.attachments) -
           m_repo.left_out_after(m_attachments_before_run, hidden.checksums(), hidden.hides_pictures());
}

void SyncController::report(const QString& problem)
{
    m_problems << problem;
}

void SyncController::fail_run(const QString& message)
{
    if (m_closing)
        return;
    m_stored_poll->stop();
    end_progress();
    // Stopped on the user's request: not a failure to report, and what came in before is shown.
    if (m_cancel_asked) {
        m_cancel_asked = false;
        m_status.showMessage(message);
        Q_EMIT stopped();
        return;
    }
    // A run ended by a full disk keeps what it stored before; the Inbox shows it under the box.
    announce_stored();
    show_failure(message);
}

void SyncController::show_failure(const QString& text)
{
    if (m_closing)
        return;
    if (m_box_open) {
        // The user has not answered the last one yet; the failure is kept in the log and, per account,
        // in last_error, which the Accounts tab shows.
        qCWarning(lcSync).noquote() << "synchronisation failed while its last failure is still shown:" << text;
        return;
    }
    m_box_open = true;
    auto closed = qScopeGuard([this] { m_box_open = false; });
    m_prompter.critical(&m_window, SYNC, text);
}

void SyncController::start_push(IdleOptions options)
{
    m_idle_options = options;
    m_push = true;
    update_push();
}

void SyncController::update_push()
{
    // Watchers that have ended since are let go.
    std::erase_if(m_retiring, [](const std::unique_ptr<IdleWatcher>& w) { return !w->isRunning(); });
    if (!m_push || m_closing)
        return;
    std::map<qint64, QString> wanted; // account id -> what its watcher is made from
    std::map<qint64, Row> rows;
    if (auto_sync()) {
        try {
            for (Row& account : m_repo.accounts()) {
                if (account.integer(QStringLiteral("enabled")) == 0)
                    continue;
                const qint64 id = account.integer(QStringLiteral("id"));
                wanted[id] = QStringList{account.text(QStringLiteral("host")),
                                         QString::number(account.integer(QStringLiteral("port"))),
                                         account.text(QStringLiteral("username")),
                                         IdleWatcher::watched_mailbox(account.text(QStringLiteral("mailboxes")))}
                                 .join(QChar(0));
                rows.emplace(id, std::move(account));
            }
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "cannot read the accounts to watch:" << e.what();
            return;
        }
    }
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        const auto w = wanted.find(it->first);
        if (w != wanted.end() && w->second == it->second.key) {
            ++it;
            continue;
        }
        // Asked to stop, not waited for: the window does not wait on a connection.
        it->second.watcher->stop();
        m_retiring.push_back(std::move(it->second.watcher));
        it = m_watchers.erase(it);
    }
    for (auto& [id, key] : wanted) {
        if (m_watchers.count(id))
            continue;
        auto watcher = std::make_unique<IdleWatcher>(m_db, m_imap, m_credentials, rows.at(id), m_idle_options);
        connect(watcher.get(), &IdleWatcher::new_mail, this, &SyncController::sync_account);
        connect(watcher.get(), &IdleWatcher::tokens_renewed, this, &SyncController::tokens_renewed);
        watcher->start();
        m_watchers[id] = Watched{key, std::move(watcher)};
    }
}

IdleWatcher* SyncController::watcher(qint64 account_id) const
{
    const auto it = m_watchers.find(account_id);
    return it == m_watchers.end() ? nullptr : it->second.watcher.get();
}

void SyncController::stop_push()
{
    for (auto& [id, watched] : m_watchers)
        watched.watcher->stop();
    for (const auto& watcher : m_retiring)
        watcher->stop();
    // Each ends within a fraction of a second of being asked.
    m_watchers.clear();
    m_retiring.clear();
}

void SyncController::stop()
{
    m_closing = true;
    m_timer->stop();
    stop_push();
    m_stored_poll->stop();
    if (!running())
        return;
    m_run->request_stop();
    if (!m_run->wait(STOP_WAIT_MS)) {
        // Still connecting or taking in a large message (waits for answers end at the stop request):
        // record the cut-short run first, then wait. Destroying a running thread would abort the
        // process mid-write.
        qCWarning(lcSync) << "synchronisation still running at exit; waiting for it to stop";
        record_interrupted();
        m_run->wait();
    }
    // The service records a stop it noticed itself; this covers a run it could not close.
    record_interrupted();
}

void SyncController::record_interrupted()
{
    try {
        close_interrupted_runs(m_db, m_run_floor);
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "could not record the interrupted run:" << e.what();
    }
}

} // namespace quillby
