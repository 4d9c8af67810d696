#include "documents.h"
#include "mime_builder.h"
#include "quillby/analysis/parsing.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "temp_root.h"
#include "utf8_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

using namespace quillby;
using namespace quillby::test;

namespace {

const QByteArray DATE = "Wed, 05 Mar 2025 10:20:30 +0300";
const QString FROM = QStringLiteral("Buh <buh@firma.ru>");

QByteArray mail(const Mime& body, const QString& subject = QStringLiteral("Documents"))
{
    return body.message(FROM, subject, DATE);
}

class IntakeFixture : public testing::Test {
protected:
    TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                               "VALUES('a','p','e','h','u')"))
                         .last_insert_id;
    ImapService service{db, root.file(QStringLiteral("staging"))};

    std::vector<Row> attachments(const QString& uid = QStringLiteral("1"))
    {
        return db.query(QStringLiteral("SELECT a.* FROM attachments a JOIN messages m ON m.id=a.message_id "
                                       "WHERE m.uid=? ORDER BY a.attachment_index"),
                        {uid});
    }

    Row message(const QString& uid = QStringLiteral("1"))
    {
        const auto rows = db.query(QStringLiteral("SELECT * FROM messages WHERE uid=?"), {uid});
        return rows.empty() ? Row() : rows.front();
    }

    void mark_processed(const QString& checksum)
    {
        db.execute(QStringLiteral("UPDATE attachments SET status='PROCESSED' WHERE checksum=?"), {checksum});
    }
};

// ---- the walk, file names, content types and payloads ----

struct WalkCase {
    std::string name;
    QByteArray raw;
    // "index|original name|content type|size|staged file name", in index order
    std::vector<std::string> expected;
};

void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntakeWalk : public IntakeFixture, public testing::WithParamInterface<WalkCase> {};

TEST_P(IntakeWalk, StoresEachNamedNode)
{
    const int count = service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), GetParam().raw);
    std::vector<std::string> got;
    for (const Row& r : attachments())
        got.push_back(QStringLiteral("%1|%2|%3|%4|%5")
                          .arg(r.integer(QStringLiteral("attachment_index")))
                          .arg(r.text(QStringLiteral("original_filename")), r.text(QStringLiteral("content_type")))
                          .arg(r.integer(QStringLiteral("size")))
                          .arg(QFileInfo(r.text(QStringLiteral("staging_path"))).fileName())
                          .toStdString());
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(count, static_cast<int>(GetParam().expected.size()));
    EXPECT_FALSE(message().values().isEmpty()) << "the message row is written even without attachments";
}

const QByteArray PDF = "%PDF-1.4 not really\n";

QByteArray attached_mixed()
{
    const QByteArray inner =
        Mime::multipart("mixed", {Mime::text(QStringLiteral("inner")),
                                  Mime::attachment(QStringLiteral("act.pdf"), PDF, "application/pdf")})
            .message(QStringLiteral("x@y.ru"), QStringLiteral("Fwd"), DATE);
    Mime part = Mime::attached_message(inner);
    part.header("Content-Disposition", "attachment; filename=\"fwd.eml\"");
    return mail(Mime::multipart("mixed", {Mime::text(QStringLiteral("see attached")), part}));
}

QByteArray attached_single_part()
{
    const QByteArray inner = Mime::attachment(QStringLiteral("inner.txt"), "abc", "text/plain")
                                 .message(QStringLiteral("x@y.ru"), QStringLiteral("Fwd"), DATE);
    return mail(Mime::multipart(
        "mixed", {Mime::attached_message(inner), Mime::attachment(QStringLiteral("after.txt"), "de", "text/plain")}));
}

QByteArray digest()
{
    const QByteArray inner = Mime::text(QStringLiteral("one")).message(QStringLiteral("x@y.ru"), QStringLiteral("1"));
    Mime child = Mime::attached_message(inner).without("Content-Type");
    child.header("Content-Disposition", "attachment; filename=one.eml");
    return mail(Mime::multipart("digest", {child}));
}

// 118 characters, split into RFC 2231 continuations.
QString long_name()
{
    return QString(S("Очень длинное название документа ") + QString(80, u'x') + QStringLiteral(".txt"));
}

std::string names_expected_first()
{
    return QString(QStringLiteral("1|") + long_name() + QStringLiteral("|text/plain|1|001_") + long_name())
        .toStdString();
}

