// Rules tab: the stored rules and the dialog that creates one.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/rule_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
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
    if (it == rule.end() || it->is_null())
        return QStringLiteral("100");
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return json_text(*it, NonAscii::Keep);
}

} // namespace

void MainWindow::build_rules()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* button = new QPushButton(QStringLiteral("Создать правило"));
    button->setObjectName(QStringLiteral("add_rule"));
    connect(button, &QPushButton::clicked, this, &MainWindow::add_rule);
    layout->addWidget(button);
    m_rule_table = table({QStringLiteral("Приоритет"), QStringLiteral("Название"), QStringLiteral("Условия"),
                          QStringLiteral("Действия"), QStringLiteral("Auto")});
    m_rule_table->setObjectName(QStringLiteral("rule_table"));
    layout->addWidget(m_rule_table);
    m_tabs->addTab(page, QStringLiteral("Rules"));
}

void MainWindow::refresh_rules()
{
    std::vector<TableRow> rows;
    std::vector<Json> rules;
    bool decoded = true;
    try {
        rules = m_repo.rules();
    } catch (const InvalidValueError&) {
        decoded = false;
    }
    if (decoded) {
        for (const Json& rule : rules) {
            const auto text_of = [&rule](const char* key) {
                const auto it = rule.find(key);
                return it == rule.end() ? QString() : json_text(*it, NonAscii::Keep);
            };
            const auto id = rule.find("id");
            const auto trusted = rule.find("trusted");
            const auto name = rule.find("name");
            rows.push_back({id != rule.end() && id->is_number_integer() ? id->get<qint64>() : 0,
                            {priority_text(rule),
                             name != rule.end() && name->is_string() ? QString::fromStdString(name->get<std::string>())
                                                                     : QString(),
                             text_of("conditions"), text_of("actions"),
                             yes_no(trusted != rule.end() && trusted->is_number() && trusted->get<double>() != 0)}});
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
    populate(m_rule_table, rows);
}

void MainWindow::add_rule()
{
    RuleDialog dialog(this, m_prompter);
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;
    try {
        const QString name = dialog.name()->text().isEmpty() ? QStringLiteral("Правило") : dialog.name()->text();
        Json conditions = Json::object();
        conditions[dialog.field()->currentText().toStdString()] = dialog.value()->text().toStdString();
        Json actions = Json::object();
        actions["folder"] = dialog.folder()->text().toStdString();
        actions["rename"] = dialog.rename()->text().toStdString();
        actions["category"] = dialog.category()->text().toStdString();
        m_repo.add_rule(name, dialog.trusted()->isChecked(), conditions, actions);
        refresh_rules();
        refresh_inbox();
    } catch (const std::exception& e) {
        m_prompter->warning(this, QStringLiteral("Новое правило"), message_of(e));
    }
}

} // namespace quillby
