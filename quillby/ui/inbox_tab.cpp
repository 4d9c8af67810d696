#include "quillby/ui/inbox_tab.h"

#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/organisations.h"
#include "quillby/base/text.h"
#include "quillby/filing/processor.h"
#include "quillby/ui/inbox_model.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/palette_colours.h"
#include "quillby/ui/preview_dialog.h"
#include "quillby/ui/preview_explanation.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lcInbox, "quillby.ui.inbox")

const QString PROCESSING = QStringLiteral("Обработка");
const QString HIDE_TITLE = QStringLiteral("Не документ");
// A selected row whose attachment went since the last refresh (its account was deleted).
const QString GONE = QStringLiteral("Это вложение больше не найдено. Обновите список "
                                    "(«Синхронизировать» или перезапуск) и выберите его снова.");

QString failure_list(const std::vector<RuleFailure>& failures)
{
    QStringList parts;
    for (const RuleFailure& failure : failures) {
        const QString label = failure.name.isEmpty() && failure.id ? QString::number(*failure.id) : failure.name;
        parts << QString(QStringLiteral("«") + label + QStringLiteral("»: ") + failure.reason);
    }
    return parts.join(QStringLiteral("; "));
}

// Rules left out because they could not be read, then those that could not be evaluated.
QString notice_of(const std::vector<RuleFailure>& unreadable, const std::vector<RuleFailure>& failed)
{
    QStringList parts;
    if (!unreadable.empty())
        parts << QString(QStringLiteral("Правило не прочитано: ") + failure_list(unreadable));
    if (!failed.empty())
        parts << QString(QStringLiteral("Правило не применено (считается несовпавшим): ") + failure_list(failed));
    return parts.join(QStringLiteral(" | "));
}

bool is_marked(const Attachment& item)
{
    return item.status == AttachmentStatus::Dangerous || item.status == AttachmentStatus::Duplicate;
}

// copies: where the contents of the page's duplicates were filed last.
InboxMark mark_of(const Attachment& item, const std::map<QString, Repository::FiledCopy>& copies)
{
    InboxMark mark;
    mark.dangerous = item.status == AttachmentStatus::Dangerous;
    mark.reason = QStringLiteral("Исполняемый файл — не подшивается");
    if (mark.dangerous)
        return mark;
    // Intake calls a file a duplicate when one with the same content was filed before.
    const auto copy = copies.find(item.checksum);
    mark.reason = copy == copies.end()
                      ? QStringLiteral("Такой же файл уже подшивался; подшитая копия больше не числится")
                      : QString(QStringLiteral("Уже подшит: ") +
                                QDir::toNativeSeparators(QDir(copy->second.folder).filePath(copy->second.name)));
    return mark;
}

// The date of a row as the list's "Дата" column shows it.
QString list_date(const QString& received_at)
{
    return display_time(received_at);
}

// A NEW attachment whose content came earlier in another NEW one: filing either files the content once.
InboxMark copy_mark(const Repository::FirstCopy& first)
{
    return {false,
            QString(QStringLiteral("Копия: ") + first.sender + QStringLiteral(", ") + list_date(first.received_at))};
}

} // namespace

InboxTab::InboxTab(Database& db, Repository& repo, AttachmentProcessor& processor, Prompter& prompter,
                   const QString& data_root, FirstInbox first, Links links, QWidget* parent)
    : QWidget(parent), m_db(db), m_repo(repo), m_processor(processor), m_prompter(prompter), m_root(data_root),
      m_links(std::move(links)), m_first(first), m_model(new InboxModel(this))
{
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    build_bar(bar);
    layout->addLayout(bar);
    m_view = make_table_view(m_model, QStringLiteral("inbox"));
    m_view->setAccessibleName(QStringLiteral("Неподшитые вложения"));
    m_view->setAccessibleDescription(
        QStringLiteral("Enter открывает просмотр выбранного вложения; остальные действия — в контекстном меню"));
    connect(m_view, &QTableView::doubleClicked, this, &InboxTab::preview_selected);
    // Enter opens the current row as a double click does.
    m_view->installEventFilter(this);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &InboxTab::update_buttons);
    build_hint();
    build_menu();
    layout->addWidget(m_view);
    m_more.build(layout, QStringLiteral("inbox_more"), this, [this] {
        if (const QString failure = failure_of("Inbox", [this] { read_more(); }); !failure.isEmpty())
            Q_EMIT status_message(failure);
    });
    set_tab_order({m_sync_button, m_preview_button, m_not_document, m_view, m_more.button});
}

