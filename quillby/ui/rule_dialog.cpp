#include "quillby/ui/rule_dialog.h"

#include "quillby/analysis/categories.h"
#include "quillby/analysis/rules.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/models.h"
#include "quillby/ui/message_box.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quillby {

namespace {

QLineEdit* line_edit(const char* name, const QString& text = {})
{
    auto* edit = new QLineEdit(text);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

void drop_later(QLayoutItem* item)
{
    if (!item)
        return;
    if (QWidget* widget = item->widget()) {
        widget->hide();
        widget->deleteLater();
    } else if (QLayout* layout = item->layout()) {
        while (QLayoutItem* child = layout->takeAt(0))
            drop_later(child);
    }
    delete item;
}

// Removes a form row; its widgets are deleted once control is back in the event loop.
void take_row(QFormLayout& form, int row)
{
    const QFormLayout::TakeRowResult taken = form.takeRow(row);
    drop_later(taken.labelItem);
    drop_later(taken.fieldItem);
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
    item.company_inn = QStringLiteral("7728123459");
    item.document_date = QStringLiteral("2024-01-31");
    item.amount = QStringLiteral("1.00");
    item.currency = QStringLiteral("RUB");
    return item;
}

const QString DASH = QStringLiteral(" — ");

// The condition list shows each key followed by its Russian words; the key alone stays the item's text.
class KeyDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString words = RuleDialog::key_label(option->text);
        if (!words.isEmpty())
            option->text += DASH + words;
    }
};

// The placeholders in the order rendering knows them, each with what it stands for.
std::vector<std::pair<QString, QString>> placeholder_words()
{
    static const std::vector<std::pair<QString, QString>> words = {
        {QStringLiteral("YYYY"), QStringLiteral("год получения")},
        {QStringLiteral("MM"), QStringLiteral("месяц получения")},
        {QStringLiteral("DD"), QStringLiteral("день получения")},
        {QStringLiteral("sender"), QStringLiteral("адрес отправителя")},
        {QStringLiteral("sender_domain"), QStringLiteral("домен отправителя")},
        {QStringLiteral("subject"), QStringLiteral("тема письма")},
        {QStringLiteral("filename"), QStringLiteral("имя файла без расширения")},
        {QStringLiteral("original_filename"), QStringLiteral("имя файла как получено")},
        {QStringLiteral("extension"), QStringLiteral("расширение")},
        {QStringLiteral("category"), QStringLiteral("категория")},
        {QStringLiteral("company"), QStringLiteral("компания")},
        {QStringLiteral("document_number"), QStringLiteral("номер документа")},
        {QStringLiteral("document_date"), QStringLiteral("дата документа")},
        {QStringLiteral("inn"), QStringLiteral("ИНН контрагента")},
    };
    return words;
}

// A suggested folder as the Inbox shows it: the part below the output root.
QString below_root(const QString& folder, const QString& root)
{
    const QString base = QDir::cleanPath(QDir::fromNativeSeparators(root));
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    if (clean == base)
        return QStringLiteral("(сама папка документов)");
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : QString(base + QLatin1Char('/'));
    return QDir::toNativeSeparators(clean.startsWith(prefix) ? clean.mid(prefix.size()) : clean);
}

} // namespace

const QStringList RuleDialog::CONDITION_KEYS = {
    QStringLiteral("sender_email"),  QStringLiteral("sender_domain"),          QStringLiteral("subject_contains"),
    QStringLiteral("subject_regex"), QStringLiteral("filename_contains"),      QStringLiteral("filename_regex"),
    QStringLiteral("extension"),     QStringLiteral("detected_document_type"), QStringLiteral("detected_company"),
    QStringLiteral("detected_inn"),
};

