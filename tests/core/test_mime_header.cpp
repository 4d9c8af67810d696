#include "mime_builder.h"
#include "quillby/mail/mime_header.h"
#include "utf8_text.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <glib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

using namespace quillby;
using quillby::test::S;

namespace {

// Local time is five hours east of UTC for the whole program, so "-0000" and zone-less dates have a
// known meaning. Set before main so that nothing has read the zone yet.
const bool fixed_zone = [] {
    setenv("TZ", "QLB-05", 1);
    tzset();
    return true;
}();

template <class T>
std::string row_name(const testing::TestParamInfo<T>& info)
{
    return info.param.name;
}

// Rows print as their names, not as bytes.
#define PRINT_ROW_NAME(Row)                                                                                            \
    void PrintTo(const Row& row, std::ostream* os)                                                                     \
    {                                                                                                                  \
        *os << row.name;                                                                                               \
    }

// ---- decoded ----

struct DecodedCase {
    std::string name;
    QString input;
    QString expected;
};
PRINT_ROW_NAME(DecodedCase)

class Decoded : public testing::TestWithParam<DecodedCase> {};

TEST_P(Decoded, Value)
{
    EXPECT_EQ(decoded(GetParam().input).toStdString(), GetParam().expected.toStdString());
}

QString word(const char* text, const char* charset = "UTF-8", char encoding = 'B')
{
    return QString::fromLatin1(test::encoded_word(S(text), charset, encoding));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decoded,
    testing::Values(
        DecodedCase{"PlainTextUnchanged", QStringLiteral("  Invoice  no. 5 =? ?= "),
                    QStringLiteral("  Invoice  no. 5 =? ?= ")},
        // A padded word followed by another of the same charset: both words count.
        DecodedCase{"WordsAfterPaddedBase64Kept", word("Счет ") + QStringLiteral(" ") + word("а"), S("Счет а")},
        DecodedCase{"SpaceBetweenAdjacentWordsDropped", word("Акт") + QStringLiteral(" \t ") + word("№5"), S("Акт№5")},
        DecodedCase{"SpaceNextToPlainTextKept",
                    QStringLiteral("Re: ") + word("a", "UTF-8", 'Q') + QStringLiteral(" b ") + word("c", "UTF-8", 'Q'),
                    QStringLiteral("Re: a b c")},
        DecodedCase{"QWithUnderscoresAndHex", QStringLiteral("=?ISO-8859-1?Q?caf=E9_au_lait?="),
                    QString::fromUtf8("café au lait")},
        DecodedCase{"LowerCaseEncodingLetter", QStringLiteral("=?utf-8?b?0JDQutGC?="), S("Акт")},
        DecodedCase{"Windows1251", word("Договор", "windows-1251"), S("Договор")},
        DecodedCase{"Koi8rQ", word("Отчет", "KOI8-R", 'Q'), S("Отчет")},
        DecodedCase{"CharacterSplitAcrossWords", QStringLiteral("=?UTF-8?B?0A==?= =?UTF-8?B?kA==?="), S("А")},
        // Each word shifts back to ASCII at its end; joined, the shift meets the next word's shift.
        DecodedCase{"Iso2022JpAdjacentWords",
                    word("日本", "ISO-2022-JP") + QStringLiteral(" ") + word("語の", "ISO-2022-JP", 'Q') +
                        QStringLiteral("\r\n ") + word("文書", "ISO-2022-JP"),
                    S("日本語の文書")},
        DecodedCase{"MissingPaddingTolerated", QStringLiteral("=?UTF-8?B?0JA?="), S("А")},
        DecodedCase{"Rfc2231LanguageIgnored", QStringLiteral("=?UTF-8*ru?Q?=D0=90?="), S("А")},
        DecodedCase{"UnknownCharsetUnchanged", QStringLiteral("x =?x-no-such-set?B?0JA=?= y"),
                    QStringLiteral("x =?x-no-such-set?B?0JA=?= y")},
        DecodedCase{"DamagedBase64Unchanged", QStringLiteral("=?UTF-8?B?0J!A?= =?UTF-8?B?0JA=?="),
                    QStringLiteral("=?UTF-8?B?0J!A?= =?UTF-8?B?0JA=?=")},
        DecodedCase{"NullGivesEmpty", QString(), QStringLiteral("")}),
    row_name<DecodedCase>);

TEST(Decoded, NullGivesNonNullEmptyText)
{
    const QString result = decoded(QString());
    EXPECT_FALSE(result.isNull());
    EXPECT_TRUE(result.isEmpty());
}

// ---- structured header parameters ----

struct ParameterCase {
    std::string name;
    QByteArray header; // unfolded value of Content-Disposition or Content-Type
    std::optional<QString> expected;
};
PRINT_ROW_NAME(ParameterCase)

class Parameter : public testing::TestWithParam<ParameterCase> {};

TEST_P(Parameter, FileName)
{
    const std::optional<QString> got = mime::header_parameter(GetParam().header, "filename");
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << got.value_or(QString()).toStdString();
    if (got) {
        EXPECT_EQ(got->toStdString(), GetParam().expected->toStdString());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Parameter,
    testing::Values(
        ParameterCase{"QuotedWithEscapes", "attachment; filename=\"a\\\"b.pdf\";", QStringLiteral("a\"b.pdf")},
        ParameterCase{"NameCaseAndSpacesAroundEquals", "attachment; FILENAME = \"A.pdf\" ", QStringLiteral("A.pdf")},
        ParameterCase{"UnquotedWithSpaces", "attachment;filename=a b.pdf;size=3", QStringLiteral("a b.pdf")},
        ParameterCase{"SemicolonInsideQuotes", "attachment; x=\"a;filename=b\"; filename=c.pdf",
                      QStringLiteral("c.pdf")},
        ParameterCase{"SectionsOutOfOrder", "attachment; filename*1*=%D1%82.pdf; filename*0*=UTF-8''%D0%A1%D1%87%D0%B5",
                      S("Счет.pdf")},
        ParameterCase{"SectionsSortedAsNumbers",
                      "attachment; filename*10=k; filename*2=c; filename*0=a; filename*1=b; filename*3=d; "
                      "filename*4=e; filename*5=f; filename*6=g; filename*7=h; filename*8=i; filename*9=j",
                      QStringLiteral("abcdefghijk")},
        ParameterCase{"CharacterSplitAcrossSections", "attachment; filename*0*=UTF-8''%D0; filename*1*=%90.pdf",
                      S("А.pdf")},
        ParameterCase{"PlainAndEncodedSections", "attachment; filename*0=\"part one \"; filename*1*=%D0%90.pdf",
                      S("part one А.pdf")},
        ParameterCase{"ExtendedPreferredOverPlain", "attachment; filename=\"_.pdf\"; filename*=UTF-8''%D0%90.pdf",
                      S("А.pdf")},
        ParameterCase{"LanguageIgnored", "attachment; filename*=UTF-8'ru'%D0%90.pdf", S("А.pdf")},
        ParameterCase{"QuotedExtendedValue", "attachment; filename*=\"UTF-8''%D0%90.pdf\"", S("А.pdf")},
        ParameterCase{"Windows1251Charset", "attachment; filename*=windows-1251''%D1%F7%E5%F2.pdf", S("Счет.pdf")},
        ParameterCase{"UnknownCharsetTakesHeaderRule", "attachment; filename*=x-unknown''%D1%F7%E5%F2.pdf",
                      S("Счет.pdf")},
        ParameterCase{"BadEscapeKept", "attachment; filename*=UTF-8''a%ZZb.pdf", QStringLiteral("a%ZZb.pdf")},
        // The parameter itself keeps the NUL; intake decides what a file name does with it.
        ParameterCase{"NulDoesNotCut", "attachment; filename*=UTF-8''a%00b.pdf",
                      QStringView(u"a\0b.pdf", 7).toString()},
        ParameterCase{"EightBitWindows1251", "attachment; filename=\"\xD1\xF7\xE5\xF2.pdf\"", S("Счет.pdf")},
        ParameterCase{"EightBitUtf8", "attachment; filename=\xD0\xA1\xD1\x87.pdf", S("Сч.pdf")},
        ParameterCase{"UnterminatedQuote", "attachment; filename=\"open.pdf", QStringLiteral("open.pdf")},
        ParameterCase{"EmptyIsPresent", "inline; filename=\"\"", QStringLiteral("")},
        ParameterCase{"OtherParameterOnly", "attachment; name=a.pdf; filenames=b.pdf", std::nullopt},
        // The first item is the disposition type, never a parameter.
        ParameterCase{"NoType", "filename=a.pdf", std::nullopt}),
    row_name<ParameterCase>);

// ---- sender ----

struct SenderCase {
    std::string name;
    QString from;
    QString expected;
};
PRINT_ROW_NAME(SenderCase)

class Sender : public testing::TestWithParam<SenderCase> {};

TEST_P(Sender, Address)
{
    EXPECT_EQ(mime::sender_address(GetParam().from).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sender,
    testing::Values(
        SenderCase{"BareAddress", QStringLiteral("ivan@example.org"), QStringLiteral("ivan@example.org")},
        SenderCase{"NameAddrCaseFolded", QStringLiteral("Ivan Petrov <Ivan.Petrov@Example.ORG>"),
                   QStringLiteral("ivan.petrov@example.org")},
        SenderCase{"FullCaseFolding", S("Straße <STRAßE@X.DE>"), QStringLiteral("strasse@x.de")},
        SenderCase{"CyrillicDisplayName", S("Иван Петров <buh@firma.ru>"), QStringLiteral("buh@firma.ru")},
        SenderCase{"QuotedCommaInName", QStringLiteral("\"Petrov, Ivan\" <x@y.ru>"), QStringLiteral("x@y.ru")},
        SenderCase{"UnquotedCommaInName", QStringLiteral("Petrov, Ivan <x@y.ru>"), QString()},
        SenderCase{"TwoAddresses", QStringLiteral("a@x.ru, b@x.ru"), QString()},
        SenderCase{"EmptyMembersIgnored", QStringLiteral(" , a@x.ru ,"), QStringLiteral("a@x.ru")},
        SenderCase{"NestedComments", QStringLiteral("Ivan (boss (really)) <x@y.ru> (work)"), QStringLiteral("x@y.ru")},
        SenderCase{"UnclosedParenthesis", QStringLiteral("Ivan (boss <x@y.ru>"), QString()},
        SenderCase{"StrayClosingParenthesis", QStringLiteral("Ivan) <x@y.ru>"), QString()},
        SenderCase{"DottedDisplayName", QStringLiteral("John Q. Public <JQP@x.org>"), QStringLiteral("jqp@x.org")},
        SenderCase{"GroupOfOne", QStringLiteral("Team: a@x.ru;"), QStringLiteral("a@x.ru")},
        SenderCase{"EmptyGroup", QStringLiteral("Undisclosed recipients:;"), QString()},
        SenderCase{"QuotedLocalPart", QStringLiteral("<\"Ivan P\"@x.ru>"), QStringLiteral("\"ivan p\"@x.ru")},
        SenderCase{"NullAddress", QStringLiteral("<>"), QString()},
        SenderCase{"NoDomain", QStringLiteral("MAILER-DAEMON"), QString()},
        SenderCase{"UnclosedAngle", QStringLiteral("Ivan <x@y.ru"), QString()},
        SenderCase{"Empty", QString(), QString()}),
    row_name<SenderCase>);

// ---- date ----

struct DateCase {
    std::string name;
    QString date;
    std::string expected; // "" when unparseable
};
PRINT_ROW_NAME(DateCase)

class Date : public testing::TestWithParam<DateCase> {};

TEST_P(Date, Utc)
{
    const auto utc = mime::parse_date(GetParam().date);
    EXPECT_EQ(utc ? mime::iso_utc(*utc).toStdString() : std::string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Date,
    testing::Values(
        DateCase{"NumericZone", QStringLiteral("Wed, 05 Mar 2025 10:20:30 +0300"), "2025-03-05T07:20:30+00:00"},
        DateCase{"WesternZoneCrossesMidnight", QStringLiteral("5 Mar 2025 22:00:00 -0330"),
                 "2025-03-06T01:30:00+00:00"},
        DateCase{"Gmt", QStringLiteral("5 Mar 2025 10:20:30 GMT"), "2025-03-05T10:20:30+00:00"},
        DateCase{"Est", QStringLiteral("5 Mar 2025 10:20:30 EST"), "2025-03-05T15:20:30+00:00"},
        DateCase{"MinusZeroIsLocal", QStringLiteral("Wed, 05 Mar 2025 10:20:30 -0000"), "2025-03-05T05:20:30+00:00"},
        DateCase{"MissingZoneIsLocal", QStringLiteral("05 Mar 2025 10:20:30"), "2025-03-05T05:20:30+00:00"},
        DateCase{"UnknownZoneIsLocal", QStringLiteral("05 Mar 2025 10:20:30 MSK"), "2025-03-05T05:20:30+00:00"},
        DateCase{"TwoDigitYearNoSeconds", QStringLiteral("Wed, 05 Mar 25 10:20 +0100"), "2025-03-05T09:20:00+00:00"},
        DateCase{"CrossesYear", QStringLiteral("Sat, 01 Jan 2000 00:30:00 +0100"), "1999-12-31T23:30:00+00:00"},
        DateCase{"CommentsAndFolding", QStringLiteral("Wed, 05 Mar 2025 (day)\r\n 10:20:30 +0300 (MSK)"),
                 "2025-03-05T07:20:30+00:00"},
        DateCase{"MonthBeforeDay", QStringLiteral("Mar 05 2025 10:20:30 +0000"), "2025-03-05T10:20:30+00:00"},
        DateCase{"ImpossibleDay", QStringLiteral("31 Feb 2025 10:00:00 +0000"), ""},
        DateCase{"HourOutOfRange", QStringLiteral("1 Feb 2025 24:00:00 +0000"), ""},
        DateCase{"UnbalancedComment", QStringLiteral("1 Feb 2025 10:00:00 +0000 (x"), ""},
        DateCase{"Garbage", QStringLiteral("yesterday"), ""}),
    row_name<DateCase>);

TEST(ReceivedAt, ParsedDateHasNoFraction)
{
    EXPECT_EQ(mime::received_at(QStringLiteral("Wed, 05 Mar 2025 10:20:30 +0300")).toStdString(),
              "2025-03-05T07:20:30+00:00");
}

TEST(ReceivedAt, MissingOrBadDateIsNowInUtcWithMicroseconds)
{
    const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"));
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    int with_fraction = 0;
    for (const auto& header : {std::optional<QString>(), std::optional<QString>(QStringLiteral("garbage"))}) {
        const QString text = mime::received_at(header);
        ASSERT_TRUE(form.match(text).hasMatch()) << text.toStdString();
        with_fraction += text.contains(u'.') ? 1 : 0;
        const QDateTime parsed = QDateTime::fromString(text.left(19), Qt::ISODate);
        QDateTime utc(parsed.date(), parsed.time(), Qt::UTC);
        EXPECT_GE(utc, before.addSecs(-1)) << text.toStdString();
        EXPECT_LE(utc, QDateTime::currentDateTimeUtc().addSecs(1)) << text.toStdString();
    }
    EXPECT_GE(with_fraction, 1); // both at a whole microsecond: one chance in 10^12
}

// ---- transfer and raw header bytes ----

struct BytesCase {
    std::string name;
    QByteArray input;
    QByteArray expected;
};
PRINT_ROW_NAME(BytesCase)

class LenientBase64 : public testing::TestWithParam<BytesCase> {};

TEST_P(LenientBase64, Decodes)
{
    EXPECT_EQ(mime::decode_base64_lenient(GetParam().input).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Table, LenientBase64,
                         testing::Values(BytesCase{"Padded", "SGVsbG8=", "Hello"},
                                         BytesCase{"Unpadded", "SGVsbG8", "Hello"},
                                         BytesCase{"Lines", "SGVs\r\nbG8g\r\nV29y\r\nbGQ=\r\n", "Hello World"},
                                         BytesCase{"ConcatenatedBlocks", "SGVsbG8=V29ybGQ=", "HelloWorld"},
                                         BytesCase{"GarbageSkipped", "SG*Vs bG8!", "Hello"},
                                         BytesCase{"LoneTrailingCharacter", "SGVsbG8gV", "Hello "},
                                         BytesCase{"Empty", "", ""}),
                         row_name<BytesCase>);

// The decoder as it first was, a character at a time: the reference the block-wise one must match.
QByteArray reference_base64(const QByteArray& encoded)
{
    static const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray out;
    quint32 acc = 0;
    int count = 0;
    auto flush = [&] {
        if (count == 2) {
            out.append(static_cast<char>((acc >> 4) & 0xFF));
        } else if (count == 3) {
            out.append(static_cast<char>((acc >> 10) & 0xFF));
            out.append(static_cast<char>((acc >> 2) & 0xFF));
        }
        acc = 0;
        count = 0;
    };
    for (const char c : encoded) {
        if (c == '=') {
            flush();
            continue;
        }
        const qsizetype v = alphabet.indexOf(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<quint32>(v);
        if (++count == 4) {
            out.append(static_cast<char>((acc >> 16) & 0xFF));
            out.append(static_cast<char>((acc >> 8) & 0xFF));
            out.append(static_cast<char>(acc & 0xFF));
            acc = 0;
            count = 0;
        }
    }
    flush();
    return out;
}

// Mostly alphabet characters, as a body is, with line breaks, padding in odd places, other bytes and
// runs of junk that break the quanta apart.
QByteArray hostile_base64(std::mt19937& random)
{
    static const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const int length = std::uniform_int_distribution<int>(0, 600)(random);
    QByteArray text;
    for (int i = 0; i < length; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 99)(random);
        if (kind < 80)
            text += alphabet.at(std::uniform_int_distribution<int>(0, 63)(random));
        else if (kind < 86)
            text += "\r\n";
        else if (kind < 92)
            text += '=';
        else
            text += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    }
    return text;
}

TEST(LenientBase64, BlockWiseDecodingMatchesTheCharacterWiseReferenceInAnyPieces)
{
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 2000; ++round) {
        const QByteArray input = hostile_base64(random);
        const std::string expected = reference_base64(input).toStdString();
        ASSERT_EQ(mime::decode_base64_lenient(input).toStdString(), expected) << "seed " << seed;

        // The same input cut into random pieces through one decoder.
        mime::Base64Decoder decoder;
        QByteArray pieces;
        for (qsizetype at = 0; at < input.size();) {
            const qsizetype size =
                std::min<qsizetype>(input.size() - at, std::uniform_int_distribution<int>(1, 9)(random));
            QByteArray out(mime::Base64Decoder::max_output(size), '\0');
            const qsizetype written = decoder.decode(input.constData() + at, size, out.data());
            ASSERT_LE(written, out.size()) << "seed " << seed;
            out.truncate(written);
            pieces += out;
            at += size;
        }
        QByteArray tail(2, '\0');
        tail.truncate(decoder.finish(tail.data()));
        ASSERT_EQ(QByteArray(pieces + tail).toStdString(), expected) << "seed " << seed;
    }
}

TEST(HeaderBytes, ValidUtf8IsUtf8ElseWindows1251)
{
    EXPECT_EQ(mime::header_text(S("Счет №5").toUtf8()).toStdString(), "Счет №5");
    EXPECT_EQ(mime::header_text(QByteArray("\xD1\xF7\xE5\xF2 \xB9"
                                           "5"))
                  .toStdString(),
              "Счет №5");
    EXPECT_EQ(mime::header_text("plain").toStdString(), "plain");
}

TEST(HeaderBytes, UnfoldRemovesLineBreaksBeforeWhiteSpaceOnly)
{
    EXPECT_EQ(mime::unfold(" A long\r\n subject\n\tover lines\r\n").toStdString(), "A long subject\tover lines");
    EXPECT_EQ(decoded(mime::header_text(mime::unfold(" =?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=\r\n"))).toStdString(), "ab");
}

// ---- content type and extension ----

struct TextCase {
    std::string name;
    std::optional<QString> input;
    QString expected;
};
PRINT_ROW_NAME(TextCase)

class ContentType : public testing::TestWithParam<TextCase> {};

TEST_P(ContentType, Text)
{
    EXPECT_EQ(mime::content_type_text(GetParam().input, false).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Table, ContentType,
                         testing::Values(TextCase{"LowerCased", QStringLiteral(" Application/PDF ; name=\"A.pdf\""),
                                                  QStringLiteral("application/pdf")},
                                         TextCase{"NoSlash", QStringLiteral("pdf"), QStringLiteral("text/plain")},
                                         TextCase{"TwoSlashes", QStringLiteral("application/pdf/x"),
                                                  QStringLiteral("text/plain")},
                                         TextCase{"Missing", std::nullopt, QStringLiteral("text/plain")}),
                         row_name<TextCase>);

TEST(ContentType, MissingInDigestIsMessage)
{
    EXPECT_EQ(mime::content_type_text(std::nullopt, true).toStdString(), "message/rfc822");
    EXPECT_EQ(mime::content_type_text(QStringLiteral("text/plain"), true).toStdString(), "text/plain");
}

class Extension : public testing::TestWithParam<TextCase> {};

TEST_P(Extension, Of)
{
    EXPECT_EQ(mime::extension_of(*GetParam().input).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Table, Extension,
                         testing::Values(TextCase{"UpperCase", S("Счет.PDF"), QStringLiteral(".pdf")},
                                         TextCase{"LastDotOnly", QStringLiteral("a.tar.GZ"), QStringLiteral(".gz")},
                                         TextCase{"TrailingDot", QStringLiteral("notes."), QString()},
                                         TextCase{"LeadingDotOnly", QStringLiteral(".pdf"), QString()},
                                         TextCase{"LastComponent", QStringLiteral("dir.x\\sub/name"), QString()},
                                         TextCase{"BackslashPath", QStringLiteral("C:\\in\\act.Docx"),
                                                  QStringLiteral(".docx")},
                                         TextCase{"None", QStringLiteral("README"), QString()}),
                         row_name<TextCase>);

// ---- library diagnostics ----

QStringList& captured()
{
    static QStringList lines;
    return lines;
}

void capture(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    captured() << QString(QString::fromUtf8(context.category ? context.category : "") + QStringLiteral(": ") + message);
}

TEST(LibraryLog, GlibAndGmimeMessagesGoToQtLogging)
{
    mime::ensure_gmime();
    captured().clear();
    const QtMessageHandler previous = qInstallMessageHandler(&capture);
    g_log("GMime", G_LOG_LEVEL_WARNING, "%s", "gmime probe");
    g_log("SomeLib", G_LOG_LEVEL_MESSAGE, "%s", "glib probe");
    qInstallMessageHandler(previous);
    EXPECT_EQ(captured().join(u'\n').toStdString(), "gmime: gmime probe\nglib: glib probe");
}

} // namespace