QByteArray names()
{
    return mail(Mime::multipart(
        "mixed",
        {Mime::attachment(long_name(), "1", "text/plain", TransferEncoding::Base64, NameStyle::Rfc2231),
         Mime::attachment(S("Счет №5.txt"), "2", "text/plain", TransferEncoding::Base64, NameStyle::Rfc2047),
         Mime::attachment(QStringLiteral("only-type.txt"), "3", "text/plain", TransferEncoding::Base64,
                          NameStyle::Plain, "attachment", NamePlace::ContentType),
         Mime::attachment(QStringLiteral("  padded.txt  "), "4", "text/plain"),
         Mime::attachment(QStringLiteral("  "), "5", "text/plain"),
         // Raw 8-bit bytes in windows-1251, no encoding declared.
         Mime::leaf("text/plain", "7").header("Content-Disposition", "attachment; filename=\"\xD1\xF7\xE5\xF2.txt\""),
         Mime::leaf("text/plain", "6").header("Content-Disposition", "inline; filename=\"\"")}));
}

QByteArray content_types()
{
    return mail(Mime::multipart("mixed", {Mime::attachment(QStringLiteral("a.bin"), "1", "Application/PDF"),
                                          Mime::attachment(QStringLiteral("b.bin"), "2", "pdf"),
                                          Mime::attachment(QStringLiteral("c.bin"), "3", "application/pdf/x"),
                                          Mime::attachment(QStringLiteral("d.bin"), "4").without("Content-Type")}));
}

QByteArray encodings()
{
    const QByteArray data = "line one\r\nline two = \xC3\xA9\x01";
    return mail(Mime::multipart(
        "mixed",
        {Mime::attachment(QStringLiteral("b.bin"), data, "application/octet-stream", TransferEncoding::Base64),
         Mime::attachment(QStringLiteral("q.bin"), data, "application/octet-stream", TransferEncoding::QuotedPrintable),
         Mime::attachment(QStringLiteral("uu.bin"), data, "application/octet-stream", TransferEncoding::UUEncode),
         Mime::attachment(QStringLiteral("raw.bin"), "as it stands", "application/octet-stream",
                          TransferEncoding::EightBit),
         // "Hello" without padding and with a stray character: decoded as far as it goes.
         Mime::leaf("application/octet-stream", "SGVs*bG8", TransferEncoding::None)
             .header("Content-Transfer-Encoding", "Base64")
             .header("Content-Disposition", "attachment; filename=damaged.bin")}));
}

// The closing delimiter is the message's last line, without a line break after it: the CRLF before
// it still belongs to the delimiter, not to the part.
QByteArray ending_at_closing_delimiter(const Mime& part)
{
    QByteArray raw = mail(Mime::multipart("mixed", {Mime::text(QStringLiteral("x")), part}));
    raw.chop(2);
    return raw;
}

QByteArray attached_message_at_the_end()
{
    const QByteArray inner =
        Mime::attachment(QStringLiteral("inner.txt"), "abc", "text/plain", TransferEncoding::EightBit)
            .message(QStringLiteral("x@y.ru"), QStringLiteral("Fwd"), DATE);
    return ending_at_closing_delimiter(Mime::attached_message(inner));
}