QString RuleDialog::key_label(const QString& key)
{
    static const std::vector<std::pair<QString, QString>> labels = {
        {QStringLiteral("sender_email"), QStringLiteral("адрес отправителя")},
        {QStringLiteral("sender_domain"), QStringLiteral("домен отправителя")},
        {QStringLiteral("subject_contains"), QStringLiteral("тема содержит")},
        {QStringLiteral("subject_regex"), QStringLiteral("тема, регулярное выражение")},
        {QStringLiteral("filename_contains"), QStringLiteral("имя файла содержит")},
        {QStringLiteral("filename_regex"), QStringLiteral("имя файла, регулярное выражение")},
        {QStringLiteral("extension"), QStringLiteral("расширение файла")},
        {QStringLiteral("detected_document_type"), QStringLiteral("распознанный тип документа")},
        {QStringLiteral("detected_company"), QStringLiteral("компания содержит")},
        {QStringLiteral("detected_inn"), QStringLiteral("ИНН контрагента")},
    };
    for (const auto& [k, label] : labels)
        if (k == key)
            return label;
    return {};
}

RuleDialog::RuleDialog(QWidget* parent, Prompter* prompter) : QDialog(parent)
{
    if (!prompter) {
        m_own_prompter = std::make_unique<Prompter>();
        prompter = m_own_prompter.get();
    }
    m_prompter = prompter;

    setWindowTitle(QStringLiteral("Новое правило"));

    build_fields();
    build_placeholders();
    build_layout();
    build_buttons();

    m_preview_timer = new QTimer(this);
    m_preview_timer->setSingleShot(true);
    m_preview_timer->setInterval(PREVIEW_DELAY_MS);
    connect(m_preview_timer, &QTimer::timeout, this, &RuleDialog::update_preview);
    const auto later = [this] { m_preview_timer->start(); };
    for (QLineEdit* edit : {m_folder, m_rename, m_category})
        connect(edit, &QLineEdit::textChanged, this, later);
    watch_row(m_rows.front());
    renumber();
    update_preview();
}

// The rule's own fields: name, the first condition, the templates, category, trust, priority and the previews.
void RuleDialog::build_fields()
{
    m_name = line_edit("name");
    m_name->setAccessibleName(QStringLiteral("Название правила"));
    m_field = field_box();
    m_field_label = new QLabel;
    m_value = line_edit("value");
    m_rows.push_back({m_field, m_field_label, m_value, nullptr, std::nullopt, {}, {}});
    m_add_condition = new QPushButton(QStringLiteral("Добавить условие"));
    m_add_condition->setObjectName(QStringLiteral("add_condition"));
    m_add_condition->setAccessibleName(QStringLiteral("Добавить условие"));
    m_add_condition->setToolTip(QStringLiteral("Правило подходит, только когда выполнены все его условия."));
    connect(m_add_condition, &QPushButton::clicked, this, [this] { (void)add_condition(); });
    m_folder = line_edit("folder", QStringLiteral("{category}/{YYYY}/{MM}"));
    m_rename =
        line_edit("rename", QStringLiteral("{document_date}_{category}_{document_number}_{company}.{extension}"));
    m_category = line_edit("category");
    m_folder->setAccessibleName(QStringLiteral("Шаблон папки"));
    m_rename->setAccessibleName(QStringLiteral("Шаблон имени файла"));
    m_category->setAccessibleName(QStringLiteral("Категория"));
    m_trusted = new QCheckBox(QStringLiteral("Разрешить Auto Process"));
    m_trusted->setObjectName(QStringLiteral("trusted"));
    m_trusted->setAccessibleName(QStringLiteral("Разрешить автоматическую подшивку"));
    m_priority = new QSpinBox;
    m_priority->setObjectName(QStringLiteral("priority"));
    m_priority->setAccessibleName(QStringLiteral("Приоритет"));
    m_priority->setRange(-1000000, 1000000);
    m_priority->setValue(DEFAULT_PRIORITY);
    m_priority->setToolTip(QStringLiteral("Меньшее число проверяется раньше; при равных — правило, созданное раньше."));
    m_example = new QLabel;
    m_example->setObjectName(QStringLiteral("example"));
    m_example->setWordWrap(true);
    m_example->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_match_count = new QLabel;
    m_match_count->setObjectName(QStringLiteral("match_count"));
    m_match_count->setWordWrap(true);

    // The default name template is long; keep it readable without scrolling inside the field.
    m_rename->setMinimumWidth(fontMetrics().horizontalAdvance(m_rename->text()) + 24);
}

