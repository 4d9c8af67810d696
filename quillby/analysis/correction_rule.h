#pragma once

#include "quillby/base/json.h"
#include "quillby/base/models.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace quillby {

// text with each whole occurrence of a value replaced by its placeholder ("{name}"). values are tried
// longest first (equal lengths in the given order); an occurrence counts only when no letter or digit
// touches it on either side, so "2025" inside "202512" stays. Replaced text is not scanned again.
// Empty values and fallbacks (those starting with "_") are never replaced.
[[nodiscard]] QString templated(const QString& text, const std::vector<std::pair<QString, QString>>& values);

// A rule that would give item the folder and name the user chose for it: the sender's domain as its one
// condition, the folder (relative to root) and the name as templates of this attachment's placeholder
// values (all but the subject; company, number and ИНН also as the document gives them, before
// cleaning), and the record's category. nullopt when the folder is not inside root, or the sender
// has no domain, since no rule could then express the choice without taking every attachment.
[[nodiscard]] std::optional<Json> rule_from_correction(const Attachment& item, const QString& root,
                                                       const QString& folder, const QString& name);

} // namespace quillby
