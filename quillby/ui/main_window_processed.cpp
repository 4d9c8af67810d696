// Processed (search), Undo (action log) and the CSV export of what was filed.
#include "quillby/ui/main_window.h"

#include "quillby/base/csv.h"
#include "quillby/base/errors.h"
#include "quillby/ui/history_tab.h"
#include "quillby/ui/message_box.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>

#include <initializer_list>

namespace quillby {

namespace {

// The filed copy's full path: folder and name joined with the platform's separator.
QString destination(const Row& row)
{
    const QString folder = row.text(QStringLiteral("suggested_folder"));
    const QString name = row.text(QStringLiteral("suggested_name"));
    if (folder.isEmpty())
        return name;
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()))
        return folder + name;
    return QString(folder + QDir::separator() + name);
}

} // namespace

void MainWindow::build_processed()
{
    m_processed_tab = new ProcessedTab(m_repo);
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
    m_undo_tab = new UndoTab(m_repo, m_processor, *m_prompter, [this] { refresh_all(); });
    connect(m_undo_tab, &HistoryTab::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    m_tabs->addTab(m_undo_tab, QStringLiteral("Undo"));
    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::refresh_shown);
}

void MainWindow::refresh_undo()
{
    m_undo_tab->refresh();
}

void MainWindow::undo_selected()
{
    m_undo_tab->undo_selected();
}

void MainWindow::export_log_csv()
{
    const QString path =
        m_prompter->save_file_name(this, QStringLiteral("Экспорт журнала"),
                                   QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                       .filePath(QStringLiteral("quillby-log.csv")),
                                   QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    qint64 written = 0;
    try {
        // Written beside the target and renamed over it only when complete: no half-written log.
        // Rows go out one by one as they are read, so a log of any length needs little memory.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw FileSystemError(QString(path + QStringLiteral(": ") + file.errorString()));
        CsvWriter csv(file, {QStringLiteral("timestamp"), QStringLiteral("sender"), QStringLiteral("filename"),
                             QStringLiteral("category"), QStringLiteral("company"), QStringLiteral("company_inn"),
                             QStringLiteral("document_number"), QStringLiteral("destination")});
        written = m_repo.each_attachment(QStringLiteral("PROCESSED"), search()->text(), [&](const Row& row) {
            csv.write({row.text(QStringLiteral("processed_at")), row.text(QStringLiteral("sender")),
                       row.text(QStringLiteral("original_filename")), row.text(QStringLiteral("category")),
                       row.text(QStringLiteral("company")), row.text(QStringLiteral("company_inn")),
                       row.text(QStringLiteral("document_number")), destination(row)});
        });
        if (!file.commit())
            throw FileSystemError(QString(path + QStringLiteral(": ") + file.errorString()));
    } catch (const std::exception& e) {
        // The uncommitted file is discarded; whatever stood at the target stays as it was.
        m_prompter->warning(this, QStringLiteral("Экспорт"), message_of(e));
        return;
    }
    statusBar()->showMessage(
        QString(QStringLiteral("Журнал сохранён: ") + QString::number(written) + QStringLiteral(" записей")), 8000);
}

} // namespace quillby
