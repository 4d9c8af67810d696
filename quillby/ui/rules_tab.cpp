/*
 * Lists the stored rules in a table and lets the user create, edit, delete and switch them.
 * refresh() turns the repository's rules into table rows, and the record id of the selected row,
 * read back with selected_id, is what the edit, delete and switch paths hand to the repository.
 * Creating and editing go through a RuleDialog that prepare_rule_dialog supplies with samples and
 * the Prompter runs. A successful write ends in changed(), which rereads the table and then tells
 * the rest of the window.
 */
#include "quillby/ui/rules_tab.h"

#include "quillby/analysis/correction_rule.h"
#include "quillby/base/errors.h"
#include "quillby/ui/account_model.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/rule_dialog.h"
#include "quillby/ui/table_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quillby {

namespace {

// Stored JSON shown in the house form; a text that does not parse is shown as stored.
QString shown_json(const QString& stored)
{
    try {
        return json_text(parse_json(stored), NonAscii::Keep);
    } catch (const std::exception&) {
        return stored;
    }
}

QString yes_no(bool value)
{
    return value ? QStringLiteral("Да") : QStringLiteral("Нет");
}

// Any SQL client can store a real or a text here: show the number as a number (1e+30, 2.5), a text
// as it stands, and the default of rule ordering when there is nothing.
QString priority_text(const Json& rule)
{
    const auto it = rule.find("priority");
    // An absent key and a stored null are treated alike: both show 100.
    if (it == rule.end() || it->is_null())
        return QStringLiteral("100");
    // A text is taken out of its JSON form, so a stored "high" reads high, without quotes.
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return json_text(*it, NonAscii::Keep);
}

QString value_text(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : json_text(value, NonAscii::Keep);
}

// The actions as a sentence: category, folder and name first, then anything else in stored order.
QString actions_text(const Json& actions)
{
    // Only an object can be walked key by key; an array or a bare value is shown whole as JSON.
    if (!actions.is_object())
        return json_text(actions, NonAscii::Keep);
    // A vector rather than a map, because its order is the order in which the parts are shown.
    static const std::vector<std::pair<std::string, QString>> labels = {
        {"category", QStringLiteral("Категория")},
        {"folder", QStringLiteral("Папка")},
        {"rename", QStringLiteral("Имя")},
    };
    QStringList parts;
    // An empty text is spelled out as (пусто), so that a label never stands with nothing after it.
    const auto part = [&parts](const QString& label, const Json& value) {
        const QString shown = value_text(value);
        parts << QString(label + QStringLiteral(": ") + (shown.isEmpty() ? QStringLiteral("(пусто)") : shown));
    };
    // Known keys first, whatever their stored order: {"folder": "A", "category": "B"} becomes
    // "Категория: B · Папка: A".
    for (const auto& [key, words] : labels)
        if (const auto it = actions.find(key); it != actions.end())
            part(words, *it);
    // The second pass adds what the first left out. A key added to labels has to be added to this
    // test too, or it is shown twice.
    for (auto it = actions.begin(); it != actions.end(); ++it) {
        if (it.key() == "category" || it.key() == "folder" || it.key() == "rename")
            continue;
        // skip is a flag, not a value: when truthy it adds one word, otherwise nothing. The
        // continue keeps it from also being printed as a key with its value.
        if (it.key() == "skip") {
            if (json_truthy(*it))
                parts << QStringLiteral("Пропустить");
            continue;
        }
        part(QString::fromStdString(it.key()), *it);
    }
    return parts.join(QStringLiteral(" · "));
}

bool rule_enabled(const Json& rule)
{
    // A rule without the key counts as switched on; only a stored value that is not truthy
    // switches it off.
    const auto it = rule.find("enabled");
    return it == rule.end() || json_truthy(*it);
}

// Item data role for a rule's on/off state, set by refresh() and read by show_rule_switch(). An
// item without it gives an invalid QVariant, which means "state unknown" rather than "off".
constexpr int ENABLED_ROLE = Qt::UserRole + 1;

} // namespace

