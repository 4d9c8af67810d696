#include "quillby/base/csv.h"
#include "quillby/base/errors.h"
#include "temp_root.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

#include <string>

using namespace quillby;

namespace {

const QByteArray BOM("\xEF\xBB\xBF");

struct FieldCase {
    const char* label;
    QString value;
    QByteArray written;
};

class CsvField : public ::testing::TestWithParam<FieldCase> {};

} // namespace

// Each field between two plain ones, so that a quote or separator leaking out of it shows.
TEST_P(CsvField, IsQuotedOnlyWhenItMustBe)
{
    QBuffer out;
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    CsvWriter csv(out, {QStringLiteral("h")});
    csv.write({QStringLiteral("x"), GetParam().value, QStringLiteral("y")});
    EXPECT_EQ(out.data(), QByteArray(BOM + "h\r\nx," + GetParam().written + ",y\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CsvField,
    ::testing::Values(FieldCase{"plain", QStringLiteral("abc"), "abc"}, FieldCase{"empty", QString(), ""},
                      FieldCase{"comma", QStringLiteral("a,b"), "\"a,b\""},
                      FieldCase{"quotes_doubled", QStringLiteral("say \"hi\""), "\"say \"\"hi\"\"\""},
                      FieldCase{"only_a_quote", QStringLiteral("\""), "\"\"\"\""},
                      FieldCase{"carriage_return", QStringLiteral("a\rb"), "\"a\rb\""},
                      FieldCase{"line_feed", QStringLiteral("a\nb"), "\"a\nb\""},
                      FieldCase{"cr_lf", QStringLiteral("a\r\nb"), "\"a\r\nb\""},
                      FieldCase{"spaces_kept_bare", QStringLiteral(" a b "), " a b "},
                      FieldCase{"non_ascii_as_utf8", QStringLiteral("ООО «Ромашка»"),
                                QStringLiteral("ООО «Ромашка»").toUtf8()},
                      FieldCase{"non_ascii_with_comma", QStringLiteral("Ромашка, ООО"),
                                QByteArray("\"" + QStringLiteral("Ромашка, ООО").toUtf8() + "\"")},
                      FieldCase{"formula_like_written_as_is", QStringLiteral("=SUM(A1:A2)"), "=SUM(A1:A2)"}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.label); });

TEST(CsvWriter, WritesTheMarkAndHeaderOnceAndEndsEveryRecordWithCrLf)
{
    QBuffer out;
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    {
        CsvWriter csv(out, {QStringLiteral("a"), QStringLiteral("b")});
        EXPECT_EQ(out.data(), QByteArray(BOM + "a,b\r\n"));
        csv.write({QStringLiteral("1"), QString()});
        csv.write({QString(), QStringLiteral("2")});
    }
    EXPECT_EQ(out.data(), QByteArray(BOM + "a,b\r\n1,\r\n,2\r\n"));
}

TEST(CsvWriter, RefusedWriteFailsNamingTheFile)
{
    const test::TempRoot root;
    const QString path = test::write_file(root.file(QStringLiteral("log.csv")), "old");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    try {
        CsvWriter csv(file, {QStringLiteral("a")});
        FAIL() << "a write the device refuses must fail";
    } catch (const FileSystemError& e) {
        EXPECT_TRUE(e.message().startsWith(QString(path + QStringLiteral(": ")))) << e.what();
    }
}