// Parameters written as senders do, not as the builder would.
QByteArray raw_parameters()
{
    auto part = [](const QByteArray& header, const QByteArray& value) {
        return Mime::leaf("application/pdf", "x").header(header, value);
    };
    return mail(Mime::multipart(
        "mixed",
        {part("Content-Disposition", "attachment; filename*1*=%D1%82.pdf; filename*0*=UTF-8''%D0%A1%D1%87%D0%B5"),
         part("Content-Disposition", "attachment")
             .without("Content-Type")
             .header("Content-Type", "application/pdf;\r\n name*2=\".pdf\";\r\n name*1*=%BA%D1%82;\r\n "
                                     "name*0*=UTF-8''%D0%90%D0"),
         part("Content-Disposition", "attachment; filename*=UTF-8''a%00b.pdf"),
         // A sender that wrote the C string terminator along.
         part("Content-Disposition", "attachment; filename*=UTF-8''report.pdf%00"),
         part("Content-Disposition", "attachment; filename=\"=?UTF-8?Q?c=00d.pdf?=\"")}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntakeWalk,
    testing::Values(
        WalkCase{"NoNamedPart", mail(Mime::text(QStringLiteral("hello"))), {}},
        WalkCase{"SinglePartMessageIsIndexZero",
                 mail(Mime::attachment(QStringLiteral("scan.pdf"), "abc", "Application/PDF")),
                 {"0|scan.pdf|application/pdf|3|000_scan.pdf"}},
        WalkCase{"MixedTextAndPdfIsIndexTwo",
                 mail(Mime::multipart("mixed", {Mime::text(QStringLiteral("body")),
                                                Mime::attachment(S("Счет.pdf"), PDF, "application/pdf")})),
                 {S("2|Счет.pdf|application/pdf|20|002_Счет.pdf").toStdString()}},
        WalkCase{"AfterAlternativeIsIndexFour",
                 mail(Mime::multipart("mixed", {Mime::multipart("alternative",
                                                                {Mime::text(QStringLiteral("body")),
                                                                 Mime::text(QStringLiteral("<p>body</p>"), "html")}),
                                                Mime::attachment(QStringLiteral("a.pdf"), PDF, "application/pdf")})),
                 {"4|a.pdf|application/pdf|20|004_a.pdf"}},
        WalkCase{"InlineLogo",
                 mail(Mime::multipart(
                     "alternative",
                     {Mime::text(QStringLiteral("body")),
                      Mime::multipart("related", {Mime::text(QStringLiteral("<img src=cid:logo>"), "html"),
                                                  Mime::attachment(QStringLiteral("logo.png"), "PNG", "image/png",
                                                                   TransferEncoding::Base64, NameStyle::Plain, "inline")
                                                      .header("Content-ID", "<logo>")})})),
                 {"4|logo.png|image/png|3|004_logo.png"}},
        WalkCase{"AttachedMessageAndItsParts",
                 attached_mixed(),
                 {"2|fwd.eml|message/rfc822|0|002_fwd.eml", "5|act.pdf|application/pdf|20|005_act.pdf"}},
        WalkCase{"AttachedSinglePartMessage",
                 attached_single_part(),
                 {"2|inner.txt|text/plain|3|002_inner.txt", "3|after.txt|text/plain|2|003_after.txt"}},
        WalkCase{"DigestChildDefaultsToMessage", digest(), {"1|one.eml|message/rfc822|0|001_one.eml"}},
        WalkCase{"FileNames",
                 names(),
                 {names_expected_first(), S("2|Счет №5.txt|text/plain|1|002_Счет №5.txt").toStdString(),
                  "3|only-type.txt|text/plain|1|003_only-type.txt", "4|padded.txt|text/plain|1|004_padded.txt",
                  S("6|Счет.txt|text/plain|1|006_Счет.txt").toStdString()}},
        WalkCase{"ContentTypeText",
                 content_types(),
                 {"1|a.bin|application/pdf|1|001_a.bin", "2|b.bin|text/plain|1|002_b.bin",
                  "3|c.bin|text/plain|1|003_c.bin", "4|d.bin|text/plain|1|004_d.bin"}},
        WalkCase{"TransferEncodings",
                 encodings(),
                 {"1|b.bin|application/octet-stream|24|001_b.bin", "2|q.bin|application/octet-stream|24|002_q.bin",
                  "3|uu.bin|application/octet-stream|24|003_uu.bin",
                  "4|raw.bin|application/octet-stream|12|004_raw.bin",
                  "5|damaged.bin|application/octet-stream|5|005_damaged.bin"}},
        WalkCase{"EightBitBodyBeforeFinalDelimiter",
                 ending_at_closing_delimiter(Mime::attachment(QStringLiteral("raw.bin"), "as it stands",
                                                              "application/octet-stream", TransferEncoding::EightBit)),
                 {"2|raw.bin|application/octet-stream|12|002_raw.bin"}},
        WalkCase{"BodyEndingInCrBeforeFinalDelimiter",
                 ending_at_closing_delimiter(Mime::attachment(QStringLiteral("raw.bin"), "as it stands\r",
                                                              "application/octet-stream", TransferEncoding::Binary)),
                 {"2|raw.bin|application/octet-stream|13|002_raw.bin"}},
        WalkCase{"UnencodedBodyBeforeFinalDelimiter",
                 ending_at_closing_delimiter(Mime::attachment(QStringLiteral("raw.bin"), "as it stands",
                                                              "application/octet-stream", TransferEncoding::None)),
                 {"2|raw.bin|application/octet-stream|12|002_raw.bin"}},
        WalkCase{"QuotedPrintableBodyBeforeFinalDelimiter",
                 ending_at_closing_delimiter(Mime::attachment(QStringLiteral("q.bin"), "as it stands",
                                                              "application/octet-stream",
                                                              TransferEncoding::QuotedPrintable)),
                 {"2|q.bin|application/octet-stream|12|002_q.bin"}},
        WalkCase{"Base64BodyBeforeFinalDelimiter",
                 ending_at_closing_delimiter(Mime::attachment(QStringLiteral("b.bin"), "as it stands\r",
                                                              "application/octet-stream", TransferEncoding::Base64)),
                 {"2|b.bin|application/octet-stream|13|002_b.bin"}},
        WalkCase{"AttachedMessageBeforeFinalDelimiter",
                 attached_message_at_the_end(),
                 {"3|inner.txt|text/plain|3|003_inner.txt"}},
        WalkCase{"RawParameters",
                 raw_parameters(),
                 {S("1|Счет.pdf|application/pdf|1|001_Счет.pdf").toStdString(),
                  S("2|Акт.pdf|application/pdf|1|002_Акт.pdf").toStdString(), "3|ab.pdf|application/pdf|1|003_ab.pdf",
                  "4|report.pdf|application/pdf|1|004_report.pdf", "5|cd.pdf|application/pdf|1|005_cd.pdf"}},
        WalkCase{"TwoEqualNames",
                 mail(Mime::multipart("mixed", {Mime::attachment(QStringLiteral("a.txt"), "1", "text/plain"),
                                                Mime::attachment(QStringLiteral("a.txt"), "22", "text/plain")})),
                 {"1|a.txt|text/plain|1|001_a.txt", "2|a.txt|text/plain|2|002_a.txt"}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST_F(IntakeFixture, PayloadsAreStagedDecodedAndHashed)
{
    const QByteArray data = "line one\r\nline two = \xC3\xA9\x01";
    ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), encodings()), 5);
    const auto rows = attachments();
    for (size_t i = 0; i < 3; ++i) {
        QFile file(rows[i].text(QStringLiteral("staging_path")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), data.toStdString())
            << rows[i].text(QStringLiteral("original_filename")).toStdString();
        EXPECT_EQ(rows[i].text(QStringLiteral("checksum")).toStdString(),
                  QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString());
    }
    QFile damaged(rows[4].text(QStringLiteral("staging_path")));
    ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
    EXPECT_EQ(damaged.readAll().toStdString(), "Hello");
}

// As the client leaves a literal too large for memory: in a closed file of its own.
ImapLiteral spilled_literal(const QByteArray& raw, const QString& folder)
{
    ImapLiteral literal;
    literal.size = raw.size();
    literal.file = std::make_shared<QTemporaryFile>(QDir(folder).filePath(QStringLiteral("literal-XXXXXX")));
    EXPECT_TRUE(literal.file->open());
    EXPECT_EQ(literal.file->write(raw), raw.size());
    literal.file->close();
    return literal;
}

QByteArray random_payload(qsizetype size)
{
    std::mt19937 random(size);
    QByteArray data(size, Qt::Uninitialized);
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// Parts many reading pieces long, of sizes that end a piece mid-quantum, each in every transfer encoding,
// from memory and from a spilled file: the staged file holds exactly the payload.
TEST_F(IntakeFixture, LargePartsAreStagedWholeFromMemoryAndFromASpilledMessage)
{
    const QByteArray data = random_payload((qsizetype(1) << 20) + 7);
    const QByteArray sha256 = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    QByteArray raw = mail(Mime::multipart(
        "mixed",
        {Mime::attachment(QStringLiteral("b.bin"), data, "application/octet-stream", TransferEncoding::Base64),
         Mime::attachment(QStringLiteral("q.bin"), data, "application/octet-stream", TransferEncoding::QuotedPrintable),
         Mime::attachment(QStringLiteral("u.bin"), data, "application/octet-stream", TransferEncoding::UUEncode),
         // Ends in CR right before the final delimiter: the CR is the payload's own.
         Mime::attachment(QStringLiteral("r.bin"), QByteArray(data + '\r'), "application/octet-stream",
                          TransferEncoding::Binary)}));
    raw.chop(2); // the closing delimiter is the last line, without a line break of its own
    const std::vector<std::pair<QString, ImapLiteral>> sources = {
        {QStringLiteral("1"),
         [&] {
             ImapLiteral in_memory;
             in_memory.size = raw.size();
             in_memory.bytes = raw;
             return in_memory;
         }()},
        {QStringLiteral("2"), spilled_literal(raw, root.path())}};
    for (const auto& [uid, literal] : sources) {
        ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), uid, literal), 4) << uid.toStdString();
        const auto rows = attachments(uid);
        ASSERT_EQ(rows.size(), 4u);
        for (const Row& row : rows) {
            const QString name = row.text(QStringLiteral("original_filename"));
            const QByteArray expected = name == QLatin1String("r.bin") ? QByteArray(data + '\r') : data;
            QFile staged(row.text(QStringLiteral("staging_path")));
            ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
            const QByteArray bytes = staged.readAll();
            EXPECT_EQ(bytes.size(), expected.size()) << uid.toStdString() << " " << name.toStdString();
            EXPECT_TRUE(bytes == expected) << uid.toStdString() << " " << name.toStdString();
            EXPECT_EQ(row.integer(QStringLiteral("size")), expected.size());
            EXPECT_EQ(row.text(QStringLiteral("checksum")).toLatin1(),
                      QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex());
        }
        EXPECT_EQ(rows.at(0).text(QStringLiteral("checksum")).toLatin1(), sha256);
    }
}

