// Inbox (suggestions and the preview that files), and Settings (output root, background switch).
#include "quillby/ui/main_window.h"

#include "quillby/analysis/rules.h"
#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/organisations.h"
#include "quillby/ui/connection_test.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/own_organisations_editor.h"
#include "quillby/ui/preview_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <optional>

namespace quillby {

namespace {

const QString PROCESSING = QStringLiteral("Обработка");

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
QString rule_notice(const std::vector<RuleFailure>& unreadable, const std::vector<RuleFailure>& failed)
{
    QStringList parts;
    if (!unreadable.empty())
        parts << QString(QStringLiteral("Правило не прочитано: ") + failure_list(unreadable));
    if (!failed.empty())
        parts << QString(QStringLiteral("Правило не применено (считается несовпавшим): ") + failure_list(failed));
    return parts.join(QStringLiteral(" | "));
}

} // namespace

void MainWindow::build_inbox()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* bar = new QHBoxLayout;
    auto* sync_button = new QPushButton(QStringLiteral("Синхронизировать"));
    sync_button->setObjectName(QStringLiteral("sync_button"));
    connect(sync_button, &QPushButton::clicked, this, &MainWindow::sync);
    m_preview_button = new QPushButton(QStringLiteral("Preview / применить"));
    m_preview_button->setObjectName(QStringLiteral("preview_button"));
    m_preview_button->setToolTip(QStringLiteral("Выберите строку, чтобы проверить и подшить вложение"));
    connect(m_preview_button, &QPushButton::clicked, this, &MainWindow::preview_selected);
    bar->addWidget(sync_button);
    bar->addWidget(m_preview_button);
    add_not_document_button(bar);
    bar->addStretch(1);
    layout->addLayout(bar);

    m_inbox =
        table({QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Тема"), QStringLiteral("Файл"),
               QStringLiteral("Тип"), QStringLiteral("Папка"), QStringLiteral("Имя"), QStringLiteral("Статус")});
    m_inbox->setObjectName(QStringLiteral("inbox"));
    connect(m_inbox, &QTableWidget::cellDoubleClicked, this, &MainWindow::preview_selected);
    connect(m_inbox->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainWindow::update_buttons);
    // Over the empty table: what to do first.
    m_inbox_hint = new QLabel;
    m_inbox_hint->setObjectName(QStringLiteral("inbox_hint"));
    m_inbox_hint->setAlignment(Qt::AlignCenter);
    m_inbox_hint->setTextFormat(Qt::RichText);
    m_inbox_hint->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_inbox_hint->setStyleSheet(QStringLiteral("QLabel { color: palette(placeholder-text); font-size: 11pt; }"));
    connect(m_inbox_hint, &QLabel::linkActivated, this, [this] { m_tabs->setCurrentIndex(4); });
    auto* over = new QVBoxLayout(m_inbox->viewport());
    over->addWidget(m_inbox_hint, 0, Qt::AlignCenter);
    m_inbox_hint->hide();
    layout->addWidget(m_inbox);
    build_more(layout, QStringLiteral("inbox_more"), m_inbox_more, "Inbox", &MainWindow::refresh_inbox);
    m_tabs->addTab(page, QStringLiteral("Inbox"));
}

