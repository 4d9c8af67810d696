#include "gtest_qt.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/text.h"
#include "temp_root.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ostream>

using namespace quillby;

namespace {

struct SanitizeCase {
    const char* label;
    QString value;
    QString fallback;
    QString expected;
};

void PrintTo(const SanitizeCase& c, std::ostream* os)
{
    *os << c.label;
}

QString repeat(const QString& text, int times)
{
    return text.repeated(times);
}

const QString NBSP = QString(QChar(0x00A0));
const QString EMOJI = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, a surrogate pair in UTF-16

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, GivesTheSafeName)
{
    const SanitizeCase& c = GetParam();
    const QString result = c.fallback.isNull() ? sanitize_component(c.value) : sanitize_component(c.value, c.fallback);
    EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sanitize,
    ::testing::Values(
        SanitizeCase{"empty", QString(), QString(), QStringLiteral("_file")},
        SanitizeCase{"only_spaces", QStringLiteral("   "), QString(), QStringLiteral("_file")},
        SanitizeCase{"only_dots", QStringLiteral("..."), QString(), QStringLiteral("_file")},
        SanitizeCase{"two_dots", QStringLiteral(".."), QString(), QStringLiteral("_file")},
        SanitizeCase{"reserved", QStringLiteral("con"), QString(), QStringLiteral("_con")},
        SanitizeCase{"reserved_upper_with_suffix", QStringLiteral("CON.txt"), QString(), QStringLiteral("_CON.txt")},
        SanitizeCase{"reserved_two_suffixes", QStringLiteral("aux.tar.gz"), QString(), QStringLiteral("_aux.tar.gz")},
        SanitizeCase{"reserved_lpt9", QStringLiteral("lpt9.pdf"), QString(), QStringLiteral("_lpt9.pdf")},
        SanitizeCase{"com0_is_allowed", QStringLiteral("COM0"), QString(), QStringLiteral("COM0")},
        SanitizeCase{"lpt10_is_allowed", QStringLiteral("LPT10"), QString(), QStringLiteral("LPT10")},
        SanitizeCase{"reserved_prefix_only", QStringLiteral("console.txt"), QString(), QStringLiteral("console.txt")},
        SanitizeCase{"invalid_chars", QStringLiteral("a:b?c*d"), QString(), QStringLiteral("a_b_c_d")},
        SanitizeCase{"separators", QStringLiteral("a/b\\c|d\"e<f>"), QString(), QStringLiteral("a_b_c_d_e_f_")},
        SanitizeCase{"tab_is_control", QStringLiteral("a\tb"), QString(), QStringLiteral("a_b")},
        SanitizeCase{"control_1f",
                     QStringLiteral("a\x1f"
                                    "b"),
                     QString(), QStringLiteral("a_b")},
        SanitizeCase{"two_spaces", QStringLiteral("a  b"), QString(), QStringLiteral("a b")},
        SanitizeCase{"two_nbsp", QString(QStringLiteral("a") + NBSP + NBSP + QStringLiteral("b")), QString(),
                     QStringLiteral("a b")},
        SanitizeCase{"mixed_unicode_spaces",
                     QString(QStringLiteral("a") + QChar(0x2003) + QChar(0x0085) + QChar(0x3000) + QStringLiteral("b")),
                     QString(), QStringLiteral("a b")},
        SanitizeCase{"not_a_space_u180e", QString(QStringLiteral("a") + QChar(0x180E) + QStringLiteral("b")), QString(),
                     QString(QStringLiteral("a") + QChar(0x180E) + QStringLiteral("b"))},
        SanitizeCase{"leading_dots", QStringLiteral("...hidden"), QString(), QStringLiteral("hidden")},
        SanitizeCase{"trailing_dot", QStringLiteral("report.pdf."), QString(), QStringLiteral("report.pdf")},
        SanitizeCase{"single_nbsp", NBSP, QString(), QStringLiteral("file")},
        SanitizeCase{"nbsp_then_text", QString(NBSP + QStringLiteral("abc")), QString(), QStringLiteral(" abc")},
        SanitizeCase{"reserved_after_collapse", QString(QStringLiteral("con") + NBSP), QString(),
                     QStringLiteral("_con")},
        SanitizeCase{"reserved_after_cut",
                     QString(QStringLiteral("con ") + repeat(QStringLiteral("."), 200) + QStringLiteral("x")),
                     QString(), QStringLiteral("_con.x")},
        SanitizeCase{"long_name", repeat(QStringLiteral("x"), 130), QString(), repeat(QStringLiteral("x"), 120)},
        SanitizeCase{"long_name_keeps_suffix", QString(repeat(QStringLiteral("x"), 125) + QStringLiteral(".pdf")),
                     QString(), QString(repeat(QStringLiteral("x"), 116) + QStringLiteral(".pdf"))},
        SanitizeCase{"long_cyrillic_keeps_pdf",
                     QString(repeat(QStringLiteral("Акт сверки "), 11) + QStringLiteral("ООО Ромашка 1.pdf")),
                     QString(), QString(repeat(QStringLiteral("Акт сверки "), 10) + QStringLiteral("Акт св.pdf"))},
        SanitizeCase{"long_name_keeps_last_suffix_only",
                     QString(repeat(QStringLiteral("x"), 130) + QStringLiteral(".tar.gz")), QString(),
                     QString(repeat(QStringLiteral("x"), 117) + QStringLiteral(".gz"))},
        SanitizeCase{"stem_cut_then_trim", QString(repeat(QStringLiteral("x"), 115) + QStringLiteral(" yyyy.pdf")),
                     QString(), QString(repeat(QStringLiteral("x"), 115) + QStringLiteral(".pdf"))},
        SanitizeCase{"suffix_of_a_sentence_is_cut", QString(QStringLiteral("Акт. ") + repeat(QStringLiteral("я"), 130)),
                     QString(), QString(QStringLiteral("Акт. ") + repeat(QStringLiteral("я"), 115))},
        SanitizeCase{"exactly_120_unchanged", QString(repeat(QStringLiteral("ж"), 116) + QStringLiteral(".pdf")),
                     QString(), QString(repeat(QStringLiteral("ж"), 116) + QStringLiteral(".pdf"))},
        SanitizeCase{"cut_counts_code_points", repeat(QStringLiteral("я"), 130), QString(),
                     repeat(QStringLiteral("я"), 120)},
        SanitizeCase{"cut_keeps_pair_whole", QString(repeat(QStringLiteral("x"), 119) + EMOJI + QStringLiteral("abc")),
                     QString(), QString(repeat(QStringLiteral("x"), 119) + EMOJI)},
        SanitizeCase{"cut_then_trim", QString(repeat(QStringLiteral("x"), 118) + QStringLiteral(" .y")), QString(),
                     QString(repeat(QStringLiteral("x"), 118) + QStringLiteral(".y"))},
        SanitizeCase{"cut_without_suffix_then_trim", QString(repeat(QStringLiteral("x"), 119) + QStringLiteral(" y")),
                     QString(), repeat(QStringLiteral("x"), 119)},
        SanitizeCase{"cyrillic_kept", QStringLiteral("Счёт №15: май.PDF"), QString(),
                     QStringLiteral("Счёт №15_ май.PDF")},
        SanitizeCase{"empty_unknown", QString(), QStringLiteral("Unknown"), QStringLiteral("_Unknown")},
        SanitizeCase{"empty_date", QString(), QStringLiteral("2024-05-01"), QStringLiteral("_2024-05-01")},
        SanitizeCase{"nbsp_bare_unknown", NBSP, QStringLiteral("Unknown"), QStringLiteral("Unknown")}),
    [](const auto& info) { return std::string(info.param.label); });

