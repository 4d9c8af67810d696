#pragma once

#include "quillby/base/json.h"
#include "quillby/base/models.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QFormLayout;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimer;

namespace quillby {

class Prompter;

// Collects one rule: its conditions (all must hold), the folder, name and category actions, and its
// priority. Shows, as the user types, what the rule would do to the Inbox's attachments.
class RuleDialog : public QDialog {
    Q_OBJECT

public:
    // The condition keys offered, in the order shown.
    static const QStringList CONDITION_KEYS;
    // The priority of a rule nobody ordered.
    static constexpr int DEFAULT_PRIORITY = 100;
    // How long typing must pause before the example and the count follow it.
    static constexpr int PREVIEW_DELAY_MS = 200;

    // prompter: where the refusal message goes; nullptr uses real message boxes.
    explicit RuleDialog(QWidget* parent, Prompter* prompter = nullptr);
    ~RuleDialog() override;

    [[nodiscard]] QLineEdit* name() const { return m_name; }
    // The first condition.
    [[nodiscard]] QComboBox* field() const { return m_field; }
    [[nodiscard]] QLineEdit* value() const { return m_value; }
    // Every condition row, the first included: its key ("field", then "field_2", "field_3"…), its value
    // ("value", "value_2"…) and, from the second on, its remove button ("remove_condition_2"…).
    [[nodiscard]] int condition_count() const { return static_cast<int>(m_rows.size()); }
    [[nodiscard]] QComboBox* condition_field(int row) const;
    [[nodiscard]] QLineEdit* condition_value(int row) const;
    [[nodiscard]] QPushButton* add_condition_button() const { return m_add_condition; }
    [[nodiscard]] QLineEdit* folder() const { return m_folder; }
    [[nodiscard]] QLineEdit* rename() const { return m_rename; }
    [[nodiscard]] QLineEdit* category() const { return m_category; }
    [[nodiscard]] QCheckBox* trusted() const { return m_trusted; }
    [[nodiscard]] QSpinBox* priority() const { return m_priority; }
    [[nodiscard]] QLabel* example() const { return m_example; }
    [[nodiscard]] QLabel* match_count() const { return m_match_count; }
    [[nodiscard]] QListWidget* placeholders() const { return m_placeholders; }

    // The Russian words shown beside a condition key; empty for a key the dialog does not offer.
    [[nodiscard]] static QString key_label(const QString& key);

    // items: the attachments the Inbox lists, as read (before any rule); the example is the one whose id
    // is example_id, else the first (the newest). root: the output root the folders go under.
    void set_samples(std::vector<Attachment> items, std::optional<qint64> example_id, const QString& root);

    // Shows the example on this record instead (one not in the Inbox, such as the one just filed); the
    // count still covers the samples only.
    void set_example(const Attachment& item);

    // Fills the fields from a stored rule, for editing it; the title says so.
    void load(const Json& rule);

    // The stored forms: conditions in row order, each value as text, or as stored when the row shows a
    // stored condition unchanged; a row after the first left empty is not stored. Actions with folder,
    // rename and category set over the stored ones.
    [[nodiscard]] Json conditions() const;
    [[nodiscard]] Json actions() const;
    // The priority to store: as stored when the user left it alone (it may be a real or a text).
    [[nodiscard]] Json priority_value() const;
    // The name to store: "Правило" when left empty.
    [[nodiscard]] QString stored_name() const;

    // Why the rule as entered could never be evaluated, or nullopt when it can.
    [[nodiscard]] std::optional<QString> problem() const;

public Q_SLOTS:
    // Refuses, with a message and the dialog left open, a rule that could never be evaluated.
    void accept() override;
    // Recomputes the example and the count now (typing does it after a pause).
    void update_preview();
    // A further condition row, its key the first one no row uses yet; returns its index.
    int add_condition();
    // Removes a row after the first; the first stays.
    void remove_condition(int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ConditionRow {
        QComboBox* field = nullptr;
        QLabel* label = nullptr;
        QLineEdit* value = nullptr;
        QPushButton* remove = nullptr;
        // The stored condition the row shows, kept as it was while the row is left unchanged.
        std::optional<Json> stored;
        QString stored_key;
        QString stored_text;
    };

    void build_fields();
    void build_placeholders();
    void build_layout();
    void build_buttons();
    void insert_placeholder(const QString& placeholder);
    QComboBox* field_box();
    void watch_row(const ConditionRow& row);
    void renumber();
    void show_stored(ConditionRow& row, const std::string& key, const Json& value);
    // Which rows conditions() stores, and under which key.
    [[nodiscard]] std::vector<std::pair<std::size_t, std::string>> stored_rows() const;

    QLineEdit* m_name = nullptr;
    QComboBox* m_field = nullptr;
    QLabel* m_field_label = nullptr;
    QLineEdit* m_value = nullptr;
    QFormLayout* m_form = nullptr;
    QPushButton* m_add_condition = nullptr;
    std::vector<ConditionRow> m_rows;
    QLineEdit* m_folder = nullptr;
    QLineEdit* m_rename = nullptr;
    QLineEdit* m_category = nullptr;
    QCheckBox* m_trusted = nullptr;
    QSpinBox* m_priority = nullptr;
    QLabel* m_example = nullptr;
    QLabel* m_match_count = nullptr;
    QListWidget* m_placeholders = nullptr;
    QLineEdit* m_last_template = nullptr;
    QTimer* m_preview_timer = nullptr;
    Prompter* m_prompter = nullptr;
    std::unique_ptr<Prompter> m_own_prompter;

    std::vector<Attachment> m_items;
    std::optional<std::size_t> m_example_index;
    std::optional<Attachment> m_example_item;
    QString m_root;

    Json m_stored_actions = Json::object();
    std::optional<Json> m_stored_priority;
    int m_shown_priority = DEFAULT_PRIORITY;
};

} // namespace quillby