void MainWindow::build_settings()
{
    QString root = default_output_root();
    try {
        const Json stored = m_db.setting(QStringLiteral("output_root"));
        if (stored.is_string())
            root = QString::fromStdString(stored.get<std::string>());
    } catch (const std::exception& e) {
        // An unreadable setting must not keep the window from opening; the default is shown.
        statusBar()->showMessage(QString(QStringLiteral("Настройка output_root не прочитана: ") + message_of(e)));
    }

    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    m_output = new QLineEdit(root);
    m_output->setObjectName(QStringLiteral("output"));
    form->addRow(QStringLiteral("Папка документов"), m_output);
    auto* choose = new QPushButton(QStringLiteral("Выбрать папку"));
    choose->setObjectName(QStringLiteral("choose_output"));
    connect(choose, &QPushButton::clicked, this, &MainWindow::choose_output);
    form->addRow(choose);
    m_background = new QCheckBox(QStringLiteral("Проверять почту в фоне каждые 15 минут"));
    m_background->setObjectName(QStringLiteral("background"));
    m_background->setChecked(true);
    // The same switch as the tray's pause entry: both go through set_auto_sync.
    connect(m_background, &QCheckBox::toggled, this, &MainWindow::set_auto_sync);
    form->addRow(m_background);
    auto* ocr = new QCheckBox(QStringLiteral("Распознавать сканы (OCR)"));
    ocr->setObjectName(QString::fromUtf16(RECOGNITION_SETTING));
    ocr->setChecked(true);
    try {
        const Json stored = m_db.setting(QString::fromUtf16(RECOGNITION_SETTING), true);
        ocr->setChecked(!stored.is_boolean() || stored.get<bool>());
    } catch (const std::exception& e) {
        statusBar()->showMessage(QString(QStringLiteral("Настройка ocr не прочитана: ") + message_of(e)));
    }
    // Read by intake at each message, so the next synchronisation follows the switch.
    connect(ocr, &QCheckBox::toggled, this, [this](bool on) {
        try {
            m_db.set_setting(QString::fromUtf16(RECOGNITION_SETTING), on);
        } catch (const std::exception& e) {
            m_prompter->warning(this, QStringLiteral("Настройки"), message_of(e));
        }
    });
    form->addRow(ocr);
    m_own_organisations = new OwnOrganisationsEditor(m_db);
    form->addRow(QStringLiteral("Мои организации"), m_own_organisations);
    build_hidden_list(form);
    m_tabs->addTab(page, QStringLiteral("Settings"));
}

void MainWindow::refresh_inbox()
{
    m_inbox_partial = false;
    m_inbox_rest.reset();
    Repository::ReadableRules rules = m_repo.readable_rules();
    RuleRunner runner(std::move(rules.rules), m_output ? m_output->text() : default_output_root());
    const InboxPage page = read_inbox(runner, m_inbox_more.limit, 0);
    place_inbox(page, 0, true);
    show_more(
        m_inbox_more, static_cast<qint64>(page.rows.size()), [this] { return visible_unfiled(); }, page.fetched);
    show_rule_notice(rule_notice(rules.unreadable, runner.failures()));
    update_inbox_hint();
    update_buttons();
}

MainWindow::InboxPage MainWindow::read_inbox(RuleRunner& runner, int limit, int offset)
{
    InboxPage page;
    // Filed rows are left out by the query itself, so they never take the places of unfiled ones.
    std::vector<Row> fetched = m_repo.unfiled_attachments(limit, offset);
    page.fetched = static_cast<qint64>(fetched.size());
    const std::vector<Row> rows = without_hidden(std::move(fetched));
    page.rows.reserve(rows.size());
    page.folders.reserve(rows.size());
    for (const Row& row : rows) {
        Attachment item = Repository::attachment(row);
        runner.apply(item);
        // The part below the output root is what rules change; the whole path is in the tool tip.
        page.rows.push_back(
            {item.id,
             {row.text(QStringLiteral("received_at")).left(16), item.sender, item.subject, shown_name(item),
              QString(item.category + QStringLiteral(" (") + item.confidence + QStringLiteral(")")),
              below_output(item.suggested_folder), item.suggested_name, item.status}});
        page.folders.push_back(QDir::toNativeSeparators(item.suggested_folder));
        if (item.status == QLatin1String("DANGEROUS") || item.status == QLatin1String("DUPLICATE"))
            page.marks.emplace(static_cast<int>(page.rows.size()) - 1, inbox_mark(item));
    }
    return page;
}

