// Inbox (suggestions and the preview that files), and Settings (output root, background switch).
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/base/organisations.h"
#include "quillby/ui/connection_test.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/own_organisations_editor.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>

namespace quillby {

void MainWindow::build_inbox(FirstInbox first_inbox)
{
    InboxTab::Links links{
        [this] { return m_output ? m_output->text() : default_output_root(); },
        [this] { return m_account_table && m_account_table->rowCount() > 0; },
        [this] { refresh_all(); },
        [this](const Attachment& item, const QString& folder, const QString& name) {
            offer_rule_from_correction(item, folder, name);
        },
        [this] { refresh_hidden(); },
    };
    m_inbox_tab = new InboxTab(m_db, m_repo, m_processor, *m_prompter, m_root, first_inbox, std::move(links));
    connect(m_inbox_tab, &InboxTab::sync_asked, this, &MainWindow::sync);
    connect(m_inbox_tab, &InboxTab::accounts_asked, this, [this] { m_tabs->setCurrentIndex(4); });
    connect(m_inbox_tab, &InboxTab::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    m_tabs->addTab(m_inbox_tab, QStringLiteral("Inbox"));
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
    m_inbox_tab->refresh();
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

void MainWindow::update_buttons()
{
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

void MainWindow::preview_selected()
{
    m_inbox_tab->preview_selected();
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