// repo and prompter are kept as references and must outlive the tab. make_table is called once
// here and not kept, while fill, samples and output_root are stored and called again for each
// refill or dialog.
RulesTab::RulesTab(Repository& repo, Prompter& prompter, const TableFactory& make_table, TableFiller fill,
                   SampleSource samples, std::function<QString()> output_root, QWidget* parent)
    : QWidget(parent), m_repo(repo), m_prompter(prompter), m_fill(std::move(fill)), m_samples(std::move(samples)),
      m_output_root(std::move(output_root))
{
    auto* layout = new QVBoxLayout(this);
    auto* button = new QPushButton(QStringLiteral("Создать правило"));
    button->setObjectName(QStringLiteral("add_rule"));
    button->setAccessibleName(QStringLiteral("Создать правило"));
    connect(button, &QPushButton::clicked, this, &RulesTab::add_rule);
    auto* edit = new QPushButton(QStringLiteral("Изменить"));
    edit->setObjectName(QStringLiteral("edit_rule"));
    edit->setAccessibleName(QStringLiteral("Изменить выбранное правило"));
    connect(edit, &QPushButton::clicked, this, &RulesTab::edit_rule);
    auto* remove = new QPushButton(QStringLiteral("Удалить"));
    remove->setObjectName(QStringLiteral("delete_rule"));
    remove->setAccessibleName(QStringLiteral("Удалить выбранное правило"));
    connect(remove, &QPushButton::clicked, this, &RulesTab::delete_rule);
    m_rule_enabled = new QCheckBox(QStringLiteral("Правило включено"));
    m_rule_enabled->setObjectName(QStringLiteral("toggle_rule"));
    m_rule_enabled->setAccessibleName(QStringLiteral("Выбранное правило включено"));
    // Nothing is selected yet; show_rule_switch() enables the box once a row with a known state
    // is.
    m_rule_enabled->setEnabled(false);
    // clicked, not toggled: showing the selected rule's state must not write it back.
    connect(m_rule_enabled, &QCheckBox::clicked, this, &RulesTab::toggle_rule);
    layout->addWidget(button);
    // The buttons are created without a parent; they become children of the tab, and are deleted
    // with it, when this row is added to the tab's layout.
    auto* bar = new QHBoxLayout;
    bar->addWidget(edit);
    bar->addWidget(remove);
    bar->addWidget(m_rule_enabled);
    bar->addStretch(1);
    layout->addLayout(bar);
    // The column order is fixed by the cells refresh() builds. delete_rule() also reads the name
    // from column 1, and refresh() puts the actions' tooltip on column 3.
    m_table = make_table({QStringLiteral("Приоритет"), QStringLiteral("Название"), QStringLiteral("Условия"),
                          QStringLiteral("Действия"), QStringLiteral("Auto")});
    m_table->setObjectName(QStringLiteral("rule_table"));
    m_table->setAccessibleName(QStringLiteral("Правила"));
    m_table->setAccessibleDescription(QStringLiteral("В порядке проверки; двойной щелчок изменяет правило"));
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &RulesTab::show_rule_switch);
    // The signal's row and column are dropped: edit_rule() goes by the selection, as it does for
    // the button.
    connect(m_table, &QTableWidget::cellDoubleClicked, this, &RulesTab::edit_rule);
    layout->addWidget(m_table);
    set_tab_order({button, edit, remove, m_rule_enabled, m_table});
}

