#include "quillby/ui/account_dialog.h"

#include "quillby/mail/imap_service.h"
#include "quillby/mail/providers.h"
#include "quillby/ui/folder_listing.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quillby {

namespace {

QLineEdit* line_edit(const char* name)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

const QString SIGN_IN_TEXT = QStringLiteral("Войти через браузер");
// Item data of a listed folder: whether it repeats other folders' mail.
constexpr int REPEATS_ROLE = Qt::UserRole + 1;

// The folders to tick: those given, or INBOX when none are.
QStringList mailboxes_ticked_or(const QStringList& names)
{
    return names.isEmpty() ? QStringList{QStringLiteral("INBOX")} : names;
}
const QString CANCEL_SIGN_IN_TEXT = QStringLiteral("Отменить вход");

// The preset whose provider accepts no passwords for IMAP any more.
bool oauth_by_default(const QString& provider)
{
    const std::optional<ProviderId> id = provider_by_label(provider);
    return id && provider_info(*id).oauth_by_default;
}

} // namespace

AccountDialog::AccountDialog(QWidget* parent, const std::optional<Row>& row) : AccountDialog(parent, row, OAuthSetup{})
{
}

AccountDialog::~AccountDialog() = default;

AccountDialog::AccountDialog(QWidget* parent, const std::optional<Row>& row, OAuthSetup oauth, FolderSetup folders)
    : QDialog(parent), m_oauth(std::move(oauth)), m_folder_setup(folders)
{
    setWindowTitle(QStringLiteral("Почтовый аккаунт"));

    build_account_fields();
    build_sign_in();
    build_form();
    build_folders_row();
    build_buttons();

    if (row)
        load_from_row(*row);
    const bool oauth_method = m_oauth.method.isEmpty() ? oauth_by_default(m_provider->currentText())
                                                       : m_oauth.method == QString::fromUtf16(SIGN_IN_OAUTH);
    m_auth_method->setCurrentIndex(oauth_method ? 1 : 0);
    show_method();
    connect(m_auth_method, &QComboBox::currentIndexChanged, this, [this] { show_method(); });

    // Connected only now, so that opening the dialog applies no preset and copies nothing.
    connect(m_provider, &QComboBox::currentTextChanged, this, &AccountDialog::preset);
    connect(m_email, &QLineEdit::textChanged, this, &AccountDialog::follow_email);
    connect(m_username, &QLineEdit::textEdited, this, [this](const QString& text) { m_login_own = !text.isEmpty(); });
}

// The fields of the account itself: name, provider, address, server, login, password and period.
void AccountDialog::build_account_fields()
{
    m_label = line_edit("label");
    m_label->setAccessibleName(QStringLiteral("Название аккаунта"));
    m_provider = new QComboBox;
    m_provider->setObjectName(QStringLiteral("provider"));
    m_provider->setAccessibleName(QStringLiteral("Провайдер"));
    for (const ProviderInfo& p : providers())
        m_provider->addItem(QString::fromUtf16(p.label));
    m_email = line_edit("email");
    m_email->setAccessibleName(QStringLiteral("Адрес электронной почты"));
    m_host = line_edit("host");
    m_host->setAccessibleName(QStringLiteral("Сервер IMAP"));
    m_port = new QSpinBox;
    m_port->setObjectName(QStringLiteral("port"));
    m_port->setAccessibleName(QStringLiteral("Порт IMAP"));
    m_port->setRange(1, 65535);
    m_port->setValue(993);
    m_username = line_edit("username");
    m_username->setAccessibleName(QStringLiteral("Логин"));
    m_password = line_edit("password");
    m_password->setAccessibleName(QStringLiteral("Пароль приложения или токен"));
    m_password->setEchoMode(QLineEdit::Password);
    m_period = new QComboBox;
    m_period->setObjectName(QStringLiteral("period"));
    m_period->setAccessibleName(QStringLiteral("За какой период брать письма"));
    m_period->addItem(QStringLiteral("7 дней"), 7);
    m_period->addItem(QStringLiteral("30 дней"), 30);
    m_period->addItem(QStringLiteral("90 дней"), 90);
    m_period->addItem(QStringLiteral("Всё доступное"), 0);
}