void MainWindow::place_inbox(const InboxPage& page, int first_row, bool fit)
{
    const int status_column = m_inbox->columnCount() - 1;
    QIcon critical;
    QIcon warning;
    if (!page.marks.empty()) {
        // One of each kind.
        critical = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
        warning = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    }
    // Tips and backgrounds go on each cell before it is placed, where setting them costs no change
    // signal; so do the icons when no column is sized to the new rows.
    const CellDecorator decorate = [&](int row, int column, QTableWidgetItem& cell) {
        if (column == 5)
            cell.setToolTip(page.folders[static_cast<size_t>(row)]);
        const auto mark = page.marks.find(row);
        if (mark == page.marks.end())
            return;
        const InboxMark& m = mark->second;
        cell.setBackground(m.dangerous ? QColor(0xfd, 0xe4, 0xe1) : QColor(0xfd, 0xf3, 0xd8));
        cell.setToolTip(column == status_column ? m.reason : QString(cell.toolTip() + QLatin1Char('\n') + m.reason));
        if (!fit && column == status_column)
            cell.setIcon(m.dangerous ? critical : warning);
    };
    if (!fit) {
        fill_rows(m_inbox, page.rows, decorate, first_row);
        return;
    }
    populate(m_inbox, page.rows, decorate);
    // The icons come after the columns were sized, which go by the texts alone.
    if (!page.marks.empty()) {
        const bool blocked = m_inbox->model()->blockSignals(true);
        for (const auto& [row, mark] : page.marks)
            if (QTableWidgetItem* status = m_inbox->item(row, status_column))
                status->setIcon(mark.dangerous ? critical : warning);
        m_inbox->model()->blockSignals(blocked);
        m_inbox->viewport()->update();
    }
}

// Hidden attachments are left out of the count too, or "Показать ещё" would stay offered for rows never shown.
qint64 MainWindow::visible_unfiled()
{
    return m_repo.unfiled_count() - m_repo.unfiled_count_with(HiddenAttachments(m_db).checksums());
}

// The first refresh of a first_screen_first window reads and evaluates only the rows of the first
// screen, and sizes the table for the whole page, so that a long Inbox does not hold back the window;
// the rest of the page is read right after the first paint (finish_inbox), or when the table is asked
// for. Later refreshes read the whole page at once.
void MainWindow::start_inbox()
{
    m_first_inbox = FirstInbox::whole_page; // later refreshes read the whole page
    m_inbox_partial = false;
    auto rest =
        std::make_unique<InboxRest>(m_repo.readable_rules(), m_output ? m_output->text() : default_output_root());
    const InboxPage page = read_inbox(rest->runner, qMin(FIRST_SCREEN_ROWS, m_inbox_more.limit), 0);
    place_inbox(page, 0, true);
    show_rule_notice(rule_notice(rest->unreadable, rest->runner.failures()));
    const auto shown = static_cast<qint64>(page.rows.size());
    const bool whole_page = page.fetched < FIRST_SCREEN_ROWS || m_inbox_more.limit <= FIRST_SCREEN_ROWS;
    if (whole_page) {
        show_more(
            m_inbox_more, shown, [this] { return visible_unfiled(); }, page.fetched);
    } else if (m_repo.unfiled_more_than(m_inbox_more.limit)) {
        // Counting every unfiled row takes longer than the first screen itself: the count under the
        // list comes with the rest of the page; "Показать ещё" is there already.
        m_inbox->setRowCount(m_inbox_more.limit);
        m_inbox_more.shown->setText(
            QString(QStringLiteral("Показано ") + QLocale(QLocale::Russian).toString(m_inbox_more.limit)));
        m_inbox_more.shown->show();
        m_inbox_more.button->show();
    } else {
        const qint64 total = visible_unfiled();
        m_inbox->setRowCount(static_cast<int>(qMin<qint64>(m_inbox_more.limit, qMax(total, shown))));
        // Told the page is full, so that it takes the total just counted.
        show_more(
            m_inbox_more, m_inbox->rowCount(), [total] { return total; }, m_inbox_more.limit);
    }
    update_inbox_hint();
    update_buttons();
    if (whole_page)
        return;
    rest->fetched = page.fetched;
    rest->placed = static_cast<int>(shown);
    m_inbox_rest = std::move(rest);
    m_inbox_partial = true;
    m_inbox->viewport()->installEventFilter(this);
    // A window that is not painted soon (started hidden, or minimised) gets its rows all the same.
    QTimer::singleShot(UNPAINTED_FINISH_MS, this, &MainWindow::finish_inbox);
}

