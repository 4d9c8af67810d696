#pragma once

#include "quillby/base/models.h"
#include "quillby/base/repository.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QTableWidget;

namespace quillby {

class Prompter;
class RuleDialog;

// What the rule dialog shows its example and count on: the Inbox's attachments as read, and the one
// selected there.
struct RuleSamples {
    std::vector<Attachment> items;
    std::optional<qint64> selected;
};

// The Rules tab: the stored rules, switched on and off, and the dialog that creates or changes one.
class RulesTab : public QWidget {
    Q_OBJECT

public:
    // Record id and cell texts of each table row.
    using TableRows = std::vector<std::pair<std::optional<qint64>, QStringList>>;
    // The window's tables: one made with these column titles, and one filled with rows.
    using TableFactory = std::function<QTableWidget*(const QStringList& headers)>;
    using TableFiller = std::function<void(QTableWidget* table, const TableRows& rows)>;
    using SampleSource = std::function<RuleSamples()>;

    RulesTab(Repository& repo, Prompter& prompter, const TableFactory& make_table, TableFiller fill,
             SampleSource samples, std::function<QString()> output_root, QWidget* parent = nullptr);

    [[nodiscard]] QTableWidget* table() const { return m_table; }

public Q_SLOTS:
    // Reads the rules again; throws what it cannot read.
    void refresh();
    void add_rule();
    // The same for a rule on item's sender, item its example.
    void add_rule_for(const Attachment& item);
    // Opens the selected rule in the rule dialog and stores what was changed.
    void edit_rule();
    // Deletes the selected rule after asking.
    void delete_rule();
    // Switches the selected rule on or off.
    void toggle_rule(bool enabled);
    // Shows, in the rule dialog, a rule that would file item's sender's next attachments into folder
    // under name, and stores it if the user agrees.
    void offer_rule_from_correction(const Attachment& item, const QString& folder, const QString& name);

Q_SIGNALS:
    // A rule was stored, changed or deleted: the Inbox's suggestions follow.
    void rules_changed();
    // A failure that leaves the tab usable, for the status bar.
    void status_message(const QString& text, int timeout_ms = 0);

private:
    void show_rule_switch();
    // The new-rule dialog, prefill setting its fields; stores the rule when the user agrees.
    void add_new_rule(const std::function<void(RuleDialog&)>& prefill);
    void prepare_rule_dialog(RuleDialog& dialog);
    // After any change to the rules: the tab follows at once, and so does the Inbox.
    void changed();

    Repository& m_repo;
    Prompter& m_prompter;
    TableFiller m_fill;
    SampleSource m_samples;
    std::function<QString()> m_output_root;
    QTableWidget* m_table = nullptr;
    QCheckBox* m_rule_enabled = nullptr;
};

} // namespace quillby
