#include "quillby/ui/preview_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>

namespace quillby {

namespace {

const QString DASH = QStringLiteral("—");

QString or_dash(const QString& text)
{
    return text.isEmpty() ? DASH : text;
}

// Read-only text that wraps and can be selected, so a long subject is neither clipped nor lost.
QLabel* text_label(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

PreviewDialog::PreviewDialog(const Attachment& item, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Preview — проверьте действие"));
    resize(700, 420);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Найдено"), text_label(item.original_filename, "found"));
    form->addRow(QStringLiteral("Отправитель"), text_label(item.sender, "sender"));
    form->addRow(QStringLiteral("Тема"), text_label(item.subject, "subject"));
    form->addRow(QStringLiteral("Категория / confidence"),
                 text_label(QString(item.category + QStringLiteral(" / ") + item.confidence), "category"));
    form->addRow(QStringLiteral("Компания"), text_label(or_dash(item.company), "company"));
    form->addRow(
        QStringLiteral("Номер / дата"),
        text_label(QString(or_dash(item.document_number) + QStringLiteral(" / ") + or_dash(item.document_date)),
                   "number_date"));

    m_folder = new QLineEdit(item.suggested_folder);
    m_folder->setObjectName(QStringLiteral("folder"));
    form->addRow(QStringLiteral("Сохранить в"), m_folder);
    m_filename = new QLineEdit(item.suggested_name);
    m_filename->setObjectName(QStringLiteral("filename"));
    form->addRow(QStringLiteral("Имя файла"), m_filename);

    auto* buttons = new QDialogButtonBox;
    buttons->setObjectName(QStringLiteral("buttons"));
    m_apply = buttons->addButton(QStringLiteral("Применить"), QDialogButtonBox::AcceptRole);
    m_apply->setObjectName(QStringLiteral("apply"));
    QPushButton* skip = buttons->addButton(QStringLiteral("Пропустить"), QDialogButtonBox::RejectRole);
    skip->setObjectName(QStringLiteral("skip"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The dialog is taller than its rows: keep the buttons at the bottom edge, where users look.
    form->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    form->addRow(buttons);
}

} // namespace quillby