void MainWindow::finish_inbox()
{
    if (!m_inbox_partial)
        return;
    m_inbox_partial = false;
    m_inbox->viewport()->removeEventFilter(this);
    guarded("Inbox", &MainWindow::complete_inbox);
    // Rows that could not be read are not left standing empty.
    if (!m_inbox_rest->done)
        m_inbox->setRowCount(m_inbox_rest->placed);
    m_inbox_rest.reset();
}

void MainWindow::complete_inbox()
{
    InboxRest& rest = *m_inbox_rest;
    const auto limit = static_cast<int>(m_inbox_more.limit - rest.fetched);
    const InboxPage page = read_inbox(rest.runner, limit, static_cast<int>(rest.fetched));
    // Below the first screen, in the columns it sized (the same rows size them at every refresh).
    place_inbox(page, rest.placed, false);
    show_more(
        m_inbox_more, m_inbox->rowCount(), [this] { return visible_unfiled(); }, rest.fetched + page.fetched);
    show_rule_notice(rule_notice(rest.unreadable, rest.runner.failures()));
    update_inbox_hint();
    update_buttons();
    rest.done = true;
}

QTableWidget* MainWindow::inbox() const
{
    // Only the table is brought up to date; the window itself is never a const object.
    const_cast<MainWindow*>(this)->finish_inbox();
    return m_inbox;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Posted from the first paint, the rest of the page is read once that paint is on the screen.
    if (m_inbox_partial && m_inbox && watched == m_inbox->viewport() && event->type() == QEvent::Paint) {
        m_inbox->viewport()->removeEventFilter(this);
        QMetaObject::invokeMethod(this, &MainWindow::finish_inbox, Qt::QueuedConnection);
    }
    return QMainWindow::eventFilter(watched, event);
}

QString MainWindow::below_output(const QString& path) const
{
    const QString root =
        QDir::cleanPath(QDir::fromNativeSeparators(m_output ? m_output->text() : default_output_root()));
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (root.isEmpty() || root == QLatin1String("."))
        return QDir::toNativeSeparators(path);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : QString(root + QLatin1Char('/'));
    if (clean.startsWith(prefix))
        return QDir::toNativeSeparators(clean.mid(prefix.size()));
    return QDir::toNativeSeparators(path);
}

MainWindow::InboxMark MainWindow::inbox_mark(const Attachment& item)
{
    InboxMark mark;
    mark.dangerous = item.status == QLatin1String("DANGEROUS");
    mark.reason = QStringLiteral("Исполняемый файл — не подшивается");
    if (!mark.dangerous) {
        // Intake calls a file a duplicate when one with the same content was filed before.
        mark.reason = QStringLiteral("Такой же файл уже подшивался; подшитая копия больше не числится");
        const std::vector<Row> twins =
            m_db.query(QStringLiteral("SELECT suggested_folder,suggested_name FROM attachments WHERE checksum=? AND "
                                      "status='PROCESSED' ORDER BY processed_at DESC,id DESC LIMIT 1"),
                       {item.checksum});
        if (!twins.empty())
            mark.reason =
                QString(QStringLiteral("Уже подшит: ") +
                        QDir::toNativeSeparators(QDir(twins.front().text(QStringLiteral("suggested_folder")))
                                                     .filePath(twins.front().text(QStringLiteral("suggested_name")))));
    }
    return mark;
}

void MainWindow::update_inbox_hint()
{
    if (!m_inbox_hint || !m_inbox)
        return;
    const bool empty = m_inbox->rowCount() == 0;
    if (empty) {
        const bool accounts = m_account_table && m_account_table->rowCount() > 0;
        m_inbox_hint->setText(accounts ? QStringLiteral("Неподшитых вложений нет.<br>Новые появятся после "
                                                        "«Синхронизировать».")
                                       : QStringLiteral("Здесь появятся вложения из писем.<br>Сначала добавьте "
                                                        "почтовый ящик на вкладке <a href=\"accounts\">Accounts</a>,"
                                                        "<br>затем нажмите «Синхронизировать»."));
    }
    m_inbox_hint->setVisible(empty);
}

