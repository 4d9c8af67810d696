/*
 * Lists filed documents and logged actions as tables read page by page in the background, and acts
 * on the selected record: opening its copy or folder, or undoing it. A derived tab describes its
 * list as a query; the shared base passes that to the reader with a row limit and an offset, and
 * the answer returns to the tab as a page. Offset 0 replaces the listed rows, while a later offset
 * is appended only if it still equals the model's row count. The stale mark and the limit in
 * m_more decide when and how far the next read goes. A derived constructor calls add_list() before
 * it uses the button in m_more.
 */
#include "quillby/ui/history_tab.h"

#include "quillby/base/errors.h"
#include "quillby/base/repository.h"
#include "quillby/base/text.h"
#include "quillby/filing/processor.h"
#include "quillby/filing/xlsx_export.h"
#include "quillby/ui/history_model.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/preview_explanation.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace quillby {

// Members are initialised in the header's order, not this list's, so m_model has to stay declared
// before m_view, which is built on it. No read starts here: query() is pure virtual until the
// derived constructor runs.
HistoryTab::HistoryTab(Database& db, Repository& repo, const QStringList& headers, const QString& name,
                       const char* what, QWidget* parent)
    : QWidget(parent), m_repo(repo), m_model(new HistoryModel(headers, this)), m_view(make_table_view(m_model, name)),
      m_what(what), m_reader(new HistoryReader(db, this))
{
    connect(m_reader, &HistoryReader::arrived, this, &HistoryTab::arrived);
    // A failure leaves the model alone, so the rows of the last good read stay listed. refresh()
    // has already cleared m_stale by then, so the next attempt comes from another refresh() or
    // after mark_stale().
    connect(m_reader, &HistoryReader::failed, this, [this](const QString& message) {
        show_reading();
        Q_EMIT status_message(QString(QStringLiteral("Не удалось прочитать список ") + QString::fromUtf8(m_what) +
                                      QStringLiteral(": ") + message));
    });
}

// The reader is a child object, deleted by the base class after the members of this class and of
// the derived tab are gone. A query still running at that moment must therefore not reach into the
// tab, which is why queries carry copies.
HistoryTab::~HistoryTab() = default;

void HistoryTab::add_list(QVBoxLayout* layout, const QString& more_name)
{
    layout->addWidget(m_view);
    m_more.build(layout, more_name, this, [this] { read_more(); });
}

// Returns at once with whatever rows are listed now; a read started here delivers later, through
// arrived().
QTableView* HistoryTab::view()
{
    refresh_if_stale();
    return m_view;
}

void HistoryTab::refresh_if_stale()
{
    if (m_stale)
        refresh();
}

// The offset is 0 but the limit is the current one, so a list already extended is read again to
// its full extended length. query() runs here on the GUI thread and captures the search text of
// this moment.
void HistoryTab::refresh()
{
    m_stale = false;
    m_reader->read(query(), m_more.limit, 0);
    show_reading();
}

// A long search keeps the rows of the one before on screen: the pointer over the list says that
// others are on their way.
void HistoryTab::show_reading()
{
    if (m_reader->reading())
        m_view->viewport()->setCursor(Qt::BusyCursor);
    else
        m_view->viewport()->unsetCursor();
}

void HistoryTab::read_more()
{
    // A list left for later, or with a read still to come, is read whole: the page must go under
    // the rows it follows.
    if (m_stale || m_reader->reading()) {
        // Reading from the top up to m_more.limit covers the wanted page as well, so the request
        // is not lost.
        refresh();
        return;
    }
    // The limit counts from the top of the list, not from the offset: with 200 rows listed and a
    // limit of 400, this asks for rows 200 to 399.
    m_reader->read(query(), m_more.limit, m_model->rowCount());
    show_reading();
}

// Does nothing for a list that keeps no data beside the model; UndoTab overrides it to keep its
// statuses in step.
void HistoryTab::arriving(const HistoryPage&, bool) {}

void HistoryTab::arrived(const HistoryPage& page, int offset)
{
    show_reading();
    const qint64 total = page.total;
    if (offset == 0) {
        // The record selected now, which may not be the one selected when the read was asked for.
        const std::optional<qint64> kept = selected_id(m_view);
        // This has to come before the model changes. The reset and the reselection below both make
        // UndoTab look up the selected id in m_statuses, which must already describe the new rows.
        arriving(page, true);
        const auto shown = static_cast<qint64>(page.rows.size());
        // The reset drops the selection, so the id was taken above and is selected again below. An
        // id is used because the record may now stand in a different row.
        m_model->reset(page.rows, page.sort_keys, page.notes);
        fit_columns(m_view);
        if (kept)
            select_id(m_view, *kept);
        // The total was counted on the reader's thread along with the page, so this callback only
        // hands it over and no count runs on the GUI thread. It is -1 when the listed rows are the
        // whole list.
        m_more.show(shown, [total] { return total; });
        return;
    }
    // For example, a page read from offset 200 while only 150 rows are listed would leave out rows
    // 150 to 199, so it is dropped and the whole list is read again.
    if (offset != m_model->rowCount()) {
        // The rows above the page are not those it was read under.
        refresh();
        return;
    }
    arriving(page, false);
    // The selection and the columns' widths stay as they are; the new rows come below.
    m_model->append(page.rows, page.sort_keys, page.notes);
    m_more.show(m_model->rowCount(), [total] { return total; });
}