// Builds the rows from decoded rules or, when rules() throws InvalidValueError, from the raw rows.
// All reading is done before m_fill, so a repository failure that leaves this method has not
// touched the table.
void RulesTab::refresh()
{
    TableRows rows;
    std::vector<bool> enabled;
    std::vector<QString> action_json;
    std::vector<Json> rules;
    bool decoded = true;
    try {
        rules = m_repo.rules();
    } catch (const InvalidValueError&) {
        // enabled and action_json then stay empty, so the styling loop below does nothing and no
        // row receives an on/off state.
        decoded = false;
    }
    if (decoded) {
        for (const Json& rule : rules) {
            // A missing key gives an empty cell, anything else its JSON text.
            const auto text_of = [&rule](const char* key) {
                const auto it = rule.find(key);
                return it == rule.end() ? QString() : json_text(*it, NonAscii::Keep);
            };
            const auto id = rule.find("id");
            const auto trusted = rule.find("trusted");
            const auto name = rule.find("name");
            // An id that is missing or not an integer becomes 0. trusted shows Да only for a
            // nonzero number: 1 gives Да, while 0, a text or an absent key gives Нет. The contains
            // check matters because rule is const, and operator[] on a const object must not be
            // given a missing key.
            rows.push_back(
                {id != rule.end() && id->is_number_integer() ? id->get<qint64>() : 0,
                 {priority_text(rule),
                  name != rule.end() && name->is_string() ? QString::fromStdString(name->get<std::string>())
                                                          : QString(),
                  text_of("conditions"), rule.contains("actions") ? actions_text(rule["actions"]) : QString(),
                  yes_no(trusted != rule.end() && trusted->is_number() && trusted->get<double>() != 0)}});
            // One entry here and in action_json for each row pushed, so index i means the same
            // rule in all three.
            enabled.push_back(rule_enabled(rule));
            action_json.push_back(text_of("actions"));
        }
    } else {
        // A row with unreadable JSON is still listed, with its text as stored, so it can be found.
        for (const Row& row : m_repo.rule_rows())
            rows.push_back(
                {row.integer(QStringLiteral("id")),
                 {row.text(QStringLiteral("priority")), row.text(QStringLiteral("name")),
                  shown_json(row.text(QStringLiteral("conditions"))), shown_json(row.text(QStringLiteral("actions"))),
                  yes_no(row.integer(QStringLiteral("trusted")) != 0)}});
    }
    m_fill(m_table, rows);
    // A switched-off rule stays listed, greyed, so it can be found and switched on again.
    for (std::size_t i = 0; i < enabled.size(); ++i) {
        // Relies on m_fill putting rows into the table in the order given: entry i is table row i.
        const int r = static_cast<int>(i);
        for (int c = 0; c < m_table->columnCount(); ++c)
            if (QTableWidgetItem* item = m_table->item(r, c)) {
                // Every cell carries the state, so show_rule_switch() can read it from whichever
                // selected item comes first. bool() turns the proxy that vector<bool> returns into
                // a plain value for QVariant.
                item->setData(ENABLED_ROLE, bool(enabled[i]));
                if (!enabled[i]) {
                    item->setForeground(m_table->palette().brush(QPalette::Disabled, QPalette::Text));
                    item->setToolTip(QStringLiteral("Правило выключено"));
                }
            }
        // Set after the column loop, so the actions cell keeps its full JSON as tooltip even for a
        // switched-off rule, whose other cells say that it is off.
        if (QTableWidgetItem* item = m_table->item(r, 3))
            item->setToolTip(action_json[i]);
    }
    // Called directly because the states are set only after m_fill; a selection signal sent during
    // the fill could have come too early to see them.
    show_rule_switch();
}

void RulesTab::show_rule_switch()
{
    const auto id = selected_id(m_table);
    const auto selected = m_table->selectedItems();
    const QVariant state = selected.isEmpty() ? QVariant() : selected.first()->data(ENABLED_ROLE);
    // Needs both an id and a known state. With no selection, or a row listed from raw text, the
    // box is disabled and, below, unchecked.
    m_rule_enabled->setEnabled(id && state.isValid());
    m_rule_enabled->setChecked(state.isValid() ? state.toBool() : false);
}

// Exceptions pass to the caller: add_new_rule() reports them and carries on, while edit_rule() and
// offer_rule_from_correction() give up with a warning.
void RulesTab::prepare_rule_dialog(RuleDialog& dialog)
{
    // One read when the dialog opens; typing then works on these records only.
    RuleSamples samples = m_samples();
    dialog.set_samples(std::move(samples.items), samples.selected, m_output_root());
}

// The table is reread before the signal, so listeners find the tab up to date. refresh() can
// throw, which is why callers run this inside their try blocks.
void RulesTab::changed()
{
    refresh();
    Q_EMIT rules_changed();
}

void RulesTab::add_rule()
{
    // An empty function means no prefill; add_new_rule() tests for it before calling.
    add_new_rule({});
}

void RulesTab::add_rule_for(const Attachment& item)
{
    // item can be captured by reference because add_new_rule() runs the prefill before it returns.
    add_new_rule([&item](RuleDialog& dialog) {
        dialog.field()->setCurrentText(QStringLiteral("sender_email"));
        dialog.value()->setText(item.sender);
        dialog.set_example(item);
    });
}

void RulesTab::add_new_rule(const std::function<void(RuleDialog&)>& prefill)
{
    RuleDialog dialog(this, &m_prompter);
    try {
        prepare_rule_dialog(dialog);
    } catch (const std::exception& e) {
        // Without the samples the dialog still creates rules; it just cannot show an example.
        Q_EMIT status_message(message_of(e));
    }
    // Runs after the samples are set, so the example given by add_rule_for() is the later choice.
    if (prefill)
        prefill(dialog);
    if (m_prompter.run_dialog(dialog) != QDialog::Accepted)
        return;
    try {
        // An untouched default priority is not passed on; the repository's shorter call then
        // decides what is stored.
        if (dialog.priority_value() == Json(RuleDialog::DEFAULT_PRIORITY))
            m_repo.add_rule(dialog.stored_name(), dialog.trusted()->isChecked(), dialog.conditions(), dialog.actions());
        else
            m_repo.add_rule(dialog.stored_name(), dialog.trusted()->isChecked(), dialog.conditions(), dialog.actions(),
                            dialog.priority_value());
        changed();
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Новое правило"), message_of(e));
    }
}