void MainWindow::update_buttons()
{
    if (m_not_document && m_inbox)
        m_not_document->setEnabled(selected_id(m_inbox).has_value());
    if (m_preview_button && m_inbox)
        m_preview_button->setEnabled(selected_id(m_inbox).has_value());
    if (m_undo_table && m_undo_button) {
        // Only a copy that is still in place can be undone.
        const auto items = m_undo_table->selectedItems();
        const QTableWidgetItem* status = items.isEmpty() ? nullptr : m_undo_table->item(items.first()->row(), 3);
        m_undo_button->setEnabled(status && status->text() == QLatin1String("DONE"));
    }
    if (m_account_table) {
        const bool chosen = selected_id(m_account_table).has_value();
        for (QPushButton* b : {m_edit_account, m_delete_account})
            if (b)
                b->setEnabled(chosen);
        // One connection test at a time: the button comes back when the last one's thread is done.
        if (m_test_account)
            m_test_account->setEnabled(chosen && !(m_test && m_test->isRunning()));
    }
}

void MainWindow::show_rule_notice(const QString& notice)
{
    m_rule_notice = notice;
    if (!notice.isEmpty())
        statusBar()->showMessage(notice);
}

void MainWindow::preview_selected()
{
    const auto id = selected_id(m_inbox);
    if (!id)
        return;

    Attachment stored;
    Attachment item;
    std::shared_ptr<RuleRunner> runner;
    try {
        // Read by its id: a row the user loaded with "Показать ещё" is as reachable as the newest.
        const std::optional<Row> found = m_repo.attachment_row(*id);
        if (!found) {
            // Gone since the last refresh (its account was deleted); filing it blind is not offered.
            m_prompter->warning(this, PROCESSING,
                                QStringLiteral("Это вложение больше не найдено. Обновите список "
                                               "(«Синхронизировать» или перезапуск) и выберите его снова."));
            return;
        }
        stored = Repository::attachment(*found);
        item = stored;
        Repository::ReadableRules rules = m_repo.readable_rules();
        runner = std::make_shared<RuleRunner>(std::move(rules.rules), m_output->text());
        runner->apply(item);
        show_rule_notice(rule_notice(rules.unreadable, runner->failures()));
    } catch (const std::exception& e) {
        m_prompter->warning(this, PROCESSING, message_of(e));
        return;
    }

    // The rules run again on each correction, from the record as stored: a category a rule gave the
    // first time must not decide which rule matches the corrected values.
    const auto suggest = [runner, stored](Attachment& corrected) {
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
        statusBar()->showMessage(QString(QStringLiteral("Мои организации не прочитаны: ") + message_of(e)));
    }
    PreviewDialog dialog(item, this, *m_prompter, extraction, suggest, std::move(own));
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;

    // The row below the filed one moves up into its place; it is the one to look at next.
    const auto selected = m_inbox->selectedItems();
    const int place = selected.isEmpty() ? 0 : selected.first()->row();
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
        refresh_all();
    } catch (const std::exception& e) {
        m_prompter->warning(this, PROCESSING, message_of(e));
        if (destination.isEmpty())
            return;
    }
    if (dialog.make_rule()->isChecked())
        offer_rule_from_correction(corrected, dialog.folder()->text(), dialog.filename()->text());
    statusBar()->showMessage(QString(QStringLiteral("Подшито: ") + below_output(destination)));
    if (m_inbox->rowCount() > 0) {
        m_inbox->clearSelection();
        m_inbox->selectRow(qMin(place, m_inbox->rowCount() - 1));
    }
}

void MainWindow::choose_output()
{
    const QString folder =
        m_prompter->existing_directory(this, QStringLiteral("Папка для документов"), m_output->text());
    if (folder.isEmpty())
        return;
    m_output->setText(folder);
    try {
        m_db.set_setting(QStringLiteral("output_root"), Json(folder.toStdString()));
        refresh_inbox();
    } catch (const std::exception& e) {
        m_prompter->warning(this, QStringLiteral("Папка для документов"), message_of(e));
    }
}

} // namespace quillby
