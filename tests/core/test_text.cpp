#include "gtest_qt.h"
#include "quillby/base/text.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

using namespace quillby;

namespace {

struct ShownCase {
    const char* label;
    const char* stored;
    const char* shown;
};

void PrintTo(const ShownCase& c, std::ostream* os)
{
    *os << c.label;
}

class DisplayTime : public ::testing::TestWithParam<ShownCase> {};

// Moscow is UTC+3 all year: a late evening in UTC is the next morning there.
TEST_P(DisplayTime, ShowsTheStoredUtcTimeInTheZone)
{
    EXPECT_EQ(display_time(QString::fromUtf8(GetParam().stored), QTimeZone("Europe/Moscow")),
              QString::fromUtf8(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayTime,
    ::testing::Values(ShownCase{"database_stamp", "2024-05-01 23:30:00", "02.05.2024 02:30"},
                      ShownCase{"intake_iso", "2024-05-01T23:30:00+00:00", "02.05.2024 02:30"},
                      ShownCase{"iso_with_fraction", "2024-12-31T21:05:59.999+00:00", "01.01.2025 00:05"},
                      ShownCase{"iso_zulu", "2024-05-01T08:00:00Z", "01.05.2024 11:00"},
                      ShownCase{"other_offset", "2024-05-01T08:00:00+05:00", "01.05.2024 06:00"},
                      ShownCase{"single_digits_padded", "2009-01-02T03:04:00+00:00", "02.01.2009 06:04"},
                      ShownCase{"empty", "", ""}, ShownCase{"not_a_time", "вчера", "вчера"},
                      ShownCase{"date_only", "2024-05-01", "2024-05-01"},
                      ShownCase{"impossible_day", "2024-02-30 10:00:00", "2024-02-30 10:00:00"},
                      ShownCase{"trailing_text", "2024-05-01 10:00:00 UTC", "2024-05-01 10:00:00 UTC"}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a zone the process's local zone is used, as the user's desktop sets it.
TEST(DisplayTimeLocal, UsesTheLocalZone)
{
    const QByteArray old_tz = qgetenv("TZ");
    qputenv("TZ", "Asia/Vladivostok");
    tzset();
    const QString shown = display_time(QStringLiteral("2024-05-01 23:30:00"));
    if (old_tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", old_tz);
    tzset();
    EXPECT_EQ(shown, QStringLiteral("02.05.2024 09:30"));
}

class DisplayDate : public ::testing::TestWithParam<ShownCase> {};

TEST_P(DisplayDate, ShowsTheStoredDateTheRussianWay)
{
    EXPECT_EQ(display_date(QString::fromUtf8(GetParam().stored)), QString::fromUtf8(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Table, DisplayDate,
                         ::testing::Values(ShownCase{"stored", "2024-05-01", "01.05.2024"},
                                           ShownCase{"leap_day", "2024-02-29", "29.02.2024"},
                                           ShownCase{"empty", "", ""},
                                           ShownCase{"impossible", "2023-02-29", "2023-02-29"},
                                           ShownCase{"already_russian", "01.05.2024", "01.05.2024"},
                                           ShownCase{"timestamp", "2024-05-01 10:00:00", "2024-05-01 10:00:00"},
                                           ShownCase{"not_digits", "2024-0a-01", "2024-0a-01"}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
