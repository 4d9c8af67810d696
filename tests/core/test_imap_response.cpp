/*
 * Checks the reading of IMAP server bytes, from the network stream up to mailbox names, by turning
 * parsed results into short strings and comparing them with the strings in tables. Raw bytes go
 * through ResponseReader, and the untagged data it gives is then passed to the tokenizer, the
 * FETCH item finder or the LIST entry parser, so those tests also depend on the reader working.
 * The reader needs its calls in order: feed bytes, then take responses until none is left. Mailbox
 * names and numbered responses are tested directly, without a reader.
 */
#include "quillby/mail/imap_response.h"

#include "gtest_qt.h"
#include "quillby/base/errors.h"
#include "quillby/mail/imap_client.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillby;

namespace {

// A response as one line: "* text", "+ text" or "tag STATUS text", then each literal in angle
// brackets (its bytes, "spilled:" and its bytes, or "dropped:" and its size) and "!" when one was
// too large.
std::string render(const ImapResponse& r)
{
    // The separator after the status is added even when no text follows, so "A3 BAD\r\n" is
    // expected as "A3 BAD " with a trailing space.
    std::string out;
    if (r.kind == ImapResponse::Untagged)
        out = "* ";
    else if (r.kind == ImapResponse::Continuation)
        out = "+ ";
    else
        out = r.tag.toStdString() + ' ' + r.status.toStdString() + ' ';
    // The text keeps each literal's marker but not its bytes: "BODY[] {5}\r\nhello)" gives "BODY[]
    // {5})" here, and "hello" is appended by the loop below.
    out += r.text.toStdString();
    for (const ImapLiteral& literal : r.data.literals) {
        out += " <";
        // A dropped literal is shown by its announced size instead of its bytes, so {10} gives
        // "<dropped:10>". Kept literals differ in the "spilled:" prefix alone, because content()
        // gives the bytes for both kinds.
        if (literal.dropped)
            out += "dropped:" + std::to_string(literal.size);
        else
            out += (literal.spilled() ? "spilled:" : "") + literal.content()->toStdString();
        out += '>';
    }
    if (r.literal_too_large)
        out += " !";
    return out;
}

// Both fields can be filled at once: the responses read before a failure stay in the list, which
// lets a row require that a good line is still delivered ahead of a bad one.
struct Outcome {
    std::vector<std::string> responses;
    std::string error; // what() of the failure that ended the reading, if any
};

Outcome read_all(const std::vector<QByteArray>& chunks, const ImapResponseLimits& limits)
{
    ResponseReader reader(limits);
    // The name given here ends up in the error for an answer that is too large, "The server's
    // answer to FETCH is too large", which one row looks for.
    reader.begin_answer(QStringLiteral("FETCH"));
    Outcome outcome;
    try {
        for (const QByteArray& chunk : chunks) {
            reader.feed(chunk);
            // One chunk may complete several responses or none, so the reader is drained after
            // each feed. An empty optional means that more bytes are needed, not that the stream
            // has ended.
            while (const std::optional<ImapResponse> r = reader.next())
                outcome.responses.push_back(render(*r));
        }
    } catch (const Error& e) {
        // Just the library's own Error becomes part of the outcome; an exception of another type
        // leaves this function and fails the test.
        outcome.error = e.what();
    }
    return outcome;
}

// Holds the bounds a row may change, with defaults far above the size of the table's data. A row
// names the ones it needs, as in {.max_line = 16}, and the fixture copies them into
// ImapResponseLimits together with the spill directory, which does not exist yet when the table is
// built.
struct Limits {
    // Bounds a single line and also the text joined around literals. With 24, the pieces "* 1
    // FETCH (A {1}", " B {1}" and " C {1}" add up to 16, 22 and then 28 bytes, so the response is
    // refused although each line is short.
    qsizetype max_line = qsizetype(1) << 20;
    // Larger literals are dropped and flagged, and reading goes on with the next response. Spilled
    // literals of one response share this bound: with 8, a first literal of 6 bytes is kept, but a
    // second one would bring the sum to 12 and is dropped.
    qint64 max_literal = qint64(512) << 20;
    // Sets when a literal goes to the spill directory instead of memory: with 4, the six bytes of
    // "spill!" are spilled.
    qint64 spill_literal = qint64(16) << 20;
    // Must hold more than the literal bytes. With 400, a literal of 300 is dropped to leave room
    // for text; with 120, a literal of 100 leads to the whole answer being refused with an error.
    qint64 max_response_memory = qint64(64) << 20;
};

// Rows are filled by position, so a row that sets limits has to write an empty error before them.
// The expected responses are in the format of render().
struct ReaderCase {
    const char* name;
    std::vector<QByteArray> chunks;
    std::vector<std::string> responses;
    std::string error; // part of the message; empty when none is expected
    Limits limits = {};
};

// GoogleTest finds this overload through the type's namespace and prints the row's name in its
// messages instead of a dump of the object's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds the reader's limits from the current row and compares outcomes, so that the whole-chunk
// test and the split test apply exactly the same expectations.
class ResponseReaderTable : public ::testing::TestWithParam<ReaderCase> {
protected:
    ImapResponseLimits limits() const
    {
        ImapResponseLimits l;
        l.max_line = GetParam().limits.max_line;
        l.max_literal = GetParam().limits.max_literal;
        l.spill_literal = GetParam().limits.spill_literal;
        l.max_response_memory = GetParam().limits.max_response_memory;
        l.spill_dir = m_spill.path();
        return l;
    }

