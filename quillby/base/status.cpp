/*
 * Turns the two status enums into the words the database holds and back, with one constant table
 * per enum serving both directions. Two templates search a table by value or by word, and the
 * public functions only choose the table. A status without a row gives a null string and an
 * unknown word gives nullopt, so neither lookup throws.
 */
#include "quillby/base/status.h"

#include <array>
#include <utility>

namespace quillby {

namespace {

// One row per status: the text stored for it.
constexpr std::array<std::pair<AttachmentStatus, const char*>, 5> ATTACHMENT_TEXTS{{
    {AttachmentStatus::New, "NEW"},
    {AttachmentStatus::Processed, "PROCESSED"},
    {AttachmentStatus::Duplicate, "DUPLICATE"},
    {AttachmentStatus::Dangerous, "DANGEROUS"},
    {AttachmentStatus::Skipped, "SKIPPED"},
}};

constexpr std::array<std::pair<ActionStatus, const char*>, 2> ACTION_TEXTS{{
    {ActionStatus::Done, "DONE"},
    {ActionStatus::Undone, "UNDONE"},
}};

template <typename Status, std::size_t N>
QString text_of(const std::array<std::pair<Status, const char*>, N>& table, Status status)
{
    for (const auto& [value, text] : table)
        if (value == status)
            return QString::fromLatin1(text);
    return {};
}

// The comparison is exact and case-sensitive: "DONE" is found, "done" is not.
template <typename Status, std::size_t N>
std::optional<Status> status_of(const std::array<std::pair<Status, const char*>, N>& table, const QString& stored)
{
    for (const auto& [value, text] : table)
        if (stored == QLatin1String(text))
            return value;
    return std::nullopt;
}

} // namespace

QString stored_text(AttachmentStatus status)
{
    return text_of(ATTACHMENT_TEXTS, status);
}

QString stored_text(ActionStatus status)
{
    return text_of(ACTION_TEXTS, status);
}

std::optional<AttachmentStatus> attachment_status_from(const QString& stored)
{
    return status_of(ATTACHMENT_TEXTS, stored);
}

std::optional<ActionStatus> action_status_from(const QString& stored)
{
    return status_of(ACTION_TEXTS, stored);
}

// Shares the stored word, so changing a table entry alters both what is shown and what is written.
QString display_text(AttachmentStatus status)
{
    return stored_text(status);
}

QString display_text(ActionStatus status)
{
    return stored_text(status);
}

} // namespace quillby