InboxTab::~InboxTab()
{
    if (m_counter) {
        m_counter->wait();
        delete m_counter;
    }
}

void InboxTab::build_bar(QHBoxLayout* bar)
{
    m_sync_button = new QPushButton(QStringLiteral("Синхронизировать"));
    m_sync_button->setObjectName(QStringLiteral("sync_button"));
    m_sync_button->setAccessibleName(QStringLiteral("Синхронизировать почту"));
    m_sync_button->setAccessibleDescription(QStringLiteral("F5"));
    connect(m_sync_button, &QPushButton::clicked, this, &InboxTab::sync_asked);
    m_preview_button = new QPushButton(QStringLiteral("Preview / применить"));
    m_preview_button->setObjectName(QStringLiteral("preview_button"));
    m_preview_button->setToolTip(QStringLiteral("Выберите строку, чтобы проверить и подшить вложение"));
    m_preview_button->setAccessibleName(QStringLiteral("Просмотр и подшивка"));
    m_preview_button->setAccessibleDescription(m_preview_button->toolTip());
    connect(m_preview_button, &QPushButton::clicked, this, &InboxTab::preview_selected);
    m_not_document = new QPushButton(QStringLiteral("Не документ"));
    m_not_document->setObjectName(QStringLiteral("not_document"));
    m_not_document->setToolTip(QStringLiteral("Скрыть это вложение и все с тем же содержимым, и сейчас, и в "
                                              "следующих письмах. Вернуть — во вкладке Settings."));
    m_not_document->setAccessibleName(QStringLiteral("Не документ: скрыть вложение"));
    m_not_document->setAccessibleDescription(m_not_document->toolTip());
    m_not_document->setEnabled(false);
    connect(m_not_document, &QPushButton::clicked, this, &InboxTab::hide_selected_document);
    bar->addWidget(m_sync_button);
    bar->addWidget(m_preview_button);
    bar->addWidget(m_not_document);
    bar->addStretch(1);
}

// Over the empty list: what to do first.
void InboxTab::build_hint()
{
    m_hint = new QLabel;
    m_hint->setObjectName(QStringLiteral("inbox_hint"));
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setTextFormat(Qt::RichText);
    m_hint->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QFont larger = m_hint->font();
    larger.setPointSizeF(11);
    m_hint->setFont(larger);
    // Over the list's base, in the palette's quiet colour where that still reads.
    keep_readable(m_hint, QPalette::Base,
                  [](const QPalette& palette) { return secondary_text(palette, QPalette::Base); });
    connect(m_hint, &QLabel::linkActivated, this, &InboxTab::accounts_asked);
    auto* over = new QVBoxLayout(m_view->viewport());
    over->addWidget(m_hint, 0, Qt::AlignCenter);
    m_hint->hide();
}

void InboxTab::build_menu()
{
    const auto action = [this](const QString& text, const char* name, void (InboxTab::*run)()) {
        auto* a = new QAction(text, m_view);
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, run);
        m_view->addAction(a);
        m_row_actions.push_back(a);
    };
    action(QStringLiteral("Просмотр"), "preview_row", &InboxTab::preview_selected);
    action(QStringLiteral("Открыть"), "open_row", &InboxTab::open_selected);
    action(HIDE_TITLE, "hide_row", &InboxTab::hide_selected_document);
    action(QStringLiteral("Создать правило…"), "rule_from_row", &InboxTab::rule_from_selected);
    // A right click selects the row under it first, so the menu acts on the row it was opened on.
    m_view->setContextMenuPolicy(Qt::ActionsContextMenu);
}

QTableView* InboxTab::view()
{
    finish();
    return m_view;
}

std::optional<qint64> InboxTab::selected_id() const
{
    return quillby::selected_id(m_view);
}

std::vector<Row> InboxTab::page_rows()
{
    return without_hidden(m_repo.unfiled_attachments(m_more.limit));
}

QString InboxTab::output_root() const
{
    return m_links.output_root();
}

void InboxTab::reload()
{
    if (m_first == FirstInbox::first_screen_first)
        start();
    else
        refresh();
}

