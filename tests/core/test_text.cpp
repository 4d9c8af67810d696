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

// In a zone with summer time, on either side of its changes, and outside the years the C runtime is
// asked about directly.
class DisplayTimeLocalSummer : public ::testing::TestWithParam<ShownCase> {
protected:
    void SetUp() override
    {
        m_old = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }
    void TearDown() override
    {
        if (m_old.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_old);
        tzset();
    }

private:
    QByteArray m_old;
};

TEST_P(DisplayTimeLocalSummer, ShowsTheLocalWallClock)
{
    const QString stored = QString::fromUtf8(GetParam().stored);
    EXPECT_EQ(display_time(stored), QString::fromUtf8(GetParam().shown));
    EXPECT_EQ(display_time(stored), display_time(stored, QTimeZone("Europe/Berlin")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayTimeLocalSummer,
    ::testing::Values(ShownCase{"before_spring_change", "2024-03-31T00:59:59+00:00", "31.03.2024 01:59"},
                      ShownCase{"after_spring_change", "2024-03-31T01:00:00+00:00", "31.03.2024 03:00"},
                      ShownCase{"before_autumn_change", "2024-10-27T00:59:00+00:00", "27.10.2024 02:59"},
                      ShownCase{"after_autumn_change", "2024-10-27 01:00:00", "27.10.2024 02:00"},
                      ShownCase{"last_millisecond_of_year", "2024-12-31T22:59:59.999+00:00", "31.12.2024 23:59"},
                      ShownCase{"epoch", "1970-01-01T00:00:00Z", "01.01.1970 01:00"},
                      ShownCase{"before_epoch", "1969-07-20T20:17:00+00:00", "20.07.1969 21:17"},
                      ShownCase{"after_2038", "2040-07-01T12:00:00+00:00", "01.07.2040 14:00"}),
    [](const auto& info) { return std::string(info.param.label); });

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
