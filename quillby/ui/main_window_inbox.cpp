// Inbox: suggestions and the preview that files.
#include "quillby/ui/main_window.h"

#include "quillby/ui/message_box.h"
#include "quillby/ui/rules_tab.h"

#include <QLineEdit>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>

namespace quillby {

void MainWindow::build_inbox(FirstInbox first_inbox)
{
    InboxTab::Links links{
        [this] { return output() ? output()->text() : default_output_root(); },
        [this] { return account_table() && account_table()->model()->rowCount() > 0; },
        [this] { refresh_all(); },
        [this](const Attachment& item, const QString& folder, const QString& name) {
            offer_rule_from_correction(item, folder, name);
        },
        [this] { refresh_hidden(); },
        [this](const Attachment& item) { m_rules->add_rule_for(item); },
    };
    m_inbox_tab = new InboxTab(m_db, m_repo, m_processor, *m_prompter, m_root, first_inbox, std::move(links));
    connect(m_inbox_tab, &InboxTab::sync_asked, this, &MainWindow::sync);
    connect(m_inbox_tab, &InboxTab::accounts_asked, this, [this] { m_tabs->setCurrentIndex(4); });
    connect(m_inbox_tab, &InboxTab::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    m_tabs->addTab(m_inbox_tab, QStringLiteral("Inbox"));
}

void MainWindow::refresh_inbox()
{
    m_inbox_tab->refresh();
}

void MainWindow::follow_inbox()
{
    m_inbox_tab->follow();
}

void MainWindow::finish_inbox()
{
    m_inbox_tab->finish();
}

QTableView* MainWindow::inbox() const
{
    return m_inbox_tab->view();
}

void MainWindow::update_inbox_hint()
{
    m_inbox_tab->update_hint();
}

void MainWindow::preview_selected()
{
    m_inbox_tab->preview_selected();
}

} // namespace quillby