// The list of placeholders beside the form, a click on one inserting it into the last template field used.
void RuleDialog::build_placeholders()
{
    m_placeholders = new QListWidget;
    m_placeholders->setObjectName(QStringLiteral("placeholders"));
    m_placeholders->setAccessibleName(QStringLiteral("Подстановки"));
    for (const auto& [placeholder, words] : placeholder_words()) {
        auto* entry = new QListWidgetItem(QString(QLatin1Char('{') + placeholder + QStringLiteral("}") + DASH + words));
        entry->setData(Qt::UserRole, QString(QLatin1Char('{') + placeholder + QLatin1Char('}')));
        m_placeholders->addItem(entry);
    }
    m_placeholders->setToolTip(
        QStringLiteral("Щелчок вставляет подстановку в шаблон папки или имени, где стоит курсор."));
    m_placeholders->setFocusPolicy(Qt::NoFocus);
    m_placeholders->setMinimumWidth(m_placeholders->sizeHintForColumn(0) + 24);
    connect(m_placeholders, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* entry) { insert_placeholder(entry->data(Qt::UserRole).toString()); });
    m_last_template = m_folder;
    m_folder->installEventFilter(this);
    m_rename->installEventFilter(this);
}

// The form on the left, one labelled row per field, and the placeholders on the right.
void RuleDialog::build_layout()
{
    auto* condition = new QHBoxLayout;
    condition->addWidget(m_field);
    condition->addWidget(m_field_label, 1);

    auto* columns = new QHBoxLayout(this);
    auto* form = new QFormLayout;
    m_form = form;
    columns->addLayout(form, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(new QLabel(QStringLiteral("Подстановки")));
    side->addWidget(m_placeholders, 1);
    columns->addLayout(side);

    form->addRow(QStringLiteral("Название"), m_name);
    form->addRow(QStringLiteral("Условие"), condition);
    form->addRow(QStringLiteral("Значение"), m_value);
    form->addRow(QString(), m_add_condition);
    form->addRow(QStringLiteral("Папка"), m_folder);
    form->addRow(QStringLiteral("Имя файла"), m_rename);
    form->addRow(QStringLiteral("Категория"), m_category);
    form->addRow(m_trusted);
    form->addRow(QStringLiteral("Приоритет"), m_priority);
    form->addRow(QStringLiteral("Пример"), m_example);
    form->addRow(QStringLiteral("Совпадения"), m_match_count);
}

// OK and Cancel, the last row of the form.
void RuleDialog::build_buttons()
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttons"));
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("Сохранить правило"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Отмена"));
    connect(buttons, &QDialogButtonBox::accepted, this, &RuleDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_form->addRow(buttons);
}

RuleDialog::~RuleDialog() = default;

QComboBox* RuleDialog::field_box()
{
    auto* box = new QComboBox;
    box->addItems(CONDITION_KEYS);
    box->setItemDelegate(new KeyDelegate(box));
    int widest = 0;
    for (const QString& key : CONDITION_KEYS)
        widest = std::max(widest, fontMetrics().horizontalAdvance(key + DASH + key_label(key)));
    box->view()->setMinimumWidth(widest + 48);
    return box;
}

// The row's words follow its key, and the example follows both after a pause.
void RuleDialog::watch_row(const ConditionRow& row)
{
    QLabel* label = row.label;
    QLineEdit* value = row.value;
    const auto explain = [label, value](const QString& key) {
        label->setText(key_label(key));
        QStringList words;
        if (key == QLatin1String("detected_document_type"))
            for (const CategoryLabel& entry : CATEGORY_LABELS)
                words << QString::fromUtf16(entry.label);
        value->setPlaceholderText(
            words.isEmpty() ? QString()
                            : QString(words.join(QStringLiteral(", ")) + QStringLiteral(" или код, например Invoice")));
    };
    connect(row.field, &QComboBox::currentTextChanged, this, [this, explain](const QString& key) {
        explain(key);
        m_preview_timer->start();
    });
    connect(row.value, &QLineEdit::textChanged, this, [this] { m_preview_timer->start(); });
    explain(row.field->currentText());
}

void RuleDialog::renumber()
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const QString tail = i == 0 ? QString() : QString(QLatin1Char('_') + QString::number(i + 1));
        m_rows[i].field->setObjectName(QString(QStringLiteral("field") + tail));
        m_rows[i].label->setObjectName(QString(QStringLiteral("field_label") + tail));
        m_rows[i].value->setObjectName(QString(QStringLiteral("value") + tail));
        // Numbered from the second on, as the rows are.
        const QString number = i == 0 ? QString() : QString(QLatin1Char(' ') + QString::number(i + 1));
        m_rows[i].field->setAccessibleName(QString(QStringLiteral("Условие") + number));
        m_rows[i].value->setAccessibleName(QString(QStringLiteral("Значение условия") + number));
        if (m_rows[i].remove) {
            m_rows[i].remove->setObjectName(QString(QStringLiteral("remove_condition") + tail));
            m_rows[i].remove->setAccessibleName(QString(QStringLiteral("Убрать условие") + number));
        }
    }
}