#ifndef Q_OS_WIN
// A name also fits 255 bytes of UTF-8: cut on a code point, the extension kept.
INSTANTIATE_TEST_SUITE_P(
    Utf8Bytes, Sanitize,
    ::testing::Values(SanitizeCase{"cjk_fits_255_bytes",
                                   QString(repeat(QStringLiteral("文"), 100) + QStringLiteral(".pdf")), QString(),
                                   QString(repeat(QStringLiteral("文"), 83) + QStringLiteral(".pdf"))},
                      SanitizeCase{"byte_cut_keeps_pair_whole", repeat(EMOJI, 130), QString(), repeat(EMOJI, 63)}),
    [](const auto& info) { return std::string(info.param.label); });
#endif

struct PathCase {
    const char* label;
    QString value;
    QString expected;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.label;
}

class RelativePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePath, CleansEachComponent)
{
    EXPECT_EQ(safe_relative_path(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelativePath,
    ::testing::Values(PathCase{"two_levels", QStringLiteral("2024/05"), QStringLiteral("2024/05")},
                      PathCase{"empty_and_dot_dropped", QStringLiteral("a//b/./c"), QStringLiteral("a/b/c")},
                      PathCase{"backslash", QStringLiteral("a\\b"), QStringLiteral("a/b")},
                      PathCase{"reserved", QStringLiteral("con/aux"), QStringLiteral("_con/_aux")},
                      PathCase{"three_dots", QStringLiteral("..."), QStringLiteral("_folder")},
                      PathCase{"space_two_dots", QStringLiteral("a/ ../b"), QStringLiteral("a/_folder/b")},
                      PathCase{"trailing_slash", QStringLiteral("a/b/"), QStringLiteral("a/b")},
                      PathCase{"empty", QString(), QString()},
                      PathCase{"only_dots_and_slashes", QStringLiteral("././/"), QString()},
                      PathCase{"colon_later", QStringLiteral("ab:c/d"), QStringLiteral("ab_c/d")},
                      PathCase{"non_ascii_letter_colon", QStringLiteral("я:b"), QStringLiteral("я_b")}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusedCase {
    const char* label;
    QString value;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.label;
}

class RelativePathRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RelativePathRefused, FailsWithItsMessage)
{
    try {
        (void)safe_relative_path(GetParam().value);
        FAIL() << "no failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
        // The kind tells the two refusals apart without reading the text.
        const bool absolute = std::string(GetParam().message) == "Absolute paths are forbidden";
        EXPECT_EQ(dynamic_cast<const AbsolutePathError*>(&e) != nullptr, absolute);
        EXPECT_EQ(dynamic_cast<const ParentTraversalError*>(&e) != nullptr, !absolute);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelativePathRefused,
    ::testing::Values(RefusedCase{"slash", QStringLiteral("/x"), "Absolute paths are forbidden"},
                      RefusedCase{"unc", QStringLiteral("\\\\server\\share"), "Absolute paths are forbidden"},
                      RefusedCase{"drive_relative", QStringLiteral("c:x"), "Absolute paths are forbidden"},
                      RefusedCase{"drive_path", QStringLiteral("a:b/c"), "Absolute paths are forbidden"},
                      RefusedCase{"absolute_before_parent", QStringLiteral("/../x"), "Absolute paths are forbidden"},
                      RefusedCase{"parent_inside", QStringLiteral("a/../b"), "Parent traversal is forbidden"},
                      RefusedCase{"parent_alone", QStringLiteral(".."), "Parent traversal is forbidden"},
                      RefusedCase{"parent_backslash", QStringLiteral("a\\..\\b"), "Parent traversal is forbidden"}),
    [](const auto& info) { return std::string(info.param.label); });

struct SplitCase {
    const char* label;
    QString path;
    QString name;
    QString suffix;
    QString stem;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.label;
}

class NameParts : public ::testing::TestWithParam<SplitCase> {};

TEST_P(NameParts, SplitsNameStemAndSuffix)
{
    const SplitCase& c = GetParam();
    EXPECT_EQ(file_name(c.path), c.name);
    EXPECT_EQ(file_suffix(c.name), c.suffix);
    EXPECT_EQ(file_stem(c.name), c.stem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameParts,
    ::testing::Values(SplitCase{"simple", QStringLiteral("report.pdf"), QStringLiteral("report.pdf"),
                                QStringLiteral(".pdf"), QStringLiteral("report")},
                      SplitCase{"two_suffixes", QStringLiteral("archive.tar.gz"), QStringLiteral("archive.tar.gz"),
                                QStringLiteral(".gz"), QStringLiteral("archive.tar")},
                      SplitCase{"dot_first", QStringLiteral(".profile"), QStringLiteral(".profile"), QString(),
                                QStringLiteral(".profile")},
                      SplitCase{"dot_last", QStringLiteral("notes."), QStringLiteral("notes."), QString(),
                                QStringLiteral("notes.")},
                      SplitCase{"case_kept", QStringLiteral("C:\\mail\\in/box\\REPORT.PDF"),
                                QStringLiteral("REPORT.PDF"), QStringLiteral(".PDF"), QStringLiteral("REPORT")},
                      SplitCase{"no_suffix", QStringLiteral("dir.v2/readme"), QStringLiteral("readme"), QString(),
                                QStringLiteral("readme")},
                      SplitCase{"empty", QString(), QString(), QString(), QString()}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NameParts, StemIgnoresDotsInFolders)
{
    EXPECT_EQ(file_stem(QStringLiteral("a.b/c.txt")), QStringLiteral("c"));
    EXPECT_EQ(file_suffix(QStringLiteral("a.b/c")), QString());
}

class UniqueDestination : public ::testing::Test {
protected:
    QString take(const QString& name) { return test::write_file(root.file(name), "taken"); }
    test::TempRoot root;
};

TEST_F(UniqueDestination, FreePathIsReturnedForEveryStrategy)
{
    const QString wanted = root.file(QStringLiteral("report.pdf"));
    for (const char* strategy : {"suffix", "skip", "timestamp"})
        EXPECT_EQ(unique_destination(wanted, QString::fromLatin1(strategy)), wanted) << strategy;
}

TEST_F(UniqueDestination, SuffixTakesTheFirstFreeNumber)
{
    take(QStringLiteral("report.pdf"));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("report.pdf"))), root.file(QStringLiteral("report (1).pdf")));
    take(QStringLiteral("report (1).pdf"));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("report.pdf"))), root.file(QStringLiteral("report (2).pdf")));

