// The synchronisation runner: one worker thread at a time, started by the timer, the tray or the
// Inbox button; stopped and waited for when the window goes away.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/mail/oauth.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/own_organisation_offer.h"
#include "quillby/ui/own_organisations_editor.h"
#include "quillby/ui/settings_tab.h"
#include "quillby/ui/sync_worker.h"

#include <QCheckBox>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace quillby {

namespace {
Q_LOGGING_CATEGORY(lcSync, "quillby.sync")

const QString SYNC = QStringLiteral("Синхронизация");
// How long quitting waits for the worker to reach a point where it can stop.
constexpr int STOP_WAIT_MS = 5000;
} // namespace

void MainWindow::build_sync_progress()
{
    m_sync_progress = new QProgressBar;
    m_sync_progress->setObjectName(QStringLiteral("sync_progress"));
    m_sync_progress->setTextVisible(true);
    m_sync_progress->setMinimumWidth(420);
    m_sync_cancel = new QPushButton(QStringLiteral("Остановить"));
    m_sync_cancel->setObjectName(QStringLiteral("sync_cancel"));
    m_sync_cancel->setToolTip(QStringLiteral("Прервать синхронизацию; уже полученные письма останутся"));
    connect(m_sync_cancel, &QPushButton::clicked, this, &MainWindow::cancel_sync);
    statusBar()->addPermanentWidget(m_sync_progress);
    statusBar()->addPermanentWidget(m_sync_cancel);
    m_sync_progress->hide();
    m_sync_cancel->hide();
}

void MainWindow::end_sync_progress()
{
    m_sync_progress->hide();
    m_sync_cancel->hide();
}

void MainWindow::sync_progress(const QString& account, const QString& mailbox, int done, int total)
{
    if (m_closing || m_cancel_asked)
        return;
    // No total yet (0): the bar runs as a busy indicator.
    m_sync_progress->setRange(0, total);
    m_sync_progress->setValue(done);
    m_sync_progress->setFormat(QStringLiteral("%1 · %2 · %3 из %4").arg(account, mailbox).arg(done).arg(total));
}

void MainWindow::cancel_sync()
{
    if (!m_worker || !m_worker->isRunning())
        return;
    m_cancel_asked = true;
    m_worker->request_stop();
    m_sync_cancel->setEnabled(false);
    m_sync_progress->setFormat(QStringLiteral("Остановка…"));
}

void MainWindow::open_inbox()
{
    showNormal();
    raise();
    activateWindow();
    for (int i = 0; i < m_tabs->count(); ++i)
        if (m_tabs->widget(i)->isAncestorOf(m_inbox_tab))
            m_tabs->setCurrentIndex(i);
}

void MainWindow::sync()
{
    const bool by_timer = m_next_by_timer;
    // While the jobs are gathered, a password read waits in a local event loop where a timer tick
    // can arrive: that second call is dropped like one during a run.
    if (m_closing || m_gathering || (m_worker && m_worker->isRunning()))
        return;
    m_gathering = true;
    auto gathered = qScopeGuard([this] { m_gathering = false; });

    std::vector<SyncJob> jobs;
    struct OAuthSeed {
        qint64 id;
        OAuthProvider provider;
        OAuthTokens tokens;
    };
    std::vector<OAuthSeed> oauth;
    try {
        for (const Row& account : m_repo.accounts()) {
            if (account.integer(QStringLiteral("enabled")) == 0)
                continue;
            const qint64 id = account.integer(QStringLiteral("id"));
            if (sign_in_method(m_db, id) == QString::fromUtf16(SIGN_IN_OAUTH)) {
                // An account waiting for a (new) browser sign-in is not tried until it has one.
                AccountSignIn::OAuthJob job = sign_in().oauth_job(account);
                if (!job.problem.isEmpty())
                    continue;
                jobs.emplace_back(account, QString());
                oauth.push_back({id, std::move(*job.provider), std::move(*job.tokens)});
                continue;
            }
            const std::optional<QString> password = m_credentials.get(id);
            if (password && !password->isEmpty())
                jobs.emplace_back(account, *password);
        }
        if (jobs.empty())
            return;
        m_run_floor = latest_run_id(m_db);
        m_attachments_before_run = m_repo.last_attachment_id();
    } catch (const std::exception& e) {
        show_sync_failure(message_of(e));
        return;
    }

    auto worker = std::make_unique<SyncWorker>(m_imap, std::move(jobs));
    connect(worker.get(), &SyncWorker::done, this, &MainWindow::sync_done, Qt::QueuedConnection);
    connect(worker.get(), &SyncWorker::failed, this, &MainWindow::sync_failed, Qt::QueuedConnection);
    connect(worker.get(), &SyncWorker::progress, this, &MainWindow::sync_progress, Qt::QueuedConnection);
    connect(worker.get(), &SyncWorker::tokens_renewed, &sign_in(), &AccountSignIn::tokens_renewed,
            Qt::QueuedConnection);
    connect(worker.get(), &SyncWorker::sign_in_required, &sign_in(), &AccountSignIn::sign_in_required,
            Qt::QueuedConnection);
    for (const OAuthSeed& seed : oauth)
        worker->add_oauth(seed.id, seed.provider, seed.tokens);
    // The previous worker, if any, has finished (checked above), so dropping it is safe.
    m_worker = std::move(worker);
    m_run_by_timer = by_timer;
    m_cancel_asked = false;
    m_sync_progress->setRange(0, 0);
    m_sync_progress->setFormat(QStringLiteral("Синхронизация…"));
    m_sync_cancel->setEnabled(true);
    m_sync_progress->show();
    m_sync_cancel->show();
    m_worker->start();
}