QComboBox* RuleDialog::condition_field(int row) const
{
    return row >= 0 && row < condition_count() ? m_rows[static_cast<std::size_t>(row)].field : nullptr;
}

QLineEdit* RuleDialog::condition_value(int row) const
{
    return row >= 0 && row < condition_count() ? m_rows[static_cast<std::size_t>(row)].value : nullptr;
}

int RuleDialog::add_condition()
{
    ConditionRow row;
    row.field = field_box();
    for (const QString& key : CONDITION_KEYS) {
        const bool used = std::any_of(m_rows.begin(), m_rows.end(),
                                      [&key](const ConditionRow& r) { return r.field->currentText() == key; });
        if (!used) {
            row.field->setCurrentText(key);
            break;
        }
    }
    row.label = new QLabel;
    row.value = new QLineEdit;
    row.remove = new QPushButton(QStringLiteral("Убрать"));
    auto* line = new QHBoxLayout;
    line->addWidget(row.field);
    line->addWidget(row.label, 1);
    line->addWidget(row.remove);
    int at = 0;
    QFormLayout::ItemRole role{};
    m_form->getWidgetPosition(m_add_condition, &at, &role);
    m_form->insertRow(at, QStringLiteral("И условие"), line);
    m_form->insertRow(at + 1, QStringLiteral("Значение"), row.value);
    QPushButton* remove = row.remove;
    connect(remove, &QPushButton::clicked, this, [this, remove] {
        for (std::size_t i = 1; i < m_rows.size(); ++i)
            if (m_rows[i].remove == remove) {
                remove_condition(static_cast<int>(i));
                return;
            }
    });
    watch_row(row);
    m_rows.push_back(std::move(row));
    renumber();
    m_preview_timer->start();
    return condition_count() - 1;
}

void RuleDialog::remove_condition(int index)
{
    if (index <= 0 || index >= condition_count())
        return;
    const ConditionRow& row = m_rows[static_cast<std::size_t>(index)];
    // Until they are deleted, the widgets must not answer to the names of the rows that stay.
    for (QWidget* widget : std::initializer_list<QWidget*>{row.field, row.label, row.value, row.remove})
        widget->setObjectName(QString());
    int value_at = 0;
    QFormLayout::ItemRole role{};
    m_form->getWidgetPosition(row.value, &value_at, &role);
    // The key's line stands directly above its value. The widgets go later: the remove button that
    // asked for this is still delivering its click.
    take_row(*m_form, value_at);
    take_row(*m_form, value_at - 1);
    m_rows.erase(m_rows.begin() + index);
    renumber();
    m_preview_timer->start();
}

void RuleDialog::show_stored(ConditionRow& row, const std::string& key, const Json& value)
{
    const QString text = QString::fromStdString(key);
    if (row.field->findText(text) < 0)
        row.field->addItem(text);
    row.field->setCurrentText(text);
    row.stored = value;
    row.stored_key = text;
    row.stored_text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                      : value.is_null() ? QString()
                                        : json_text(value, NonAscii::Keep);
    row.value->setText(row.stored_text);
}

