#pragma once

#include "quillby/base/json.h"
#include "quillby/base/models.h"

#include <QRegularExpression>
#include <QString>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillby {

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

// The thirteen placeholder values of a record, in table order.
// Throws InvalidValueError when the record has no valid received time.
[[nodiscard]] std::vector<std::pair<QString, QString>> context(const Attachment& item);

[[nodiscard]] QString render_template(const QString& tmpl, const Attachment& item);

// True when every condition holds. Throws RegexError or InvalidValueError on a bad operand.
[[nodiscard]] bool matches(const Attachment& item, const nlohmann::ordered_json& conditions);
[[nodiscard]] bool matches(const Attachment& item, const nlohmann::ordered_json& conditions, RuleCache& cache);

// Fills the record's suggestions from the first matching enabled rule, or the dated default.
// Throws RegexError or InvalidValueError when the rule that decides cannot be evaluated.
Attachment& apply_rules(Attachment& item, const std::vector<nlohmann::ordered_json>& rules,
                        const QString& default_root);
Attachment& apply_rules(Attachment& item, const std::vector<nlohmann::ordered_json>& rules, const QString& default_root,
                        RuleCache& cache);

} // namespace quillby
