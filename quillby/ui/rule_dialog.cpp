#include "quillby/ui/rule_dialog.h"

#include "quillby/analysis/rules.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/models.h"
#include "quillby/ui/message_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRegularExpression>

namespace quillby {

namespace {

QLineEdit* line_edit(const char* name, const QString& text = {})
{
    auto* edit = new QLineEdit(text);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

// A record with every field filled, to render a template the way the Inbox will.
Attachment sample_record()
{
    Attachment item;
    item.received_at = QDateTime::currentDateTimeUtc().toOffsetFromUtc(0);
    item.sender = QStringLiteral("sender@example.com");
    item.subject = QStringLiteral("Subject");
    item.original_filename = QStringLiteral("document.pdf");
    item.content_type = QStringLiteral("application/pdf");
    item.category = QStringLiteral("Invoice");
    item.confidence = QStringLiteral("HIGH");
    item.company = QStringLiteral("Company");
    item.document_number = QStringLiteral("1");
    item.document_date = QStringLiteral("2024-01-31");
    item.amount = QStringLiteral("1.00");
    item.currency = QStringLiteral("RUB");
    return item;
}

} // namespace

const QStringList RuleDialog::CONDITION_KEYS = {
    QStringLiteral("sender_email"),  QStringLiteral("sender_domain"),          QStringLiteral("subject_contains"),
    QStringLiteral("subject_regex"), QStringLiteral("filename_contains"),      QStringLiteral("filename_regex"),
    QStringLiteral("extension"),     QStringLiteral("detected_document_type"),
};

RuleDialog::RuleDialog(QWidget* parent, Prompter* prompter) : QDialog(parent)
{
    if (!prompter) {
        m_own_prompter = std::make_unique<Prompter>();
        prompter = m_own_prompter.get();
    }
    m_prompter = prompter;

    setWindowTitle(QStringLiteral("Новое правило"));

    m_name = line_edit("name");
    m_field = new QComboBox;
    m_field->setObjectName(QStringLiteral("field"));
    m_field->addItems(CONDITION_KEYS);
    m_value = line_edit("value");
    m_folder = line_edit("folder", QStringLiteral("{category}/{YYYY}/{MM}"));
    m_rename =
        line_edit("rename", QStringLiteral("{document_date}_{category}_{document_number}_{company}.{extension}"));
    m_category = line_edit("category");
    m_trusted = new QCheckBox(QStringLiteral("Разрешить Auto Process"));
    m_trusted->setObjectName(QStringLiteral("trusted"));

    // The default name template is long; keep it readable without scrolling inside the field.
    m_rename->setMinimumWidth(fontMetrics().horizontalAdvance(m_rename->text()) + 24);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Название"), m_name);
    form->addRow(QStringLiteral("Условие"), m_field);
    form->addRow(QStringLiteral("Значение"), m_value);
    form->addRow(QStringLiteral("Папка"), m_folder);
    form->addRow(QStringLiteral("Имя файла"), m_rename);
    form->addRow(QStringLiteral("Категория"), m_category);
    form->addRow(m_trusted);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &RuleDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

RuleDialog::~RuleDialog() = default;

std::optional<QString> RuleDialog::problem() const
{
    const QString key = m_field->currentText();
    const QString value = m_value->text();
    // An empty operand is ignored by rule matching, so only a typed pattern needs to compile.
    if ((key == QLatin1String("subject_regex") || key == QLatin1String("filename_regex")) && !value.isEmpty()) {
        const QRegularExpression pattern = compile_rule_pattern(value);
        if (!pattern.isValid())
            return QString(QStringLiteral("Неверное регулярное выражение: ") + pattern.errorString() +
                           QStringLiteral(" (позиция ") + QString::number(pattern.patternErrorOffset()) +
                           QStringLiteral(")."));
    }
    // Placeholder values never carry separators, so whether the folder is absolute or climbs out of
    // the output root depends only on the template's own text; any filled record shows it.
    try {
        (void)safe_relative_path(render_template(m_folder->text(), sample_record()));
    } catch (const AbsolutePathError& e) {
        return QString(QStringLiteral("Шаблон папки должен быть относительным: без «/» в начале и без буквы диска (") +
                       e.message() + QStringLiteral(")."));
    } catch (const ParentTraversalError& e) {
        return QString(QStringLiteral("Шаблон папки не может подниматься выше папки документов: уберите «..» (") +
                       e.message() + QStringLiteral(")."));
    } catch (const InvalidValueError& e) {
        return QString(QStringLiteral("Шаблон папки не подходит: ") + e.message());
    }
    return std::nullopt;
}

void RuleDialog::accept()
{
    if (const auto why = problem()) {
        m_prompter->warning(this, QStringLiteral("Новое правило"), *why);
        return;
    }
    QDialog::accept();
}

} // namespace quillby
