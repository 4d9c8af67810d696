#include "quillby/base/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace quillby;

namespace {

struct MessageCase {
    const char* label;
    std::string what;
    QString shown;
};

class MessageOf : public ::testing::TestWithParam<MessageCase> {};

} // namespace

TEST_P(MessageOf, DecodesUtf8AndNeverComesOutEmpty)
{
    EXPECT_EQ(message_of(std::runtime_error(GetParam().what)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageOf,
    ::testing::Values(MessageCase{"ascii", "disk I/O error", QStringLiteral("disk I/O error")},
                      MessageCase{"cyrillic", "Синхронизация прервана", QStringLiteral("Синхронизация прервана")},
                      MessageCase{"invalid_utf8_replaced", "bad \xFF byte", QStringLiteral("bad \uFFFD byte")},
                      MessageCase{"empty", "", QStringLiteral("Неизвестная ошибка")},
                      MessageCase{"only_spaces", " \n", QStringLiteral("Неизвестная ошибка")}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.label); });
