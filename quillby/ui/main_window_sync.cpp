// The window's side of synchronisation: the forwarders to its controller, and what the lists do
// once a run has taken mail in.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/accounts_tab.h"
#include "quillby/ui/own_organisation_offer.h"
#include "quillby/ui/own_organisations_editor.h"
#include "quillby/ui/settings_tab.h"
#include "quillby/ui/sync_controller.h"

#include <QCheckBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>

namespace quillby {

void MainWindow::build_sync_progress()
{
    m_sync = std::make_unique<SyncController>(m_db, m_repo, m_imap, m_credentials, *m_prompter, *statusBar(), *this);
    // A child of the window, as its timer and widgets have always been; it goes before the services.
    m_sync->setParent(this);
    connect(m_sync.get(), &SyncController::auto_sync_changed, this, [this](bool on) {
        if (background() && background()->isChecked() != on)
            background()->setChecked(on);
        Q_EMIT auto_sync_changed(on);
    });
    connect(m_sync.get(), &SyncController::documents_arrived, this, &MainWindow::documents_arrived);
    connect(m_sync.get(), &SyncController::synchronised, this, &MainWindow::after_sync);
    connect(m_sync.get(), &SyncController::stopped, this, [this] { guarded("Обновление", &MainWindow::refresh_all); });
    connect(m_sync.get(), &SyncController::stored, this, [this] { guarded("Inbox", &MainWindow::follow_inbox); });
    connect(m_sync.get(), &SyncController::tokens_renewed, &sign_in(), &AccountSignIn::tokens_renewed);
    connect(m_sync.get(), &SyncController::sign_in_required, &sign_in(), &AccountSignIn::sign_in_required);
    // An added, changed or deleted account is watched as it is now.
    connect(m_accounts, &AccountsTab::refreshed, m_sync.get(), &SyncController::update_push);
}

void MainWindow::start_push()
{
    m_sync->start_push();
}

SyncRun* MainWindow::worker() const
{
    return m_sync->run();
}

QTimer* MainWindow::timer() const
{
    return m_sync->timer();
}

bool MainWindow::auto_sync() const
{
    return m_sync->auto_sync();
}

void MainWindow::set_auto_sync(bool on)
{
    m_sync->set_auto_sync(on);
}

void MainWindow::sync()
{
    m_sync->sync();
}

void MainWindow::cancel_sync()
{
    m_sync->cancel_sync();
}

void MainWindow::stop_worker()
{
    m_sync->stop();
}

void MainWindow::sync_done(const QVariantMap& totals, const QStringList& failures)
{
    SyncTotals typed;
    typed.messages = totals.value(QStringLiteral("messages")).toInt();
    typed.attachments = totals.value(QStringLiteral("attachments")).toInt();
    typed.accounts = totals.value(QStringLiteral("accounts")).toInt();
    typed.given_up = totals.value(QStringLiteral("given_up")).toInt();
    typed.unread = totals.value(QStringLiteral("unread")).toInt();
    m_sync->finish_run(typed, failures);
}

void MainWindow::sync_failed(const QString& message)
{
    m_sync->fail_run(message);
}

void MainWindow::sync_progress(const QString& account, const QString& mailbox, int done, int total)
{
    m_sync->show_progress(account, mailbox, done, total);
}

void MainWindow::after_sync(bool by_timer, const QString& found)
{
    try {
        refresh_all();
        // The count stays visible even when the refresh had something to say about rules.
        if (const QString& notice = m_inbox_tab->rule_notice(); !notice.isEmpty())
            statusBar()->showMessage(QString(found + QStringLiteral(" · ") + notice));
        // Not from a window hidden in the tray: the question waits for a run the user is watching.
        if ((!by_timer || isVisible()) && offer_own_organisation(m_db, *m_prompter, this))
            m_settings->own_organisations()->reload();
    } catch (const std::exception& e) {
        m_sync->report(message_of(e));
    }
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

void MainWindow::guarded(const char* what, void (MainWindow::*refresh)())
{
    try {
        (this->*refresh)();
    } catch (const std::exception& e) {
        statusBar()->showMessage(QString(QString::fromUtf8(what) + QStringLiteral(": ") + message_of(e)));
    }
}

} // namespace quillby