void InboxTab::refresh()
{
    reread(true);
}

void InboxTab::follow()
{
    QScrollBar* vertical = m_view->verticalScrollBar();
    QScrollBar* horizontal = m_view->horizontalScrollBar();
    const int across = horizontal->value();
    const int down = vertical->value();
    // At the start the list stays there, where newly dated mail shows; further down, the row at the top
    // is kept in its place, however many rows come above it.
    std::optional<qint64> anchor;
    int anchor_y = 0;
    if (down > vertical->minimum()) {
        if (const int top = m_view->rowAt(0); top >= 0) {
            const QVariant id = m_view->model()->index(top, 0).data(RECORD_ID_ROLE);
            if (id.isValid()) {
                anchor = id.toLongLong();
                anchor_y = m_view->rowViewportPosition(top);
            }
        }
    }
    reread(m_model->rowCount() == 0);
    if (const int row = anchor ? row_of(*anchor) : -1; row >= 0) {
        m_view->scrollTo(m_view->model()->index(row, 0), QAbstractItemView::PositionAtTop);
        if (m_view->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
            vertical->setValue(vertical->value() - anchor_y);
    } else {
        vertical->setValue(anchor ? down : vertical->minimum());
    }
    horizontal->setValue(across);
}

// The row in the view's order (sorted or not) that shows this attachment.
int InboxTab::row_of(qint64 id) const
{
    const QAbstractItemModel* shown = m_view->model();
    for (int row = 0; row < shown->rowCount(); ++row)
        if (const QVariant v = shown->index(row, 0).data(RECORD_ID_ROLE); v.isValid() && v.toLongLong() == id)
            return row;
    return -1;
}

void InboxTab::reread(bool fit)
{
    m_partial = false;
    m_rest.reset();
    m_view->viewport()->removeEventFilter(this);
    // The selected attachment stays selected wherever the refresh puts it; new rows above it must not
    // turn the buttons on another one.
    const std::optional<qint64> kept = selected_id();
    Repository::ReadableRules rules = m_repo.readable_rules();
    RuleRunner runner(std::move(rules.rules), output_root());
    InboxPage page = read(runner, m_more.limit, 0);
    const auto shown = static_cast<qint64>(page.rows.size());
    m_fetched = page.fetched;
    m_model->reset(std::move(page.rows));
    if (fit)
        fit_columns(m_view);
    if (kept)
        select_id(m_view, *kept);
    show_more(shown, page.fetched);
    show_rule_notice(notice_of(rules.unreadable, runner.failures()));
    update_hint();
    update_buttons();
}

InboxTab::InboxPage InboxTab::read(RuleRunner& runner, int limit, int offset)
{
    InboxPage page;
    // Filed rows are left out by the query itself, so they never take the places of unfiled ones.
    std::vector<Row> fetched = m_repo.unfiled_attachments(limit, offset);
    page.fetched = static_cast<qint64>(fetched.size());
    const std::vector<Row> rows = without_hidden(std::move(fetched));
    std::vector<Attachment> items;
    items.reserve(rows.size());
    std::set<QString> duplicates;
    std::set<QString> unfiled;
    for (const Row& row : rows) {
        items.push_back(Repository::attachment(row));
        runner.apply(items.back());
        if (items.back().status == AttachmentStatus::Duplicate)
            duplicates.insert(items.back().checksum);
        if (Repository::attachment_status(row) == AttachmentStatus::New)
            unfiled.insert(items.back().checksum);
    }
    // One query for the whole page's duplicates, one for the first of each content that has copies.
    const auto copies = m_repo.latest_filed_copies(duplicates);
    const auto firsts = m_repo.first_new_copies(m_repo.shared_checksums(unfiled));
    page.rows.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Attachment& item = items[i];
        // The part below the output root is what rules change; the whole path is in the tool tip.
        InboxRow shown{*item.id,
                       {list_date(rows[i].text(QStringLiteral("received_at"))), item.sender, item.subject,
                        shown_name(item),
                        QString(item.category + QStringLiteral(" (") + item.confidence + QStringLiteral(")")),
                        below_output(item.suggested_folder), item.suggested_name, display_text(item.status)},
                       QDir::toNativeSeparators(item.suggested_folder),
                       std::nullopt,
                       rows[i].text(QStringLiteral("received_at"))};
        if (is_marked(item))
            shown.mark = mark_of(item, copies);
        else if (const auto first = firsts.find(item.checksum);
                 Repository::attachment_status(rows[i]) == AttachmentStatus::New && first != firsts.end() &&
                 first->second.id != *item.id)
            shown.mark = copy_mark(first->second);
        page.rows.push_back(std::move(shown));
    }
    return page;
}