void RulesTab::edit_rule()
{
    const auto id = selected_id(m_table);
    if (!id)
        return;
    try {
        std::optional<Json> found;
        // Reads the rules anew instead of trusting the table, which may be out of date. A rule
        // without an id yields null here, which equals no integer.
        for (const Json& rule : m_repo.rules())
            if (rule.value("id", Json()) == Json(*id))
                found = rule;
        // The rule has gone since the table was filled: bring the list up to date and open
        // nothing.
        if (!found) {
            refresh();
            return;
        }
        RuleDialog dialog(this, &m_prompter);
        dialog.load(*found);
        prepare_rule_dialog(dialog);
        if (m_prompter.run_dialog(dialog) != QDialog::Accepted)
            return;
        m_repo.update_rule(*id, dialog.stored_name(), dialog.trusted()->isChecked(), dialog.priority_value(),
                           dialog.conditions(), dialog.actions());
        changed();
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Изменить правило"), message_of(e));
    }
}

void RulesTab::delete_rule()
{
    const auto id = selected_id(m_table);
    if (!id)
        return;
    const auto selected = m_table->selectedItems();
    // first() needs a non-empty selection; the id check above has already returned when no row is
    // selected.
    const int row = selected.first()->row();
    // A cell without an item gives a null pointer; the question then shows an empty name.
    const QString name = m_table->item(row, 1) ? m_table->item(row, 1)->text() : QString();
    if (m_prompter.question(this, QStringLiteral("Удалить правило"),
                            QString(QStringLiteral("Удалить правило «") + name +
                                    QStringLiteral("»? Уже разложенные документы останутся на месте."))) !=
        QMessageBox::Yes)
        return;
    try {
        m_repo.delete_rule(*id);
        changed();
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Удалить правило"), message_of(e));
    }
}

// enabled is the state the box has just taken on by the click, so it is stored as it comes, not
// inverted.
void RulesTab::toggle_rule(bool enabled)
{
    const auto id = selected_id(m_table);
    if (!id)
        return;
    try {
        m_repo.set_rule_enabled(*id, enabled);
        // The row is noted before changed() refills the table, which can drop the selection.
        // Selecting it again keeps the switch on the same rule, since switching is not expected to
        // move it.
        const int row = m_table->selectedItems().first()->row();
        changed();
        m_table->selectRow(row);
    } catch (const std::exception& e) {
        m_prompter.warning(this, QStringLiteral("Правило"), message_of(e));
    }
}

void RulesTab::offer_rule_from_correction(const Attachment& item, const QString& folder, const QString& name)
{
    const QString title = QStringLiteral("Правило из исправления");
    try {
        const std::optional<Json> rule = rule_from_correction(item, m_output_root(), folder, name);
        // No rule can be derived from this correction; the warning names the conditions on folder
        // and sender.
        if (!rule) {
            m_prompter.warning(this, title,
                               QStringLiteral("Правило не создать: папка должна лежать внутри папки документов, "
                                              "а у отправителя должен быть домен."));
            return;
        }
        // The derived rule is loaded like a stored one, but nothing is written until the user
        // accepts, and then as a new rule.
        RuleDialog dialog(this, &m_prompter);
        dialog.load(*rule);
        dialog.setWindowTitle(QStringLiteral("Новое правило"));
        prepare_rule_dialog(dialog);
        // The attachment just filed shows that the rule gives back the correction.
        dialog.set_example(item);
        if (m_prompter.run_dialog(dialog) != QDialog::Accepted)
            return;
        // The priority is passed in every case here, unlike in add_new_rule(), which leaves out
        // the default.
        m_repo.add_rule(dialog.stored_name(), dialog.trusted()->isChecked(), dialog.conditions(), dialog.actions(),
                        dialog.priority_value());
        changed();
    } catch (const std::exception& e) {
        m_prompter.warning(this, title, message_of(e));
    }
}

} // namespace quillby
