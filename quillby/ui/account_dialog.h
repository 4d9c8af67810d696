#pragma once

#include "quillby/base/database.h"
#include "quillby/mail/oauth.h"

#include <QDialog>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QFormLayout;
class QLabel;
class QListWidget;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace quillby {

class CredentialStore;
class FolderListing;
class ImapService;
struct MailboxInfo;

// What the dialog needs for signing in through the browser.
struct OAuthSetup {
    // The provider data for a preset label, configured or not; nullopt when none is known.
    std::function<std::optional<OAuthProvider>(const QString& label)> provider;
    BrowserOpener* browser = nullptr;  // none: the browser sign-in is not available
    QString method;                    // the stored sign-in method when editing; empty: by provider
    std::optional<OAuthTokens> stored; // the stored tokens when editing
};

// What the dialog needs for listing the server's folders; without a service the button is not offered.
struct FolderSetup {
    ImapService* imap = nullptr;
    const CredentialStore* credentials = nullptr; // the stored password when the field is left empty
};

// The form for adding or editing one mail account. The password is read from password() by the
// caller; it is never loaded from the credential store into the form.
class AccountDialog : public QDialog {
    Q_OBJECT

public:
    // row: the account being edited, or nullopt for a new one.
    AccountDialog(QWidget* parent, const std::optional<Row>& row);
    AccountDialog(QWidget* parent, const std::optional<Row>& row, OAuthSetup oauth, FolderSetup folders = {});
    ~AccountDialog() override;

    [[nodiscard]] QLineEdit* label() const { return m_label; }
    [[nodiscard]] QComboBox* provider() const { return m_provider; }
    [[nodiscard]] QLineEdit* email() const { return m_email; }
    [[nodiscard]] QLineEdit* host() const { return m_host; }
    [[nodiscard]] QSpinBox* port() const { return m_port; }
    [[nodiscard]] QLineEdit* username() const { return m_username; }
    [[nodiscard]] QLineEdit* password() const { return m_password; }
    [[nodiscard]] QComboBox* period() const { return m_period; }
    // "Способ входа": Пароль / Через браузер (OAuth); item data SIGN_IN_PASSWORD / SIGN_IN_OAUTH.
    [[nodiscard]] QComboBox* auth_method() const { return m_auth_method; }
    [[nodiscard]] QPushButton* oauth_sign_in() const { return m_sign_in; }
    [[nodiscard]] QLabel* oauth_status() const { return m_oauth_status; }
    [[nodiscard]] OAuthSignIn* oauth_flow() const { return m_flow.get(); }
    // "Папки…": lists the server's folders into folders(), each ticked when it is taken mail from.
    [[nodiscard]] QPushButton* choose_folders() const { return m_choose_folders; }
    [[nodiscard]] QListWidget* folders() const { return m_folders; }
    [[nodiscard]] QLabel* folders_status() const { return m_folders_status; }
    [[nodiscard]] FolderListing* folder_listing() const { return m_listing.get(); }
    // The mailboxes to take mail from: the ticked folders once listed (INBOX, the others, then those that
    // repeat other folders' mail), else the account's stored list; never empty.
    [[nodiscard]] QStringList mailboxes() const;

    // The chosen sign-in method, SIGN_IN_PASSWORD or SIGN_IN_OAUTH.
    [[nodiscard]] QString sign_in_method() const;
    // The tokens of a browser sign-in made in this dialog (for the current provider).
    [[nodiscard]] const std::optional<OAuthTokens>& oauth_tokens() const { return m_tokens; }

    // The account map for Repository::save_account.
    [[nodiscard]] QVariantMap data() const;

public Q_SLOTS:
    // Fills host (unless the preset has none) and port from the provider preset called name.
    void preset(const QString& name);

private Q_SLOTS:
    void follow_email(const QString& email);

private:
    void build_account_fields();
    void build_sign_in();
    void build_form();
    void build_folders_row();
    void build_buttons();
    void load_from_row(const Row& row);
    void show_method();
    void set_status(const QString& text);
    void sign_in_clicked();
    void signed_in(const OAuthTokens& tokens);
    void sign_in_failed(const QString& message);
    [[nodiscard]] std::optional<OAuthProvider> current_provider() const;
    void list_folders();
    void show_folders(const std::vector<MailboxInfo>& mailboxes);

    QLineEdit* m_label = nullptr;
    QComboBox* m_provider = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_host = nullptr;
    QSpinBox* m_port = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    QComboBox* m_period = nullptr;
    QComboBox* m_auth_method = nullptr;
    QWidget* m_oauth_row = nullptr;
    QPushButton* m_sign_in = nullptr;
    QLabel* m_oauth_status = nullptr;
    QFormLayout* m_form = nullptr;
    OAuthSetup m_oauth;
    std::unique_ptr<OAuthSignIn> m_flow;
    std::optional<OAuthTokens> m_tokens;
    FolderSetup m_folder_setup;
    std::optional<qint64> m_id;
    QStringList m_stored_mailboxes;
    QPushButton* m_choose_folders = nullptr;
    QListWidget* m_folders = nullptr;
    QLabel* m_folders_status = nullptr;
    std::unique_ptr<FolderListing> m_listing;
    // Set once the user types a login of their own; until then the login mirrors the e-mail.
    bool m_login_own = false;
};

} // namespace quillby
