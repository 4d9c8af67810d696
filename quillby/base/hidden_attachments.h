#pragma once

#include "quillby/base/database.h"

#include <QString>

#include <set>
#include <vector>

namespace quillby {

// One content the user said is not a document, by its SHA-256, with what is shown for it.
struct HiddenAttachment {
    QString checksum;
    QString filename;  // the name of the attachment it was hidden from
    QString hidden_at; // UTC, "yyyy-MM-dd HH:mm"
};

// The contents the user hid from the Inbox ("not a document"): every attachment with one of these
// checksums, received before or after, is left out. Kept as a JSON list under one key of the settings
// table; the staged files and the attachment rows stay as they are.
class HiddenAttachments {
public:
    explicit HiddenAttachments(Database& db);

    // Oldest first. A stored value that is not a list of entries reads as nothing hidden.
    [[nodiscard]] std::vector<HiddenAttachment> list();
    [[nodiscard]] std::set<QString> checksums();
    // Adds the checksum (an empty one is refused with InvalidValueError); hiding it again changes nothing.
    void hide(const QString& checksum, const QString& filename);
    // Returns whether the checksum was hidden.
    bool restore(const QString& checksum);

private:
    void store(const std::vector<HiddenAttachment>& entries);

    Database& m_db;
};

} // namespace quillby