// The sign-in method, the browser sign-in button and its status under it.
void AccountDialog::build_sign_in()
{
    m_auth_method = new QComboBox;
    m_auth_method->setObjectName(QStringLiteral("auth_method"));
    m_auth_method->setAccessibleName(QStringLiteral("Способ входа"));
    m_auth_method->addItem(QStringLiteral("Пароль"), QString::fromUtf16(SIGN_IN_PASSWORD));
    m_auth_method->addItem(QStringLiteral("Через браузер (OAuth)"), QString::fromUtf16(SIGN_IN_OAUTH));
    m_sign_in = new QPushButton(SIGN_IN_TEXT);
    m_sign_in->setObjectName(QStringLiteral("oauth_sign_in"));
    m_sign_in->setAccessibleName(SIGN_IN_TEXT);
    m_oauth_status = new QLabel;
    m_oauth_status->setObjectName(QStringLiteral("oauth_status"));
    m_oauth_status->setWordWrap(true);
    // The button, and under it what the sign-in says: long texts wrap instead of being cut.
    m_oauth_row = new QWidget;
    auto* oauth_row = new QVBoxLayout(m_oauth_row);
    oauth_row->setContentsMargins(0, 0, 0, 0);
    oauth_row->addWidget(m_sign_in, 0, Qt::AlignLeft);
    oauth_row->addWidget(m_oauth_status);
    if (m_oauth.browser) {
        m_flow = std::make_unique<OAuthSignIn>(*m_oauth.browser);
        connect(m_flow.get(), &OAuthSignIn::signed_in, this, &AccountDialog::signed_in);
        connect(m_flow.get(), &OAuthSignIn::failed, this, &AccountDialog::sign_in_failed);
    }
    connect(m_sign_in, &QPushButton::clicked, this, &AccountDialog::sign_in_clicked);
}

// The dialog's form: one labelled row for each field, in the order they are filled in.
void AccountDialog::build_form()
{
    // Wide enough for a long host name or address without scrolling inside the field.
    m_email->setMinimumWidth(280);

    auto* form = new QFormLayout(this);
    m_form = form;
    // Rows shown and hidden with the sign-in method, and status texts of several lines, resize the dialog.
    form->setSizeConstraint(QLayout::SetMinimumSize);
    form->addRow(QStringLiteral("Название"), m_label);
    form->addRow(QStringLiteral("Провайдер"), m_provider);
    form->addRow(QStringLiteral("Email"), m_email);
    form->addRow(QStringLiteral("IMAP host"), m_host);
    form->addRow(QStringLiteral("Порт"), m_port);
    form->addRow(QStringLiteral("Логин"), m_username);
    form->addRow(QStringLiteral("Способ входа"), m_auth_method);
    form->addRow(QStringLiteral("Пароль приложения / токен"), m_password);
    form->addRow(QStringLiteral("Вход"), m_oauth_row);
    form->addRow(QStringLiteral("Период"), m_period);
}