TEST_F(IntakeFixture, SpilledMessageCutShortIsAFileSystemFailureThatStoresNothing)
{
    const QByteArray raw = mail(Mime::attachment(QStringLiteral("a.txt"), "1", "text/plain"));
    ImapLiteral literal = spilled_literal(raw, root.path());
    literal.size += 10; // the client counted more than reached the file
    EXPECT_THROW(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), literal),
                 FileSystemError);
    EXPECT_TRUE(message().values().isEmpty());
}

TEST_F(IntakeFixture, StagingLayoutUsesAccountSafeMailboxAndUid)
{
    const QString mailbox = S("Входящие/Счета: 2025");
    ASSERT_EQ(service.store_message(account, mailbox, QStringLiteral("345"),
                                    mail(Mime::multipart("mixed", {Mime::text(QStringLiteral("x")),
                                                                   Mime::attachment(S("Счет?.pdf"), PDF)}))),
              1);
    const Row row = attachments(QStringLiteral("345")).at(0);
    const QString expected = QDir::toNativeSeparators(
        QDir(service.staging_root()).filePath(QString::number(account) + S("/Входящие_Счета_ 2025/345/002_Счет_.pdf")));
    EXPECT_EQ(row.text(QStringLiteral("staging_path")).toStdString(), expected.toStdString());
    EXPECT_TRUE(QFileInfo(expected).isAbsolute());
    EXPECT_TRUE(QFileInfo::exists(expected));
    EXPECT_EQ(message(QStringLiteral("345")).text(QStringLiteral("mailbox")).toStdString(), mailbox.toStdString());
    EXPECT_EQ(row.text(QStringLiteral("original_filename")).toStdString(), S("Счет?.pdf").toStdString());
}

