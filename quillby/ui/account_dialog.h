#pragma once

#include "quillby/base/database.h"

#include <QDialog>
#include <QVariantMap>

#include <optional>

class QComboBox;
class QLineEdit;
class QSpinBox;

namespace quillby {

// The form for adding or editing one mail account. The password is read from password() by the
// caller; it is never loaded from the credential store into the form.
class AccountDialog : public QDialog {
    Q_OBJECT

public:
    // row: the account being edited, or nullopt for a new one.
    AccountDialog(QWidget* parent, const std::optional<Row>& row);

    [[nodiscard]] QLineEdit* label() const { return m_label; }
    [[nodiscard]] QComboBox* provider() const { return m_provider; }
    [[nodiscard]] QLineEdit* email() const { return m_email; }
    [[nodiscard]] QLineEdit* host() const { return m_host; }
    [[nodiscard]] QSpinBox* port() const { return m_port; }
    [[nodiscard]] QLineEdit* username() const { return m_username; }
    [[nodiscard]] QLineEdit* password() const { return m_password; }
    [[nodiscard]] QComboBox* period() const { return m_period; }

    // The account map for Repository::save_account.
    [[nodiscard]] QVariantMap data() const;

public Q_SLOTS:
    // Fills host (unless the preset has none) and port from the provider preset called name.
    void preset(const QString& name);

private Q_SLOTS:
    void follow_email(const QString& email);

private:
    QLineEdit* m_label = nullptr;
    QComboBox* m_provider = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_host = nullptr;
    QSpinBox* m_port = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    QComboBox* m_period = nullptr;
    // Set once the user types a login of their own; until then the login mirrors the e-mail.
    bool m_login_own = false;
};

} // namespace quillby
