#include "quillby/ui/account_dialog.h"

#include "quillby/mail/imap_service.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>

namespace quillby {

namespace {

QLineEdit* line_edit(const char* name)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

} // namespace

AccountDialog::AccountDialog(QWidget* parent, const std::optional<Row>& row) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Почтовый аккаунт"));

    m_label = line_edit("label");
    m_provider = new QComboBox;
    m_provider->setObjectName(QStringLiteral("provider"));
    for (const Provider& p : PROVIDERS)
        m_provider->addItem(QString::fromUtf16(p.label));
    m_email = line_edit("email");
    m_host = line_edit("host");
    m_port = new QSpinBox;
    m_port->setObjectName(QStringLiteral("port"));
    m_port->setRange(1, 65535);
    m_port->setValue(993);
    m_username = line_edit("username");
    m_password = line_edit("password");
    m_password->setEchoMode(QLineEdit::Password);
    m_period = new QComboBox;
    m_period->setObjectName(QStringLiteral("period"));
    m_period->addItem(QStringLiteral("7 дней"), 7);
    m_period->addItem(QStringLiteral("30 дней"), 30);
    m_period->addItem(QStringLiteral("90 дней"), 90);
    m_period->addItem(QStringLiteral("Всё доступное"), 0);

    // Wide enough for a long host name or address without scrolling inside the field.
    m_email->setMinimumWidth(280);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Название"), m_label);
    form->addRow(QStringLiteral("Провайдер"), m_provider);
    form->addRow(QStringLiteral("Email"), m_email);
    form->addRow(QStringLiteral("IMAP host"), m_host);
    form->addRow(QStringLiteral("Порт"), m_port);
    form->addRow(QStringLiteral("Логин"), m_username);
    form->addRow(QStringLiteral("Пароль приложения / токен"), m_password);
    form->addRow(QStringLiteral("Период"), m_period);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);

    if (row) {
        m_label->setText(row->text(QStringLiteral("label")));
        const int provider = m_provider->findText(row->text(QStringLiteral("provider")), Qt::MatchExactly);
        m_provider->setCurrentIndex(provider >= 0 ? provider : 0);
        m_email->setText(row->text(QStringLiteral("email")));
        m_host->setText(row->text(QStringLiteral("host")));
        m_port->setValue(static_cast<int>(row->integer(QStringLiteral("port"))));
        m_username->setText(row->text(QStringLiteral("username")));
        const int period = m_period->findData(static_cast<int>(row->integer(QStringLiteral("sync_period_days"))));
        m_period->setCurrentIndex(period >= 0 ? period : 0);
        // A login that differs from the address was chosen by the user and is left alone.
        m_login_own = !m_username->text().isEmpty() && m_username->text() != m_email->text();
    }

    // Connected only now, so that opening the dialog applies no preset and copies nothing.
    connect(m_provider, &QComboBox::currentTextChanged, this, &AccountDialog::preset);
    connect(m_email, &QLineEdit::textChanged, this, &AccountDialog::follow_email);
    connect(m_username, &QLineEdit::textEdited, this, [this](const QString& text) { m_login_own = !text.isEmpty(); });
}

void AccountDialog::preset(const QString& name)
{
    for (const Provider& p : PROVIDERS) {
        if (QString::fromUtf16(p.label) != name)
            continue;
        const QString host = QString::fromUtf16(p.host);
        if (!host.isEmpty())
            m_host->setText(host);
        m_port->setValue(p.port);
        return;
    }
}

void AccountDialog::follow_email(const QString& email)
{
    if (!m_login_own)
        m_username->setText(email);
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
    map.insert(QStringLiteral("mailboxes"), QStringList{QStringLiteral("INBOX")});
    map.insert(QStringLiteral("sync_period_days"), m_period->currentData().toInt());
    map.insert(QStringLiteral("enabled"), 1);
    return map;
}

} // namespace quillby