// The folders to take mail from: listed from the server on request, INBOX alone until then.
void AccountDialog::build_folders_row()
{
    m_choose_folders = new QPushButton(QStringLiteral("Папки…"));
    m_choose_folders->setObjectName(QStringLiteral("choose_folders"));
    m_choose_folders->setToolTip(QStringLiteral("Получить список папок с сервера и выбрать, из каких брать письма"));
    m_choose_folders->setAccessibleName(QStringLiteral("Выбрать папки"));
    m_choose_folders->setAccessibleDescription(m_choose_folders->toolTip());
    m_folders_status = new QLabel;
    m_folders_status->setObjectName(QStringLiteral("folders_status"));
    m_folders_status->setWordWrap(true);
    m_folders = new QListWidget;
    m_folders->setObjectName(QStringLiteral("folders"));
    m_folders->setAccessibleName(QStringLiteral("Папки сервера"));
    m_folders->setAccessibleDescription(QStringLiteral("Отмеченные папки синхронизируются"));
    m_folders->hide();
    auto* folders_row = new QWidget;
    auto* folders_layout = new QVBoxLayout(folders_row);
    folders_layout->setContentsMargins(0, 0, 0, 0);
    folders_layout->addWidget(m_choose_folders, 0, Qt::AlignLeft);
    folders_layout->addWidget(m_folders_status);
    folders_layout->addWidget(m_folders);
    m_form->addRow(QStringLiteral("Папки"), folders_row);
    m_choose_folders->setVisible(m_folder_setup.imap != nullptr);
    connect(m_choose_folders, &QPushButton::clicked, this, &AccountDialog::list_folders);
}

// OK and Cancel, the last row of the form.
void AccountDialog::build_buttons()
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttons"));
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("Сохранить аккаунт"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Отмена"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_form->addRow(buttons);
}

// Fills the fields from the account being edited.
void AccountDialog::load_from_row(const Row& row)
{
    m_label->setText(row.text(QStringLiteral("label")));
    const int provider = m_provider->findText(row.text(QStringLiteral("provider")), Qt::MatchExactly);
    m_provider->setCurrentIndex(provider >= 0 ? provider : 0);
    m_email->setText(row.text(QStringLiteral("email")));
    m_host->setText(row.text(QStringLiteral("host")));
    m_port->setValue(static_cast<int>(row.integer(QStringLiteral("port"))));
    m_username->setText(row.text(QStringLiteral("username")));
    const int period = m_period->findData(static_cast<int>(row.integer(QStringLiteral("sync_period_days"))));
    m_period->setCurrentIndex(period >= 0 ? period : 0);
    m_id = row.integer(QStringLiteral("id"));
    try {
        m_stored_mailboxes = account_mailboxes(row.text(QStringLiteral("mailboxes")));
    } catch (const std::exception&) {
        // a list that cannot be read is replaced by INBOX when the dialog is accepted
    }
    // A login that differs from the address was chosen by the user and is left alone.
    m_login_own = !m_username->text().isEmpty() && m_username->text() != m_email->text();
}

void AccountDialog::preset(const QString& name)
{
    const std::optional<ProviderId> id = provider_by_label(name);
    if (!id)
        return;
    const ProviderInfo& p = provider_info(*id);
    const QString host = QString::fromUtf16(p.host);
    if (!host.isEmpty())
        m_host->setText(host);
    m_port->setValue(p.port);
    // Tokens are the provider's; another provider needs a sign-in of its own.
    if (m_flow)
        m_flow->cancel();
    m_tokens.reset();
    m_oauth.stored.reset();
    m_auth_method->setCurrentIndex(oauth_by_default(name) ? 1 : 0);
    show_method();
}

void AccountDialog::follow_email(const QString& email)
{
    if (!m_login_own)
        m_username->setText(email);
}

void AccountDialog::set_status(const QString& text)
{
    m_oauth_status->setText(text);
    // A wrapped label does not make its form row taller by itself; it asks for the lines its text
    // takes at the width of the field column.
    const int width = qMax(m_email->width(), m_email->minimumWidth());
    m_oauth_status->setMinimumHeight(m_oauth_status->heightForWidth(width));
}

QString AccountDialog::sign_in_method() const
{
    return m_auth_method->currentData().toString();
}

std::optional<OAuthProvider> AccountDialog::current_provider() const
{
    if (!m_oauth.provider)
        return std::nullopt;
    return m_oauth.provider(m_provider->currentText());
}