    void expect(const Outcome& outcome) const
    {
        EXPECT_EQ(outcome.responses, GetParam().responses);
        // The empty case needs its own exact comparison: searching for an empty string succeeds in
        // every message, so the substring check alone would let an unexpected failure pass.
        if (GetParam().error.empty())
            EXPECT_EQ(outcome.error, "");
        else
            EXPECT_NE(outcome.error.find(GetParam().error), std::string::npos) << outcome.error;
    }

    // GoogleTest makes a new fixture for each test, so each row has its own directory, shared by
    // all the readers that row creates and removed with the fixture.
    QTemporaryDir m_spill;
};

TEST_P(ResponseReaderTable, reads_the_responses_fed_in_chunks)
{
    expect(read_all(GetParam().chunks, limits()));
}

// The same bytes cut in two at every place, then fed one at a time: the responses do not depend on
// how the network splits them.
TEST_P(ResponseReaderTable, reads_the_same_at_every_split)
{
    // The row's own chunk borders are removed first, so that the cuts below are the only ones.
    QByteArray whole;
    for (const QByteArray& chunk : GetParam().chunks)
        whole += chunk;
    // Starts at 1 and stops before the size so that neither half is empty. The 13 bytes of "* 23
    // EXISTS\r\n" give 12 cuts, including the one between the carriage return and the line feed.
    for (qsizetype at = 1; at < whole.size(); ++at) {
        // The trace lasts for one pass of the loop and tells which cut broke the expectation.
        SCOPED_TRACE("split at " + std::to_string(at));
        expect(read_all({whole.left(at), whole.mid(at)}, limits()));
    }
    std::vector<QByteArray> bytes;
    // Builds a one-byte array from a count and a character, so each feed carries a single byte and
    // every marker, line end and literal is interrupted at each position.
    for (const char c : whole)
        bytes.emplace_back(1, c);
    SCOPED_TRACE("one byte at a time");
    expect(read_all(bytes, limits()));
}

// Row names become test names, so they must be unique and made of letters, digits and underscores.
// Each row runs in both tests above, so its result must not depend on its chunks. Markers inside a
// literal are plain data: the ten bytes "{3}\r\nA1 OK" are content, not a new literal or a tagged
// line. A run of nines too large for a signed 64-bit size is an error, while twenty digits are not
// taken as a marker and stay in the text. An incomplete line or literal gives no response and no
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseReaderTable,
    ::testing::Values(
        ReaderCase{"untagged_exists", {"* 23 EXISTS\r\n"}, {"* 23 EXISTS"}},
        ReaderCase{"bare_line_feed", {"* 1 RECENT\n"}, {"* 1 RECENT"}},
        ReaderCase{"tagged_ok", {"A0001 OK LOGIN completed\r\n"}, {"A0001 OK LOGIN completed"}},
        ReaderCase{"tagged_no_status_upper_cased",
                   {"a7 no [AUTHENTICATIONFAILED] Invalid credentials\r\n"},
                   {"a7 NO [AUTHENTICATIONFAILED] Invalid credentials"}},
        ReaderCase{"tagged_bad_without_text", {"A3 BAD\r\n"}, {"A3 BAD "}},
        ReaderCase{"continuation_bare", {"+\r\n"}, {"+ "}},
        ReaderCase{"continuation_with_text", {"+ Ready for literal\r\n"}, {"+ Ready for literal"}},
        ReaderCase{"response_codes",
                   {"* OK [UIDVALIDITY 3] UIDs valid\r\n* OK [CAPABILITY IMAP4rev1 SASL-IR] ready\r\n"},
                   {"* OK [UIDVALIDITY 3] UIDs valid", "* OK [CAPABILITY IMAP4rev1 SASL-IR] ready"}},
        ReaderCase{"conversation",
                   {"* 2 EXISTS\r\n* 0 RECENT\r\n* FLAGS (\\Seen \\Draft)\r\nA2 OK [READ-ONLY] done\r\n"},
                   {"* 2 EXISTS", "* 0 RECENT", "* FLAGS (\\Seen \\Draft)", "A2 OK [READ-ONLY] done"}},
        ReaderCase{"fetch_body_literal",
                   {"* 1 FETCH (UID 7 BODY[] {5}\r\nhello)\r\n"},
                   {"* 1 FETCH (UID 7 BODY[] {5}) <hello>"}},
        ReaderCase{"literal_split_across_feeds",
                   {"* 1 FETCH (RFC822 {12}\r\nhel", "lo\r\nwor", "ld)\r\nA1 OK done\r\n"},
                   {"* 1 FETCH (RFC822 {12}) <hello\r\nworld>", "A1 OK done"}},
        ReaderCase{"literal_holds_line_ends_and_markers",
                   {"* 1 FETCH (RFC822 {10}\r\n{3}\r\nA1 OK)\r\n"},
                   {"* 1 FETCH (RFC822 {10}) <{3}\r\nA1 OK>"}},
        ReaderCase{"two_literals_and_an_empty_one",
                   {"* 4 FETCH (BODY[1] {2}\r\nab BODY[2] {0}\r\n BODY[3] {1}\r\nc)\r\n"},
                   {"* 4 FETCH (BODY[1] {2} BODY[2] {0} BODY[3] {1}) <ab> <> <c>"}},
        ReaderCase{"literal8", {"* 5 FETCH (BINARY[] ~{3}\r\nxyz)\r\n"}, {"* 5 FETCH (BINARY[] ~{3}) <xyz>"}},
        ReaderCase{"incomplete_line_waits", {"* 1 EXISTS"}, {}},
        ReaderCase{"incomplete_literal_waits", {"* 1 FETCH (RFC822 {10}\r\nabc"}, {}},
        ReaderCase{"literal_over_the_bound_dropped",
                   {"* 1 FETCH (RFC822 {10}\r\n0123456789)\r\nA1 OK\r\n"},
                   {"* 1 FETCH (RFC822 {10}) <dropped:10> !", "A1 OK "},
                   "",
                   {.max_literal = 8, .spill_literal = 4}},
        ReaderCase{"large_literal_spilled",
                   {"* 1 FETCH (RFC822 {6}\r\nspill!)\r\n"},
                   {"* 1 FETCH (RFC822 {6}) <spilled:spill!>"},
                   "",
                   {.max_literal = 8, .spill_literal = 4}},
        ReaderCase{"spilled_literals_share_the_bound",
                   {"* 1 FETCH (A {6}\r\n123456 B {6}\r\nabcdef)\r\n"},
                   {"* 1 FETCH (A {6} B {6}) <spilled:123456> <dropped:6> !"},
                   "",
                   {.max_literal = 8, .spill_literal = 4}},
        ReaderCase{"memory_literals_keep_room_for_text",
                   {"* 1 FETCH (A {300}\r\n" + QByteArray(300, 'x') + ")\r\n"},
                   {"* 1 FETCH (A {300}) <dropped:300> !"},
                   "",
                   {.max_response_memory = 400}},
        ReaderCase{"answer_over_the_memory_bound_refused",
                   {"* 1 FETCH (A {100}\r\n" + QByteArray(100, 'x') + ")\r\n"},
                   {},
                   "The server's answer to FETCH is too large",
                   {.max_response_memory = 120}},
        ReaderCase{"line_over_the_bound_refused",
                   {"* 1 EXISTS\r\n* 12345678901234567 EXISTS\r\n"},
                   {"* 1 EXISTS"},
                   "A response line from the server is longer than 16 bytes",
                   {.max_line = 16}},
        ReaderCase{"unended_line_over_the_bound_refused",
                   {"* 1 EXISTS\r\n* 12345678901234567"},
                   {"* 1 EXISTS"},
                   "A response line from the server is longer than 16 bytes",
                   {.max_line = 16}},
        ReaderCase{"joined_text_over_the_bound_refused",
                   {"* 1 FETCH (A {1}\r\nx B {1}\r\ny C {1}\r\nz)\r\n"},
                   {},
                   "A response from the server is longer than 24 bytes",
                   {.max_line = 24}},
        ReaderCase{"literal_size_overflow_refused",
                   {"* 1 FETCH (RFC822 {9999999999999999999}\r\n"},
                   {},
                   "Invalid literal size from the server"},
        ReaderCase{
            "twenty_digits_are_no_literal", {"* 1 X {12345678901234567890}\r\n"}, {"* 1 X {12345678901234567890}"}},
        ReaderCase{
            "literal_in_a_status_response_refused", {"A1 OK {5}\r\n"}, {}, "Unexpected literal in a status response"},
        ReaderCase{"not_imap_refused", {"hello there\r\n"}, {}, "Unexpected data from the server: hello there"},
        ReaderCase{"tag_that_is_no_atom_refused", {"A(1 OK done\r\n"}, {}, "Unexpected data from the server"},
        ReaderCase{"unknown_status_refused", {"A1 MAYBE done\r\n"}, {}, "Unexpected data from the server"},
        ReaderCase{"control_bytes_shown_as_question_marks", {"\x01\x02\r\n"}, {}, "from the server: ??"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// Mixes the two ways of reading: next_line() hands out the greeting as raw text, and next() then
// continues from the same buffer.
TEST(ResponseReader, gives_the_greeting_as_a_line_then_responses)
{
    ResponseReader reader;
    reader.feed("* OK [CAPABILITY IMAP4rev1] ready\r\n* 1 EXI");
    // The raw line keeps its "* " but loses its line end, whereas the text of a parsed response,
    // checked further down, has no "* " either.
    EXPECT_EQ(reader.next_line(), QByteArray("* OK [CAPABILITY IMAP4rev1] ready"));
    EXPECT_FALSE(reader.next().has_value());
    // The seven bytes of "* 1 EXI" must still be there after the failed next(), otherwise the
    // "STS" that follows could not complete the word.
    EXPECT_EQ(reader.buffered(), 7);
    reader.feed("STS\r\n");
    const std::optional<ImapResponse> r = reader.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, QByteArray("1 EXISTS"));
    EXPECT_EQ(reader.buffered(), 0);
}

// The memory bound covers a whole answer, not one response: what was handed out keeps counting
// until release() is told that the caller is done with it.
TEST(ResponseReader, release_returns_the_memory_of_responses_handed_on)
{
    ImapResponseLimits limits;
    // Three bodies of 300 bytes are 900 and would fit by themselves; the third is still expected
    // to be dropped, so the bound has to cover more than the bodies.
    limits.max_response_memory = 1200;
    ResponseReader reader(limits);
    reader.begin_answer(QStringLiteral("UID FETCH"));
    const QByteArray response = "* 1 FETCH (RFC822 {300}\r\n" + QByteArray(300, 'm') + ")\r\n";
    std::vector<ImapUntagged> held;
    for (int i = 0; i < 2; ++i) {
        reader.feed(response);
        std::optional<ImapResponse> r = reader.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->literal_too_large) << "response " << i;
        // Only the untagged data is kept, in the form release() takes it. The response is not
        // const so that its data can be moved out.
        held.push_back(std::move(r->data));
    }
    // The two bodies alone make 600, so a greater value shows that more than literal bytes is
    // counted.
    EXPECT_GT(reader.answer_memory(), 600);
    reader.feed(response);
    EXPECT_TRUE(reader.next()->literal_too_large); // no room left for a third
    // The same response that was just cut short must fit again after this call, which shows that
    // the room was really given back.
    reader.release(held);
    reader.feed(response);
    EXPECT_FALSE(reader.next()->literal_too_large);
}

// Stops in the middle of a literal, the state in which leftovers would do the most harm to the
// next response.
TEST(ResponseReader, reset_forgets_a_response_begun)
{
    ResponseReader reader;
    reader.feed("* 1 FETCH (RFC822 {100}\r\nabc");
    // This call has to come before in_literal() is asked, as the test expects the marker to have
    // been read by then. Three of the hundred announced bytes have arrived, so there is no
    // response yet.
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_TRUE(reader.in_literal());
    reader.reset();
    EXPECT_FALSE(reader.in_literal());
    // Had the literal survived the reset, these 12 bytes would be taken as its content, 15 of 100,
    // and no response would come out.
    reader.feed("* 2 EXISTS\r\n");
    EXPECT_EQ(reader.next()->text, QByteArray("2 EXISTS"));
}

// The tokens of one untagged response: "A:atom", "Q:unquoted", "L:index=bytes", "(", ")", then
// "END" or "BAD".
std::string tokens_of(const QByteArray& server_bytes)
{
    // Going through the reader gives the tokenizer the same text and literal list as in real use,
    // with markers in the text and bytes beside it.
    ResponseReader reader;
    reader.feed(server_bytes);
    const std::optional<ImapResponse> r = reader.next();
    if (!r || r->kind != ImapResponse::Untagged)
        return "no untagged response";
    // Tokens refer to literals by index into r->data, so the response is kept until the loop is
    // done.
    ImapTokenizer tokenizer(r->data);
    std::string out;
    // The bound turns a tokenizer that never reaches its end into a failed comparison with "NO
    // END" instead of a test that hangs.
    for (int i = 0; i < 1000; ++i) {
        const ImapToken t = tokenizer.next();
        // End and Bad return from inside the switch, so nothing follows them; the other kinds fall
        // out to the line that adds the separating space. Tokens found before a Bad stay in the
        // string, as in "A:X BAD".
        switch (t.kind) {
        case ImapToken::Atom: out += "A:" + t.text.toByteArray().toStdString(); break;
        case ImapToken::Quoted: out += "Q:" + t.unquoted().toStdString(); break;
        case ImapToken::Literal:
            out += "L:" + std::to_string(t.literal) + '=' + r->data.literals[t.literal].bytes.toStdString();
            break;
        case ImapToken::Open: out += '('; break;
        case ImapToken::Close: out += ')'; break;
        case ImapToken::End: return out + "END";
        case ImapToken::Bad: return out + "BAD";
        }
        out += ' ';
    }
    return out + "NO END";
}

// The expected string lists every token in order, so an extra, missing or merged token fails the
// row.
struct TokenCase {
    const char* name;
    QByteArray server_bytes;
    std::string tokens;
};

void PrintTo(const TokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class ImapTokenizerTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ImapTokenizerTable, splits_the_text)
{
    EXPECT_EQ(tokens_of(GetParam().server_bytes), GetParam().tokens);
}

// Square brackets hold an atom together: "BODY[HEADER.FIELDS (FROM TO)]<0>" is one token in spite
// of its spaces and parentheses, and a "]" inside quotes does not close the bracket, as in [ALERT
// "x]"]. A marker such as {3} or ~{2} becomes a literal token with its index, but {abc} is Bad, as
// are an unended quote, an unended bracket and a control byte. NIL comes out as an ordinary atom,
// so telling it from a name is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Table, ImapTokenizerTable,
    ::testing::Values(
        TokenCase{"atoms", "* 23 EXISTS\r\n", "A:23 A:EXISTS END"},
        TokenCase{"flags_list", "* 1 FETCH (FLAGS (\\Seen \\Answered) UID 7)\r\n",
                  "A:1 A:FETCH ( A:FLAGS ( A:\\Seen A:\\Answered ) A:UID A:7 ) END"},
        TokenCase{"quoted_with_escapes", "* LIST () \"/\" \"a \\\"b\\\" \\\\c\"\r\n",
                  "A:LIST ( ) Q:/ Q:a \"b\" \\c END"},
        TokenCase{"empty_quoted", "* X \"\"\r\n", "A:X Q: END"},
        TokenCase{"nil", "* 1 FETCH (ENVELOPE (NIL \"subject\" NIL))\r\n",
                  "A:1 A:FETCH ( A:ENVELOPE ( A:NIL Q:subject A:NIL ) ) END"},
        TokenCase{"nested_lists", "* X ((a (b)) c)\r\n", "A:X ( ( A:a ( A:b ) ) A:c ) END"},
        TokenCase{"body_literal", "* 2 FETCH (BODY[] {3}\r\nabc)\r\n", "A:2 A:FETCH ( A:BODY[] L:0=abc ) END"},
        TokenCase{"literal8", "* 2 FETCH (BINARY[] ~{2}\r\nab)\r\n", "A:2 A:FETCH ( A:BINARY[] L:0=ab ) END"},
        TokenCase{"section_with_spaces", "* 3 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> {1}\r\nx)\r\n",
                  "A:3 A:FETCH ( A:BODY[HEADER.FIELDS (FROM TO)]<0> L:0=x ) END"},
        TokenCase{"response_code", "* OK [UIDVALIDITY 3] UIDs valid\r\n", "A:OK A:[UIDVALIDITY 3] A:UIDs A:valid END"},
        TokenCase{"capability_code", "* OK [CAPABILITY IMAP4rev1 SASL-IR] ready\r\n",
                  "A:OK A:[CAPABILITY IMAP4rev1 SASL-IR] A:ready END"},
        TokenCase{"code_with_quoted_bracket", "* NO [ALERT \"x]\"] y\r\n", "A:NO A:[ALERT \"x]\"] A:y END"},
        TokenCase{"unended_quote", "* X \"abc\r\n", "A:X BAD"},
        TokenCase{"unended_bracket", "* OK [UIDVALIDITY 3\r\n", "A:OK BAD"},
        TokenCase{"brace_without_literal", "* X {abc}\r\n", "A:X BAD"},
        TokenCase{"control_byte", "* X \x01\r\n", "A:X BAD"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// "uid=N" or "uid=-", then "rfc822=I" or "rfc822=-"; "none" when it is no FETCH that parses.
std::string fetch_items_of(const QByteArray& server_bytes)
{
    ResponseReader reader;
    reader.feed(server_bytes);
    const std::optional<ImapResponse> r = reader.next();
    if (!r)
        return "no response";
    // An empty result refuses the whole response, whereas a FETCH that merely lacks an item comes
    // back with that field unset.
    const std::optional<ImapFetchItems> items = imap_fetch_items(r->data);
    if (!items)
        return "none";
    // The rfc822 value is the index of the message's literal, not its content: with BODY[1] sent
    // first, the message is literal 1. A dash marks an item the server did not send.
    return "uid=" + (items->uid ? std::to_string(*items->uid) : "-") +
           " rfc822=" + (items->rfc822 ? std::to_string(*items->rfc822) : "-");
}

struct FetchCase {
    const char* name;
    QByteArray server_bytes;
    std::string items;
};

void PrintTo(const FetchCase& c, std::ostream* os)
{
    *os << c.name;
}

class FetchItemsTable : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchItemsTable, finds_uid_and_message)
{
    EXPECT_EQ(fetch_items_of(GetParam().server_bytes), GetParam().items);
}

// A UID must be from 1 to 4294967295; 0 and 4294967296 refuse the whole response instead of
// leaving the UID unset. Items may come in either order and in lower case. The value of an unknown
// item is skipped as a unit, nested lists included, or the UID after X-GM-LABELS would be missed.
// In the unclosed row the one ")" closes the FLAGS list, so the outer list stays open and the
// response is refused although UID 7 was already seen.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchItemsTable,
    ::testing::Values(FetchCase{"uid_then_message", "* 3 FETCH (UID 7 RFC822 {2}\r\nhi)\r\n", "uid=7 rfc822=0"},
                      FetchCase{"message_then_uid", "* 3 FETCH (RFC822 {2}\r\nhi UID 9)\r\n", "uid=9 rfc822=0"},
                      FetchCase{"lower_case", "* 3 fetch (uid 9 rfc822 {2}\r\nhi)\r\n", "uid=9 rfc822=0"},
                      FetchCase{"second_literal_is_the_message",
                                "* 3 FETCH (BODY[1] {1}\r\na RFC822 {1}\r\nb UID 5)\r\n", "uid=5 rfc822=1"},
                      FetchCase{"no_uid", "* 3 FETCH (RFC822 {2}\r\nhi)\r\n", "uid=- rfc822=0"},
                      FetchCase{"flags_only", "* 3 FETCH (FLAGS (\\Seen) UID 4)\r\n", "uid=4 rfc822=-"},
                      FetchCase{"nested_lists_skipped", "* 3 FETCH (X-GM-LABELS (\"a\" (b NIL)) UID 4)\r\n",
                                "uid=4 rfc822=-"},
                      FetchCase{"largest_uid", "* 1 FETCH (UID 4294967295)\r\n", "uid=4294967295 rfc822=-"},
                      FetchCase{"uid_over_32_bits", "* 1 FETCH (UID 4294967296)\r\n", "none"},
                      FetchCase{"uid_zero", "* 1 FETCH (UID 0)\r\n", "none"},
                      FetchCase{"not_fetch", "* 3 EXISTS\r\n", "none"},
                      FetchCase{"sequence_not_a_number", "* x FETCH (UID 1)\r\n", "none"},
                      FetchCase{"unclosed_list", "* 3 FETCH (UID 7 FLAGS (\\Seen)\r\n", "none"},
                      FetchCase{"name_without_value", "* 3 FETCH (UID)\r\n", "none"}),
    [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

} // namespace

// ---- LIST entries ------------------------------------------------------------------------------

namespace {

// "attrs=<a,b> delim=<c|NIL> name=<bytes>", or "none".
std::string list_entry_of(const QByteArray& server_bytes)
{
    ResponseReader reader;
    reader.feed(server_bytes);
    const std::optional<ImapResponse> r = reader.next();
    if (!r)
        return "no response";
    // The name is compared as the server sent it, after unquoting: "&BBAEQARFBDgEMg-" stays
    // encoded, since decoding is the separate step tested further down.
    const std::optional<ImapListEntry> entry = imap_list_entry(r->data);
    if (!entry)
        return "none";
    // NIL cannot be confused with a real delimiter here, because a delimiter is a single
    // character.
    return "attrs=" + entry->attributes.join(',').toStdString() +
           " delim=" + (entry->delimiter ? std::string(1, *entry->delimiter) : std::string("NIL")) +
           " name=" + entry->name.toStdString();
}

struct ListCase {
    const char* name;
    QByteArray server_bytes;
    std::string entry;
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListEntryTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListEntryTable, reads_attributes_delimiter_and_name)
{
    EXPECT_EQ(list_entry_of(GetParam().server_bytes), GetParam().entry);
}

// Quoted strings lose their escapes, so a delimiter sent as "\\" is one backslash, while the seven
// bytes of a literal name, x"y\z w, are taken as they are. Data after the name is ignored. The
// refused rows lack something an entry must have: the word LIST, a list of attributes that are
// atoms, a delimiter of one character or NIL, and a name that is not empty.
INSTANTIATE_TEST_SUITE_P(
    Table, ListEntryTable,
    ::testing::Values(
        ListCase{"atom_name", "* LIST (\\HasNoChildren) \".\" INBOX\r\n", "attrs=\\HasNoChildren delim=. name=INBOX"},
        ListCase{"special_use", "* LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\"\r\n",
                 "attrs=\\HasNoChildren,\\Archive delim=/ name=Archive"},
        ListCase{"quoted_with_escapes", "* LIST () \".\" \"a \\\"q\\\" \\\\b\"\r\n", "attrs= delim=. name=a \"q\" \\b"},
        ListCase{"literal_name", "* LIST (\\Marked) \"/\" {7}\r\nx\"y\\z w\r\n",
                 "attrs=\\Marked delim=/ name=x\"y\\z w"},
        ListCase{"nil_delimiter", "* LIST (\\Noselect) NIL \"Top\"\r\n", "attrs=\\Noselect delim=NIL name=Top"},
        ListCase{"escaped_delimiter", "* LIST () \"\\\\\" \"a\\\\b\"\r\n", "attrs= delim=\\ name=a\\b"},
        ListCase{"lower_case_and_modified_utf7", "* list (\\all) \"/\" &BBAEQARFBDgEMg-\r\n",
                 "attrs=\\all delim=/ name=&BBAEQARFBDgEMg-"},
        ListCase{"extended_data_skipped", "* LIST (\\Sent) \"/\" \"Sent\" (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
                 "attrs=\\Sent delim=/ name=Sent"},
        ListCase{"gmail_brackets", "* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"\r\n",
                 "attrs=\\All,\\HasNoChildren delim=/ name=[Gmail]/All Mail"},
        ListCase{"lsub_is_not_list", "* LSUB () \".\" INBOX\r\n", "none"},
        ListCase{"no_attribute_list", "* LIST \".\" INBOX\r\n", "none"},
        ListCase{"long_delimiter", "* LIST () \"ab\" INBOX\r\n", "none"},
        ListCase{"missing_name", "* LIST () \".\"\r\n", "none"},
        ListCase{"empty_name", "* LIST () \".\" \"\"\r\n", "none"},
        ListCase{"quoted_attribute", "* LIST (\"x\") \".\" INBOX\r\n", "none"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// ---- Modified UTF-7 mailbox names --------------------------------------------------------------

struct NameCase {
    const char* name;
    QByteArray wire;
    std::optional<QString> decoded; // nullopt: refused
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class MailboxNameTable : public ::testing::TestWithParam<NameCase> {};

// Requiring the round trip gives each name a single accepted spelling, so a decoded name can be
// encoded again and still address the same mailbox.
TEST_P(MailboxNameTable, decodes_only_what_encodes_back_the_same)
{
    const NameCase& c = GetParam();
    const std::optional<QString> decoded = imap_decode_mailbox(c.wire);
    // Must be an ASSERT: it ends the test when one side was refused and the other was not, so the
    // expected value read below is known to exist.
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << (decoded ? decoded->toStdString() : "refused");
    if (!decoded)
        return;
    EXPECT_EQ(decoded->toStdString(), c.decoded->toStdString());
    EXPECT_EQ(ImapClient::modified_utf7(*decoded).toStdString(), c.wire.toStdString()) << "the round trip";
}

// Three base64 characters carry 18 bits, one UTF-16 unit and two spare bits that must be zero.
// "BBA" gives 0x0410 and two zeros, while "BBB" ends in 01 and is refused; "BBAE" leaves eight
// bits over. "&AGE-" would be a plain "a", which encodes as itself, so it fails the round trip, as
// do two neighbouring shifts that the encoder would write as one. "2D3eAA" holds the pair D83D
// DE00 and is accepted, but "2D0" is D83D alone and is not.
INSTANTIATE_TEST_SUITE_P(
    Table, MailboxNameTable,
    ::testing::Values(
        NameCase{"ascii", "INBOX", QStringLiteral("INBOX")},
        NameCase{"ampersand", "Tom &- Jerry", QStringLiteral("Tom & Jerry")},
        NameCase{"cyrillic", "&BBAEQARFBDgEMg-", QStringLiteral("Архив")},
        NameCase{"cyrillic_with_ascii", "&BBIERQQ+BDQETwRJBDgENQ- &-Co", QStringLiteral("Входящие &Co")},
        NameCase{"rfc3501_example", "~peter/mail/&U,BTFw-/&ZeVnLIqe-", QStringLiteral("~peter/mail/台北/日本語")},
        NameCase{"quotes_and_backslash", "a \"q\" \\b", QStringLiteral("a \"q\" \\b")},
        NameCase{"surrogate_pair", "&2D3eAA-", QString::fromUcs4(U"\U0001F600")},
        NameCase{"control_characters", "a&AA0ACg-b", QStringLiteral("a\r\nb")},
        NameCase{"unfinished_shift", "&BBA", std::nullopt}, NameCase{"bad_base64_character", "&BB*A-", std::nullopt},
        NameCase{"left_over_bits", "&BBAE-", std::nullopt}, NameCase{"nonzero_padding_bits", "&BBB-", std::nullopt},
        NameCase{"shifted_ascii", "&AGE-", std::nullopt}, NameCase{"lone_high_surrogate", "&2D0-", std::nullopt},
        NameCase{"two_shifts_side_by_side", "&BBA-&BBA-", std::nullopt}, NameCase{"raw_utf8", "\xd0\x90", std::nullopt},
        NameCase{"raw_control", "a\tb", std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Builds the untagged data by hand from a text and an empty literal list, so no reader is
// involved.
TEST(ImapNumbered, ReadsTheCountOfItsWordOnly)
{
    EXPECT_EQ(imap_numbered({"3 EXISTS", {}}, "EXISTS"), std::optional<quint32>(3));
    // Zero is a real count and must differ from the empty result; the word is matched without
    // regard to case.
    EXPECT_EQ(imap_numbered({"0 exists", {}}, "EXISTS"), std::optional<quint32>(0));
    EXPECT_EQ(imap_numbered({"3 EXPUNGE", {}}, "EXISTS"), std::nullopt);
    // The text must end after the word, and the number must come first: in the last check below,
    // neither the 4 inside the brackets nor the closing EXISTS makes a count.
    EXPECT_EQ(imap_numbered({"3 EXISTS more", {}}, "EXISTS"), std::nullopt);
    EXPECT_EQ(imap_numbered({"x EXISTS", {}}, "EXISTS"), std::nullopt);
    EXPECT_EQ(imap_numbered({"OK [UIDNEXT 4] EXISTS", {}}, "EXISTS"), std::nullopt);
}

} // namespace
