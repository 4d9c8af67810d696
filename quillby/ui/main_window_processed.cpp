// Processed (search) and Undo (action log).
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/history_tab.h"
#include "quillby/ui/message_box.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>

#include <initializer_list>

namespace quillby {

void MainWindow::build_processed()
{
    m_processed_tab = new ProcessedTab(m_db, m_repo, *m_prompter);
    connect(m_processed_tab, &HistoryTab::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    m_tabs->addTab(m_processed_tab, QStringLiteral("Processed"));
}

QTableView* MainWindow::processed() const
{
    return m_processed_tab->view();
}

QLineEdit* MainWindow::search() const
{
    return m_processed_tab->search();
}

QTableView* MainWindow::undo_table() const
{
    return m_undo_tab->view();
}

void MainWindow::refresh_shown()
{
    for (HistoryTab* tab : std::initializer_list<HistoryTab*>{m_processed_tab, m_undo_tab})
        if (m_tabs->currentWidget() == tab)
            tab->refresh_if_stale();
}

void MainWindow::refresh_processed()
{
    m_processed_tab->refresh();
}

void MainWindow::build_undo()
{
    m_undo_tab = new UndoTab(m_db, m_repo, m_processor, *m_prompter, [this] { refresh_all(); });
    connect(m_undo_tab, &HistoryTab::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    m_tabs->addTab(m_undo_tab, QStringLiteral("Undo"));
    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::refresh_shown);
    connect(m_processed_tab, &ProcessedTab::undo_asked, m_undo_tab, &UndoTab::undo_filing);
}

void MainWindow::refresh_undo()
{
    m_undo_tab->refresh();
}

void MainWindow::undo_selected()
{
    m_undo_tab->undo_selected();
}

} // namespace quillby
