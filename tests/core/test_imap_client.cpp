#include "gtest_qt.h"
#include "quillby/base/errors.h"
#include "quillby/mail/imap_client.h"
#include "scripted_imap_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <thread>

using namespace quillby;
using test::ScriptedImapServer;

namespace {

const QByteArray GREETING = "* OK [CAPABILITY IMAP4rev1] ready\r\n";

ImapClientOptions options_for(const ScriptedImapServer& server, int response_timeout_ms = 5000)
{
    ImapClientOptions o;
    o.ssl = server.certificates().client_configuration();
    o.response_timeout_ms = response_timeout_ms;
    o.connect_timeout_ms = 5000;
    return o;
}

std::unique_ptr<ImapClient> connect_to(const ScriptedImapServer& server, const ImapClientOptions& o)
{
    return connect_imap(QStringLiteral("127.0.0.1"), server.port(), o);
}

std::string problems(const ScriptedImapServer& server)
{
    return server.problems().join(QStringLiteral("; ")).toStdString();
}

} // namespace

// ---- LOGIN arguments on the wire -------------------------------------------------------------

struct LoginCase {
    const char* name;
    QString user;
    QString password;
    QByteArray login_command; // as the server must receive it, without tag
};

class LoginWire : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginWire, ArgumentsArriveIntactAndInjectNothing)
{
    const LoginCase& c = GetParam();
    ScriptedImapServer server;
    server.send(GREETING)
        .expect(c.login_command)
        .send("{tag} OK logged in\r\n")
        .expect("LOGOUT")
        .send("* BYE bye\r\n{tag} OK done\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    EXPECT_TRUE(client->login(c.user, c.password).ok());
    EXPECT_TRUE(client->logout().ok());
    client.reset();
    EXPECT_EQ(problems(server), "");
    // Exactly two commands crossed the wire, whatever the password held.
    EXPECT_EQ(server.received().toStdString(),
              QByteArray("A0001 " + c.login_command + "\r\nA0002 LOGOUT\r\n").toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, LoginWire,
    ::testing::Values(
        LoginCase{"Plain", QStringLiteral("tester"), QStringLiteral("secret"), "LOGIN \"tester\" \"secret\""},
        LoginCase{"QuotesAndBackslashesEscaped", QStringLiteral("a\"b"), QStringLiteral("x\\\" y"),
                  "LOGIN \"a\\\"b\" \"x\\\\\\\" y\""},
        LoginCase{"Empty", QStringLiteral("u"), QString(), "LOGIN \"u\" \"\""},
        LoginCase{"CrLfAndCyrillicAsLiteral", QStringLiteral("tester"),
                  QStringLiteral("p\"w\\\r\nA0099 DELETE INBOX\r\nПароль"),
                  QByteArray("LOGIN \"tester\" {") +
                      QByteArray::number(QStringLiteral("p\"w\\\r\nA0099 DELETE INBOX\r\nПароль").toUtf8().size()) +
                      "}\r\n" + QStringLiteral("p\"w\\\r\nA0099 DELETE INBOX\r\nПароль").toUtf8()},
        LoginCase{"CyrillicUserAsLiteral", QStringLiteral("иван"), QStringLiteral("pw"),
                  QByteArray("LOGIN {8}\r\n") + QStringLiteral("иван").toUtf8() + " \"pw\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImapClient, LoginRefusedBeforeLiteralEndsTheCommandWithoutSendingIt)
{
    ScriptedImapServer server;
    // The server answers NO to the first line instead of asking for the literal.
    server.send(GREETING).pause(200).send("A0001 NO [AUTHENTICATIONFAILED] no literals here\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    const ImapReply reply = client->login(QStringLiteral("u"), QStringLiteral("пароль"));
    EXPECT_EQ(reply.status.toStdString(), "NO");
    EXPECT_EQ(reply.text.toStdString(), "[AUTHENTICATIONFAILED] no literals here");
    client.reset();
    EXPECT_FALSE(server.received().contains(QStringLiteral("пароль").toUtf8()));
}

TEST(ImapClient, BadAnswerToLoginNamesTheCommandButNeverThePassword)
{
    ScriptedImapServer server;
    server.send(GREETING).expect("LOGIN \"u\" \"hunter2\"").send("{tag} BAD parse error\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    try {
        (void)client->login(QStringLiteral("u"), QStringLiteral("hunter2"));
        FAIL() << "BAD must throw";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message().toStdString(), "The server rejected LOGIN: parse error");
    }
}

TEST(ImapClient, BadAnswerThrowsButTheSessionCanStillLogOut)
{
    ScriptedImapServer server;
    server.send(GREETING)
        .expect("UID FETCH 5 (RFC822)")
        .send("{tag} BAD Error in IMAP command\r\n")
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK bye\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    try {
        (void)client->uid_fetch("5", "(RFC822)");
        FAIL() << "BAD must throw";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message().toStdString(), "The server rejected UID FETCH: Error in IMAP command");
    }
    EXPECT_TRUE(client->logout().ok());
    client.reset();
    EXPECT_EQ(problems(server), "");
}

// ---- Wire forms -----------------------------------------------------------------------------

TEST(ImapClient, MailboxNamesUseModifiedUtf7)
{
    EXPECT_EQ(ImapClient::modified_utf7(QStringLiteral("INBOX")).toStdString(), "INBOX");
    EXPECT_EQ(ImapClient::modified_utf7(QStringLiteral("Архив")).toStdString(), "&BBAEQARFBDgEMg-");
    EXPECT_EQ(ImapClient::modified_utf7(QStringLiteral("Входящие &Co")).toStdString(), "&BBIERQQ+BDQETwRJBDgENQ- &-Co");
    EXPECT_EQ(ImapClient::modified_utf7(QStringLiteral("日本語/x")).toStdString(), "&ZeVnLIqe-/x");
    EXPECT_EQ(ImapClient::modified_utf7(QStringLiteral("a\r\nb")).toStdString(), "a&AA0ACg-b")
        << "control characters never reach the wire raw";
}

TEST(ImapClient, ExamineQuotesAndEscapesTheName)
{
    ScriptedImapServer server;
    server.send(GREETING)
        .expect("EXAMINE \"Dir \\\"x\\\"\\\\ &BBAEQARFBDgEMg-\"")
        .send("{tag} OK [READ-ONLY] done\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    EXPECT_TRUE(client->examine(QStringLiteral("Dir \"x\"\\ Архив")).ok());
    client.reset();
    EXPECT_EQ(problems(server), "");
}

TEST(ImapClient, SearchKeepsOnlyValidUidsInServerOrder)
{
    ImapReply reply;
    reply.untagged.push_back({"3 EXISTS", {}});
    reply.untagged.push_back({"SEARCH 10 9 x 0 011 4294967296 4294967295 -3 7", {}});
    std::vector<std::string> uids;
    for (const QByteArray& u : ImapClient::search_uids(reply))
        uids.push_back(u.toStdString());
    EXPECT_EQ(uids, (std::vector<std::string>{"10", "9", "4294967295", "7"}));
}

TEST(ImapClient, FetchTakesTheRfc822LiteralAndReadsPastAnOversizedOne)
{
    ScriptedImapServer server;
    const QByteArray big(300, 'x');
    server.send(GREETING)
        .expect("UID FETCH 5 (RFC822)")
        .send("* 2 EXISTS\r\n* 1 FETCH (UID 5 RFC822 {11}\r\nHello\r\nBody)\r\n{tag} OK done\r\n")
        .expect("UID FETCH 6 (RFC822)")
        .send("* 2 FETCH (UID 6 RFC822 {300}\r\n" + big + ")\r\n{tag} OK done\r\n")
        .expect("UID FETCH 7 (RFC822)")
        .send("* 3 FETCH (UID 7 RFC822 \"quoted\")\r\n{tag} OK done\r\n");
    server.start();
    ImapClientOptions o = options_for(server);
    o.max_literal = 100;
    auto client = connect_to(server, o);

    const ImapReply first = client->uid_fetch("5", "(RFC822)");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(ImapClient::fetched_message(first, "5").value_or("<none>").toStdString(), "Hello\r\nBody");

    const ImapReply second = client->uid_fetch("6", "(RFC822)");
    EXPECT_TRUE(second.literal_too_large);
    EXPECT_FALSE(ImapClient::fetched_message(second, "6").has_value());

    const ImapReply third = client->uid_fetch("7", "(RFC822)"); // still in step after the dropped literal
    EXPECT_TRUE(third.ok());
    EXPECT_FALSE(ImapClient::fetched_message(third, "7").has_value()) << "a quoted string is not a message literal";
    client.reset();
    EXPECT_EQ(problems(server), "");
}

// Pipelined fetches: each answer is found by its tag and the message by its UID, whatever the order.
TEST(ImapClient, PipelinedFetchesAreMatchedByTagAndUidInAnyOrder)
{
    ScriptedImapServer server;
    server.send(GREETING)
        .expect("UID FETCH 10 (RFC822)")
        .expect("UID FETCH 11 (RFC822)")
        .expect("UID FETCH 12 (RFC822)")
        .send("* 2 FETCH (UID 11 RFC822 {6}\r\neleven)\r\n* 9 EXISTS\r\n* 1 EXPUNGE\r\n")
        .send("* 1 FETCH (UID 10 RFC822 {3}\r\nten)\r\n* 4 FETCH (UID 40 FLAGS (\\Seen))\r\n{tag-1} OK eleven\r\n")
        .send("{tag} NO twelve is gone\r\n")
        .send("{tag-2} OK ten\r\n")
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    std::map<QByteArray, QByteArray> uid_of;
    for (const QByteArray uid : {"10", "11", "12"})
        uid_of[client->send_uid_fetch(uid, "(RFC822)")] = uid;
    EXPECT_EQ(client->in_flight(), 3u);
    std::vector<std::string> seen; // uid:status:message, in the order answered
    while (client->in_flight() > 0) {
        const ImapPipelinedReply answer = client->next_pipelined();
        const QByteArray uid = uid_of.at(answer.tag);
        const QByteArray entry =
            uid + ':' + answer.reply.status + ':' + ImapClient::fetched_message(answer.reply, uid).value_or("-");
        seen.push_back(entry.toStdString());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"11:OK:eleven", "12:NO:-", "10:OK:ten"}))
        << "a message that arrived before another command's answer stays with its own command";
    EXPECT_TRUE(client->logout().ok());
    EXPECT_EQ(problems(server), "");
}