std::vector<Row> InboxTab::without_hidden(std::vector<Row> rows)
{
    HiddenAttachments hidden_list(m_db);
    const std::set<QString> hidden = hidden_list.checksums();
    const bool pictures = hidden_list.hides_pictures();
    // A signature is filed with the file it signs; the pictures intake left out follow the setting.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row& row) {
                                  return hidden.count(row.text(QStringLiteral("checksum"))) > 0 ||
                                         !row.is_null(QStringLiteral("signature_of")) ||
                                         (pictures && !row.text(QStringLiteral("hidden_reason")).isEmpty());
                              }),
               rows.end());
    return rows;
}

// Hidden attachments are left out of the count too, or "Показать ещё" would stay offered for rows never shown.
qint64 InboxTab::visible_unfiled()
{
    HiddenAttachments hidden(m_db);
    return m_repo.unfiled_count() - m_repo.unfiled_left_out(hidden.checksums(), hidden.hides_pictures());
}

QString InboxTab::below_output(const QString& path) const
{
    const QString root = QDir::cleanPath(QDir::fromNativeSeparators(output_root()));
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (root.isEmpty() || root == QLatin1String("."))
        return QDir::toNativeSeparators(path);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : QString(root + QLatin1Char('/'));
    if (clean.startsWith(prefix))
        return QDir::toNativeSeparators(clean.mid(prefix.size()));
    return QDir::toNativeSeparators(path);
}

// The first refresh of a first_screen_first tab reads and evaluates only the rows of the first
// screen, and sizes the list for the whole page, so that a long Inbox does not hold back the window;
// the rest of the page is read right after the first paint (finish), or when the list is asked for.
// Later refreshes read the whole page at once.
void InboxTab::start()
{
    m_first = FirstInbox::whole_page;
    m_partial = false;
    auto rest = std::make_unique<InboxRest>(m_repo.readable_rules(), output_root());
    InboxPage page = read(rest->runner, qMin(FIRST_SCREEN_ROWS, m_more.limit), 0);
    const auto shown = static_cast<qint64>(page.rows.size());
    m_fetched = page.fetched;
    m_model->reset(std::move(page.rows));
    fit_columns(m_view);
    show_rule_notice(notice_of(rest->unreadable, rest->runner.failures()));
    const bool whole_page = page.fetched < FIRST_SCREEN_ROWS || m_more.limit <= FIRST_SCREEN_ROWS;
    if (whole_page)
        m_more.show(
            shown, [this] { return visible_unfiled(); }, page.fetched);
    else
        count_first_page(shown);
    update_hint();
    update_buttons();
    if (whole_page)
        return;
    rest->fetched = page.fetched;
    m_rest = std::move(rest);
    m_partial = true;
    m_view->viewport()->installEventFilter(this);
    // A window that is not painted soon (started hidden, or minimised) gets its rows all the same.
    QTimer::singleShot(UNPAINTED_FINISH_MS, this, &InboxTab::finish);
}

void InboxTab::count_first_page(qint64 shown)
{
    if (m_repo.unfiled_more_than(m_more.limit)) {
        // Counting every unfiled row takes longer than the first screen itself: the count under the
        // list comes with the rest of the page; "Показать ещё" is there already.
        m_model->set_row_count(m_more.limit);
        m_more.shown->setText(QString(QStringLiteral("Показано ") + QLocale(QLocale::Russian).toString(m_more.limit)));
        m_more.shown->show();
        m_more.button->show();
        return;
    }
    const qint64 total = visible_unfiled();
    m_model->set_row_count(static_cast<int>(qMin<qint64>(m_more.limit, qMax(total, shown))));
    // Told the page is full, so that it takes the total just counted.
    m_more.show(
        m_model->rowCount(), [total] { return total; }, m_more.limit);
}