// The headers, the cells built in query() and FILE_COLUMN share one column order: "Файл" is the
// fourth header, index 3. Moving a column means changing all of them together.
ProcessedTab::ProcessedTab(Database& db, Repository& repo, Prompter& prompter, QWidget* parent)
    : HistoryTab(db, repo,
                 {QStringLiteral("Дата"), QStringLiteral("Дата документа"), QStringLiteral("Отправитель"),
                  QStringLiteral("Файл"), QStringLiteral("Категория"), QStringLiteral("Компания"),
                  QStringLiteral("ИНН"), QStringLiteral("Номер"), QStringLiteral("Путь")},
                 QStringLiteral("processed"), "Processed", parent),
      m_prompter(prompter)
{
    // The notes that query() makes for text matches belong to the file name's column.
    m_model->set_note_column(FILE_COLUMN);
    auto* layout = new QVBoxLayout(this);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(QStringLiteral("Поиск по файлу, отправителю, компании, ИНН, категории, номеру"));
    m_search->setClearButtonEnabled(true);
    m_search->setAccessibleName(QStringLiteral("Поиск подшитых документов"));
    m_search->setAccessibleDescription(m_search->placeholderText());
    m_view->setAccessibleName(QStringLiteral("Подшитые документы"));
    m_view->setAccessibleDescription(
        QStringLiteral("Двойной щелчок открывает подшитую копию; остальные действия — в контекстном меню"));
    // Every keystroke queries at once, giving up the keystroke before; a new search text starts again
    // from its first page.
    connect(m_search, &QLineEdit::textChanged, this, [this] {
        // The limit is set before refresh() because refresh() reads it; otherwise a new search
        // would fetch as many rows as the previous list had been extended to.
        m_more.limit = LIST_PAGE_ROWS;
        refresh();
    });
    layout->addWidget(m_search);
    add_list(layout, QStringLiteral("processed_more"));
    set_tab_order({m_search, m_view, m_more.button});

    // Adds one entry to the view's own action list, which the context menu policy below turns into
    // the right-click menu. Keeping it in m_row_actions as well lets update_actions() switch it on
    // and off.
    const auto action = [this](const QString& text, const char* name, const std::function<void()>& run) {
        auto* a = new QAction(text, m_view);
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, run);
        m_view->addAction(a);
        m_row_actions.push_back(a);
    };
    action(QStringLiteral("Открыть файл"), "open_copy", [this] { open_selected_copy(); });
    action(QStringLiteral("Показать в папке"), "open_folder", [this] { open_selected_folder(); });
    // This tab only reports the wish, by attachment id; it holds no processor and changes nothing
    // itself.
    action(QStringLiteral("Отменить подшивку"), "undo_filing", [this] {
        if (const auto id = selected_id(m_view))
            Q_EMIT undo_asked(*id);
    });
    // A right click selects the row under it first, so the menu acts on the row it was opened on.
    m_view->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(m_view, &QTableView::doubleClicked, this, &ProcessedTab::open_selected_copy);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ProcessedTab::update_actions);
    // A reset empties the selection without selectionChanged, so without this connection the
    // actions would stay enabled with no row chosen.
    connect(m_model, &QAbstractItemModel::modelReset, this, &ProcessedTab::update_actions);
    // Nothing is selected yet, so the actions start disabled.
    update_actions();
}

void ProcessedTab::update_actions()
{
    const bool chosen = selected_id(m_view).has_value();
    for (QAction* action : m_row_actions)
        action->setEnabled(chosen);
}

// Asks the database again instead of using the path in the table, since the filing may have been
// undone after the list was read. An empty result means the caller should stop quietly: either no
// row is selected, or the user has already been warned under the given title.
QString ProcessedTab::selected_copy(const QString& title)
{
    const auto id = selected_id(m_view);
    if (!id)
        return {};
    try {
        const std::optional<Row> row = m_repo.attachment_row(*id);
        // The record may still exist with another status; only one that is still filed has a copy
        // to offer.
        if (row && Repository::attachment_status(*row) == AttachmentStatus::Processed)
            return filed_destination(*row);
        m_prompter.warning(window(), title, QStringLiteral("Эта подшивка больше не числится. Список обновлён."));
        refresh();
    } catch (const std::exception& e) {
        // A database error is shown as a warning and ends in the same empty result, so callers
        // need no exception handling for the lookup.
        m_prompter.warning(window(), title, message_of(e));
    }
    return {};
}