TEST_F(IntakeFixture, IndexAboveNinetyNineKeepsAllDigits)
{
    std::vector<Mime> parts;
    for (int i = 0; i < 1000; ++i)
        parts.push_back(Mime::text(QStringLiteral("x")));
    parts.push_back(Mime::attachment(QStringLiteral("late.txt"), "z", "text/plain"));
    ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"),
                                    mail(Mime::multipart("mixed", std::move(parts)))),
              1);
    EXPECT_EQ(QFileInfo(attachments().at(0).text(QStringLiteral("staging_path"))).fileName().toStdString(),
              "1001_late.txt");
}

// ---- message row ----

TEST_F(IntakeFixture, MessageRowTakesFirstHeadersDecoded)
{
    const QByteArray raw = "From: =?UTF-8?B?0JjQstCw0L0=?= <Ivan@Firma.RU>\r\n"
                           "Subject: =?UTF-8?B?0KHRh9C10YIg?= =?UTF-8?B?0L3QsCDQvtC/0LvQsNGC0YM=?=\r\n"
                           "Subject: second\r\n"
                           "Date: Wed, 05 Mar 2025 10:20:30 +0300\r\n"
                           "Date: Thu, 06 Mar 2025 10:20:30 +0300\r\n"
                           "\r\nbody\r\n";
    ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 0);
    const Row m = message();
    EXPECT_EQ(m.text(QStringLiteral("subject")).toStdString(), "Счет на оплату");
    EXPECT_EQ(m.text(QStringLiteral("sender")).toStdString(), "ivan@firma.ru");
    EXPECT_EQ(m.text(QStringLiteral("received_at")).toStdString(), "2025-03-05T07:20:30+00:00");
    EXPECT_EQ(m.integer(QStringLiteral("account_id")), account);
    EXPECT_EQ(m.integer(QStringLiteral("processed")), 0);
}

TEST_F(IntakeFixture, FoldedAndEightBitHeadersBecomeText)
{
    const QByteArray raw = "From: \"Petrov, Ivan\" <x@y.ru>\r\n"
                           "Subject: A long subject\r\n folded \xD1\xF7\xE5\xF2\r\n"
                           "\r\nbody\r\n";
    service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw);
    EXPECT_EQ(message().text(QStringLiteral("subject")).toStdString(), "A long subject folded Счет");
    EXPECT_EQ(message().text(QStringLiteral("sender")).toStdString(), "x@y.ru");
}

TEST_F(IntakeFixture, UnquotedCommaInDisplayNameGivesEmptySender)
{
    service.store_message(
        account, QStringLiteral("INBOX"), QStringLiteral("1"),
        Mime::text(QStringLiteral("x")).message(S("Петров, Иван <x@y.ru>"), QStringLiteral("s"), DATE));
    // On the wire the comma sits inside an encoded word; it is bare once decoded.
    EXPECT_EQ(message().text(QStringLiteral("sender")).toStdString(), "");
    EXPECT_FALSE(message().is_null(QStringLiteral("sender")));
}

TEST_F(IntakeFixture, MissingDateIsIntakeTimeWithMicroseconds)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"),
                          Mime::text(QStringLiteral("x")).message(FROM, QStringLiteral("s")));
    const QString text = message().text(QStringLiteral("received_at"));
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\+00:00$"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    const QDateTime stored = QDateTime::fromString(text.left(23), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const QDateTime utc(stored.date(), stored.time(), Qt::UTC);
    EXPECT_GE(utc.msecsTo(before), -5000);
    EXPECT_LE(utc.msecsTo(before), 1000);
}

