#include "quillby/base/hidden_attachments.h"

#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/settings.h"

#include <QDateTime>

#include <algorithm>

namespace quillby {

QString hidden_reason_text(const QString& reason)
{
    if (reason == QLatin1String(HIDDEN_IN_TEXT))
        return QStringLiteral("картинка из письма");
    if (reason == QLatin1String(HIDDEN_SMALL))
        return QStringLiteral("маленькая картинка (< 20 КБ)");
    return reason;
}

HiddenAttachments::HiddenAttachments(Database& db) : m_db(db) {}

bool HiddenAttachments::hides_pictures()
{
    return Settings(m_db).flag(SettingKey::HideInlineImages);
}

std::vector<AutomaticallyHidden> HiddenAttachments::automatic(int limit)
{
    std::vector<AutomaticallyHidden> out;
    // Through the partial index of the left-out pictures; a logo of every mail is one entry.
    const std::vector<Row> rows = m_db.query(
        QStringLiteral("SELECT checksum,original_filename,hidden_reason FROM (SELECT checksum,original_filename,"
                       "hidden_reason,id,ROW_NUMBER() OVER (PARTITION BY checksum ORDER BY id) AS first,"
                       "MAX(id) OVER (PARTITION BY checksum) AS newest FROM attachments WHERE hidden_reason<>'' "
                       "AND status<>'PROCESSED' AND signature_of IS NULL) WHERE first=1 ORDER BY newest DESC "
                       "LIMIT ?"),
        {limit});
    out.reserve(rows.size());
    for (const Row& row : rows)
        out.push_back({row.text(QStringLiteral("checksum")), row.text(QStringLiteral("original_filename")),
                       row.text(QStringLiteral("hidden_reason"))});
    return out;
}

bool HiddenAttachments::restore_automatic(const QString& checksum)
{
    // An attachment with this content and no reason is what intake looks for to list the next one.
    return m_db.execute(QStringLiteral("UPDATE attachments SET hidden_reason='' WHERE checksum=? AND "
                                       "hidden_reason<>''"),
                        {checksum})
               .changes > 0;
}

std::vector<HiddenAttachment> HiddenAttachments::list()
{
    std::vector<HiddenAttachment> out;
    Json stored;
    try {
        stored = Settings(m_db).value(SettingKey::HiddenChecksums);
    } catch (const InvalidValueError&) {
        return out;
    }
    if (!stored.is_array())
        return out;
    for (const Json& entry : stored) {
        if (!entry.is_object())
            continue;
        HiddenAttachment hidden{json_text_member(entry, "checksum"), json_text_member(entry, "filename"),
                                json_text_member(entry, "hidden_at")};
        if (!hidden.checksum.isEmpty())
            out.push_back(std::move(hidden));
    }
    return out;
}

std::set<QString> HiddenAttachments::checksums()
{
    std::set<QString> out;
    for (const HiddenAttachment& hidden : list())
        out.insert(hidden.checksum);
    return out;
}

void HiddenAttachments::hide(const QString& checksum, const QString& filename)
{
    if (checksum.isEmpty())
        throw InvalidValueError(QStringLiteral("The attachment has no checksum"));
    std::vector<HiddenAttachment> entries = list();
    if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.checksum == checksum; }))
        return;
    entries.push_back(
        {checksum, filename, QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm"))});
    store(entries);
}

bool HiddenAttachments::restore(const QString& checksum)
{
    std::vector<HiddenAttachment> entries = list();
    const auto end =
        std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.checksum == checksum; });
    if (end == entries.end())
        return false;
    entries.erase(end, entries.end());
    store(entries);
    return true;
}

void HiddenAttachments::store(const std::vector<HiddenAttachment>& entries)
{
    Json out = Json::array();
    for (const HiddenAttachment& e : entries) {
        Json entry = Json::object();
        entry["checksum"] = e.checksum.toStdString();
        entry["filename"] = e.filename.toStdString();
        entry["hidden_at"] = e.hidden_at.toStdString();
        out.push_back(entry);
    }
    Settings(m_db).set_value(SettingKey::HiddenChecksums, out);
}

} // namespace quillby