// The checks run from type to presence to opening, and each has its own message, so the user
// learns which one stopped it. The path is shown with native separators, but the original one is
// opened.
void ProcessedTab::open_selected_copy()
{
    const QString title = QStringLiteral("Открыть файл");
    const QString copy = selected_copy(title);
    if (copy.isEmpty())
        return;
    const QString shown = QDir::toNativeSeparators(copy);
    const QString suffix = lower_suffix(copy);
    // The same care as for a received file: the copy is the same content.
    if (!is_viewable_suffix(suffix)) {
        m_prompter.warning(window(), title,
                           QString(QStringLiteral("Файлы этого типа из Quillby не открываются: ") + shown));
        return;
    }
    // The record says where the copy was put, not that it is still there. isFile() also turns away
    // a folder that has the same name.
    if (!QFileInfo(copy).isFile()) {
        m_prompter.warning(window(), title, QString(QStringLiteral("Подшитой копии нет на месте: ") + shown));
        return;
    }
    if (!m_prompter.open_file(window(), copy))
        m_prompter.warning(window(), title,
                           QString(QStringLiteral("Нет программы для просмотра этого файла: ") + shown));
}

void ProcessedTab::open_selected_folder()
{
    const QString title = QStringLiteral("Показать в папке");
    const QString copy = selected_copy(title);
    if (copy.isEmpty())
        return;
    // The folder is worked out from the path text, so it can be opened even when the copy itself
    // is gone: /docs/acts/a.pdf gives /docs/acts.
    const QString folder = QFileInfo(copy).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        m_prompter.warning(window(), title,
                           QString(QStringLiteral("Папки нет на месте: ") + QDir::toNativeSeparators(folder)));
        return;
    }
    if (!m_prompter.open_file(window(), folder))
        m_prompter.warning(window(), title,
                           QString(QStringLiteral("Папку не удалось открыть: ") + QDir::toNativeSeparators(folder)));
}

// Both functions run on the reader's thread, so each holds its own copy of the search text and
// uses the repository passed to it, not m_repo.
HistoryQuery ProcessedTab::query() const
{
    HistoryQuery query;
    // Each record adds one entry to sort_keys, notes and rows, so the same index means the same
    // record in all three. The two sort keys belong to the first two columns, the dates. total
    // keeps its default of -1 here.
    query.page = [search = m_search->text()](Repository& repo, int limit, int offset) {
        HistoryPage page;
        for (const Row& row : repo.attachments(AttachmentStatus::Processed, search, limit, offset)) {
            // The dates sort as stored; they are shown in local time.
            page.sort_keys.push_back(
                {row.text(QStringLiteral("processed_at")), row.text(QStringLiteral("document_date"))});
            // A row that only its document's text matched shows where, or the user sees no reason for it.
            const QString snippet =
                row.contains(QStringLiteral("snippet")) ? row.text(QStringLiteral("snippet")) : QString();
            page.notes.push_back(snippet.isEmpty()
                                     ? QString()
                                     : QString(QStringLiteral("Найдено в тексте: «") + snippet + QStringLiteral("»")));
            page.rows.push_back(
                {row.integer(QStringLiteral("id")),
                 {display_time(row.text(QStringLiteral("processed_at"))),
                  display_date(row.text(QStringLiteral("document_date"))), row.text(QStringLiteral("sender")),
                  row.text(QStringLiteral("original_filename")), row.text(QStringLiteral("category")),
                  row.text(QStringLiteral("company")), row.text(QStringLiteral("company_inn")),
                  row.text(QStringLiteral("document_number")), filed_destination(row)}});
        }
        return page;
    };
    // The count uses the same status and search text as the page; a different filter would give a
    // total that does not match the listed rows.
    query.count = [search = m_search->text()](Repository& repo) {
        return repo.attachment_count(AttachmentStatus::Processed, search);
    };
    return query;
}

