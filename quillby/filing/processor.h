#pragma once

#include "quillby/base/database.h"

#include <QString>

namespace quillby {

// What undo did with the filed copy.
enum class UndoOutcome {
    Deleted,     // the copy was unchanged since filing and was deleted
    Trashed,     // the file at the destination had changed and was moved to the trash instead
    AlreadyGone, // nothing stood at the destination any more
};

// Where apply() would put a file now.
struct DestinationPlan {
    QString folder;      // the resolved folder
    QString wanted;      // the folder joined with the cleaned name
    QString destination; // wanted, or its first free numbered variant when wanted exists
};

// What apply(folder, filename) under the "suffix" strategy would choose at this moment; creates and
// changes nothing. Throws FileExistsError when every numbered variant is taken.
[[nodiscard]] DestinationPlan plan_destination(const QString& folder, const QString& filename);

// A regular file directly inside `folder` of `size` bytes whose SHA-256 is `checksum` (hex), or "".
// Reads only files of that size, and at most a few dozen of them.
[[nodiscard]] QString find_identical(const QString& folder, const QString& checksum, qint64 size);

// Files what the user confirmed, records it, and undoes it.
class AttachmentProcessor {
public:
    explicit AttachmentProcessor(Database& db);
    AttachmentProcessor(const AttachmentProcessor&) = delete;
    AttachmentProcessor& operator=(const AttachmentProcessor&) = delete;

    // Returns the destination path. Never overwrites: the copy is written under a temporary name in the
    // destination folder and renamed into place only while its name is free.
    // Throws InvalidValueError, FileSystemError (FileExistsError; DiskFullError naming the folder, or the
    // database's folder, that is full: nothing is recorded then), DatabaseError.
    QString apply(qint64 attachment_id, const QString& folder, const QString& filename,
                  const QString& conflict = QStringLiteral("suffix"));

    // Same as undo_action, for callers that do not need to know what happened to the copy.
    void undo(qint64 action_id);

    // Deletes the filed copy when it still has the attachment's content, otherwise moves the file to the
    // trash, then marks the action undone and the attachment new.
    // Throws InvalidValueError, FileSystemError (nothing recorded then), DatabaseError.
    UndoOutcome undo_action(qint64 action_id);

private:
    Database& m_db;
};

} // namespace quillby
