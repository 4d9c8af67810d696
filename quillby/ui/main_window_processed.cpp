// Processed (search), Undo (action log) and the CSV export of what was filed.
#include "quillby/ui/main_window.h"

#include "quillby/base/csv.h"
#include "quillby/base/errors.h"
#include "quillby/ui/message_box.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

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
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(QStringLiteral("Поиск по файлу, отправителю, компании, ИНН, категории, номеру"));
    m_search->setClearButtonEnabled(true);
    // Every keystroke queries at once; a failure is shown in the status bar instead of escaping.
    // A new search text starts again from its first page.
    connect(m_search, &QLineEdit::textChanged, this, [this] {
        m_processed_more.limit = PAGE_ROWS;
        guarded("Processed", &MainWindow::refresh_processed);
    });
    layout->addWidget(m_search);
    m_processed = table({QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Файл"),
                         QStringLiteral("Категория"), QStringLiteral("Компания"), QStringLiteral("ИНН"),
                         QStringLiteral("Номер"), QStringLiteral("Путь")});
    m_processed->setObjectName(QStringLiteral("processed"));
    layout->addWidget(m_processed);
    build_more(layout, QStringLiteral("processed_more"), m_processed_more, "Processed", &MainWindow::refresh_processed);
    m_tabs->addTab(page, QStringLiteral("Processed"));
}

QTableWidget* MainWindow::processed() const
{
    // Only the table is brought up to date; the window itself is never a const object.
    const_cast<MainWindow*>(this)->refresh_if_stale(m_processed);
    return m_processed;
}

QTableWidget* MainWindow::undo_table() const
{
    const_cast<MainWindow*>(this)->refresh_if_stale(m_undo_table);
    return m_undo_table;
}

void MainWindow::refresh_if_stale(QTableWidget* table)
{
    if (table == m_processed && m_processed_stale)
        guarded("Processed", &MainWindow::refresh_processed);
    else if (table == m_undo_table && m_undo_stale)
        guarded("Undo", &MainWindow::refresh_undo);
}

void MainWindow::refresh_shown()
{
    QWidget* page = m_tabs->currentWidget();
    for (QTableWidget* table : {m_processed, m_undo_table})
        if (page && page->isAncestorOf(table))
            refresh_if_stale(table);
}

void MainWindow::refresh_processed()
{
    m_processed_stale = false;
    std::vector<TableRow> rows;
    const QString search = m_search->text();
    for (const Row& row : m_repo.attachments(AttachmentStatus::Processed, search, m_processed_more.limit)) {
        rows.push_back({row.integer(QStringLiteral("id")),
                        {row.text(QStringLiteral("processed_at")), row.text(QStringLiteral("sender")),
                         row.text(QStringLiteral("original_filename")), row.text(QStringLiteral("category")),
                         row.text(QStringLiteral("company")), row.text(QStringLiteral("company_inn")),
                         row.text(QStringLiteral("document_number")), destination(row)}});
    }
    populate(m_processed, rows);
    show_more(m_processed_more, static_cast<qint64>(rows.size()),
              [&] { return m_repo.attachment_count(AttachmentStatus::Processed, search); });
}

void MainWindow::build_undo()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    m_undo_button = new QPushButton(QStringLiteral("Отменить выбранное действие"));
    m_undo_button->setObjectName(QStringLiteral("undo_button"));
    m_undo_button->setToolTip(QStringLiteral("Выберите действие со статусом ") + display_text(ActionStatus::Done));
    connect(m_undo_button, &QPushButton::clicked, this, &MainWindow::undo_selected);
    auto* bar = new QHBoxLayout;
    bar->addWidget(m_undo_button);
    bar->addStretch(1);
    layout->addLayout(bar);
    m_undo_table = table(
        {QStringLiteral("Время"), QStringLiteral("Файл"), QStringLiteral("Назначение"), QStringLiteral("Статус")});
    m_undo_table->setObjectName(QStringLiteral("undo_table"));
    connect(m_undo_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainWindow::update_buttons);
    layout->addWidget(m_undo_table);
    build_more(layout, QStringLiteral("undo_more"), m_undo_more, "Undo", &MainWindow::refresh_undo);
    m_tabs->addTab(page, QStringLiteral("Undo"));
    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::refresh_shown);
}

void MainWindow::refresh_undo()
{
    m_undo_stale = false;
    std::vector<TableRow> rows;
    std::vector<ActionStatus> statuses;
    for (const Row& row : m_repo.actions(m_undo_more.limit)) {
        statuses.push_back(Repository::action_status(row));
        rows.push_back({row.integer(QStringLiteral("id")),
                        {row.text(QStringLiteral("created_at")), row.text(QStringLiteral("original_filename")),
                         row.text(QStringLiteral("destination_path")), display_text(statuses.back())}});
    }
    // The Undo button goes by the typed status each status cell carries.
    populate(m_undo_table, rows, [&](int row, int column, QTableWidgetItem& cell) {
        if (column == 3)
            cell.setData(ACTION_STATUS_ROLE, QVariant::fromValue(statuses[static_cast<size_t>(row)]));
    });
    show_more(m_undo_more, static_cast<qint64>(rows.size()), [this] { return m_repo.action_count(); });
    update_buttons();
}

void MainWindow::undo_selected()
{
    const auto id = selected_id(m_undo_table);
    if (!id)
        return;
    UndoOutcome outcome = UndoOutcome::Deleted;
    QString path;
    try {
        if (const std::optional<Row> action = m_repo.action(*id))
            path = action->text(QStringLiteral("destination_path"));
        outcome = m_processor.undo_action(*id);
    } catch (const std::exception& e) {
        m_prompter->warning(this, QStringLiteral("Undo"), message_of(e));
        return;
    }
    try {
        refresh_all();
    } catch (const std::exception& e) {
        m_prompter->warning(this, QStringLiteral("Undo"), message_of(e));
    }
    if (outcome == UndoOutcome::Trashed)
        statusBar()->showMessage(QString(QStringLiteral("Копия была изменена после раскладки, поэтому она не удалена, "
                                                        "а перемещена в корзину: ") +
                                         path));
    else if (outcome == UndoOutcome::AlreadyGone)
        statusBar()->showMessage(QString(QStringLiteral("Отменено; файла уже не было на месте: ") + path));
    else
        statusBar()->showMessage(QString(QStringLiteral("Отменено, удалена копия: ") + path));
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
        written = m_repo.each_attachment(AttachmentStatus::Processed, m_search->text(), [&](const Row& row) {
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
