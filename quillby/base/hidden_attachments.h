#pragma once

#include "quillby/base/database.h"

#include <QString>

#include <set>
#include <vector>

namespace quillby {

// Why intake left a picture out of the Inbox on its own, as attachments.hidden_reason stores it; an
// empty reason lists the attachment.
inline constexpr const char* HIDDEN_IN_TEXT = "inline"; // shown by the mail's HTML text (a cid: reference)
inline constexpr const char* HIDDEN_SMALL = "small";    // an image under 20 KiB that reads as no document

// What the hidden list says about a reason; the stored text itself for one no version writes.
[[nodiscard]] QString hidden_reason_text(const QString& reason);

// A content intake left out of the Inbox on its own, by its SHA-256, with its first attachment's name.
struct AutomaticallyHidden {
    QString checksum;
    QString filename;
    QString reason;
};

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

    // Whether pictures that intake left out stay out of the Inbox (the setting hide_inline_images).
    [[nodiscard]] bool hides_pictures();
    // The unfiled contents intake left out, one entry per content, the newest first, at most limit.
    [[nodiscard]] std::vector<AutomaticallyHidden> automatic(int limit = AUTOMATIC_SHOWN);
    // Lists the content's attachments again; the same content arriving later is listed too.
    // Returns whether any was left out.
    bool restore_automatic(const QString& checksum);

    static constexpr int AUTOMATIC_SHOWN = 500;

private:
    void store(const std::vector<HiddenAttachment>& entries);

    Database& m_db;
};

} // namespace quillby