    take(QStringLiteral("archive.tar.gz"));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("archive.tar.gz"))),
              root.file(QStringLiteral("archive.tar (1).gz")));
    take(QStringLiteral(".profile"));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral(".profile"))), root.file(QStringLiteral(".profile (1)")));
    take(QStringLiteral("notes"));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("notes")), QStringLiteral("other")),
              root.file(QStringLiteral("notes (1)")));
}

TEST_F(UniqueDestination, FolderAndDanglingLinkCountAsTaken)
{
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("sub")));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("sub"))), root.file(QStringLiteral("sub (1)")));
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("gone")), root.file(QStringLiteral("link.txt"))));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("link.txt"))), root.file(QStringLiteral("link (1).txt")));
}

TEST_F(UniqueDestination, SkipFailsWithThePath)
{
    const QString wanted = take(QStringLiteral("report.pdf"));
    try {
        (void)unique_destination(wanted, QStringLiteral("skip"));
        FAIL() << "no failure";
    } catch (const FileExistsError& e) {
        EXPECT_EQ(e.message(), wanted);
    }
}

TEST_F(UniqueDestination, TimestampUsesUtcAndNumbersASecondConflict)
{
    const QString wanted = take(QStringLiteral("report.pdf"));
    // 02:59:59 on 1 February at +03:00 is 23:59:59 on 31 January in UTC.
    const QDateTime now(QDate(2024, 2, 1), QTime(2, 59, 59), QTimeZone(3 * 3600));
    const QString stamped = root.file(QStringLiteral("report_20240131_235959.pdf"));
    EXPECT_EQ(unique_destination(wanted, QStringLiteral("timestamp"), now), stamped);
    take(QStringLiteral("report_20240131_235959.pdf"));
    EXPECT_EQ(unique_destination(wanted, QStringLiteral("timestamp"), now),
              root.file(QStringLiteral("report_20240131_235959 (1).pdf")));
}

