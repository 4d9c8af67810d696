#include "quillby/ui/history_tab.h"

#include "quillby/base/errors.h"
#include "quillby/base/repository.h"
#include "quillby/base/text.h"
#include "quillby/filing/processor.h"
#include "quillby/filing/xlsx_export.h"
#include "quillby/ui/history_model.h"
#include "quillby/ui/message_box.h"

#include <QDir>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace quillby {

HistoryTab::HistoryTab(Repository& repo, const QStringList& headers, const QString& name, const char* what,
                       QWidget* parent)
    : QWidget(parent), m_repo(repo), m_model(new HistoryModel(headers, this)), m_view(make_table_view(m_model, name)),
      m_what(what)
{
}

HistoryTab::~HistoryTab() = default;

void HistoryTab::add_list(QVBoxLayout* layout, const QString& more_name)
{
    layout->addWidget(m_view);
    m_more.build(layout, more_name, this, [this] { guarded_refresh(); });
}

QTableView* HistoryTab::view()
{
    refresh_if_stale();
    return m_view;
}

void HistoryTab::refresh_if_stale()
{
    if (m_stale)
        guarded_refresh();
}

void HistoryTab::guarded_refresh()
{
    if (const QString failure = failure_of(m_what, [this] { refresh(); }); !failure.isEmpty())
        Q_EMIT status_message(failure);
}

void HistoryTab::refresh()
{
    m_stale = false;
    const std::optional<qint64> kept = selected_id(m_view);
    std::vector<TableRow> rows = read(m_more.limit);
    const auto shown = static_cast<qint64>(rows.size());
    m_model->reset(std::move(rows));
    fit_columns(m_view);
    if (kept)
        select_id(m_view, *kept);
    m_more.show(shown, [this] { return total(); });
}

ProcessedTab::ProcessedTab(Repository& repo, QWidget* parent)
    : HistoryTab(repo,
                 {QStringLiteral("Дата"), QStringLiteral("Дата документа"), QStringLiteral("Отправитель"),
                  QStringLiteral("Файл"), QStringLiteral("Категория"), QStringLiteral("Компания"),
                  QStringLiteral("ИНН"), QStringLiteral("Номер"), QStringLiteral("Путь")},
                 QStringLiteral("processed"), "Processed", parent)
{
    auto* layout = new QVBoxLayout(this);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(QStringLiteral("Поиск по файлу, отправителю, компании, ИНН, категории, номеру"));
    m_search->setClearButtonEnabled(true);
    // Every keystroke queries at once; a new search text starts again from its first page.
    connect(m_search, &QLineEdit::textChanged, this, [this] {
        m_more.limit = LIST_PAGE_ROWS;
        guarded_refresh();
    });
    layout->addWidget(m_search);
    add_list(layout, QStringLiteral("processed_more"));
}

std::vector<TableRow> ProcessedTab::read(int limit)
{
    std::vector<TableRow> rows;
    for (const Row& row : m_repo.attachments(AttachmentStatus::Processed, m_search->text(), limit)) {
        rows.push_back({row.integer(QStringLiteral("id")),
                        {display_time(row.text(QStringLiteral("processed_at"))),
                         display_date(row.text(QStringLiteral("document_date"))), row.text(QStringLiteral("sender")),
                         row.text(QStringLiteral("original_filename")), row.text(QStringLiteral("category")),
                         row.text(QStringLiteral("company")), row.text(QStringLiteral("company_inn")),
                         row.text(QStringLiteral("document_number")), filed_destination(row)}});
    }
    return rows;
}

qint64 ProcessedTab::total()
{
    return m_repo.attachment_count(AttachmentStatus::Processed, m_search->text());
}

UndoTab::UndoTab(Repository& repo, AttachmentProcessor& processor, Prompter& prompter,
                 std::function<void()> refresh_all, QWidget* parent)
    : HistoryTab(
          repo,
          {QStringLiteral("Время"), QStringLiteral("Файл"), QStringLiteral("Назначение"), QStringLiteral("Статус")},
          QStringLiteral("undo_table"), "Undo", parent),
      m_processor(processor), m_prompter(prompter), m_refresh_all(std::move(refresh_all))
{
    auto* layout = new QVBoxLayout(this);
    m_undo_button = new QPushButton(QStringLiteral("Отменить выбранное действие"));
    m_undo_button->setObjectName(QStringLiteral("undo_button"));
    m_undo_button->setToolTip(QStringLiteral("Выберите действие со статусом ") + display_text(ActionStatus::Done));
    m_undo_button->setEnabled(false);
    connect(m_undo_button, &QPushButton::clicked, this, &UndoTab::undo_selected);
    auto* bar = new QHBoxLayout;
    bar->addWidget(m_undo_button);
    bar->addStretch(1);
    layout->addLayout(bar);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &UndoTab::update_button);
    // A reset clears the selection without a word.
    connect(m_model, &QAbstractItemModel::modelReset, this, &UndoTab::update_button);
    add_list(layout, QStringLiteral("undo_more"));
}

std::vector<TableRow> UndoTab::read(int limit)
{
    std::vector<TableRow> rows;
    m_statuses.clear();
    for (const Row& row : m_repo.actions(limit)) {
        const qint64 id = row.integer(QStringLiteral("id"));
        const ActionStatus status = Repository::action_status(row);
        m_statuses[id] = status;
        rows.push_back(
            {id,
             {display_time(row.text(QStringLiteral("created_at"))), row.text(QStringLiteral("original_filename")),
              row.text(QStringLiteral("destination_path")), display_text(status)}});
    }
    return rows;
}

qint64 UndoTab::total()
{
    return m_repo.action_count();
}

// Only a copy that is still in place can be undone.
void UndoTab::update_button()
{
    const std::optional<qint64> id = selected_id(m_view);
    const auto status = id ? m_statuses.find(*id) : m_statuses.end();
    m_undo_button->setEnabled(status != m_statuses.end() && status->second == ActionStatus::Done);
}

void UndoTab::undo_selected()
{
    const auto id = selected_id(m_view);
    if (!id)
        return;
    UndoOutcome outcome = UndoOutcome::Deleted;
    QString path;
    try {
        if (const std::optional<Row> action = m_repo.action(*id))
            path = action->text(QStringLiteral("destination_path"));
        outcome = m_processor.undo_action(*id);
    } catch (const std::exception& e) {
        m_prompter.warning(window(), QStringLiteral("Undo"), message_of(e));
        return;
    }
    try {
        m_refresh_all();
    } catch (const std::exception& e) {
        m_prompter.warning(window(), QStringLiteral("Undo"), message_of(e));
    }
    if (outcome == UndoOutcome::Trashed)
        Q_EMIT status_message(QString(QStringLiteral("Копия была изменена после раскладки, поэтому она не удалена, "
                                                     "а перемещена в корзину: ") +
                                      path));
    else if (outcome == UndoOutcome::AlreadyGone)
        Q_EMIT status_message(QString(QStringLiteral("Отменено; файла уже не было на месте: ") + path));
    else
        Q_EMIT status_message(QString(QStringLiteral("Отменено, удалена копия: ") + path));
}

} // namespace quillby