UndoTab::UndoTab(Database& db, Repository& repo, AttachmentProcessor& processor, Prompter& prompter,
                 std::function<void()> refresh_all, QWidget* parent)
    : HistoryTab(
          db, repo,
          {QStringLiteral("Время"), QStringLiteral("Файл"), QStringLiteral("Назначение"), QStringLiteral("Статус")},
          QStringLiteral("undo_table"), "Undo", parent),
      m_processor(processor), m_prompter(prompter), m_refresh_all(std::move(refresh_all))
{
    auto* layout = new QVBoxLayout(this);
    m_undo_button = new QPushButton(QStringLiteral("Отменить выбранное действие"));
    m_undo_button->setObjectName(QStringLiteral("undo_button"));
    // The status name comes from display_text(), as in the table's status column, so the hint and
    // the cells use the same word.
    m_undo_button->setToolTip(QStringLiteral("Выберите действие со статусом ") + display_text(ActionStatus::Done));
    m_undo_button->setAccessibleName(QStringLiteral("Отменить выбранное действие"));
    m_undo_button->setAccessibleDescription(m_undo_button->toolTip());
    // Disabled until a selected row proves undoable. The button has to exist before the
    // connections below, because update_button() uses it unchecked.
    m_undo_button->setEnabled(false);
    m_view->setAccessibleName(QStringLiteral("Журнал действий"));
    connect(m_undo_button, &QPushButton::clicked, this, &UndoTab::undo_selected);
    auto* bar = new QHBoxLayout;
    bar->addWidget(m_undo_button);
    bar->addStretch(1);
    layout->addLayout(bar);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &UndoTab::update_button);
    // A reset clears the selection without a word.
    connect(m_model, &QAbstractItemModel::modelReset, this, &UndoTab::update_button);
    add_list(layout, QStringLiteral("undo_more"));
    set_tab_order({m_undo_button, m_view, m_more.button});
}

HistoryQuery UndoTab::query() const
{
    HistoryQuery query;
    // Captures nothing, as the log has no search. Each status is stored twice: typed in statuses
    // for the button's decision, and as text in the last cell for display. notes stays empty.
    query.page = [](Repository& repo, int limit, int offset) {
        HistoryPage page;
        for (const Row& row : repo.actions(limit, offset)) {
            const qint64 id = row.integer(QStringLiteral("id"));
            const ActionStatus status = Repository::action_status(row);
            page.statuses[id] = status;
            page.sort_keys.push_back({row.text(QStringLiteral("created_at"))});
            page.rows.push_back(
                {id,
                 {display_time(row.text(QStringLiteral("created_at"))), row.text(QStringLiteral("original_filename")),
                  row.text(QStringLiteral("destination_path")), display_text(status)}});
        }
        return page;
    };
    query.count = [](Repository& repo) { return repo.action_count(); };
    return query;
}

void UndoTab::arriving(const HistoryPage& page, bool whole)
{
    // A following page adds to the statuses of the rows above it.
    if (whole)
        m_statuses.clear();
    // Assignment overwrites, so an id that is already known takes the status just read.
    for (const auto& [id, status] : page.statuses)
        m_statuses[id] = status;
}

// Only a copy that is still in place can be undone.
void UndoTab::update_button()
{
    const std::optional<qint64> id = selected_id(m_view);
    // No selection and an id missing from the map both end in end(), so the button is disabled in
    // either case.
    const auto status = id ? m_statuses.find(*id) : m_statuses.end();
    m_undo_button->setEnabled(status != m_statuses.end() && status->second == ActionStatus::Done);
}

void UndoTab::undo_selected()
{
    if (const auto id = selected_id(m_view))
        undo_action(*id);
}

// The log is keyed by action, so the attachment's id is first turned into that of its filing
// action. No such action means there is nothing left to undo, and the user is told so.
void UndoTab::undo_filing(qint64 attachment_id)
{
    std::optional<qint64> action;
    try {
        action = m_repo.filing_action(attachment_id);
    } catch (const std::exception& e) {
        m_prompter.warning(window(), QStringLiteral("Undo"), message_of(e));
        return;
    }
    if (action)
        undo_action(*action);
    else
        m_prompter.warning(window(), QStringLiteral("Undo"),
                           QStringLiteral("Эта подшивка уже отменена: её копии нет в журнале действий."));
}

void UndoTab::undo_action(qint64 id)
{
    UndoOutcome outcome = UndoOutcome::Deleted;
    QString path;
    try {
        // The path is read before the undo and serves only the closing message. If the action is
        // not found the path stays empty, and the processor is still asked.
        if (const std::optional<Row> action = m_repo.action(id))
            path = action->text(QStringLiteral("destination_path"));
        // If this throws, the user is warned and the method returns without refreshing the lists
        // or reporting success.
        outcome = m_processor.undo_action(id);
    } catch (const std::exception& e) {
        m_prompter.warning(window(), QStringLiteral("Undo"), message_of(e));
        return;
    }
    // Guarded separately because the undo has already happened: a failed refresh brings a warning,
    // but the outcome below is still reported.
    try {
        m_refresh_all();
    } catch (const std::exception& e) {
        m_prompter.warning(window(), QStringLiteral("Undo"), message_of(e));
    }
    // The outcome tells what became of the copy: a changed one went to the trash, a missing one
    // needed no removal, and the remaining case is an ordinary deletion.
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
