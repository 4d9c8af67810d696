#pragma once

#include "quillby/base/database.h"

#include <QWidget>

class QCheckBox;
class QFormLayout;
class QLineEdit;
class QListWidget;

namespace quillby {

class OwnOrganisationsEditor;
class Prompter;

// The Settings tab: the output root, the background switch, recognition of scans, the user's own
// organisations and the contents hidden from the Inbox.
class SettingsTab : public QWidget {
    Q_OBJECT

public:
    // default_output_root: shown until a stored one is read.
    SettingsTab(Database& db, Prompter& prompter, const QString& default_output_root, QWidget* parent = nullptr);

    // Shows the stored settings; one that cannot be read keeps its default and is named in the status bar.
    // Throws when the hidden contents cannot be read.
    void load();

    [[nodiscard]] QLineEdit* output() const { return m_output; }
    [[nodiscard]] QCheckBox* background() const { return m_background; }
    [[nodiscard]] QCheckBox* hide_inline_images() const { return m_hide_inline_images; }
    [[nodiscard]] OwnOrganisationsEditor* own_organisations() const { return m_own_organisations; }

public Q_SLOTS:
    // Asks for the output root and stores it.
    void choose_output();
    // Reads the list of hidden contents again; throws what it cannot read.
    void refresh_hidden();
    // Brings the contents selected in "Скрытые вложения" back to the Inbox.
    void restore_hidden();

Q_SIGNALS:
    // What the Inbox shows changed: its output root, or contents that are no longer hidden.
    void inbox_changed();
    // A failure that leaves the tab usable, for the status bar.
    void status_message(const QString& text, int timeout_ms = 0);

private:
    void build_hidden_list(QFormLayout* form);
    void store_recognition(bool on);
    void store_hide_inline_images(bool on);

    Database& m_db;
    Prompter& m_prompter;
    QLineEdit* m_output = nullptr;
    QCheckBox* m_background = nullptr;
    QCheckBox* m_recognition = nullptr;
    QCheckBox* m_hide_inline_images = nullptr;
    OwnOrganisationsEditor* m_own_organisations = nullptr;
    QListWidget* m_hidden_list = nullptr;
};

} // namespace quillby
