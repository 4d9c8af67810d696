#include "quillby/base/file_kinds.h"

#include "gtest_qt.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace quillby;

namespace {

// What each place that treats kinds differently made of an extension: intake's analysis and danger
// check, the text reader, the preview's viewer, picture and recognition lists, the name's category.
struct KindCase {
    const char* extension;
    FileKind kind;
    unsigned traits;
    const char* category;
};

class FileKinds : public ::testing::TestWithParam<KindCase> {};

constexpr unsigned DOCUMENT = Analysed | TextReadable | Viewable;

} // namespace

TEST_P(FileKinds, KeepWhatEachPlaceMadeOfThem)
{
    const KindCase& c = GetParam();
    const FileKindInfo* row = file_kind(QString::fromLatin1(c.extension));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, c.kind);
    EXPECT_EQ(row->traits, c.traits);
    EXPECT_EQ(QString::fromUtf16(row->category), QString::fromLatin1(c.category));
    EXPECT_EQ(is_supported_extension(QString::fromLatin1(c.extension)), (c.traits & Analysed) != 0);
    EXPECT_EQ(is_dangerous_extension(QString::fromLatin1(c.extension)), (c.traits & Dangerous) != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileKinds,
    ::testing::Values(
        KindCase{".pdf", FileKind::Pdf, DOCUMENT | Scan, ""}, KindCase{".docx", FileKind::Word, DOCUMENT, ""},
        KindCase{".doc", FileKind::LegacyWord, DOCUMENT, ""},
        KindCase{".xlsx", FileKind::Spreadsheet, DOCUMENT, "Spreadsheet"},
        KindCase{".xls", FileKind::LegacySpreadsheet, DOCUMENT, "Spreadsheet"},
        KindCase{".odt", FileKind::OpenText, DOCUMENT, ""},
        KindCase{".ods", FileKind::OpenSpreadsheet, DOCUMENT, "Spreadsheet"},
        KindCase{".rtf", FileKind::Rtf, DOCUMENT, ""}, KindCase{".csv", FileKind::Csv, DOCUMENT, "Spreadsheet"},
        KindCase{".txt", FileKind::PlainText, DOCUMENT, ""},
        KindCase{".jpg", FileKind::Image, Analysed | Viewable | Picture | Scan, "Image"},
        KindCase{".png", FileKind::Image, Analysed | Viewable | Picture | Scan, "Image"},
        KindCase{".tiff", FileKind::Image, Analysed | Viewable | Picture | Scan, ""},
        KindCase{".gif", FileKind::Image, Viewable | Picture, ""},
        KindCase{".zip", FileKind::Archive, Analysed | Viewable, ""},
        KindCase{".7z", FileKind::Archive, Analysed | Viewable, ""},
        KindCase{".tgz", FileKind::Archive, Analysed | Viewable, ""}, KindCase{".xml", FileKind::Xml, 0u, ""},
        KindCase{".sig", FileKind::Signature, 0u, ""}, KindCase{".p7s", FileKind::Signature, 0u, ""},
        KindCase{".sgn", FileKind::Signature, 0u, ""}, KindCase{".exe", FileKind::Executable, Dangerous, ""},
        KindCase{".vbs", FileKind::Executable, Dangerous, ""}),
    [](const auto& info) { return std::string(info.param.extension + 1); });

TEST(FileKindTable, HoldsEachExtensionOnceInItsStoredForm)
{
    std::set<QString> seen;
    for (const FileKindInfo& row : file_kinds()) {
        const QString extension = QString::fromUtf16(row.extension);
        const std::string name = extension.toStdString();
        EXPECT_TRUE(extension.startsWith(QLatin1Char('.')) && extension == extension.toLower()) << name;
        EXPECT_TRUE(seen.insert(extension).second) << name;
        EXPECT_NE(*row.mime, '\0') << name;
        // Nothing that runs code is ever read, shown or handed to the system.
        if (row.traits & Dangerous) {
            EXPECT_EQ(row.traits, unsigned(Dangerous)) << name;
        }
    }
    EXPECT_EQ(seen.size(), 42u);
}

TEST(FileKindTable, FindsAKindByExtensionOrName)
{
    EXPECT_EQ(file_kind(QStringLiteral(".PDF")), file_kind(QStringLiteral(".pdf")));
    EXPECT_EQ(file_kind(QStringLiteral("pdf")), nullptr);
    EXPECT_EQ(file_kind(QStringLiteral(".lnk")), nullptr);
    EXPECT_EQ(file_kind(QString()), nullptr);
    EXPECT_EQ(file_kind_of_name(QStringLiteral("Счёт 5.Docx")), file_kind(QStringLiteral(".docx")));
    EXPECT_EQ(file_kind_of_name(QStringLiteral("scan.pdf.exe")), file_kind(QStringLiteral(".exe")));
    EXPECT_EQ(file_kind_of_name(QStringLiteral("Акты.TAR.GZ")), file_kind(QStringLiteral(".tar.gz")));
    EXPECT_EQ(file_kind_of_name(QStringLiteral("Акты.gz")), nullptr);
    EXPECT_EQ(file_kind_of_name(QStringLiteral(".pdf")), nullptr) << "a name that is only the extension";
    EXPECT_EQ(file_kind_of_name(QStringLiteral("report.xlsx.")), nullptr);
    EXPECT_EQ(file_kind_of_name(QStringLiteral("notes")), nullptr);
}
