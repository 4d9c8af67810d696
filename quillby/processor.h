#pragma once

#include "database.h"

#include <QString>

namespace quillby {

// Files what the user confirmed, records it, and undoes it.
class AttachmentProcessor {
public:
    explicit AttachmentProcessor(Database& db);
    AttachmentProcessor(const AttachmentProcessor&) = delete;
    AttachmentProcessor& operator=(const AttachmentProcessor&) = delete;

    // Returns the destination path. Throws InvalidValueError, FileSystemError, DatabaseError.
    QString apply(qint64 attachment_id, const QString& folder, const QString& filename,
                  const QString& conflict = QStringLiteral("suffix"));
    void undo(qint64 action_id);

private:
    Database& m_db;
};

} // namespace quillby