#ifndef Q_OS_WIN
TEST_F(UniqueDestination, NumberedAndStampedNamesOfALongNameStillFit)
{
    const QString name = sanitize_component(QString(repeat(QStringLiteral("文"), 100) + QStringLiteral(".pdf")));
    take(name);
    const QString numbered = file_name(unique_destination(root.file(name)));
    EXPECT_EQ(numbered, QString(repeat(QStringLiteral("文"), 82) + QStringLiteral(" (1).pdf")));
    const QString stamped = file_name(unique_destination(root.file(name), QStringLiteral("timestamp"),
                                                         QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59), Qt::UTC)));
    EXPECT_TRUE(stamped.endsWith(QStringLiteral("_20240131_235959.pdf"))) << stamped.toStdString();
    EXPECT_LE(stamped.toUtf8().size(), MAX_NAME_UNITS);
    // The candidates are real names the file system takes.
    EXPECT_FALSE(take(numbered).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(root.file(numbered)));
}
#endif

struct LongConflictCase {
    const char* label;
    QString name; // a cleaned name, already taken
    QString strategy;
    QString expected;
};

void PrintTo(const LongConflictCase& c, std::ostream* os)
{
    *os << c.label;
}

class LongConflict : public ::testing::TestWithParam<LongConflictCase> {
protected:
    test::TempRoot root;
};

