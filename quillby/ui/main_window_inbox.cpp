// Inbox (suggestions and the preview that files), and Settings (output root, background switch).
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/preview_dialog.h"
#include "quillby/analysis/rules.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>

namespace quillby {

namespace {

const QString PROCESSING = QStringLiteral("Обработка");

// A pattern can join a combined alternation "(?:a)|(?:b)" without changing what it matches only
// when nothing in it depends on its place: no group numbers or names, no verbs, no option or
// quoting constructs that could run past its own end.
bool combinable(const QString& pattern)
{
    static const QRegularExpression unsafe(QStringLiteral(
        R"(\\[1-9gkQ]|\(\*|\(\?(?!:|=|!|<=|<!))"));
    return !pattern.isEmpty() && !unsafe.match(pattern).hasMatch();
}

// Runs the rules over many records so that one rule that cannot be evaluated (an invalid pattern,
// a folder template that leaves the output root) counts as not matching instead of stopping the
// Inbox; each such rule is remembered once with its reason. Patterns compile once per runner.
//
// Rules whose first condition is a subject or file-name pattern are the costly ones. All such
// patterns of one field are also joined into one alternation: when it finds nothing in a record,
// none of those rules can match it, and they are passed over without testing each pattern.
class RuleRunner {
public:
    RuleRunner(const std::vector<Json>& rules, QString root) : m_root(std::move(root))
    {
        for (const Json& rule : rules) {
            const auto enabled = rule.find("enabled");
            if (enabled != rule.end() && !json_truthy(*enabled))
                continue;
            m_rules.push_back(Entry{rule_priority(rule), {rule}, nullptr, Field::None, {}});
        }
        std::stable_sort(m_rules.begin(), m_rules.end(),
                         [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
        // Pointers into each entry's own copy, taken once the list no longer moves.
        for (Entry& entry : m_rules) {
            const Json& rule = entry.single.front();
            const auto conditions = rule.find("conditions");
            entry.conditions = conditions == rule.end() ? nullptr : &*conditions;
            entry.gate = gate_of(entry.conditions, entry.pattern);
        }
        m_subject_gate = combined(Field::Subject);
        m_filename_gate = combined(Field::Filename);
    }

    void apply(Attachment& item)
    {
        const bool subject_closed = closed(m_subject_gate, item.subject);
        const bool filename_closed = closed(m_filename_gate, item.original_filename);
        for (const Entry& entry : m_rules) {
            if ((entry.gate == Field::Subject && subject_closed) || (entry.gate == Field::Filename && filename_closed))
                continue;
            const Json& rule = entry.single.front();
            try {
                if (entry.conditions && !matches(item, *entry.conditions, m_cache))
                    continue;
                const Attachment before = item;
                try {
                    apply_rules(item, entry.single, m_root, m_cache);
                    return;
                } catch (...) {
                    item = before;
                    throw;
                }
            } catch (const std::exception& e) {
                note(rule, QString::fromUtf8(e.what()));
            }
        }
        apply_rules(item, {}, m_root, m_cache);
    }

    // "Правило «name»: reason", one entry per failing rule, in rule order; empty when none failed.
    [[nodiscard]] QString notice() const
    {
        QStringList parts;
        for (const auto& [order, text] : m_failures)
            parts << text;
        if (parts.isEmpty())
            return {};
        return QString(QStringLiteral("Правило не применено (считается несовпавшим): ") +
                       parts.join(QStringLiteral("; ")));
    }

private:
    enum class Field { None, Subject, Filename };

    struct Entry {
        qint64 priority;
        std::vector<Json> single; // the rule alone, as apply_rules takes it
        const Json* conditions;
        Field gate; // the field whose pattern is this rule's first condition, if joinable
        QString pattern;
    };

    static QRegularExpression compiled(const QString& pattern)
    {
        QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
        return re;
    }

    // The first condition that rule matching will test, when it is a valid, joinable pattern.
    static Field gate_of(const Json* conditions, QString& pattern_out)
    {
        if (!conditions || !conditions->is_object())
            return Field::None;
        for (const auto& condition : conditions->items()) {
            const Json& operand = condition.value();
            if (operand.is_null() || (operand.is_string() && operand.get_ref<const std::string&>().empty()))
                continue; // ignored by matching
            const std::string& key = condition.key();
            const Field field = key == "subject_regex"    ? Field::Subject
                                : key == "filename_regex" ? Field::Filename
                                                          : Field::None;
            if (field == Field::None || !operand.is_string())
                return Field::None;
            const QString pattern = QString::fromStdString(operand.get<std::string>());
            if (!combinable(pattern) || !compiled(pattern).isValid())
                return Field::None;
            pattern_out = pattern;
            return field;
        }
        return Field::None;
    }

    std::optional<QRegularExpression> combined(Field field)
    {
        QStringList parts;
        for (const Entry& entry : m_rules)
            if (entry.gate == field)
                parts << QString(QStringLiteral("(?:") + entry.pattern + QLatin1Char(')'));
        if (parts.size() < 2)
            return std::nullopt; // one pattern alone gains nothing from a gate
        QRegularExpression re = compiled(parts.join(QLatin1Char('|')));
        if (!re.isValid())
            return std::nullopt;
        re.optimize();
        return re;
    }

    // True when the gate proves that none of its patterns occurs in the text.
    static bool closed(const std::optional<QRegularExpression>& gate, const QString& text)
    {
        if (!gate)
            return false;
        const QRegularExpressionMatch match = gate->match(text);
        return match.isValid() && !match.hasMatch();
    }

    static qint64 rule_priority(const Json& rule)
    {
        const auto p = rule.find("priority");
        return p != rule.end() && p->is_number() ? p->get<qint64>() : 100;
    }

    void note(const Json& rule, const QString& reason)
    {
        const auto id = rule.find("id");
        const qint64 key = id != rule.end() && id->is_number_integer() ? id->get<qint64>() : -1;
        if (m_failures.count(key))
            return;
        const auto name = rule.find("name");
        const QString label = name != rule.end() && name->is_string()
                                  ? QString::fromStdString(name->get<std::string>())
                                  : QString::number(key);
        m_failures.emplace(key, QString(QStringLiteral("«") + label + QStringLiteral("»: ") + reason));
    }

    QString m_root;
    std::vector<Entry> m_rules;
    std::optional<QRegularExpression> m_subject_gate;
    std::optional<QRegularExpression> m_filename_gate;
    RuleCache m_cache;
    std::map<qint64, QString> m_failures;
};

// The rules as stored. A rule whose stored JSON cannot be read is left out and reported, so the
// others still apply.
std::vector<Json> load_rules(Repository& repo, Database& db, QStringList& unreadable)
{
    try {
        return repo.rules();
    } catch (const InvalidValueError&) {
        // Read them one by one below to find the broken row(s).
    }
    std::vector<Json> rules;
    for (const Row& row : db.query(QStringLiteral("SELECT * FROM rules ORDER BY priority,id"))) {
        try {
            Json rule = Json::object();
            rule["id"] = row.integer(QStringLiteral("id"));
            rule["name"] = row.text(QStringLiteral("name")).toStdString();
            rule["priority"] = row.integer(QStringLiteral("priority"));
            rule["enabled"] = row.integer(QStringLiteral("enabled"));
            rule["trusted"] = row.integer(QStringLiteral("trusted"));
            rule["conditions"] = parse_json(row.text(QStringLiteral("conditions")));
            rule["actions"] = parse_json(row.text(QStringLiteral("actions")));
            rules.push_back(std::move(rule));
        } catch (const std::exception& e) {
            unreadable << QString(QStringLiteral("«") + row.text(QStringLiteral("name")) + QStringLiteral("»: ") +
                                  QString::fromUtf8(e.what()));
        }
    }
    return rules;
}

QString combined_notice(const QStringList& unreadable, const QString& runner_notice)
{
    QStringList parts;
    if (!unreadable.isEmpty())
        parts << QString(QStringLiteral("Правило не прочитано: ") + unreadable.join(QStringLiteral("; ")));
    if (!runner_notice.isEmpty())
        parts << runner_notice;
    return parts.join(QStringLiteral(" | "));
}

} // namespace

void MainWindow::build_inbox()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* bar = new QHBoxLayout;
    auto* sync_button = new QPushButton(QStringLiteral("Синхронизировать"));
    sync_button->setObjectName(QStringLiteral("sync_button"));
    connect(sync_button, &QPushButton::clicked, this, &MainWindow::sync);
    auto* preview_button = new QPushButton(QStringLiteral("Preview / применить"));
    preview_button->setObjectName(QStringLiteral("preview_button"));
    connect(preview_button, &QPushButton::clicked, this, &MainWindow::preview_selected);
    bar->addWidget(sync_button);
    bar->addWidget(preview_button);
    bar->addStretch(1);
    layout->addLayout(bar);