bool RuleDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn && (watched == m_folder || watched == m_rename))
        m_last_template = static_cast<QLineEdit*>(watched);
    return QDialog::eventFilter(watched, event);
}

void RuleDialog::insert_placeholder(const QString& placeholder)
{
    m_last_template->insert(placeholder);
    m_last_template->setFocus();
}

void RuleDialog::set_samples(std::vector<Attachment> items, std::optional<qint64> example_id, const QString& root)
{
    m_items = std::move(items);
    m_root = root;
    m_example_index.reset();
    for (std::size_t i = 0; i < m_items.size() && example_id; ++i)
        if (m_items[i].id == example_id)
            m_example_index = i;
    if (!m_example_index && !m_items.empty())
        m_example_index = 0;
    update_preview();
}

void RuleDialog::set_example(const Attachment& item)
{
    m_example_item = item;
    update_preview();
}

void RuleDialog::load(const Json& rule)
{
    setWindowTitle(QStringLiteral("Изменить правило"));
    const auto name = rule.find("name");
    m_name->setText(name != rule.end() && name->is_string() ? QString::fromStdString(name->get<std::string>())
                                                            : QString());
    const auto trusted = rule.find("trusted");
    m_trusted->setChecked(trusted != rule.end() && trusted->is_number() && trusted->get<double>() != 0);

    while (condition_count() > 1)
        remove_condition(condition_count() - 1);
    m_rows.front().stored.reset();
    const auto conditions = rule.find("conditions");
    if (conditions != rule.end() && conditions->is_object()) {
        bool first = true;
        for (const auto& condition : conditions->items()) {
            ConditionRow& row = first ? m_rows.front() : m_rows[static_cast<std::size_t>(add_condition())];
            show_stored(row, condition.key(), condition.value());
            first = false;
        }
    }

    const auto actions = rule.find("actions");
    m_stored_actions = actions != rule.end() && actions->is_object() ? *actions : Json::object();
    const auto action_text = [this](const char* key) {
        const auto it = m_stored_actions.find(key);
        if (it == m_stored_actions.end() || it->is_null())
            return QString();
        return it->is_string() ? QString::fromStdString(it->get<std::string>()) : json_text(*it, NonAscii::Keep);
    };
    // An absent template behaves as the evaluation default, so that is what the field shows.
    m_folder->setText(m_stored_actions.contains("folder") ? action_text("folder") : QStringLiteral("{YYYY}/{MM}"));
    m_rename->setText(m_stored_actions.contains("rename") ? action_text("rename")
                                                          : QStringLiteral("{YYYY}-{MM}-{DD}_{original_filename}"));
    m_category->setText(action_text("category"));

    const auto priority = rule.find("priority");
    m_stored_priority = priority != rule.end() ? std::optional<Json>(*priority) : std::nullopt;
    m_shown_priority = DEFAULT_PRIORITY;
    if (m_stored_priority && m_stored_priority->is_number()) {
        const double number = m_stored_priority->get<double>();
        if (number >= m_priority->minimum() && number <= m_priority->maximum())
            m_shown_priority = static_cast<int>(std::lround(number));
    }
    m_priority->setValue(m_shown_priority);
    update_preview();
}

std::vector<std::pair<std::size_t, std::string>> RuleDialog::stored_rows() const
{
    std::vector<std::pair<std::size_t, std::string>> out;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const ConditionRow& row = m_rows[i];
        const bool unchanged =
            row.stored && row.stored_key == row.field->currentText() && row.stored_text == row.value->text();
        // The first condition is stored even when empty, as a rule that takes every attachment.
        if (i == 0 || unchanged || !row.value->text().isEmpty())
            out.emplace_back(i, row.field->currentText().toStdString());
    }
    return out;
}