void InboxTab::finish()
{
    if (!m_partial)
        return;
    m_partial = false;
    m_view->viewport()->removeEventFilter(this);
    if (const QString failure = failure_of("Inbox", [this] { complete(); }); !failure.isEmpty())
        Q_EMIT status_message(failure);
    // Rows that could not be read are not left standing empty.
    if (!m_rest->done)
        m_model->set_row_count(m_model->held());
    m_rest.reset();
}

void InboxTab::complete()
{
    InboxRest& rest = *m_rest;
    const auto limit = static_cast<int>(m_more.limit - rest.fetched);
    InboxPage page = read(rest.runner, limit, static_cast<int>(rest.fetched));
    const qint64 fetched = rest.fetched + page.fetched;
    m_fetched = fetched;
    // Below the first screen, in the columns it sized (the same rows size them at every refresh).
    m_model->append(std::move(page.rows));
    show_more(m_model->rowCount(), fetched);
    show_rule_notice(notice_of(rest.unreadable, rest.runner.failures()));
    update_hint();
    update_buttons();
    rest.done = true;
}

void InboxTab::read_more()
{
    // The rest of a page still being read comes first; it reads up to the new limit already.
    finish();
    const auto rows = static_cast<int>(m_more.limit - m_fetched);
    if (rows > 0) {
        Repository::ReadableRules rules = m_repo.readable_rules();
        RuleRunner runner(std::move(rules.rules), output_root());
        InboxPage page = read(runner, rows, static_cast<int>(m_fetched));
        m_fetched += page.fetched;
        // Mail stored since the list was read moves the rows down: a row already listed is not listed twice.
        std::set<qint64> listed;
        for (int row = 0; row < m_model->held(); ++row)
            listed.insert(m_model->index(row, 0).data(RECORD_ID_ROLE).toLongLong());
        std::erase_if(page.rows, [&](const InboxRow& row) { return listed.count(row.id) > 0; });
        m_model->append(std::move(page.rows));
        if (const QString notice = notice_of(rules.unreadable, runner.failures()); !notice.isEmpty())
            show_rule_notice(notice);
    }
    show_more(m_model->rowCount(), m_fetched);
    update_hint();
    update_buttons();
}

void InboxTab::show_more(qint64 shown, qint64 fetched)
{
    ++m_count_generation;
    // Counting half a million rows takes longer than reading their first page: a long Inbox shows its
    // line without the total, and the total follows, unless an earlier count still holds.
    if (fetched >= m_more.limit && !m_repo.unfiled_count_known() && m_repo.unfiled_more_than(COUNTED_LATER_ROWS)) {
        m_more.shown->setText(QString(QStringLiteral("Показано ") + QLocale(QLocale::Russian).toString(shown)));
        m_more.shown->show();
        m_more.button->show();
        count_later();
        return;
    }
    m_more.show(
        shown, [this] { return visible_unfiled(); }, fetched);
}

void InboxTab::count_later()
{
    // One count at a time: the refreshes during it (a sync's, one for each new message) ask for one
    // more once it ends, not one each.
    if (m_counter) {
        m_count_again = true;
        return;
    }
    const Repository::CountState state = m_repo.count_state();
    const int generation = m_count_generation;
    QThread* counter = QThread::create([this, state, generation] {
        std::optional<qint64> count;
        try {
            Repository repo(m_db);
            count = repo.unfiled_count();
        } catch (const std::exception& e) {
            qCWarning(lcInbox) << "the unfiled attachments were not counted:" << e.what();
        }
        QMetaObject::invokeMethod(
            this, [this, state, generation, count] { counted_later(state, generation, count); }, Qt::QueuedConnection);
    });
    m_counter = counter;
    connect(counter, &QThread::finished, this, [this, counter] {
        m_counter = nullptr;
        counter->deleteLater();
        if (std::exchange(m_count_again, false))
            count_later();
    });
    counter->start();
}

void InboxTab::counted_later(const Repository::CountState& state, int generation, std::optional<qint64> count)
{
    if (!count)
        return; // the line stays without its total
    m_repo.keep_unfiled_count(state, *count);
    if (generation != m_count_generation || m_partial)
        return;
    // Told the page is full, so that it takes the total (hidden rows left out) from the count just kept.
    m_more.show(
        m_model->rowCount(), [this] { return visible_unfiled(); }, m_more.limit);
}