TEST_F(IntakeFixture, SecondCallWritesNothing)
{
    const QByteArray raw = mail(Mime::multipart(
        "mixed", {Mime::text(QStringLiteral("x")), Mime::attachment(QStringLiteral("a.txt"), "1", "text/plain")}));
    ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("7"), raw), 1);
    const QString staged = attachments(QStringLiteral("7")).at(0).text(QStringLiteral("staging_path"));
    ASSERT_TRUE(QFile::remove(staged));
    EXPECT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("7"), raw), 0);
    EXPECT_FALSE(QFileInfo::exists(staged)) << "no file is touched for a stored message";
    EXPECT_EQ(db.query(QStringLiteral("SELECT id FROM messages")).size(), 1u);
    EXPECT_EQ(db.query(QStringLiteral("SELECT id FROM attachments")).size(), 1u);
    // Another UID is another message, with its own attachments.
    EXPECT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("8"), raw), 1);
    // Another mailbox is another message too, but the same message kept in a second mailbox lists its
    // documents once: its row is stored, its attachments are not repeated.
    EXPECT_EQ(service.store_message(account, QStringLiteral("Archive"), QStringLiteral("7"), raw), 0);
    EXPECT_EQ(db.query(QStringLiteral("SELECT id FROM messages")).size(), 3u);
    EXPECT_EQ(db.query(QStringLiteral("SELECT id FROM attachments")).size(), 2u);
}

// ---- statuses and analysis ----

TEST_F(IntakeFixture, DangerousAndDuplicateStatuses)
{
    const QByteArray twin = "same bytes";
    auto single = [&](const QString& name, const QByteArray& data, const QString& uid) {
        return service.store_message(account, QStringLiteral("INBOX"), uid,
                                     mail(Mime::attachment(name, data, "application/octet-stream")));
    };
    single(QStringLiteral("first.txt"), twin, QStringLiteral("1"));
    single(QStringLiteral("other.txt"), "new only", QStringLiteral("2"));
    mark_processed(attachments(QStringLiteral("1")).at(0).text(QStringLiteral("checksum")));

    single(QStringLiteral("Act.exe"), twin, QStringLiteral("3"));
    single(QStringLiteral("copy.txt"), twin, QStringLiteral("4"));
    single(QStringLiteral("copy2.txt"), "new only", QStringLiteral("5"));
    single(QStringLiteral("run.JS"), "x", QStringLiteral("6"));

    const Row exe = attachments(QStringLiteral("3")).at(0);
    EXPECT_EQ(exe.text(QStringLiteral("status")).toStdString(), "DANGEROUS");
    EXPECT_EQ(exe.text(QStringLiteral("category")).toStdString(), "Act");
    EXPECT_EQ(exe.text(QStringLiteral("confidence")).toStdString(), "LOW");
    EXPECT_TRUE(QFileInfo::exists(exe.text(QStringLiteral("staging_path"))));
    EXPECT_EQ(attachments(QStringLiteral("4")).at(0).text(QStringLiteral("status")).toStdString(), "DUPLICATE");
    EXPECT_EQ(attachments(QStringLiteral("5")).at(0).text(QStringLiteral("status")).toStdString(), "NEW");
    EXPECT_EQ(attachments(QStringLiteral("6")).at(0).text(QStringLiteral("status")).toStdString(), "DANGEROUS");

    // Undoing the processed twin does not revisit a decided status.
    db.execute(QStringLiteral("UPDATE attachments SET status='NEW' WHERE status='PROCESSED'"));
    EXPECT_EQ(attachments(QStringLiteral("4")).at(0).text(QStringLiteral("status")).toStdString(), "DUPLICATE");
}

struct AnalysisCase {
    std::string name;
    QString file_name;
    // "category|confidence|status"
    std::string expected;
};