Json RuleDialog::conditions() const
{
    Json out = Json::object();
    for (const auto& [i, key] : stored_rows()) {
        if (out.contains(key))
            continue; // refused by problem(); the first row with the key decides meanwhile
        const ConditionRow& row = m_rows[i];
        const bool unchanged =
            row.stored && row.stored_key == row.field->currentText() && row.stored_text == row.value->text();
        // A stored number or other value shown as text goes back as it was, not as its text.
        out[key] = unchanged ? *row.stored : Json(row.value->text().toStdString());
    }
    return out;
}

Json RuleDialog::actions() const
{
    Json out = m_stored_actions;
    out["folder"] = m_folder->text().toStdString();
    out["rename"] = m_rename->text().toStdString();
    out["category"] = m_category->text().toStdString();
    return out;
}

Json RuleDialog::priority_value() const
{
    if (m_stored_priority && m_priority->value() == m_shown_priority)
        return *m_stored_priority;
    return Json(m_priority->value());
}

QString RuleDialog::stored_name() const
{
    return m_name->text().isEmpty() ? QStringLiteral("Правило") : m_name->text();
}

void RuleDialog::update_preview()
{
    m_preview_timer->stop();
    const QString total = QString::number(m_items.size());
    if (const auto why = problem()) {
        m_example->setText(*why);
        m_match_count->setText(*why);
        return;
    }
    const Json conditions = this->conditions();
    try {
        RuleCache cache;
        std::size_t hits = 0;
        for (const Attachment& item : m_items)
            if (matches(item, conditions, cache))
                ++hits;
        m_match_count->setText(
            QString(QStringLiteral("Подходит вложений: ") + QString::number(hits) + QStringLiteral(" из ") + total));
    } catch (const std::exception& e) {
        m_match_count->setText(QString(QStringLiteral("Условие не проверить: ") + message_of(e)));
    }

    if (!m_example_index && !m_example_item) {
        m_example->setText(QStringLiteral("Во Входящих нет вложений, показать пример не на чем."));
        return;
    }
    // The same evaluation as filing, with this rule alone and without its condition, so the example
    // shows the templates even for an attachment the condition leaves out.
    Json rule = Json::object();
    rule["conditions"] = Json::object();
    rule["actions"] = actions();
    Attachment item = m_example_item ? *m_example_item : m_items[*m_example_index];
    const bool hit = [&] {
        try {
            return matches(item, conditions);
        } catch (const std::exception&) {
            return false;
        }
    }();
    try {
        apply_rules(item, {rule}, m_root);
        m_example->setToolTip(QDir::toNativeSeparators(item.suggested_folder));
        m_example->setText(
            QString(QStringLiteral("«") + item.original_filename + QStringLiteral("»") +
                    (hit ? QStringLiteral(" (подходит под условие)") : QStringLiteral(" (под условие не подходит)")) +
                    QStringLiteral("\nПапка: ") + below_root(item.suggested_folder, m_root) +
                    QStringLiteral("\nИмя: ") + item.suggested_name));
    } catch (const std::exception& e) {
        m_example->setText(QString(QStringLiteral("Шаблон не применить: ") + message_of(e)));
    }
}

std::optional<QString> RuleDialog::problem() const
{
    std::vector<std::string> keys;
    for (const auto& [i, key] : stored_rows()) {
        // One object holds each key once: two rows with one key cannot both be stored.
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return QString(QStringLiteral("Условие «") + QString::fromStdString(key) +
                           QStringLiteral("» выбрано дважды: оставьте одно, а для нескольких вариантов "
                                          "используйте регулярное выражение с «|»."));
        keys.push_back(key);
        const QString value = m_rows[i].value->text();
        // An empty operand is ignored by rule matching, so only a typed pattern needs to compile.
        if ((key == "subject_regex" || key == "filename_regex") && !value.isEmpty()) {
            const QRegularExpression pattern = compile_rule_pattern(value);
            if (!pattern.isValid())
                return QString(QStringLiteral("Неверное регулярное выражение: ") + pattern.errorString() +
                               QStringLiteral(" (позиция ") + QString::number(pattern.patternErrorOffset()) +
                               QStringLiteral(")."));
        }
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
        m_prompter->warning(this, windowTitle(), *why);
        return;
    }
    QDialog::accept();
}

} // namespace quillby