void MainWindow::sync_done(const QVariantMap& totals, const QStringList& failures)
{
    if (m_closing)
        return;
    end_sync_progress();
    QStringList problems = failures;
    // When every account failed there is nothing to count: the status bar keeps its text.
    if (totals.value(QStringLiteral("accounts")).toInt() > 0) {
        QString found = QString(QStringLiteral("Найдено вложений: ") +
                                QString::number(totals.value(QStringLiteral("attachments")).toLongLong()));
        // Messages the server kept refusing are named in the log; the user should know they exist.
        if (const qint64 given_up = totals.value(QStringLiteral("given_up")).toLongLong(); given_up > 0)
            found += QStringLiteral(" · не удалось получить писем: %1 (подробности в журнале)").arg(given_up);
        statusBar()->showMessage(found);
        try {
            // A run nobody watched: the tray tells of what it brought, leaving out contents the user
            // hid, which the Inbox will not show either.
            if (m_run_by_timer) {
                const qint64 count =
                    totals.value(QStringLiteral("attachments")).toLongLong() -
                    m_repo.count_after_with(m_attachments_before_run, HiddenAttachments(m_db).checksums());
                if (count > 0)
                    Q_EMIT documents_arrived(int(std::min<qint64>(count, INT_MAX)));
            }
            refresh_all();
            // The count stays visible even when the refresh had something to say about rules.
            if (const QString& notice = m_inbox_tab->rule_notice(); !notice.isEmpty())
                statusBar()->showMessage(QString(found + QStringLiteral(" · ") + notice));
            // Not from a window hidden in the tray: the question waits for a run the user is watching.
            if ((!m_run_by_timer || isVisible()) && offer_own_organisation(m_db, *m_prompter, this))
                m_settings->own_organisations()->reload();
        } catch (const std::exception& e) {
            problems << message_of(e);
        }
    }
    if (!problems.isEmpty())
        show_sync_failure(problems.join(QStringLiteral("\n\n")));
}

void MainWindow::sync_failed(const QString& message)
{
    if (m_closing)
        return;
    end_sync_progress();
    // Stopped on the user's request: not a failure to report, and what came in before is shown.
    if (m_cancel_asked) {
        m_cancel_asked = false;
        statusBar()->showMessage(message);
        guarded("Обновление", &MainWindow::refresh_all);
        return;
    }
    show_sync_failure(message);
}

void MainWindow::show_sync_failure(const QString& text)
{
    if (m_closing)
        return;
    if (m_sync_box_open) {
        // The user has not answered the last one yet; the failure is kept in the log and, per account,
        // in last_error, which the Accounts tab shows.
        qCWarning(lcSync).noquote() << "synchronisation failed while its last failure is still shown:" << text;
        return;
    }
    m_sync_box_open = true;
    auto closed = qScopeGuard([this] { m_sync_box_open = false; });
    m_prompter->critical(this, SYNC, text);
}

void MainWindow::guarded(const char* what, void (MainWindow::*refresh)())
{
    try {
        (this->*refresh)();
    } catch (const std::exception& e) {
        statusBar()->showMessage(QString(QString::fromUtf8(what) + QStringLiteral(": ") + message_of(e)));
    }
}

void MainWindow::stop_worker()
{
    m_closing = true;
    if (m_timer)
        m_timer->stop();
    if (!m_worker || !m_worker->isRunning())
        return;
    m_worker->request_stop();
    if (!m_worker->wait(STOP_WAIT_MS)) {
        // Still connecting or taking in a large message (waits for answers end at the stop request):
        // record the cut-short run first, then wait. Destroying a running thread would abort the
        // process mid-write.
        qCWarning(lcSync) << "synchronisation still running at exit; waiting for it to stop";
        record_interrupted();
        m_worker->wait();
    }
    // The service records a stop it noticed itself; this covers a run it could not close.
    record_interrupted();
}

void MainWindow::record_interrupted()
{
    try {
        close_interrupted_runs(m_db, m_run_floor);
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "could not record the interrupted run:" << e.what();
    }
}

} // namespace quillby
