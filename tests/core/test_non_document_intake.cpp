// Parts that are not documents of their own: detached signatures go with the file they sign, and
// pictures of the mail's text or small images are staged but left out of the Inbox.
#include "gtest_qt.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/settings.h"
#include "quillby/mail/message_intake.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quillby;
using namespace quillby::test;

namespace {

// The head counts towards the size: a 4-byte head with size 3000 gets 2996 bytes of 'x'. A size
// below the head's length pads nothing and returns the head as it is.
QByteArray sized(const QByteArray& head, int size)
{
    QByteArray bytes = head;
    bytes.append(QByteArray(size - head.size(), 'x'));
    return bytes;
}

class NonDocumentIntake : public testing::Test {
protected:
    NonDocumentIntake() { Settings(db).set_flag(SettingKey::Recognition, false); }

    void take_in(const QString& uid, std::vector<Mime> parts, const QString& subject = QStringLiteral("Документы"))
    {
        // Sender and date are fixed, so only uid, parts and subject tell two mails apart. The
        // result of store_message is dropped; a mail that was not stored shows up when row() finds
        // nothing for its uid.
        const QByteArray raw =
            Mime::multipart("mixed", std::move(parts))
                .message(QStringLiteral("Buh <buh@firma.ru>"), subject, "Wed, 05 Mar 2025 10:20:30 +0300");
        intake.store_message(account, QStringLiteral("INBOX"), uid, raw);
    }

    Row row(const QString& uid, const QString& name)
    {
        const auto rows = db.query(QStringLiteral("SELECT a.* FROM attachments a JOIN messages m ON m.id=a.message_id "
                                                  "WHERE m.uid=? AND a.original_filename=?"),
                                   {uid, name});
        // A fatal check cannot be used in a function that returns a value, so this one only
        // records the failure. No match then gives an empty Row, two matches the first of them,
        // and the test runs on.
        EXPECT_EQ(rows.size(), 1u) << name.toStdString();
        return rows.empty() ? Row() : rows.front();
    }

    // The name of the file a signature is linked to, or "" for none.
    QString signed_file(const QString& uid, const QString& name)
    {
        const Row signature = row(uid, name);
        if (signature.is_null(QStringLiteral("signature_of")))
            return {};
        const auto rows = db.query(QStringLiteral("SELECT original_filename FROM attachments WHERE id=?"),
                                   {signature.value(QStringLiteral("signature_of"))});
        // A link to an id that is not in the table gives a name no case expects, so a dangling
        // link cannot pass for "no link", which is the empty string above.
        return rows.empty() ? QStringLiteral("<missing>") : rows.front().text(QStringLiteral("original_filename"));
    }

    // Members are built in this order, and each needs the ones above it: db lies under root, the
    // account row goes into db, and intake uses both. Destruction runs the other way, so intake
    // goes before its database.
    TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                               "VALUES('a','p','e','h','u')"))
                         .last_insert_id;
    MessageIntake intake{db, root.file(QStringLiteral("staging"))};
};

struct SignatureCase {
    const char* label;
    std::vector<const char*> files; // in the order of the mail
    const char* signature;
    const char* signs; // "" for a signature of its own
};

class SignaturePairing : public NonDocumentIntake, public testing::WithParamInterface<SignatureCase> {};

} // namespace

TEST_P(SignaturePairing, LinksASignatureToTheOneFileItNames)
{
    const SignatureCase& c = GetParam();
    std::vector<Mime> parts{Mime::text(QStringLiteral("см. вложение"))};
    for (const char* file : c.files)
        parts.push_back(Mime::attachment(QString::fromUtf8(file), QByteArray("content of ") + file));
    take_in(QStringLiteral("1"), std::move(parts));

    EXPECT_EQ(signed_file(QStringLiteral("1"), QString::fromUtf8(c.signature)), QString::fromUtf8(c.signs));
    // Its name may hold a document's words; it is no document all the same.
    EXPECT_EQ(row(QStringLiteral("1"), QString::fromUtf8(c.signature)).text(QStringLiteral("category")),
              QStringLiteral("Other"));
    // A link runs one way, from the signature to its file. The other attachments stay unlinked in
    // every case, also a.sig, which is a signature by name and has a.sig.p7s beside it.
    for (const char* file : c.files) {
        if (QByteArray(file) != c.signature) {
            EXPECT_TRUE(row(QStringLiteral("1"), QString::fromUtf8(file)).is_null(QStringLiteral("signature_of")))
                << file;
        }
    }
}

