/*
 * Shows the settings and writes a chosen folder and the switches for recognition and hidden
 * pictures to the database as soon as they change. The constructor only puts defaults into the
 * widgets; load() replaces them with the stored values and has to run before the tab shows the
 * real state. The list of hidden attachments is rebuilt from the database by refresh_hidden(),
 * also after the user restores entries. When a change concerns the Inbox, inbox_changed is
 * emitted, and only after the write has succeeded.
 */
#include "quillby/ui/settings_tab.h"

#include "quillby/base/settings.h"

#include "quillby/analysis/extraction.h"
#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/own_organisations_editor.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillby {

namespace {

// Marks an entry of the hidden list that intake left out on its own.
constexpr int AUTOMATIC_ROLE = Qt::UserRole + 1;

} // namespace

// db and prompter are kept as references and must outlive the tab. The folder given here stays in
// the field unless load() finds a stored one.
SettingsTab::SettingsTab(Database& db, Prompter& prompter, const QString& default_output_root, QWidget* parent)
    : QWidget(parent), m_db(db), m_prompter(prompter)
{
    auto* form = new QFormLayout(this);
    m_output = new QLineEdit(default_output_root);
    m_output->setObjectName(QStringLiteral("output"));
    m_output->setAccessibleName(QStringLiteral("Папка документов"));
    m_output->setAccessibleDescription(QStringLiteral("Под ней раскладываются подшитые документы"));
    form->addRow(QStringLiteral("Папка документов"), m_output);
    auto* choose = new QPushButton(QStringLiteral("Выбрать папку"));
    choose->setObjectName(QStringLiteral("choose_output"));
    choose->setAccessibleName(QStringLiteral("Выбрать папку документов"));
    connect(choose, &QPushButton::clicked, this, &SettingsTab::choose_output);
    form->addRow(choose);
    m_background = new QCheckBox(QStringLiteral("Проверять почту в фоне каждые 15 минут"));
    m_background->setObjectName(QStringLiteral("background"));
    m_background->setAccessibleName(QStringLiteral("Проверять почту в фоне каждые 15 минут"));
    m_background->setChecked(true);
    form->addRow(m_background);
    m_recognition = new QCheckBox(QStringLiteral("Распознавать сканы (OCR)"));
    m_recognition->setObjectName(QStringLiteral("ocr"));
    m_recognition->setAccessibleName(QStringLiteral("Распознавать сканы"));
    // Set before the connect below: toggled also fires on changes made by code, so the other order
    // would store the default as if the user had chosen it.
    m_recognition->setChecked(true);
    // Read by intake at each message, so the next synchronisation follows the switch.
    connect(m_recognition, &QCheckBox::toggled, this, &SettingsTab::store_recognition);
    form->addRow(m_recognition);
    m_hide_inline_images = new QCheckBox(QStringLiteral("Скрывать картинки из текста писем и мелкие изображения"));
    m_hide_inline_images->setObjectName(QStringLiteral("hide_inline_images"));
    m_hide_inline_images->setAccessibleName(QStringLiteral("Скрывать картинки из текста писем"));
    // Before the connect for the same reason as the recognition switch.
    m_hide_inline_images->setChecked(true);
    connect(m_hide_inline_images, &QCheckBox::toggled, this, &SettingsTab::store_hide_inline_images);
    form->addRow(m_hide_inline_images);
    m_own_organisations = new OwnOrganisationsEditor(m_db);
    form->addRow(QStringLiteral("Мои организации"), m_own_organisations);
    // Creates m_hidden_list, which refresh_hidden() uses without a null check, so this must be
    // done before load() or a use of the switches.
    build_hidden_list(form);
}

// Each setting has a try block of its own, so one unreadable value does not keep the others from
// loading. Its widget keeps what it showed, and the failure goes to the status bar.
void SettingsTab::load()
{
    try {
        // With nothing stored, the field keeps the default folder.
        if (const std::optional<QString> stored = Settings(m_db).text(SettingKey::OutputRoot))
            m_output->setText(*stored);
    } catch (const std::exception& e) {
        // An unreadable setting must not keep the window from opening; the default is shown.
        Q_EMIT status_message(QString(QStringLiteral("Настройка output_root не прочитана: ") + message_of(e)));
    }
    try {
        // Read before the signals are blocked and the box is changed: if this throws, the box is
        // left alone.
        const bool on = Settings(m_db).flag(SettingKey::Recognition);
        // Showing the stored state must not write it back.
        const QSignalBlocker quiet(m_recognition);
        m_recognition->setChecked(on);
    } catch (const std::exception& e) {
        Q_EMIT status_message(QString(QStringLiteral("Настройка ocr не прочитана: ") + message_of(e)));
    }
    try {
        const bool on = Settings(m_db).flag(SettingKey::HideInlineImages);
        // Unblocked, setChecked could run store_hide_inline_images(), which would write the value
        // back and announce an Inbox change. The blocker ends with the try block, so later clicks
        // are heard again.
        const QSignalBlocker quiet(m_hide_inline_images);
        m_hide_inline_images->setChecked(on);
    } catch (const std::exception& e) {
        Q_EMIT status_message(QString(QStringLiteral("Настройка hide_inline_images не прочитана: ") + message_of(e)));
    }
    // Comes last and outside the try blocks, so a failure to read the hidden list passes to the
    // caller of load().
    refresh_hidden();
}

