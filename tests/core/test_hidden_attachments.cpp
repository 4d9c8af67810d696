#include "gtest_qt.h"
#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/json.h"
#include "temp_root.h"

#include <gtest/gtest.h>

using namespace quillby;

namespace {

class HiddenAttachmentsTest : public ::testing::Test {
protected:
    test::TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    HiddenAttachments hidden{db};
};

} // namespace

TEST_F(HiddenAttachmentsTest, HidesOnceAndRestores)
{
    hidden.hide(QStringLiteral("aa"), QStringLiteral("logo.png"));
    hidden.hide(QStringLiteral("bb"), QStringLiteral("terms.pdf"));
    hidden.hide(QStringLiteral("aa"), QStringLiteral("logo (2).png"));
    const auto listed = hidden.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].checksum, QStringLiteral("aa"));
    EXPECT_EQ(listed[0].filename, QStringLiteral("logo.png"));
    EXPECT_EQ(listed[0].hidden_at.size(), 16);
    EXPECT_EQ(hidden.checksums(), (std::set<QString>{QStringLiteral("aa"), QStringLiteral("bb")}));
    // Kept in settings, readable by anyone who opens the database.
    const Json stored = parse_json(
        db.query(QStringLiteral("SELECT value FROM settings WHERE key='hidden_checksums'")).at(0).at(0).toString());
    ASSERT_TRUE(stored.is_array());
    EXPECT_EQ(stored[1]["filename"], "terms.pdf");

    EXPECT_TRUE(hidden.restore(QStringLiteral("aa")));
    EXPECT_FALSE(hidden.restore(QStringLiteral("aa")));
    EXPECT_EQ(hidden.checksums(), (std::set<QString>{QStringLiteral("bb")}));
    EXPECT_TRUE(
        test::expect_error<InvalidValueError>([&] { hidden.hide(QString(), QStringLiteral("x")); }, "checksum"));
}

// A value written by hand that is not a list of entries hides nothing and does not fail the Inbox.
TEST_F(HiddenAttachmentsTest, ReadsAForeignValueAsNothingHidden)
{
    for (const char* text : {"{broken", "{\"checksum\": \"aa\"}", "[1, \"aa\", {\"filename\": \"x\"}]"}) {
        db.execute(QStringLiteral("INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)"),
                   {QStringLiteral("hidden_checksums"), QString::fromLatin1(text)});
        EXPECT_TRUE(hidden.list().empty()) << text;
    }
    hidden.hide(QStringLiteral("cc"), QStringLiteral("x"));
    EXPECT_EQ(hidden.checksums(), (std::set<QString>{QStringLiteral("cc")}));
}