void AccountDialog::show_method()
{
    const bool oauth = sign_in_method() == QString::fromUtf16(SIGN_IN_OAUTH);
    m_form->setRowVisible(m_password, !oauth);
    m_form->setRowVisible(m_oauth_row, oauth);
    if (!oauth || (m_flow && m_flow->running()))
        return;
    const std::optional<OAuthProvider> provider = current_provider();
    const bool ready = m_flow && provider && provider->configured();
    m_sign_in->setEnabled(ready);
    m_sign_in->setText(SIGN_IN_TEXT);
    m_sign_in->setAccessibleName(SIGN_IN_TEXT);
    if (!ready) {
        set_status(QStringLiteral("Вход через браузер для «%1» не настроен: в этой сборке нет идентификатора клиента. "
                                  "Выберите «Пароль» или задайте client id в настройках (oauth_providers).")
                       .arg(m_provider->currentText()));
        return;
    }
    if (m_tokens) {
        set_status(QStringLiteral("Вход выполнен: ") +
                   (m_tokens->account.isEmpty() ? m_username->text() : m_tokens->account));
    } else if (m_oauth.stored && m_oauth.stored->sign_in_required) {
        set_status(QStringLiteral("Провайдер отозвал вход: войдите снова."));
    } else if (m_oauth.stored) {
        set_status(QStringLiteral("Вход выполнен ранее") +
                   (m_oauth.stored->account.isEmpty() ? QString() : QStringLiteral(": ") + m_oauth.stored->account));
    } else {
        set_status(QStringLiteral("Вход не выполнен."));
    }
}

void AccountDialog::sign_in_clicked()
{
    if (!m_flow)
        return;
    if (m_flow->running()) {
        m_flow->cancel();
        return;
    }
    const std::optional<OAuthProvider> provider = current_provider();
    if (!provider)
        return;
    m_tokens.reset();
    m_sign_in->setText(CANCEL_SIGN_IN_TEXT);
    m_sign_in->setAccessibleName(CANCEL_SIGN_IN_TEXT);
    set_status(QStringLiteral("Завершите вход в открывшемся окне браузера…"));
    m_flow->start(*provider, m_email->text().isEmpty() ? m_username->text() : m_email->text());
}

void AccountDialog::signed_in(const OAuthTokens& tokens)
{
    m_tokens = tokens;
    if (!tokens.account.isEmpty()) {
        // The address fills what is empty; a login already given stays as it is.
        const QString login = m_username->text();
        if (m_email->text().isEmpty())
            m_email->setText(tokens.account);
        m_username->setText(login.isEmpty() ? tokens.account : login);
    }
    show_method();
}

void AccountDialog::sign_in_failed(const QString& message)
{
    show_method();
    set_status(message);
}

QVariantMap AccountDialog::data() const
{
    QVariantMap map;
    map.insert(QStringLiteral("label"), m_label->text().isEmpty() ? m_email->text() : m_label->text());
    map.insert(QStringLiteral("provider"), m_provider->currentText());
    map.insert(QStringLiteral("email"), m_email->text());
    map.insert(QStringLiteral("host"), m_host->text());
    map.insert(QStringLiteral("port"), m_port->value());
    map.insert(QStringLiteral("username"), m_username->text());
    map.insert(QStringLiteral("mailboxes"), mailboxes());
    map.insert(QStringLiteral("sync_period_days"), m_period->currentData().toInt());
    map.insert(QStringLiteral("enabled"), 1);
    return map;
}

QStringList AccountDialog::mailboxes() const
{
    QStringList chosen;
    if (m_folders->count() > 0) {
        // Folders that repeat the others' mail come last, so each message is listed under its own folder.
        for (const bool repeating : {false, true})
            for (int i = 0; i < m_folders->count(); ++i) {
                const QListWidgetItem* item = m_folders->item(i);
                if (item->checkState() == Qt::Checked && item->data(REPEATS_ROLE).toBool() == repeating)
                    chosen << item->data(Qt::UserRole).toString();
            }
    } else {
        chosen = m_stored_mailboxes;
    }
    // An account takes mail from one mailbox at least; switching it off is another matter.
    if (chosen.isEmpty())
        chosen << QStringLiteral("INBOX");
    return chosen;
}