void SettingsTab::store_recognition(bool on)
{
    try {
        Settings(m_db).set_flag(SettingKey::Recognition, on);
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Настройки"), message_of(e));
    }
}

void SettingsTab::store_hide_inline_images(bool on)
{
    try {
        Settings(m_db).set_flag(SettingKey::HideInlineImages, on);
        // Must follow the write: the list includes automatically hidden pictures only while
        // hides_pictures() says so, and that is asked anew from the database.
        refresh_hidden();
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Настройки"), message_of(e));
        // Keeps inbox_changed from being emitted after a failure.
        return;
    }
    Q_EMIT inbox_changed();
}

void SettingsTab::build_hidden_list(QFormLayout* form)
{
    auto* box = new QVBoxLayout;
    m_hidden_list = new QListWidget;
    m_hidden_list->setObjectName(QStringLiteral("hidden_list"));
    m_hidden_list->setAccessibleName(QStringLiteral("Скрытые вложения"));
    // Several entries can be marked at once; restore_hidden() handles the whole selection in one
    // go.
    m_hidden_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    box->addWidget(m_hidden_list);
    auto* restore = new QPushButton(QStringLiteral("Вернуть во Входящие"));
    restore->setObjectName(QStringLiteral("restore_hidden"));
    restore->setAccessibleName(QStringLiteral("Вернуть выбранные во Входящие"));
    connect(restore, &QPushButton::clicked, this, &SettingsTab::restore_hidden);
    auto* row = new QHBoxLayout;
    row->addWidget(restore);
    row->addStretch(1);
    box->addLayout(row);
    form->addRow(QStringLiteral("Скрытые вложения"), box);
}

// Rebuilds the list from nothing, the user's own entries first. clear() deletes the old items, so
// the selection is lost and pointers to entries must not be kept across this call.
void SettingsTab::refresh_hidden()
{
    m_hidden_list->clear();
    for (const HiddenAttachment& hidden : HiddenAttachments(m_db).list()) {
        auto* entry = new QListWidgetItem(
            QString(hidden.filename + QStringLiteral(" — скрыто ") + hidden.hidden_at + QStringLiteral(" UTC")));
        // The checksum is the key restore_hidden() works with; the visible text is for reading
        // only.
        entry->setData(Qt::UserRole, hidden.checksum);
        entry->setToolTip(QString(QStringLiteral("SHA-256: ") + hidden.checksum));
        m_hidden_list->addItem(entry);
    }
    HiddenAttachments hidden(m_db);
    // While pictures are not being hidden, the list ends with the user's own entries.
    if (!hidden.hides_pictures())
        return;
    // Those intake left out on its own come after the user's, each content once, with why.
    for (const AutomaticallyHidden& picture : hidden.automatic()) {
        auto* entry =
            new QListWidgetItem(QString(picture.filename + QStringLiteral(" — ") + hidden_reason_text(picture.reason)));
        entry->setData(Qt::UserRole, picture.checksum);
        // The entries above lack this role, and a missing role reads as false, so restore_hidden()
        // can tell the two kinds apart.
        entry->setData(AUTOMATIC_ROLE, true);
        entry->setToolTip(QString(QStringLiteral("Скрыто автоматически. SHA-256: ") + picture.checksum));
        m_hidden_list->addItem(entry);
    }
}

void SettingsTab::restore_hidden()
{
    try {
        HiddenAttachments hidden(m_db);
        bool changed = false;
        // The list must not be refreshed inside this loop, because refresh_hidden() deletes the
        // very items being walked.
        for (const QListWidgetItem* entry : m_hidden_list->selectedItems()) {
            const QString checksum = entry->data(Qt::UserRole).toString();
            // The restore call stands left of || so that it runs for every entry. With changed
            // first, three selected entries would stop at the first success: changed would be true
            // and the other two calls skipped.
            changed = (entry->data(AUTOMATIC_ROLE).toBool() ? hidden.restore_automatic(checksum)
                                                            : hidden.restore(checksum)) ||
                      changed;
        }
        // Nothing was selected or nothing was restored, so neither the list nor the Inbox has to
        // follow.
        if (!changed)
            return;
        refresh_hidden();
        Q_EMIT inbox_changed();
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Скрытые вложения"), message_of(e));
    }
}

void SettingsTab::choose_output()
{
    const QString folder =
        m_prompter.existing_directory(this, QStringLiteral("Папка для документов"), m_output->text());
    // An empty result means that no folder was chosen; field and setting stay as they are.
    if (folder.isEmpty())
        return;
    m_output->setText(folder);
    try {
        Settings(m_db).set_text(SettingKey::OutputRoot, folder);
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Папка для документов"), message_of(e));
        // The folder was not stored, so the Inbox is not told of a change.
        return;
    }
    // Emitted after the write, so a listener that reads the setting finds the new folder.
    Q_EMIT inbox_changed();
}

} // namespace quillby