void PrintTo(const AnalysisCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntakeAnalysis : public IntakeFixture, public testing::WithParamInterface<AnalysisCase> {};

TEST_P(IntakeAnalysis, CategoryConfidenceStatus)
{
    ASSERT_EQ(service.store_message(
                  account, QStringLiteral("INBOX"), QStringLiteral("1"),
                  mail(Mime::attachment(GetParam().file_name, "no document text here", "application/octet-stream"),
                       QString())),
              1);
    const Row r = attachments().at(0);
    EXPECT_EQ(QString(r.text(QStringLiteral("category")) + u'|' + r.text(QStringLiteral("confidence")) + u'|' +
                      r.text(QStringLiteral("status")))
                  .toStdString(),
              GetParam().expected);
    for (const char* column : {"company", "document_number", "document_date", "amount", "currency"})
        EXPECT_FALSE(r.is_null(QString::fromLatin1(column)));
}

INSTANTIATE_TEST_SUITE_P(Table, IntakeAnalysis,
                         testing::Values(
                             // Extraction of these yields no text, but the classification is not forced down.
                             AnalysisCase{"ImageKeepsClassification", QStringLiteral("photo.JPG"), "Image|HIGH|NEW"},
                             AnalysisCase{"ZipKeepsClassification", S("Акт.zip"), "Act|HIGH|NEW"},
                             // No extraction: category of the first classification, confidence LOW.
                             AnalysisCase{"UnknownExtensionLow", S("Счет.html"), "Invoice|LOW|NEW"},
                             AnalysisCase{"NameEndingInDot", S("Счет."), "Invoice|LOW|NEW"},
                             AnalysisCase{"NameStartingWithDot", QStringLiteral(".xlsx"), "Other|LOW|NEW"},
                             AnalysisCase{"NoExtension", QStringLiteral("report"), "Report|LOW|NEW"}),
                         [](const testing::TestParamInfo<AnalysisCase>& info) { return info.param.name; });

TEST_F(IntakeFixture, UpperCasePdfIsExtractedAndAnalysed)
{
    const QByteArray pdf = make_pdf({S("Счет на оплату № 4521 от 05.03.2025\nИтого к оплате: 1 500,00 руб.")});
    ASSERT_EQ(service.store_message(
                  account, QStringLiteral("INBOX"), QStringLiteral("1"),
                  mail(Mime::multipart("mixed", {Mime::text(QStringLiteral("x")),
                                                 Mime::attachment(QStringLiteral("SCAN.PDF"), pdf, "application/pdf")}),
                       QString())),
              1);
    const Row r = attachments().at(0);
    // Only the text names the invoice: the file name and the empty subject do not.
    EXPECT_EQ(r.text(QStringLiteral("category")).toStdString(), "Invoice");
    EXPECT_EQ(r.text(QStringLiteral("confidence")).toStdString(), "MEDIUM");
    const DocumentFields fields =
        extract_fields(extract_text(r.text(QStringLiteral("staging_path"))), QStringLiteral("SCAN.PDF"));
    EXPECT_FALSE(fields.document_number.isEmpty());
    EXPECT_EQ(r.text(QStringLiteral("document_number")).toStdString(), fields.document_number.toStdString());
    EXPECT_EQ(r.text(QStringLiteral("amount")).toStdString(), fields.amount.toStdString());
    EXPECT_EQ(r.text(QStringLiteral("document_date")).toStdString(), fields.document_date.toStdString());
}

TEST_F(IntakeFixture, NameCutInStagingKeepsItsExtensionAndIsRead)
{
    const QByteArray pdf = make_pdf({S("Акт № 77 от 01.02.2025")});
    const QString name = S("Счет ") + QString(121, u'a') + QStringLiteral(".pdf"); // 130 characters
    ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"),
                                    mail(Mime::attachment(name, pdf, "application/pdf"), QString())),
              1);
    const Row r = attachments().at(0);
    EXPECT_EQ(r.text(QStringLiteral("original_filename")).toStdString(), name.toStdString());
    EXPECT_EQ(QFileInfo(r.text(QStringLiteral("staging_path"))).fileName().toStdString(),
              QString(QStringLiteral("000_") + name.left(116) + QStringLiteral(".pdf")).toStdString());
    // The staged copy is still a .pdf, so its text is read; the file name's "Счет" decides the type.
    EXPECT_EQ(r.text(QStringLiteral("category")).toStdString(), "Invoice");
    EXPECT_EQ(r.text(QStringLiteral("confidence")).toStdString(), "HIGH");
    EXPECT_EQ(r.text(QStringLiteral("document_number")).toStdString(), "77");
}

TEST_F(IntakeFixture, RunsOnAWorkerThreadWithItsOwnConnection)
{
    int count = -1;
    std::thread worker([&] {
        count = service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"),
                                      mail(Mime::attachment(QStringLiteral("a.txt"), "1", "text/plain")));
    });
    worker.join();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(attachments().size(), 1u);
}

// ---- failures ----

TEST_F(IntakeFixture, MalformedMessagesNeverFailIntake)
{
    const std::vector<QByteArray> inputs = {
        QByteArray(),
        "\x00\xFF garbage without headers",
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Disposition: attachment; filename=a.txt\r\n"
        "\r\nunterminated",
        "Subject: =?UTF-8?B?\r\nFrom: <<<\r\nDate: 99 Foo 99999 99:99\r\nContent-Type: /\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename*0*=bad''%ZZ\r\n\r\n====",
    };
    int uid = 0;
    for (const QByteArray& raw : inputs) {
        const QString id = QString::number(++uid);
        EXPECT_NO_THROW(service.store_message(account, QStringLiteral("INBOX"), id, raw)) << uid;
        EXPECT_FALSE(message(id).values().isEmpty()) << uid;
    }
    const auto partial = attachments(QStringLiteral("3"));
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.at(0).text(QStringLiteral("original_filename")).toStdString(), "a.txt");
}