// A signature's name is compared without its last extension and without regard to case: "Счет
// 145.pdf.sig" leaves "Счет 145.pdf", a whole name, and "Счет 145.p7s" leaves "Счет 145", a stem.
// In whole_name_wins_over_stem the remainder is the whole name of the PDF and also the stem of
// "Счет 145.pdf.xml"; the whole name decides. In two_files_fit the PDF and the XML share the stem,
// so no link is made. Another signature or a program is never the signed file, even when its whole
// name fits.
INSTANTIATE_TEST_SUITE_P(
    Table, SignaturePairing,
    testing::Values(
        SignatureCase{"whole_name_and_sig", {"Счет 145.pdf", "Счет 145.pdf.sig"}, "Счет 145.pdf.sig", "Счет 145.pdf"},
        SignatureCase{"stem_and_p7s", {"Счет 145.pdf", "Счет 145.p7s"}, "Счет 145.p7s", "Счет 145.pdf"},
        SignatureCase{"signature_first", {"Акт 7.sgn", "Акт 7.docx"}, "Акт 7.sgn", "Акт 7.docx"},
        SignatureCase{"other_case", {"СЧЕТ 145.PDF", "счет 145.pdf.SIG"}, "счет 145.pdf.SIG", "СЧЕТ 145.PDF"},
        SignatureCase{"whole_name_wins_over_stem",
                      {"Счет 145.pdf", "Счет 145.pdf.xml", "Счет 145.pdf.sig"},
                      "Счет 145.pdf.sig",
                      "Счет 145.pdf"},
        SignatureCase{"no_such_file", {"Счет 145.pdf", "Акт 7.sig"}, "Акт 7.sig", ""},
        SignatureCase{"two_files_fit", {"Счет 145.pdf", "Счет 145.xml", "Счет 145.sig"}, "Счет 145.sig", ""},
        SignatureCase{"a_signature_of_a_signature", {"a.sig", "a.sig.p7s"}, "a.sig.p7s", ""},
        SignatureCase{"not_of_a_program", {"setup.exe", "setup.exe.sig"}, "setup.exe.sig", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The invoice is stored first, in the same account and folder, so a search for the signed file
// that was not limited to one message would find it.
TEST_F(NonDocumentIntake, PairsWithinOneMailOnly)
{
    take_in(QStringLiteral("1"), {Mime::attachment(QStringLiteral("Счет 145.pdf"), "pdf")});
    take_in(QStringLiteral("2"), {Mime::attachment(QStringLiteral("Счет 145.pdf.sig"), "sig")});
    EXPECT_EQ(signed_file(QStringLiteral("2"), QStringLiteral("Счет 145.pdf.sig")), QString());
}

namespace {

struct PictureCase {
    const char* label;
    const char* name;
    const char* content_type;
    int size;
    bool referenced; // the HTML text shows it by its Content-ID
    const char* reason;
};

class Pictures : public NonDocumentIntake, public testing::WithParamInterface<PictureCase> {};

} // namespace

TEST_P(Pictures, AreLeftOutForTheirReason)
{
    const PictureCase& c = GetParam();
    Mime picture = Mime::attachment(QString::fromUtf8(c.name), sized("\x89PNG", c.size), c.content_type,
                                    TransferEncoding::Base64, NameStyle::Plain, "inline");
    // The header has the id in angle brackets, the cid: address in the HTML has it without them;
    // the two must match all the same.
    picture.header("Content-ID", "<part1.logo@firma.ru>");
    // There is an img in both variants. The unreferenced one points to the web, so a picture in
    // the text as such must not count as showing this part.
    const QByteArray html = c.referenced ? "<p>Добрый день</p><img src=\"cid:part1.logo@firma.ru\">"
                                         : "<p>Добрый день</p><img src=\"https://firma.ru/logo.png\">";
    take_in(QStringLiteral("1"), {Mime::multipart("related", {Mime::text(QString::fromUtf8(html), "html"), picture}),
                                  Mime::attachment(QStringLiteral("Счет 145.pdf"), "%PDF-1.4")});

    EXPECT_EQ(row(QStringLiteral("1"), QString::fromUtf8(c.name)).text(QStringLiteral("hidden_reason")),
              QString::fromLatin1(c.reason));
    // At 8 bytes the invoice is far below the size limit and must stay visible: smallness counts
    // against pictures only.
    EXPECT_EQ(row(QStringLiteral("1"), QStringLiteral("Счет 145.pdf")).text(QStringLiteral("hidden_reason")),
              QString());
}

// The limit itself is not small: 20479 bytes are hidden, 20480 are kept. Being shown in the text
// takes precedence, so a referenced picture of 3000 bytes gets HIDDEN_IN_TEXT, and one of 40000 is
// hidden too. The name "Счет 145.jpg" keeps a picture visible although it is both small and
// referenced. "logo" has no extension, so its type alone makes it a picture, while scan.pdf and
// notes.txt are none, whatever their bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Pictures,
    testing::Values(PictureCase{"logo_of_the_text", "image001.png", "image/png", 40000, true, HIDDEN_IN_TEXT},
                    PictureCase{"small_of_the_text", "image001.png", "image/png", 3000, true, HIDDEN_IN_TEXT},
                    PictureCase{"small_gif", "spacer.gif", "image/gif", 5 * 1024, false, HIDDEN_SMALL},
                    PictureCase{"just_under_20_kib", "photo.jpg", "image/jpeg", 20 * 1024 - 1, false, HIDDEN_SMALL},
                    PictureCase{"20_kib", "photo.jpg", "image/jpeg", 20 * 1024, false, ""},
                    PictureCase{"named_as_a_document", "Счет 145.jpg", "image/jpeg", 5000, true, ""},
                    PictureCase{"picture_by_type_only", "logo", "image/png", 3000, false, HIDDEN_SMALL},
                    PictureCase{"a_pdf_of_the_text", "scan.pdf", "application/pdf", 3000, true, ""},
                    PictureCase{"small_text_file", "notes.txt", "text/plain", 3000, false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The subject's words are the mail's, not its pictures': a logo of a mail about an invoice is a logo.
TEST_F(NonDocumentIntake, ASubjectMakesNoPictureADocument)
{
    // Both parts have the same type and the same 3000 bytes, so only the name can make one hidden
    // and the other not.
    take_in(QStringLiteral("1"),
            {Mime::attachment(QStringLiteral("image001.png"), sized("\x89PNG", 3000), "image/png"),
             Mime::attachment(QStringLiteral("Счет 145.png"), sized("\x89PNG", 3000), "image/png")},
            QStringLiteral("Счёт на оплату № 145"));
    EXPECT_EQ(row(QStringLiteral("1"), QStringLiteral("image001.png")).text(QStringLiteral("hidden_reason")),
              QLatin1String(HIDDEN_SMALL));
    EXPECT_EQ(row(QStringLiteral("1"), QStringLiteral("Счет 145.png")).text(QStringLiteral("hidden_reason")),
              QString());
}

// Each content is listed once, by its first attachment; brought back, it stays back in later mail.
TEST_F(NonDocumentIntake, AHiddenContentIsListedOnceAndStaysBackWhenRestored)
{
    const QByteArray logo = sized("\x89PNG", 3000);
    for (const QString& uid : {QStringLiteral("1"), QStringLiteral("2")})
        take_in(uid,
                {Mime::text(QStringLiteral("текст")), Mime::attachment(QStringLiteral("logo.png"), logo, "image/png")});
    take_in(QStringLiteral("3"), {Mime::attachment(QStringLiteral("spacer.gif"), sized("GIF89a", 100), "image/gif")});
    HiddenAttachments hidden(db);
    // Keyed by name, the map would swallow a second entry for logo.png. The size check after it is
    // what proves the rule: three hidden attachments, two entries.
    std::map<QString, QString> listed;
    for (const AutomaticallyHidden& entry : hidden.automatic())
        listed.emplace(entry.filename, entry.reason);
    EXPECT_EQ(listed, (std::map<QString, QString>{{QStringLiteral("logo.png"), QLatin1String(HIDDEN_SMALL)},
                                                  {QStringLiteral("spacer.gif"), QLatin1String(HIDDEN_SMALL)}}));
    ASSERT_EQ(hidden.automatic().size(), 2u);
    EXPECT_EQ(hidden.automatic().front().filename, QStringLiteral("spacer.gif")) << "the newest first";

    // The logo came in before spacer.gif, so with the newest first it is at the back. An unknown
    // checksum is answered with false.
    EXPECT_TRUE(hidden.restore_automatic(hidden.automatic().back().checksum));
    EXPECT_FALSE(hidden.restore_automatic(QStringLiteral("no such checksum")));
    take_in(QStringLiteral("4"), {Mime::attachment(QStringLiteral("logo.png"), logo, "image/png")});
    EXPECT_EQ(row(QStringLiteral("4"), QStringLiteral("logo.png")).text(QStringLiteral("hidden_reason")), QString());
    ASSERT_EQ(hidden.automatic().size(), 1u);
    EXPECT_EQ(hidden.automatic().front().filename, QStringLiteral("spacer.gif"));
}

// The "<" in the second text agrees with the table of pictures, where exactly 20 KiB is no longer
// small.
TEST(HiddenReasonText, NamesEachReason)
{
    EXPECT_EQ(hidden_reason_text(QLatin1String(HIDDEN_IN_TEXT)), QStringLiteral("картинка из письма"));
    EXPECT_EQ(hidden_reason_text(QLatin1String(HIDDEN_SMALL)), QStringLiteral("маленькая картинка (< 20 КБ)"));
}
