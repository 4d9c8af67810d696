#pragma once

#include <QString>

#include <optional>

namespace quillby {

// Where an attachment stands; stored as its upper-case name in attachments.status.
enum class AttachmentStatus {
    New,       // staged, waiting to be filed
    Processed, // filed
    Duplicate, // the same content was filed before
    Dangerous, // an executable kind: never filed or opened
    Skipped,   // a rule said to leave it; only ever in memory
};

// Where a filing action stands; stored as its upper-case name in actions.status.
enum class ActionStatus {
    Done,   // the copy is in place
    Undone, // the copy was taken back
};

// The text the database holds for a status.
[[nodiscard]] QString stored_text(AttachmentStatus status);
[[nodiscard]] QString stored_text(ActionStatus status);

// The status a stored text names; nullopt for a text no version of the application writes.
[[nodiscard]] std::optional<AttachmentStatus> attachment_status_from(const QString& stored);
[[nodiscard]] std::optional<ActionStatus> action_status_from(const QString& stored);

// What tables and tips show for a status: the stored word itself, which users know from the lists.
[[nodiscard]] QString display_text(AttachmentStatus status);
[[nodiscard]] QString display_text(ActionStatus status);

} // namespace quillby
