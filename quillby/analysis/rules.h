#pragma once

#include "quillby/base/json.h"
#include "quillby/base/models.h"

#include <QRegularExpression>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillby {

// A user's rule pattern as rule matching compiles it: case-insensitive, with Unicode classes.
// Check isValid() before use; the engine's message is in errorString().
[[nodiscard]] QRegularExpression compile_rule_pattern(const QString& pattern);

// What rule evaluation can reuse from one record to the next: the users' compiled patterns and their
// case-folded operands. Create one per pass over many records (one Inbox refresh) and drop it after,
// so each pattern compiles once per pass instead of once per attachment.
class RuleCache {
public:
    RuleCache() = default;
    RuleCache(const RuleCache&) = delete;
    RuleCache& operator=(const RuleCache&) = delete;

    // The pattern compiled case-insensitively with Unicode classes. Throws RegexError with the engine's
    // message when the pattern is invalid (every time it is asked for).
    [[nodiscard]] const QRegularExpression& pattern(const std::string& text);

    // The text decoded from UTF-8 and case-folded (full Unicode folding).
    [[nodiscard]] const QString& folded(const std::string& text);

private:
    std::unordered_map<std::string, QRegularExpression> m_patterns;
    std::unordered_map<std::string, QString> m_folded;
};

// The fourteen placeholder values of a record, in table order: the thirteen of the date, the mail and the
// document, then {inn}, the counterparty's taxpayer number.
// Throws InvalidValueError when the record has no valid received time.
[[nodiscard]] std::vector<std::pair<QString, QString>> context(const Attachment& item);

[[nodiscard]] QString render_template(const QString& tmpl, const Attachment& item);

// True when every condition holds. Throws RegexError or InvalidValueError on a bad operand.
[[nodiscard]] bool matches(const Attachment& item, const nlohmann::ordered_json& conditions);
[[nodiscard]] bool matches(const Attachment& item, const nlohmann::ordered_json& conditions, RuleCache& cache);

// Fills the record's suggestions from the first matching enabled rule, or the dated default. Rules are
// tried by priority ascending, compared as numbers (a real as a real; absent or not a number counts as
// 100); equal priorities keep their list order. An empty category action keeps the record's category,
// an empty rename the name as received; an empty folder is the root itself.
// Throws RegexError or InvalidValueError when the rule that decides cannot be evaluated.
Attachment& apply_rules(Attachment& item, const std::vector<nlohmann::ordered_json>& rules,
                        const QString& default_root);
Attachment& apply_rules(Attachment& item, const std::vector<nlohmann::ordered_json>& rules, const QString& default_root,
                        RuleCache& cache);

// apply_rules over many records with one rule list and root, for the Inbox. A rule that cannot be
// evaluated (an invalid pattern, a folder template that leaves the root, a bad operand) counts as not
// matching instead of failing the whole pass, and is reported once in failures(). The order is that
// of apply_rules, and a record gets the same suggestions as from apply_rules when no rule fails.
//
// Rules whose first condition is a subject or file-name pattern are the costly ones. All such
// patterns of one field are also joined into one alternation: when it finds nothing in a record,
// none of those rules can match it, and they are passed over without testing each pattern.
class RuleRunner {
public:
    RuleRunner(std::vector<nlohmann::ordered_json> rules, QString default_root);
    RuleRunner(const RuleRunner&) = delete;
    RuleRunner& operator=(const RuleRunner&) = delete;

    Attachment& apply(Attachment& item);

    // The rules that failed so far, each once, in evaluation order.
    [[nodiscard]] std::vector<RuleFailure> failures() const;

private:
    enum class Field { None, Subject, Filename };

    struct Entry {
        const nlohmann::ordered_json* rule;
        Field gate; // the field whose pattern is this rule's first condition, if joinable
        QString pattern;
    };

    Field gate_of(const nlohmann::ordered_json& rule, QString& pattern_out);
    std::optional<QRegularExpression> combined(Field field) const;
    void note(std::size_t entry, const std::exception& e);

    std::vector<nlohmann::ordered_json> m_store;
    QString m_root;
    std::vector<Entry> m_entries;
    std::optional<QRegularExpression> m_subject_gate;
    std::optional<QRegularExpression> m_filename_gate;
    RuleCache m_cache;
    std::map<std::size_t, RuleFailure> m_failures;
};

} // namespace quillby