void AccountDialog::list_folders()
{
    if (!m_folder_setup.imap || (m_listing && m_listing->isRunning()))
        return;
    static const auto columns = std::make_shared<const QStringList>(
        QStringList{QStringLiteral("id"), QStringLiteral("provider"), QStringLiteral("host"), QStringLiteral("port"),
                    QStringLiteral("username")});
    const Row account(columns, {m_id ? QVariant(*m_id) : QVariant(), m_provider->currentText(), m_host->text(),
                                m_port->value(), m_username->text()});
    const bool oauth = sign_in_method() == QString::fromUtf16(SIGN_IN_OAUTH);
    m_listing = std::make_unique<FolderListing>(*m_folder_setup.imap, m_folder_setup.credentials, account,
                                                oauth ? QString() : m_password->text());
    if (oauth) {
        const std::optional<OAuthProvider> provider = current_provider();
        const std::optional<OAuthTokens> tokens = m_tokens ? m_tokens : m_oauth.stored;
        if (!provider || !tokens || tokens->sign_in_required) {
            m_folders_status->setText(QStringLiteral("Сначала войдите через браузер."));
            m_listing.reset();
            return;
        }
        m_listing->use_oauth(*provider, *tokens);
        // Renewed tokens are this dialog's sign-in from now on, kept when it is accepted.
        connect(m_listing.get(), &FolderListing::tokens_renewed, this, [this](const QString& json) {
            if (const std::optional<OAuthTokens> renewed = OAuthTokens::from_json(json))
                m_tokens = renewed;
        });
    }
    connect(m_listing.get(), &FolderListing::listed, this, &AccountDialog::show_folders);
    connect(m_listing.get(), &FolderListing::failed, this, [this](const QString& message) {
        m_folders_status->setText(QStringLiteral("Не удалось получить список папок: ") + message);
    });
    connect(m_listing.get(), &FolderListing::finished, this, [this] { m_choose_folders->setEnabled(true); });
    m_choose_folders->setEnabled(false);
    m_folders_status->setText(QStringLiteral("Получение списка папок…"));
    m_listing->start();
}

void AccountDialog::show_folders(const std::vector<MailboxInfo>& mailboxes)
{
    // What is ticked now stays ticked; the first time, the stored list, or INBOX for a new account.
    const QStringList ticked = mailboxes_ticked_or(m_folders->count() > 0 ? this->mailboxes() : m_stored_mailboxes);
    m_folders->clear();
    for (const MailboxInfo& m : mailboxes) {
        QString text = m.name;
        if (m.repeats_others)
            text += QStringLiteral(" — повторяет письма других папок");
        auto* item = new QListWidgetItem(text, m_folders);
        item->setData(Qt::UserRole, m.name);
        item->setData(REPEATS_ROLE, m.repeats_others);
        item->setFlags(m.selectable ? (Qt::ItemIsUserCheckable | Qt::ItemIsEnabled) : Qt::NoItemFlags);
        item->setCheckState(m.selectable && ticked.contains(m.name) ? Qt::Checked : Qt::Unchecked);
        if (m.repeats_others)
            item->setToolTip(QStringLiteral("Письма этой папки есть и в других папках; каждое письмо будет взято один "
                                            "раз"));
        else if (!m.selectable)
            item->setToolTip(QStringLiteral("Эту папку нельзя открыть"));
    }
    m_folders->setVisible(!mailboxes.empty());
    m_folders_status->setText(mailboxes.empty() ? QStringLiteral("Сервер не сообщил ни одной папки.")
                                                : QStringLiteral("Отметьте папки, из которых брать письма."));
}

} // namespace quillby