TEST_F(IntakeFixture, FileSystemFailureLeavesNothingAndTheNextIntakeTakesItIn)
{
    // A file where the account's folder belongs.
    const QString blocker = QDir(service.staging_root()).filePath(QString::number(account));
    write_file(blocker, "blocker");
    const QByteArray raw =
        mail(Mime::multipart("mixed", {Mime::attachment(QStringLiteral("a.txt"), "1", "text/plain"),
                                       Mime::attachment(QStringLiteral("b.txt"), "2", "text/plain")}));
    EXPECT_THROW(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), FileSystemError);
    EXPECT_TRUE(message().values().isEmpty());
    EXPECT_TRUE(db.query(QStringLiteral("SELECT id FROM attachments")).empty());

    ASSERT_TRUE(QFile::remove(blocker));
    EXPECT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 2);
    EXPECT_EQ(attachments().size(), 2u);
}

TEST_F(IntakeFixture, FilesLeftByACutIntakeAreReplaced)
{
    // What a kill between staging and the commit leaves: a temporary file and a stale staged one.
    const QString folder = QDir(service.staging_root()).filePath(QString::number(account) + QStringLiteral("/INBOX/1"));
    write_file(QDir(folder).filePath(QStringLiteral(".part-1.tmp")), "half");
    write_file(QDir(folder).filePath(QStringLiteral("007_old.txt")), "stale");
    const QByteArray raw = mail(Mime::attachment(QStringLiteral("a.txt"), "fresh", "text/plain"));
    EXPECT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 1);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("000_a.txt")});
}

TEST_F(IntakeFixture, LongCjkNameIsStagedWithinTheNameLimit)
{
    const QString name = QString(QString(QStringLiteral("文")).repeated(100) + QStringLiteral(".txt"));
    const QByteArray raw = mail(Mime::attachment(name, "text", "text/plain"));
    ASSERT_EQ(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 1);
    const Row row = attachments().front();
    EXPECT_EQ(row.text(QStringLiteral("original_filename")), name);
    const QString staged = QFileInfo(row.text(QStringLiteral("staging_path"))).fileName();
    EXPECT_TRUE(staged.startsWith(QStringLiteral("000_"))) << staged.toStdString();
    EXPECT_TRUE(staged.endsWith(QStringLiteral(".txt"))) << staged.toStdString();
    EXPECT_LE(staged.toUtf8().size(), 255);
    EXPECT_TRUE(QFileInfo::exists(row.text(QStringLiteral("staging_path"))));
}

TEST_F(IntakeFixture, HostileDocumentIsGivenUpAndIntakeGoesOn)
{
    TextExtractorOptions limits;
    limits.time_limit = std::chrono::milliseconds(1500);
    limits.memory_limit_mib = 256;
    ImapService limited(db, root.file(QStringLiteral("staging")), {}, limits);
    const QByteArray raw = mail(Mime::multipart(
        "mixed",
        {Mime::attachment(QStringLiteral("Счет 17.pdf"), make_pdf_text_operators(300000), "application/pdf"),
         Mime::attachment(QStringLiteral("doc.pdf"),
                          make_pdf({QStringLiteral("Акт выполненных работ № 5 от 01.02.2025")}), "application/pdf")}));
    ASSERT_EQ(limited.store_message(account, QStringLiteral("INBOX"), QStringLiteral("1"), raw), 2);
    const auto rows = attachments();
    // The hostile one is stored on what its name says; the next document is read as usual.
    EXPECT_EQ(rows.at(0).text(QStringLiteral("status")), QStringLiteral("NEW"));
    EXPECT_EQ(rows.at(0).text(QStringLiteral("category")), QStringLiteral("Invoice"));
    EXPECT_EQ(rows.at(1).text(QStringLiteral("category")), QStringLiteral("Act")) << "read from the text alone";
}

TEST_F(IntakeFixture, UidThatIsNotDigitsIsRefusedBeforeAnyWrite)
{
    const QByteArray raw = mail(Mime::attachment(QStringLiteral("a.txt"), "1", "text/plain"));
    EXPECT_THROW(service.store_message(account, QStringLiteral("INBOX"), QStringLiteral("../../x"), raw),
                 InvalidValueError);
    EXPECT_TRUE(db.query(QStringLiteral("SELECT id FROM messages")).empty());
}

} // namespace