bool InboxTab::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // The row with the keyboard focus, which Tab into the list marks without selecting it.
            if (const QModelIndex current = m_view->currentIndex();
                current.isValid() && selected_row(m_view) != current.row()) {
                m_view->clearSelection();
                m_view->selectRow(current.row());
            }
            preview_selected();
            return true;
        }
    }
    // Posted from the first paint, the rest of the page is read once that paint is on the screen.
    if (m_partial && watched == m_view->viewport() && event->type() == QEvent::Paint) {
        m_view->viewport()->removeEventFilter(this);
        QMetaObject::invokeMethod(this, &InboxTab::finish, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void InboxTab::update_hint()
{
    const bool empty = m_model->rowCount() == 0;
    if (empty)
        m_hint->setText(m_links.has_accounts()
                            ? QStringLiteral("Неподшитых вложений нет.<br>Новые появятся после "
                                             "«Синхронизировать».")
                            : QStringLiteral("Здесь появятся вложения из писем.<br>Сначала добавьте "
                                             "почтовый ящик на вкладке <a href=\"accounts\">Accounts</a>,"
                                             "<br>затем нажмите «Синхронизировать»."));
    m_hint->setVisible(empty);
}

void InboxTab::update_buttons()
{
    const bool chosen = selected_id().has_value();
    m_not_document->setEnabled(chosen);
    m_preview_button->setEnabled(chosen);
    for (QAction* action : m_row_actions)
        action->setEnabled(chosen);
}

void InboxTab::show_rule_notice(const QString& notice)
{
    m_rule_notice = notice;
    if (!notice.isEmpty())
        Q_EMIT status_message(notice);
}

void InboxTab::preview_selected()
{
    const auto id = selected_id();
    if (!id)
        return;
    const std::optional<Previewed> previewed = read_previewed(*id);
    if (!previewed)
        return;
    // The rules run again on each correction, from the record as stored: a category a rule gave the
    // first time must not decide which rule matches the corrected values.
    const auto suggest = [runner = previewed->runner, stored = previewed->stored](Attachment& corrected) {
        Attachment fresh = stored;
        fresh.company = corrected.company;
        fresh.company_inn = corrected.company_inn;
        fresh.document_number = corrected.document_number;
        fresh.document_date = corrected.document_date;
        fresh.amount = corrected.amount;
        fresh.currency = corrected.currency;
        runner->apply(fresh);
        corrected.category = fresh.category;
        corrected.suggested_folder = fresh.suggested_folder;
        corrected.suggested_name = fresh.suggested_name;
        corrected.matched_rule_id = fresh.matched_rule_id;
    };
    TextExtractorOptions extraction = PreviewDialog::preview_extraction();
    extraction.recognition_cache = QDir(m_root).filePath(QStringLiteral("ocr")); // where intake keeps them
    std::vector<OwnOrganisation> own;
    try {
        own = OwnOrganisations(m_db).list();
    } catch (const std::exception& e) {
        Q_EMIT status_message(QString(QStringLiteral("Мои организации не прочитаны: ") + message_of(e)));
    }
    PreviewDialog dialog(previewed->item, window(), m_prompter, extraction, suggest, std::move(own));
    dialog.warn_filed_before(filed_before(previewed->stored));
    if (m_prompter.run_dialog(dialog) != QDialog::Accepted)
        return;
    file_previewed(dialog, previewed->item);
}

// The same document in other bytes (a re-issued invoice) is worth a look before it is filed again.
QString InboxTab::filed_before(const Attachment& item)
{
    try {
        const std::optional<Repository::FiledDocument> filed = m_repo.filed_same_document(item);
        if (!filed)
            return {};
        const QDate date = QDate::fromString(filed->processed_at.left(10), QStringLiteral("yyyy-MM-dd"));
        return QString(QStringLiteral("Похоже, этот документ уже подшит: ") +
                       below_output(QDir(filed->folder).filePath(filed->name)) + QStringLiteral(" (") +
                       date.toString(QStringLiteral("dd.MM.yyyy")) + QLatin1Char(')'));
    } catch (const std::exception& e) {
        Q_EMIT status_message(QString(QStringLiteral("Подшитые документы не прочитаны: ") + message_of(e)));
        return {};
    }
}

std::optional<InboxTab::Previewed> InboxTab::read_previewed(qint64 id)
{
    try {
        // Read by its id: a row the user loaded with "Показать ещё" is as reachable as the newest.
        const std::optional<Row> found = m_repo.attachment_row(id);
        if (!found) {
            // Gone since the last refresh (its account was deleted); filing it blind is not offered.
            m_prompter.warning(window(), PROCESSING, GONE);
            return std::nullopt;
        }
        Previewed previewed;
        previewed.stored = Repository::attachment(*found);
        previewed.item = previewed.stored;
        Repository::ReadableRules rules = m_repo.readable_rules();
        previewed.runner = std::make_shared<RuleRunner>(std::move(rules.rules), output_root());
        previewed.runner->apply(previewed.item);
        show_rule_notice(notice_of(rules.unreadable, previewed.runner->failures()));
        return previewed;
    } catch (const std::exception& e) {
        m_prompter.warning(window(), PROCESSING, message_of(e));
        return std::nullopt;
    }
}

void InboxTab::file_previewed(const PreviewDialog& dialog, const Attachment& item)
{
    // The row below the filed one moves up into its place; it is the one to look at next.
    const int place = qMax(0, selected_row(m_view));
    const Attachment corrected = dialog.corrected();
    QString destination;
    try {
        // The corrections are stored first, so that neither a failed copy nor a cut between the copy and
        // the row's update loses what the user typed.
        m_repo.save_analysis(corrected);
        destination = m_processor.apply(*item.id, dialog.folder()->text(), dialog.filename()->text());
        // Filing is the user's word on the counterparty: later documents with its ИНН take this name.
        if (!corrected.company.isEmpty() && valid_inn(corrected.company_inn))
            Counterparties(m_db).confirm(corrected.company_inn, corrected.company);
        m_links.refresh_all();
    } catch (const std::exception& e) {
        m_prompter.warning(window(), PROCESSING, message_of(e));
        if (destination.isEmpty())
            return;
    }
    if (dialog.make_rule()->isChecked())
        m_links.offer_rule(corrected, dialog.folder()->text(), dialog.filename()->text());
    Q_EMIT status_message(QString(QStringLiteral("Подшито: ") + below_output(destination)));
    if (const int rows = m_model->rowCount(); rows > 0) {
        m_view->clearSelection();
        m_view->selectRow(qMin(place, rows - 1));
    }
}

std::optional<Attachment> InboxTab::selected_attachment(const QString& title)
{
    const auto id = selected_id();
    if (!id)
        return std::nullopt;
    try {
        if (const std::optional<Row> row = m_repo.attachment_row(*id))
            return Repository::attachment(*row);
        m_prompter.warning(window(), title, GONE);
    } catch (const std::exception& e) {
        m_prompter.warning(window(), title, message_of(e));
    }
    return std::nullopt;
}

void InboxTab::open_selected()
{
    const QString title = QStringLiteral("Открыть");
    const std::optional<Attachment> item = selected_attachment(title);
    if (!item)
        return;
    if (const QString refusal = staged_open_refusal(*item); !refusal.isEmpty()) {
        m_prompter.warning(window(), title,
                           QString(refusal + QStringLiteral(": ") + QDir::toNativeSeparators(item->staging_path)));
        return;
    }
    if (!m_prompter.open_file(window(), item->staging_path))
        m_prompter.warning(window(), title,
                           QString(QStringLiteral("Нет программы для просмотра этого файла: ") +
                                   QDir::toNativeSeparators(item->staging_path)));
}

void InboxTab::rule_from_selected()
{
    if (const std::optional<Attachment> item = selected_attachment(QStringLiteral("Новое правило")))
        m_links.new_rule(*item);
}

void InboxTab::hide_selected_document()
{
    const auto id = selected_id();
    if (!id)
        return;
    try {
        const std::optional<Row> row = m_repo.attachment_row(*id);
        if (!row) {
            refresh();
            return;
        }
        const Attachment item = Repository::attachment(*row);
        HiddenAttachments(m_db).hide(item.checksum, item.original_filename);
        refresh();
        m_links.hidden_changed();
        Q_EMIT status_message(QString(QStringLiteral("Скрыто: ") + item.original_filename +
                                      QStringLiteral(" и всё с тем же содержимым. Вернуть: Settings → "
                                                     "«Скрытые вложения».")));
    } catch (const std::exception& e) {
        m_prompter.warning(window(), HIDE_TITLE, message_of(e));
    }
}

} // namespace quillby
