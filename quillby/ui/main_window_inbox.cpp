// Inbox (suggestions and the preview that files), and Settings (output root, background switch).
#include "quillby/ui/main_window.h"

#include "quillby/analysis/rules.h"
#include "quillby/base/errors.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/preview_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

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
    auto* preview_button = new QPushButton(QStringLiteral("Preview / применить"));
    preview_button->setObjectName(QStringLiteral("preview_button"));
    connect(preview_button, &QPushButton::clicked, this, &MainWindow::preview_selected);
    bar->addWidget(sync_button);
    bar->addWidget(preview_button);
    bar->addStretch(1);
    layout->addLayout(bar);

    m_inbox =
        table({QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Тема"), QStringLiteral("Файл"),
               QStringLiteral("Тип"), QStringLiteral("Папка"), QStringLiteral("Имя"), QStringLiteral("Статус")});
    m_inbox->setObjectName(QStringLiteral("inbox"));
    connect(m_inbox, &QTableWidget::cellDoubleClicked, this, &MainWindow::preview_selected);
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
    m_tabs->addTab(page, QStringLiteral("Settings"));
}

void MainWindow::refresh_inbox()
{
    const QString root = m_output ? m_output->text() : default_output_root();
    // Filed rows are left out by the query itself, so they never take the places of unfiled ones.
    const std::vector<Row> rows = m_repo.unfiled_attachments(m_inbox_more.limit);
    Repository::ReadableRules rules = m_repo.readable_rules();
    RuleRunner runner(std::move(rules.rules), root);

    std::vector<TableRow> table_rows;
    table_rows.reserve(rows.size());
    for (const Row& row : rows) {
        Attachment item = Repository::attachment(row);
        runner.apply(item);
        table_rows.push_back(
            {item.id,
             {row.text(QStringLiteral("received_at")).left(16), item.sender, item.subject, item.original_filename,
              QString(item.category + QStringLiteral(" (") + item.confidence + QStringLiteral(")")),
              item.suggested_folder, item.suggested_name, item.status}});
    }
    populate(m_inbox, table_rows);
    show_more(m_inbox_more, static_cast<qint64>(rows.size()), [this] { return m_repo.unfiled_count(); });
    show_rule_notice(rule_notice(rules.unreadable, runner.failures()));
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

    Attachment item;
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
        item = Repository::attachment(*found);
        Repository::ReadableRules rules = m_repo.readable_rules();
        RuleRunner runner(std::move(rules.rules), m_output->text());
        runner.apply(item);
        show_rule_notice(rule_notice(rules.unreadable, runner.failures()));
    } catch (const std::exception& e) {
        m_prompter->warning(this, PROCESSING, message_of(e));
        return;
    }

    TextExtractorOptions extraction = PreviewDialog::preview_extraction();
    extraction.recognition_cache = QDir(m_root).filePath(QStringLiteral("ocr")); // where intake keeps them
    PreviewDialog dialog(item, this, *m_prompter, extraction);
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;

    try {
        m_processor.apply(*item.id, dialog.folder()->text(), dialog.filename()->text());
        m_repo.save_analysis(item);
        refresh_all();
    } catch (const std::exception& e) {
        m_prompter->warning(this, PROCESSING, message_of(e));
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
