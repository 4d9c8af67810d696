#include "quillby/base/repository.h"
#include "quillby/base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace quillby;

namespace {

// The words data folders already hold: they must keep reading as the same statuses.
struct AttachmentCase {
    const char* stored;
    AttachmentStatus status;
};

struct ActionCase {
    const char* stored;
    ActionStatus status;
};

class AttachmentStatusText : public ::testing::TestWithParam<AttachmentCase> {};
class ActionStatusText : public ::testing::TestWithParam<ActionCase> {};

Row status_row(const char* stored)
{
    return Row(std::make_shared<const QStringList>(QStringList{QStringLiteral("id"), QStringLiteral("status")}),
               {qlonglong(7), QString::fromLatin1(stored)});
}

} // namespace

TEST_P(AttachmentStatusText, RoundTrips)
{
    const QString stored = QString::fromLatin1(GetParam().stored);
    EXPECT_EQ(stored_text(GetParam().status), stored);
    EXPECT_EQ(attachment_status_from(stored), GetParam().status);
    EXPECT_EQ(Repository::attachment_status(status_row(GetParam().stored)), GetParam().status);
    EXPECT_EQ(display_text(GetParam().status), stored);
}

INSTANTIATE_TEST_SUITE_P(Table, AttachmentStatusText,
                         ::testing::Values(AttachmentCase{"NEW", AttachmentStatus::New},
                                           AttachmentCase{"PROCESSED", AttachmentStatus::Processed},
                                           AttachmentCase{"DUPLICATE", AttachmentStatus::Duplicate},
                                           AttachmentCase{"DANGEROUS", AttachmentStatus::Dangerous},
                                           AttachmentCase{"SKIPPED", AttachmentStatus::Skipped}),
                         [](const auto& info) { return std::string(info.param.stored); });

TEST_P(ActionStatusText, RoundTrips)
{
    const QString stored = QString::fromLatin1(GetParam().stored);
    EXPECT_EQ(stored_text(GetParam().status), stored);
    EXPECT_EQ(action_status_from(stored), GetParam().status);
    EXPECT_EQ(Repository::action_status(status_row(GetParam().stored)), GetParam().status);
    EXPECT_EQ(display_text(GetParam().status), stored);
}

INSTANTIATE_TEST_SUITE_P(Table, ActionStatusText,
                         ::testing::Values(ActionCase{"DONE", ActionStatus::Done},
                                           ActionCase{"UNDONE", ActionStatus::Undone}),
                         [](const auto& info) { return std::string(info.param.stored); });

// A word no version writes (or another case of a known one) names no status; a row holding one stays
// fileable and is never offered for undoing.
TEST(StatusText, UnknownWordsNameNoStatus)
{
    for (const char* stored : {"", "new", "FILED", "DONE "}) {
        EXPECT_EQ(attachment_status_from(QString::fromLatin1(stored)), std::nullopt) << stored;
        EXPECT_EQ(action_status_from(QString::fromLatin1(stored)), std::nullopt) << stored;
    }
    EXPECT_EQ(Repository::attachment_status(status_row("FILED")), AttachmentStatus::New);
    EXPECT_EQ(Repository::action_status(status_row("FILED")), ActionStatus::Undone);
}
