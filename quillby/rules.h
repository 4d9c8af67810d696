#pragma once

#include "json.h"
#include "models.h"

#include <QString>

#include <utility>
#include <vector>

namespace quillby {

// The thirteen placeholder values of a record, in table order.
[[nodiscard]] std::vector<std::pair<QString, QString>> context(const Attachment& item);

[[nodiscard]] QString render_template(const QString& tmpl, const Attachment& item);

// True when every condition holds. Throws RegexError or InvalidValueError on a bad operand.
[[nodiscard]] bool matches(const Attachment& item, const nlohmann::ordered_json& conditions);

// Fills the record's suggestions from the first matching enabled rule, or the dated default.
Attachment& apply_rules(Attachment& item, const std::vector<nlohmann::ordered_json>& rules,
                        const QString& default_root);

} // namespace quillby