TEST(ImapClient, AnotherCommandReadsPastAbandonedPipelinedAnswers)
{
    ScriptedImapServer server;
    server.send(GREETING)
        .expect("UID FETCH 10 (RFC822)")
        .expect("UID FETCH 11 (RFC822)")
        .send("{tag-1} BAD broken\r\n* 2 FETCH (UID 11 RFC822 {6}\r\neleven)\r\n")
        .expect("LOGOUT")
        .send("{tag-1} OK eleven\r\n* BYE\r\n{tag} OK bye\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    (void)client->send_uid_fetch("10", "(RFC822)");
    (void)client->send_uid_fetch("11", "(RFC822)");
    EXPECT_TRUE(test::expect_error<ImapError>([&] { return client->next_pipelined(); },
                                              "The server rejected UID FETCH: broken"));
    EXPECT_EQ(client->in_flight(), 1u) << "a BAD answer ends only its own command";
    EXPECT_EQ(client->logout().text.toStdString(), "bye");
    EXPECT_EQ(problems(server), "");
}

// ---- Finding the message among the untagged data ----------------------------------------------

namespace {

QByteArray literal(const QByteArray& bytes)
{
    return '{' + QByteArray::number(bytes.size()) + "}\r\n" + bytes;
}

// Parentheses, quotes and a literal marker inside the message must not disturb the parsing.
const QByteArray WANTED = "Subject: wanted (x) \"y\"\r\n\r\nbody {3}\r\n";

} // namespace

struct FetchCase {
    const char* name;
    QByteArray untagged;               // the untagged data answering UID FETCH 345 (RFC822)
    std::optional<QByteArray> message; // what fetched_message must take
};

void PrintTo(const FetchCase& c, std::ostream* os)
{
    *os << c.name;
}

class FetchedMessage : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchedMessage, TakesTheRfc822LiteralOfTheRequestedUid)
{
    const FetchCase& c = GetParam();
    ScriptedImapServer server;
    server.send(GREETING).expect("UID FETCH 345 (RFC822)").send(c.untagged + "{tag} OK Fetch completed.\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    const ImapReply reply = client->uid_fetch("345", "(RFC822)");
    ASSERT_TRUE(reply.ok());
    const std::optional<QByteArray> message = ImapClient::fetched_message(reply, "345");
    EXPECT_EQ(message.value_or("<none>").toStdString(), c.message.value_or("<none>").toStdString());
    client.reset();
    EXPECT_EQ(problems(server), "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FetchedMessage,
    ::testing::Values(
        FetchCase{"FlagsOfALowerMessageFirst",
                  "* 3 FETCH (FLAGS (\\Seen))\r\n* 7 FETCH (UID 345 RFC822 " + literal(WANTED) + ")\r\n", WANTED},
        FetchCase{"UpdatesOnBothSides",
                  "* 3 FETCH (FLAGS (\\Seen \\Answered))\r\n* 7 FETCH (UID 345 RFC822 " + literal(WANTED) +
                      ")\r\n* 9 FETCH (UID 400 FLAGS (\\Deleted))\r\n",
                  WANTED},
        FetchCase{"ExpungeAndOtherDataInBetween",
                  "* 3 FETCH (FLAGS ())\r\n* 2 EXPUNGE\r\n* 8 EXISTS\r\n* 1 RECENT\r\n* FLAGS (\\Seen \\Deleted)\r\n"
                  "* 6 FETCH (UID 345 RFC822 " +
                      literal(WANTED) + ")\r\n* OK [UIDNEXT 346] predicted\r\n",
                  WANTED},
        FetchCase{"UidAfterTheLiteral", "* 7 FETCH (RFC822 " + literal(WANTED) + " UID 345)\r\n", WANTED},
        FetchCase{"LowerCaseNamesAndALeadingZero",
                  "* 7 fetch (flags (\\Seen) rfc822 " + literal(WANTED) + " uid 0345)\r\n", WANTED},
        FetchCase{"LiteralsOfEarlierItemsAreNotTheMessage",
                  "* 7 FETCH (UID 345 ENVELOPE (\"Mon, 3 Mar 2025\" " + literal("Re: (a) {1}") +
                      " NIL) BODY[HEADER.FIELDS (FROM \"X-A]\")] " + literal("From: a\r\n\r\n") + " RFC822 " +
                      literal(WANTED) + ")\r\n",
                  WANTED},
        FetchCase{"AnotherUidsMessageFirst",
                  "* 5 FETCH (UID 344 RFC822 " + literal("other") + ")\r\n* 7 FETCH (UID 345 RFC822 " +
                      literal(WANTED) + ")\r\n",
                  WANTED},
        FetchCase{"OnlyAnotherUidsMessage", "* 5 FETCH (UID 344 RFC822 " + literal("other") + ")\r\n", std::nullopt},
        FetchCase{"NoUidItemOnTheOnlyMessage",
                  "* 3 FETCH (FLAGS (\\Seen))\r\n* 7 FETCH (RFC822 " + literal(WANTED) + ")\r\n", WANTED},
        FetchCase{"NoUidItemBesideAnotherMessage",
                  "* 5 FETCH (UID 344 RFC822 " + literal("other") + ")\r\n* 7 FETCH (RFC822 " + literal(WANTED) +
                      ")\r\n",
                  std::nullopt},
        FetchCase{"OnlyFlagsForTheUid", "* 3 FETCH (FLAGS (\\Seen))\r\n* 7 FETCH (UID 345 FLAGS ())\r\n", std::nullopt},
        FetchCase{"NothingAtAll", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bounded memory for one answer -------------------------------------------------------------

class BoundedAnswer : public ::testing::Test {
protected:
    ImapClientOptions small_limits() const
    {
        ImapClientOptions o = options_for(server);
        o.spill_literal = 1024;
        o.max_response_memory = 16 * 1024; // literals in memory: up to 12 KiB
        o.max_literal = 8 * 1024;          // also the total spilled per answer
        o.spill_dir = spill_dir();
        return o;
    }
    QString spill_dir() const { return dir.filePath(QStringLiteral("spill/imap")); } // made when needed
    // One FETCH response whose literal of size bytes of c is sent without being held.
    void fetch_response(int seq, int uid, const char* item, qint64 size, char c)
    {
        server
            .send("* " + QByteArray::number(seq) + " FETCH (UID " + QByteArray::number(uid) + ' ' + item + " {" +
                  QByteArray::number(size) + "}\r\n")
            .fill(size, c)
            .send(")\r\n");
    }
    static int count(const ImapReply& reply, bool (*which)(const ImapLiteral&))
    {
        int n = 0;
        for (const ImapUntagged& u : reply.untagged)
            for (const ImapLiteral& l : u.literals)
                n += which(l) ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    ScriptedImapServer server;
};

TEST_F(BoundedAnswer, LargeLiteralsAreSpilledOrDroppedAndTheMessageStillFound)
{
    server.send(GREETING).expect("UID FETCH 345 (RFC822)");
    fetch_response(1, 1, "RFC822", 3000, 'a');   // spilled: 3000 of 8192
    fetch_response(2, 345, "RFC822", 2500, 'm'); // spilled: 5500
    for (int i = 3; i < 6; ++i)
        fetch_response(i, i, "RFC822", 3000, 'b'); // over the spill bound: dropped
    for (int i = 6; i < 20; ++i)
        fetch_response(i, i, "BODY[TEXT]", 1000, 'c'); // twelve in memory, then dropped
    server.send("{tag} OK done\r\n").expect("UID FETCH 346 (RFC822)");
    fetch_response(1, 1, "RFC822", 3000, 'a');
    fetch_response(2, 2, "RFC822", 3000, 'a');
    fetch_response(3, 346, "RFC822", 3000, 'n'); // 9000 spilled in all: dropped though it fits alone
    for (int i = 4; i < 8; ++i)
        fetch_response(i, i, "BODY[TEXT]", 1000, 'c'); // a fresh answer has the whole memory again
    server.send("{tag} OK done\r\n").expect("UID FETCH 347 (RFC822)");
    fetch_response(4, 347, "RFC822", 1024, 'o');
    server.send("{tag} OK done\r\n");
    server.start();
    auto client = connect_to(server, small_limits());

    QStringList files;
    {
        auto reply = std::make_unique<ImapReply>(client->uid_fetch("345", "(RFC822)"));
        ASSERT_TRUE(reply->ok());
        EXPECT_TRUE(reply->literal_too_large);
        EXPECT_EQ(count(*reply, [](const ImapLiteral& l) { return l.spilled(); }), 2);
        EXPECT_EQ(count(*reply, [](const ImapLiteral& l) { return l.dropped; }), 5);
        EXPECT_EQ(count(*reply, [](const ImapLiteral& l) { return !l.dropped && !l.spilled(); }), 12);
        qint64 in_memory = 0;
        for (const ImapUntagged& u : reply->untagged) {
            in_memory += u.text.size();
            for (const ImapLiteral& l : u.literals) {
                EXPECT_EQ(l.bytes.size(), l.dropped || l.spilled() ? 0 : l.size);
                in_memory += l.bytes.size();
                if (l.spilled())
                    files << l.file->fileName();
            }
        }
        EXPECT_LE(in_memory, 16 * 1024);
        EXPECT_EQ(ImapClient::fetched_message(*reply, "345").value_or("<none>"), QByteArray(2500, 'm'));
        ASSERT_EQ(files.size(), 2);
        EXPECT_TRUE(files[0].startsWith(spill_dir() + QLatin1Char('/'))) << files[0].toStdString();

        const ImapReply copy = *reply;
        reply.reset();
        EXPECT_TRUE(QFile::exists(files[1])) << "a copy of the reply still holds the file";
        EXPECT_EQ(ImapClient::fetched_message(copy, "345").value_or("<none>"), QByteArray(2500, 'm'));
    }
    EXPECT_FALSE(QFile::exists(files[0]));
    EXPECT_FALSE(QFile::exists(files[1]));

    const ImapReply beyond = client->uid_fetch("346", "(RFC822)");
    EXPECT_TRUE(beyond.literal_too_large);
    EXPECT_FALSE(ImapClient::fetched_message(beyond, "346").has_value());
    EXPECT_EQ(count(beyond, [](const ImapLiteral& l) { return l.spilled(); }), 2);
    EXPECT_EQ(count(beyond, [](const ImapLiteral& l) { return !l.dropped && !l.spilled(); }), 4);

    const ImapReply next = client->uid_fetch("347", "(RFC822)");
    EXPECT_FALSE(next.literal_too_large);
    EXPECT_EQ(ImapClient::fetched_message(next, "347").value_or("<none>"), QByteArray(1024, 'o'));
    client.reset();
    EXPECT_EQ(problems(server), "");
    EXPECT_TRUE(QDir(spill_dir()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        << QDir(spill_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(u' ').toStdString();
}

TEST_F(BoundedAnswer, TextBeyondTheMemoryBoundFailsTheCommand)
{
    QByteArray flood;
    for (int i = 1; i <= 1000; ++i)
        flood += "* " + QByteArray::number(i) + " FETCH (FLAGS (\\Seen))\r\n";
    server.send(GREETING).expect("UID FETCH 345 (RFC822)").send(flood + "{tag} OK done\r\n");
    server.start();
    auto client = connect_to(server, small_limits());
    try {
        (void)client->uid_fetch("345", "(RFC822)");
        FAIL() << "expected ImapError";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message().toStdString(), "The server's answer to UID FETCH is too large");
    }
}

TEST_F(BoundedAnswer, SpillFolderThatCannotBeMadeFailsTheCommand)
{
    QFile blocker(dir.filePath(QStringLiteral("spill")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder's parent should be
    blocker.close();
    server.send(GREETING).expect("UID FETCH 345 (RFC822)");
    fetch_response(1, 345, "RFC822", 2000, 'm');
    server.send("{tag} OK done\r\n");
    server.start();
    auto client = connect_to(server, small_limits());
    EXPECT_THROW((void)client->uid_fetch("345", "(RFC822)"), FileSystemError);
    EXPECT_THROW((void)client->logout(), ImapError) << "the answer was cut off, so the session is out of step";
}

TEST_F(BoundedAnswer, AStopRequestCutsALiteralThatKeepsArrivingShort)
{
    // The data never pauses, so only a look at the flag between chunks can end the download.
    server.send(GREETING).expect("UID FETCH 345 (RFC822)");
    fetch_response(1, 345, "RFC822", qint64(4) << 20, 'm');
    server.send("{tag} OK done\r\n");
    server.start();
    ImapClientOptions o = options_for(server);
    o.spill_dir = spill_dir();
    auto client = connect_to(server, o);
    std::atomic_bool stop{true};
    client->set_cancel_flag(&stop);
    try {
        (void)client->uid_fetch("345", "(RFC822)");
        FAIL() << "expected ImapError";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Синхронизация прервана"));
    }
}

// ---- Failures of the client ------------------------------------------------------------------

struct FailureCase {
    const char* name;
    QByteArray server_answer; // after the client's "UID FETCH 5 (RFC822)"
    const char* message_part;
    int response_timeout_ms = 5000;
};

class ClientFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ClientFailure, ThrowsImapErrorAndLeavesTheClientUnusable)
{
    const FailureCase& c = GetParam();
    ScriptedImapServer server;
    server.send(GREETING).expect("UID FETCH 5 (RFC822)");
    if (c.server_answer == "close")
        server.close();
    else
        server.send(c.server_answer);
    if (c.server_answer.endsWith("abc") || c.server_answer.startsWith("* BYE"))
        server.close();
    server.start();
    auto client = connect_to(server, options_for(server, c.response_timeout_ms));
    EXPECT_TRUE(test::expect_error<ImapError>([&] { return client->uid_fetch("5", "(RFC822)"); }, c.message_part));
    EXPECT_THROW((void)client->logout(), ImapError);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClientFailure,
    ::testing::Values(FailureCase{"DroppedInsideLiteral", "* 1 FETCH (RFC822 {100}\r\nabc", "was lost"},
                      FailureCase{"DroppedBeforeAnswer", "close", "was lost"},
                      FailureCase{"ByeThenDropped", "* BYE shutting down\r\n", "closed the connection: shutting down"},
                      FailureCase{"Garbage", "HTTP/1.1 400 Bad Request\r\n",
                                  "Unexpected data from the server: HTTP/1.1 400"},
                      FailureCase{"UnknownTag", "B0007 OK done\r\n", "unknown tag"},
                      FailureCase{"UnexpectedContinuation", "+ more\r\n", "continuation"},
                      FailureCase{"Silent", "", "No answer from 127.0.0.1", 300}),
    [](const auto& info) { return std::string(info.param.name); });

// A silent server's time-out is a kind of its own, so that the window can say what it means.
TEST(ImapClient, SilenceIsATimeOut)
{
    ScriptedImapServer server;
    server.send(GREETING).expect("UID FETCH 5 (RFC822)");
    server.start();
    auto client = connect_to(server, options_for(server, 300));
    EXPECT_TRUE(
        test::expect_error<ImapTimeoutError>([&] { return client->uid_fetch("5", "(RFC822)"); }, "No answer from"));
}

// A flag set before connecting already ends the wait for a greeting the server holds back.
TEST(ImapClient, ACancelFlagEndsTheWaitForTheGreeting)
{
    ScriptedImapServer server;
    server.pause(3000).send(GREETING);
    server.start();
    ImapClient client(options_for(server, 60000));
    std::atomic_bool stop{false};
    client.set_cancel_flag(&stop);
    QElapsedTimer clock;
    clock.start();
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.store(true);
    });
    EXPECT_TRUE(test::expect_error<ImapError>(
        [&] { client.connect_to_host(QStringLiteral("127.0.0.1"), server.port()); }, "Синхронизация прервана"));
    quitter.join();
    EXPECT_LT(clock.elapsed(), 2500) << "the stop must not wait for the greeting";
}

TEST(ImapClient, ACancelFlagEndsAWaitForASilentServer)
{
    ScriptedImapServer server;
    server.send(GREETING).expect("UID FETCH 5 (RFC822)");
    server.start();
    auto client = connect_to(server, options_for(server, 60000));
    std::atomic_bool stop{false};
    client->set_cancel_flag(&stop);
    QElapsedTimer clock;
    clock.start();
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.store(true);
    });
    try {
        (void)client->uid_fetch("5", "(RFC822)");
        ADD_FAILURE() << "expected ImapError";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Синхронизация прервана"));
    }
    quitter.join();
    EXPECT_LT(clock.elapsed(), 5000) << "the stop must not wait for the 60 s response time-out";
}

TEST(ImapClient, ResponseLineOverOneMebibyteFails)
{
    ScriptedImapServer server;
    server.send(GREETING).expect("UID SEARCH UID 1:*").send("* SEARCH " + QByteArray(ImapClient::MAX_LINE + 10, '1'));
    server.start();
    auto client = connect_to(server, options_for(server));
    EXPECT_TRUE(test::expect_error<ImapError>([&] { return client->uid_search("UID 1:*"); }, "longer than 1 MiB"));
}

TEST(ImapClient, ByeGreetingAndHandshakeTimeOutFailToConnect)
{
    ScriptedImapServer server;
    server.send("* BYE too many connections\r\n");
    server.start();
    try {
        (void)connect_to(server, options_for(server));
        FAIL() << "expected ImapError";
    } catch (const ImapError& e) {
        EXPECT_TRUE(e.message().endsWith(QLatin1String("refused the connection: too many connections")))
            << e.message().toStdString();
    }

    // A peer that accepts TCP but never speaks TLS.
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    ImapClientOptions o;
    o.connect_timeout_ms = 300;
    try {
        (void)connect_imap(QStringLiteral("127.0.0.1"), mute.serverPort(), o);
        FAIL() << "expected ImapError";
    } catch (const ImapError& e) {
        EXPECT_TRUE(e.message().startsWith(QLatin1String("TLS handshake with 127.0.0.1:")))
            << e.message().toStdString();
    }
}

// ---- IDLE ------------------------------------------------------------------------------------

TEST(ImapClient, IdleHandsOnWhatTheServerReportsAndEndsWithDone)
{
    ScriptedImapServer server;
    server.send(GREETING)
        .expect("IDLE")
        .send("* 3 EXISTS\r\n+ idling\r\n")
        .pause(100)
        .send("* 4 EXISTS\r\n* 1 RECENT\r\n")
        .expect_line("DONE")
        .send("* 2 EXPUNGE\r\n{tag} OK IDLE terminated\r\n")
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK\r\n");
    server.start();
    auto client = connect_to(server, options_for(server, 60000));
    std::vector<ImapUntagged> before;
    ASSERT_TRUE(client->idle_begin(&before));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].text.toStdString(), "3 EXISTS");
    EXPECT_TRUE(client->idling());

    QElapsedTimer clock;
    clock.start();
    const std::vector<ImapUntagged> reported = client->idle_wait(20000);
    EXPECT_LT(clock.elapsed(), 10000) << "what came is handed on at once, not at the end of the wait";
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].text.toStdString(), "4 EXISTS");
    EXPECT_EQ(reported[1].text.toStdString(), "1 RECENT");
    // The server says nothing more until DONE: the wait ends empty at its deadline, without a failure.
    EXPECT_TRUE(client->idle_wait(200).empty());

    const ImapReply done = client->idle_end();
    EXPECT_TRUE(done.ok());
    ASSERT_EQ(done.untagged.size(), 1u);
    EXPECT_EQ(done.untagged[0].text.toStdString(), "2 EXPUNGE");
    EXPECT_FALSE(client->idling());
    EXPECT_TRUE(client->logout().ok());
    client.reset();
    EXPECT_EQ(problems(server), "");
}

TEST(ImapClient, IdleRefusedWithNoLeavesTheSessionUsable)
{
    ScriptedImapServer server;
    server.send(GREETING).expect("IDLE").send("{tag} NO not now\r\n").expect("LOGOUT").send("* BYE\r\n{tag} OK\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    EXPECT_FALSE(client->idle_begin());
    EXPECT_FALSE(client->idling());
    EXPECT_TRUE(client->logout().ok());
    client.reset();
    EXPECT_EQ(problems(server), "");
}

struct IdleFailureCase {
    const char* name;
    QByteArray server_answer; // after "+ idling"; "close" drops the connection
    const char* message_part;
};

class IdleFailure : public ::testing::TestWithParam<IdleFailureCase> {};

TEST_P(IdleFailure, EndsTheWaitWithImapErrorAndLeavesTheClientUnusable)
{
    const IdleFailureCase& c = GetParam();
    ScriptedImapServer server;
    server.send(GREETING).expect("IDLE").send("+ idling\r\n");
    if (c.server_answer == "close")
        server.close();
    else
        server.send(c.server_answer);
    server.start();
    auto client = connect_to(server, options_for(server, 60000));
    ASSERT_TRUE(client->idle_begin());
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(test::expect_error<ImapError>([&] { return client->idle_wait(20000); }, c.message_part));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_FALSE(client->idling());
    EXPECT_THROW((void)client->logout(), ImapError);
}

INSTANTIATE_TEST_SUITE_P(Answers, IdleFailure,
                         ::testing::Values(IdleFailureCase{"Dropped", "close", "was lost"},
                                           IdleFailureCase{"ByeThenDropped", "* BYE idle too long\r\n",
                                                           "closed the connection: idle too long"},
                                           IdleFailureCase{"TaggedAnswer", "A0001 OK done\r\n", "while idling"},
                                           IdleFailureCase{"SecondContinuation", "+ again\r\n", "while idling"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImapClient, ACancelFlagEndsAnIdleWait)
{
    ScriptedImapServer server;
    server.send(GREETING).expect("IDLE").send("+ idling\r\n");
    server.start();
    auto client = connect_to(server, options_for(server, 60000));
    std::atomic_bool stop{false};
    client->set_cancel_flag(&stop);
    ASSERT_TRUE(client->idle_begin());
    QElapsedTimer clock;
    clock.start();
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.store(true);
    });
    EXPECT_TRUE(test::expect_error<ImapError>([&] { return client->idle_wait(60000); }, "Синхронизация прервана"));
    quitter.join();
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(ImapClient, SignInReplacesTheGreetingsCapabilities)
{
    ScriptedImapServer server;
    server.send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED-NOT AUTH=PLAIN] ready\r\n")
        .expect("LOGIN \"u\" \"p\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 IDLE SPECIAL-USE] Logged in\r\n")
        .expect("LOGIN \"u\" \"p\"")
        .send("{tag} OK Logged in again\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    EXPECT_TRUE(client->has_capability("AUTH=PLAIN"));
    ASSERT_TRUE(client->login(QStringLiteral("u"), QStringLiteral("p")).ok());
    EXPECT_TRUE(client->has_capability("IDLE"));
    EXPECT_TRUE(client->has_capability("special-use"));
    EXPECT_FALSE(client->has_capability("AUTH=PLAIN"));
    // An answer without the code says nothing of what is offered now: the list is asked for anew.
    ASSERT_TRUE(client->login(QStringLiteral("u"), QStringLiteral("p")).ok());
    EXPECT_TRUE(client->capabilities().isEmpty());
}

TEST(ImapClient, ListAsksForReturnOptionsAfterThePattern)
{
    ScriptedImapServer server;
    server.send(GREETING)
        .expect("LIST \"\" \"*\" RETURN (SPECIAL-USE)")
        .send("* LIST (\\All) \"/\" \"&BBAEQARFBDgEMg-\"\r\n{tag} OK done\r\n");
    server.start();
    auto client = connect_to(server, options_for(server));
    const ImapReply listed = client->list(QString(), QStringLiteral("*"), "(SPECIAL-USE)");
    EXPECT_TRUE(listed.ok());
    EXPECT_EQ(listed.untagged.size(), 1u);
    client.reset();
    EXPECT_EQ(problems(server), "");
}