// A name at the length limit makes room for its number or stamp in the stem; the suffix stays.
TEST_P(LongConflict, KeepsTheTailWithinTheLimit)
{
    const LongConflictCase& c = GetParam();
    ASSERT_EQ(sanitize_component(c.name), c.name);
    test::write_file(root.file(c.name), "taken");
    const QString got = file_name(
        unique_destination(root.file(c.name), c.strategy, QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59), Qt::UTC)));
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(code_point_count(got), MAX_NAME_LENGTH);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongConflict,
    ::testing::Values(LongConflictCase{"numbered", QString(repeat(QStringLiteral("д"), 116) + QStringLiteral(".pdf")),
                                       QStringLiteral("suffix"),
                                       QString(repeat(QStringLiteral("д"), 112) + QStringLiteral(" (1).pdf"))},
                      LongConflictCase{"numbered_trims_the_cut",
                                       QString(repeat(QStringLiteral("д"), 111) + QStringLiteral(" дддд.pdf")),
                                       QStringLiteral("suffix"),
                                       QString(repeat(QStringLiteral("д"), 111) + QStringLiteral(" (1).pdf"))},
                      LongConflictCase{
                          "stamped", QString(repeat(QStringLiteral("д"), 116) + QStringLiteral(".pdf")),
                          QStringLiteral("timestamp"),
                          QString(repeat(QStringLiteral("д"), 100) + QStringLiteral("_20240131_235959.pdf"))},
                      LongConflictCase{"short_name_untouched", QStringLiteral("Счёт.pdf"), QStringLiteral("suffix"),
                                       QStringLiteral("Счёт (1).pdf")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UniqueDestination, GivesUpAfter9999Numbers)
{
    take(QStringLiteral("a.txt"));
    for (int n = 1; n <= 9999; ++n)
        take(QStringLiteral("a (%1).txt").arg(n));
    try {
        (void)unique_destination(root.file(QStringLiteral("a.txt")));
        FAIL() << "no failure";
    } catch (const FileExistsError& e) {
        EXPECT_STREQ(e.what(), "Too many filename conflicts");
    }
    ASSERT_TRUE(QFile::remove(root.file(QStringLiteral("a (9999).txt"))));
    EXPECT_EQ(unique_destination(root.file(QStringLiteral("a.txt"))), root.file(QStringLiteral("a (9999).txt")));
}

} // namespace