    m_inbox = table({QStringLiteral("Дата"), QStringLiteral("Отправитель"), QStringLiteral("Тема"),
                     QStringLiteral("Файл"), QStringLiteral("Тип"), QStringLiteral("Папка"), QStringLiteral("Имя"),
                     QStringLiteral("Статус")});
    m_inbox->setObjectName(QStringLiteral("inbox"));
    connect(m_inbox, &QTableWidget::cellDoubleClicked, this, &MainWindow::preview_selected);
    layout->addWidget(m_inbox);
    build_more(layout, QStringLiteral("inbox_more"), m_inbox_more, "Inbox", &MainWindow::refresh_inbox);
    m_tabs->addTab(page, QStringLiteral("Inbox"));
}

void MainWindow::build_settings()
{
    QString root = default_output_root();
    try {
        const Json stored = m_db.setting(QStringLiteral("output_root"));
        if (stored.is_string())
            root = QString::fromStdString(stored.get<std::string>());
    } catch (const std::exception& e) {
        // An unreadable setting must not keep the window from opening; the default is shown.
        statusBar()->showMessage(QString(QStringLiteral("Настройка output_root не прочитана: ") + message_of(e)));
    }

    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    m_output = new QLineEdit(root);
    m_output->setObjectName(QStringLiteral("output"));
    form->addRow(QStringLiteral("Папка документов"), m_output);
    auto* choose = new QPushButton(QStringLiteral("Выбрать папку"));
    choose->setObjectName(QStringLiteral("choose_output"));
    connect(choose, &QPushButton::clicked, this, &MainWindow::choose_output);
    form->addRow(choose);
    m_background = new QCheckBox(QStringLiteral("Проверять почту в фоне каждые 15 минут"));
    m_background->setObjectName(QStringLiteral("background"));
    m_background->setChecked(true);
    // The same switch as the tray's pause entry: both go through set_auto_sync.
    connect(m_background, &QCheckBox::toggled, this, &MainWindow::set_auto_sync);
    form->addRow(m_background);
    m_tabs->addTab(page, QStringLiteral("Settings"));
}

void MainWindow::refresh_inbox()
{
    const QString root = m_output ? m_output->text() : default_output_root();
    // Filed rows are left out by the query itself, so they never take the places of unfiled ones.
    const std::vector<Row> rows = m_repo.unfiled_attachments(m_inbox_more.limit);
    QStringList unreadable;
    const std::vector<Json> rules = load_rules(m_repo, m_db, unreadable);
    RuleRunner runner(rules, root);

    std::vector<TableRow> table_rows;
    table_rows.reserve(rows.size());
    for (const Row& row : rows) {
        Attachment item = Repository::attachment(row);
        runner.apply(item);
        table_rows.push_back({item.id,
                              {row.text(QStringLiteral("received_at")).left(16), item.sender, item.subject,
                               item.original_filename,
                               QString(item.category + QStringLiteral(" (") + item.confidence + QStringLiteral(")")),
                               item.suggested_folder, item.suggested_name, item.status}});
    }
    populate(m_inbox, table_rows);
    show_more(m_inbox_more, static_cast<qint64>(rows.size()), [this] { return m_repo.unfiled_count(); });
    show_rule_notice(combined_notice(unreadable, runner.notice()));
}

void MainWindow::show_rule_notice(const QString& notice)
{
    m_rule_notice = notice;
    if (!notice.isEmpty())
        statusBar()->showMessage(notice);
}

void MainWindow::preview_selected()
{
    const auto id = selected_id(m_inbox);
    if (!id)
        return;

    Attachment item;
    try {
        // Read by its id: a row the user loaded with "Показать ещё" is as reachable as the newest.
        const std::optional<Row> found = m_repo.attachment_row(*id);
        if (!found) {
            // Gone since the last refresh (its account was deleted); filing it blind is not offered.
            m_prompter->warning(this, PROCESSING,
                                QStringLiteral("Это вложение больше не найдено. Обновите список "
                                               "(«Синхронизировать» или перезапуск) и выберите его снова."));
            return;
        }
        item = Repository::attachment(*found);
        QStringList unreadable;
        RuleRunner runner(load_rules(m_repo, m_db, unreadable), m_output->text());
        runner.apply(item);
        show_rule_notice(combined_notice(unreadable, runner.notice()));
    } catch (const std::exception& e) {
        m_prompter->warning(this, PROCESSING, message_of(e));
        return;
    }

    PreviewDialog dialog(item, this);
    if (m_prompter->run_dialog(dialog) != QDialog::Accepted)
        return;

    try {
        m_processor.apply(*item.id, dialog.folder()->text(), dialog.filename()->text());
        m_db.execute(QStringLiteral("UPDATE attachments SET category=?,confidence=?,company=?,document_number=?,"
                                    "document_date=? WHERE id=?"),
                     {item.category, item.confidence, item.company, item.document_number, item.document_date,
                      *item.id});
        refresh_all();
    } catch (const std::exception& e) {
        m_prompter->warning(this, PROCESSING, message_of(e));
    }
}

void MainWindow::choose_output()
{
    const QString folder =
        m_prompter->existing_directory(this, QStringLiteral("Папка для документов"), m_output->text());
    if (folder.isEmpty())
        return;
    m_output->setText(folder);
    try {
        m_db.set_setting(QStringLiteral("output_root"), Json(folder.toStdString()));
        refresh_inbox();
    } catch (const std::exception& e) {
        m_prompter->warning(this, QStringLiteral("Папка для документов"), message_of(e));
    }
}

} // namespace quillby
