#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace quillby {

class Prompter;

// Collects one new rule: one condition and the folder, name and category actions.
class RuleDialog : public QDialog {
    Q_OBJECT

public:
    // The condition keys offered, in the order shown.
    static const QStringList CONDITION_KEYS;

    // prompter: where the refusal message goes; nullptr uses real message boxes.
    explicit RuleDialog(QWidget* parent, Prompter* prompter = nullptr);
    ~RuleDialog() override;

    [[nodiscard]] QLineEdit* name() const { return m_name; }
    [[nodiscard]] QComboBox* field() const { return m_field; }
    [[nodiscard]] QLineEdit* value() const { return m_value; }
    [[nodiscard]] QLineEdit* folder() const { return m_folder; }
    [[nodiscard]] QLineEdit* rename() const { return m_rename; }
    [[nodiscard]] QLineEdit* category() const { return m_category; }
    [[nodiscard]] QCheckBox* trusted() const { return m_trusted; }

    // Why the rule as entered could never be evaluated, or nullopt when it can.
    [[nodiscard]] std::optional<QString> problem() const;

public Q_SLOTS:
    // Refuses, with a message and the dialog left open, a rule that could never be evaluated.
    void accept() override;

private:
    QLineEdit* m_name = nullptr;
    QComboBox* m_field = nullptr;
    QLineEdit* m_value = nullptr;
    QLineEdit* m_folder = nullptr;
    QLineEdit* m_rename = nullptr;
    QLineEdit* m_category = nullptr;
    QCheckBox* m_trusted = nullptr;
    Prompter* m_prompter = nullptr;
    std::unique_ptr<Prompter> m_own_prompter;
};

} // namespace quillby
