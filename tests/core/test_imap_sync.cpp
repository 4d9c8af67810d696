#include "dovecot_fixture.h"
#include "gtest_qt.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/mailbox_state.h"
#include "scripted_imap_server.h"
#include "temp_root.h"
#include "utf8_text.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

using namespace quillby;
using test::DovecotFixture;
using test::s;
using test::ScriptedImapServer;

namespace {

QByteArray plain_message(const QByteArray& subject)
{
    return "From: Sender <sender@example.org>\r\nTo: tester@example.org\r\nSubject: " + subject +
           "\r\nDate: Wed, 05 Mar 2025 10:20:30 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nBody of " +
           subject + "\r\n";
}

QByteArray document_message(const QByteArray& subject, const QByteArray& content)
{
    return test::Mime::multipart("mixed",
                                 {test::Mime::text(QStringLiteral("see attached")),
                                  test::Mime::attachment(QString::fromLatin1(subject + ".txt"), content, "text/plain")})
        .message(QStringLiteral("Sender <sender@example.org>"), QString::fromLatin1(subject),
                 "Wed, 05 Mar 2025 10:20:30 +0000");
}

// "03-Feb-2025", computed here independently of the service.
std::string imap_date_days_ago(int days)
{
    const QDate d = QDateTime::currentDateTimeUtc().addDays(-days).date();
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d-%s-%04d", d.day(), months[d.month() - 1], d.year());
    return buf;
}

class SyncTest : public ::testing::Test {
protected:
    SyncTest() : db(root.file(s("quillby.sqlite3"))) {}

    qint64 add_account(const QString& host, int port, const QString& user, const QString& mailboxes = s(R"(["INBOX"])"),
                       int period_days = 0)
    {
        return db
            .execute(s("INSERT INTO accounts(label,provider,email,host,port,username,mailboxes,sync_period_days) "
                       "VALUES('Test','Generic IMAP','tester@example.org',?,?,?,?,?)"),
                     {host, port, user, mailboxes, period_days})
            .last_insert_id;
    }
    Row account(qint64 id) { return db.query(s("SELECT * FROM accounts WHERE id=?"), {id}).at(0); }
    Row last_run() { return db.query(s("SELECT * FROM sync_runs ORDER BY id DESC LIMIT 1")).at(0); }
    std::vector<std::string> stored_uids(const QString& mailbox = s("INBOX"))
    {
        std::vector<std::string> uids;
        for (const Row& r : db.query(s("SELECT uid FROM messages WHERE mailbox=? ORDER BY id"), {mailbox}))
            uids.push_back(r.text(s("uid")).toStdString());
        return uids;
    }
    QString staging() const { return root.file(s("staging")); }

    test::TempRoot root;
    Database db;
};

// ---- Against a real Dovecot ------------------------------------------------------------------

class DovecotSync : public SyncTest {
protected:
    qint64 dovecot_account(const QString& mailboxes = s(R"(["INBOX"])"), int period_days = 0)
    {
        return add_account(server.host(), server.port(), server.user(), mailboxes, period_days);
    }
    // Trusts the fixture's own CA, unlike the application's default factory.
    ImapService trusting_service() { return ImapService(db, staging(), server.client_factory()); }
    // Messages "m1" to "m<count>".
    void deliver_plain(int count)
    {
        for (int i = 1; i <= count; ++i)
            server.deliver(plain_message("m" + QByteArray::number(i)));
    }
    // Messages "m1" to "m<count>", each with its number as an attached file.
    void deliver_documents(int count)
    {
        for (int i = 1; i <= count; ++i)
            server.deliver(document_message("m" + QByteArray::number(i), QByteArray::number(i)));
    }

    DovecotFixture server;
};

TEST_F(DovecotSync, FirstRunUsesThePeriodLaterRunsTheUidRange)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    server.deliver(plain_message("old"), now.addDays(-40));
    server.deliver(plain_message("recent1"), now.addDays(-2));
    server.deliver(plain_message("recent2"), now.addSecs(-60));
    const qint64 id = dovecot_account(s(R"(["INBOX"])"), 30);
    ImapService imap = trusting_service();

    SyncResult first = imap.sync(account(id), server.password());
    EXPECT_EQ(first.messages, 2) << "the 40-day-old message is outside the 30-day period";
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"2", "3"}));
    Row run = last_run();
    EXPECT_EQ(run.text(s("status")).toStdString(), "DONE");
    EXPECT_EQ(run.integer(s("messages_seen")), 2);
    EXPECT_FALSE(run.is_null(s("finished_at")));
    EXPECT_FALSE(account(id).is_null(s("last_sync_at")));

    // Nothing new: "UID 4:*" still returns the highest UID, 3, which is fetched again and adds nothing.
    SyncResult again = imap.sync(account(id), server.password());
    EXPECT_EQ(again.messages, 1);
    EXPECT_EQ(again.attachments, 0);
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"2", "3"}));

    // Once messages are stored the period no longer matters: UID 1 stays behind.
    db.execute(s("UPDATE accounts SET sync_period_days=0 WHERE id=?"), {id});
    server.deliver(plain_message("new"), now);
    SyncResult later = imap.sync(account(id), server.password());
    EXPECT_EQ(later.messages, 1);
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"2", "3", "4"}));

    // EXAMINE is read-only: no message was marked \Seen by the fetches.
    for (const QString& f : server.message_files())
        EXPECT_FALSE(f.section(s(":2,"), 1).contains(QLatin1Char('S'))) << f.toStdString();
}

// A run without a helper stores the documents unread and says how many; the next run that has one reads them.
TEST_F(DovecotSync, DocumentsStoredUnreadAreCountedUntilANextRunReadsThem)
{
    deliver_documents(2);
    const qint64 id = dovecot_account();
    TextExtractorOptions blind;
    blind.helper_path = root.file(s("no-such-helper"));
    {
        ImapService imap(db, staging(), server.client_factory(), blind);
        const SyncResult first = imap.sync(account(id), server.password());
        EXPECT_EQ(first.attachments, 2);
        EXPECT_EQ(first.unread, 2);
        EXPECT_EQ(imap.sync(account(id), server.password()).unread, 2) << "still unread: counted again";
    }
    ImapService imap = trusting_service();
    EXPECT_EQ(imap.sync(account(id), server.password()).unread, 0);
    EXPECT_EQ(db.query(s("SELECT COUNT(*) FROM recognition_retries")).at(0).at(0).toInt(), 0);
}

TEST_F(DovecotSync, RenumberedMailboxIsTakenInAgainWithoutDuplicates)
{
    server.deliver(document_message("one", "1"));
    server.deliver(document_message("two", "2"));
    const qint64 id = dovecot_account();
    ImapService imap = trusting_service();
    ASSERT_EQ(imap.sync(account(id), server.password()).attachments, 2);
    const auto kept = db.query(s("SELECT a.id, a.staging_path FROM attachments a ORDER BY a.id"));

    // The server loses "one" and renumbers: "two" becomes UID 1, a new "three" UID 2. Going by the
    // highest stored UID alone would take "three" for the stored "two" and never fetch it.
    server.remove_message(1);
    server.deliver(document_message("three", "3"));
    server.renumber_mailbox(4000000000);
    const SyncResult r = imap.sync(account(id), server.password());
    EXPECT_EQ(r.attachments, 1);

    std::vector<std::string> rows;
    for (const Row& row : db.query(s("SELECT m.uid, a.original_filename FROM attachments a JOIN messages m ON "
                                     "m.id=a.message_id ORDER BY a.id")))
        rows.push_back(QString(row.text(s("uid")).section(QLatin1Char(':'), -1) + QLatin1Char('|') +
                               row.text(s("original_filename")))
                           .toStdString());
    EXPECT_EQ(rows, (std::vector<std::string>{"1|one.txt", "1|two.txt", "2|three.txt"}))
        << "every part once; what was stored keeps its row";
    EXPECT_TRUE(stored_uids().at(0).starts_with("v")) << "the message the server lost keeps its row, renamed aside";
    EXPECT_EQ(db.query(s("SELECT a.id, a.staging_path FROM attachments a ORDER BY a.id LIMIT 2")).at(1).values(),
              kept.at(1).values());
    for (const Row& row : db.query(s("SELECT staging_path FROM attachments")))
        EXPECT_TRUE(QFileInfo::exists(row.text(s("staging_path")))) << row.text(s("staging_path")).toStdString();

    // Later runs go on from the new numbering.
    server.deliver(document_message("four", "4"));
    EXPECT_EQ(imap.sync(account(id), server.password()).attachments, 1);
}

// A second client (a phone) that flips a flag on the first message all the time, so the server has
// flag updates to tell our session about in the middle of every fetch.
class FlagToggler {
public:
    explicit FlagToggler(const DovecotFixture& server) : m_thread([this, &server] { run(server); }) {}
    ~FlagToggler()
    {
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] int stores() const { return m_stores; }

private:
    void run(const DovecotFixture& server)
    {
        QSslSocket socket;
        socket.setSslConfiguration(server.ssl_configuration());
        socket.connectToHostEncrypted(server.host(), static_cast<quint16>(server.port()));
        if (!socket.waitForEncrypted(5000))
            return;
        const auto command = [&socket](const QByteArray& tag, const QByteArray& text) {
            socket.write(QByteArray(tag + ' ' + text + "\r\n"));
            QByteArray seen;
            const QByteArray done = tag + ' ';
            const QByteArray done_line = "\r\n" + done;
            while (socket.waitForReadyRead(5000)) {
                seen += socket.readAll();
                if (seen.contains(done_line) || seen.startsWith(done))
                    return true;
            }
            return false;
        };
        if (!command("a", "LOGIN tester secret-pw") || !command("b", "SELECT INBOX"))
            return;
        for (int n = 0; !m_stop; ++n) {
            const QByteArray store = n % 2 ? "STORE 1 -FLAGS (\\Flagged)" : "STORE 1 +FLAGS (\\Flagged)";
            if (!command(QByteArray("c" + QByteArray::number(n)), store))
                return;
            ++m_stores;
        }
        command("z", "LOGOUT");
    }

    std::atomic_bool m_stop{false};
    std::atomic_int m_stores{0};
    std::thread m_thread;
};

TEST_F(DovecotSync, FlagChangesByAnotherClientLoseNothing)
{
    constexpr int COUNT = 60;
    deliver_documents(COUNT);
    const qint64 id = dovecot_account();
    ImapService imap = trusting_service();
    SyncResult r;
    {
        FlagToggler phone(server);
        QThread::msleep(100);
        r = imap.sync(account(id), server.password());
        EXPECT_GT(phone.stores(), 0);
    }
    EXPECT_EQ(r.attachments, COUNT);
    EXPECT_EQ(db.query(s("SELECT COUNT(*) FROM attachments")).at(0).at(0).toInt(), COUNT);
}

TEST_F(DovecotSync, HighestStoredUidIsComparedAsANumber)
{
    deliver_plain(12);
    const qint64 id = dovecot_account();
    for (const char* uid : {"9", "10"})
        db.execute(s("INSERT INTO messages(account_id,mailbox,uid,received_at) VALUES(?,'INBOX',?,'')"), {id, s(uid)});
    ImapService imap = trusting_service();
    const SyncResult r = imap.sync(account(id), server.password());
    EXPECT_EQ(r.messages, 2) << "the search must start at 11, not at 10";
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"9", "10", "11", "12"}));
}

TEST_F(DovecotSync, MissingMailboxIsSkippedAndNonAsciiNamesWork)
{
    server.deliver(plain_message("archived"), QDateTime::currentDateTimeUtc(), s("Архив"));
    server.deliver(plain_message("inbox"));
    const qint64 id = dovecot_account(s(R"(["Нет такой", "Архив", "INBOX"])"), 0);
    ImapService imap = trusting_service();
    const SyncResult r = imap.sync(account(id), server.password());
    EXPECT_EQ(r.messages, 2);
    EXPECT_EQ(stored_uids(s("Архив")), (std::vector<std::string>{"1"}));
    EXPECT_EQ(stored_uids(s("INBOX")), (std::vector<std::string>{"1"}));
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "DONE");
}

// Names given to the server in their wire form, as another client creates them; the listing decodes them,
// and the synchronisation sends them back encoded, so each mailbox's message is found under its name.
TEST(DovecotMailboxes, NamesInCyrillicAndWithQuotesRoundTripThroughListAndExamine)
{
    DovecotFixture::Options options;
    options.special_use = {{"Archive", "\\Archive"}};
    DovecotFixture server(options);
    struct Folder {
        QByteArray wire;  // as CREATE gets it
        QString name;     // what the listing must show
        QByteArray files; // Dovecot's folder for it, in modified UTF-7
    };
    const std::vector<Folder> folders = {
        {"\"&BCEERwQ1BEIEMA- \\\"2025\\\"\"", s("Счета \"2025\""), ".&BCEERwQ1BEIEMA- \"2025\""},
        {"\"a\\\\b &- c\"", s("a\\b & c"), ".a\\b &- c"},
        {"{16+}\r\n&BBAEQARFBDgEMg-", s("Архив"), ".&BBAEQARFBDgEMg-"},
        {"Archive", s("Archive"), ".Archive"},
    };
    for (const Folder& f : folders) {
        server.create_over_imap(f.wire);
        server.append(f.wire, document_message("in " + f.files.mid(1, 6), f.files));
    }
    test::TempRoot root;
    Database db(root.file(s("quillby.sqlite3")));
    ImapService imap(db, root.file(s("staging")), server.client_factory());
    const qint64 id = db.execute(s("INSERT INTO accounts(label,provider,email,host,port,username) "
                                   "VALUES('T','Generic IMAP','t@example.org',?,?,?)"),
                                 {server.host(), server.port(), server.user()})
                          .last_insert_id;
    const auto account = [&] { return db.query(s("SELECT * FROM accounts WHERE id=?"), {id}).at(0); };

    const std::vector<MailboxInfo> listed = imap.mailboxes(account(), server.password());
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().name.toStdString(), "INBOX");
    std::map<std::string, const MailboxInfo*> by_name;
    for (const MailboxInfo& m : listed)
        by_name[m.name.toStdString()] = &m;
    Json chosen = Json::array();
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name.toStdString());
        ASSERT_TRUE(by_name.count(f.name.toStdString())) << "listed: " << by_name.size();
        const MailboxInfo& m = *by_name[f.name.toStdString()];
        EXPECT_TRUE(m.selectable);
        EXPECT_EQ(m.delimiter, std::optional<char>('.'));
        EXPECT_EQ(m.repeats_others, f.name == QLatin1String("Archive")) << "only the \\Archive folder";
        EXPECT_TRUE(QFileInfo::exists(server.maildir_path(QString::fromLatin1(f.files))))
            << "Dovecot's own name for it";
        chosen.push_back(m.name.toStdString());
    }
    db.execute(s("UPDATE accounts SET mailboxes=? WHERE id=?"), {json_text(chosen, NonAscii::Escape), id});

    const SyncResult r = imap.sync(account(), server.password());
    EXPECT_EQ(r.messages, 4);
    EXPECT_EQ(r.attachments, 4);
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name.toStdString());
        const auto rows = db.query(s("SELECT a.original_filename FROM attachments a JOIN messages m ON "
                                     "m.id=a.message_id WHERE m.mailbox=?"),
                                   {f.name});
        ASSERT_EQ(rows.size(), 1u);
    }
}

struct ListedCase {
    const char* name;
    std::vector<QByteArray> lines; // untagged LIST texts
    // "name|selectable|repeats" per mailbox, in the order offered
    std::vector<std::string> offered;
};

void PrintTo(const ListedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListedMailboxes : public ::testing::TestWithParam<ListedCase> {};

TEST_P(ListedMailboxes, OfferInboxFirstAndOnlyNamesThatCanBeSentBack)
{
    ImapReply reply;
    for (const QByteArray& line : GetParam().lines)
        reply.untagged.push_back({line, {}});
    std::vector<std::string> offered;
    for (const MailboxInfo& m : listed_mailboxes(reply))
        offered.push_back(m.name.toStdString() + '|' + (m.selectable ? "yes" : "no") + '|' +
                          (m.repeats_others ? "repeats" : "own"));
    EXPECT_EQ(offered, GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListedMailboxes,
    ::testing::Values(ListedCase{"inbox_first",
                                 {"LIST () \"/\" Sent", "LIST () \"/\" inbox", "LIST () \"/\" &BCEERwQ1BEIEMA-"},
                                 {"INBOX|yes|own", "Sent|yes|own", "Счета|yes|own"}},
                      ListedCase{"special_use",
                                 {"LIST (\\HasNoChildren \\All) \"/\" \"[Gmail]/All Mail\"",
                                  "LIST (\\archive) \"/\" Old", "LIST (\\Trash) \"/\" Trash"},
                                 {"[Gmail]/All Mail|yes|repeats", "Old|yes|repeats", "Trash|yes|own"}},
                      ListedCase{"not_selectable",
                                 {"LIST (\\Noselect) \"/\" \"[Gmail]\"", "LIST (\\NonExistent) \"/\" Gone",
                                  "LIST () \"/\" \"&AGE-\""},
                                 {"[Gmail]|no|own", "Gone|no|own", "&AGE-|no|own"}},
                      ListedCase{"each_name_once_other_answers_ignored",
                                 {"LIST () \".\" INBOX", "LIST () \".\" INBOX", "3 EXISTS", "LSUB () \".\" Other"},
                                 {"INBOX|yes|own"}}),
    [](const ::testing::TestParamInfo<ListedCase>& info) { return std::string(info.param.name); });

TEST_F(DovecotSync, MessageInTwoChosenMailboxesGivesOneRow)
{
    const QByteArray twin = document_message("twice", "the same invoice");
    server.deliver(twin);
    server.deliver(twin, QDateTime::currentDateTimeUtc(), s("Архив"));
    // Same sender, subject and date, another document: a different message.
    server.deliver(document_message("twice", "another invoice"), QDateTime::currentDateTimeUtc(), s("Архив"));
    server.deliver(document_message("only archived", "old"), QDateTime::currentDateTimeUtc(), s("Архив"));
    const qint64 id = dovecot_account(s(R"(["INBOX", "Архив"])"));
    ImapService imap = trusting_service();
    const SyncResult r = imap.sync(account(id), server.password());
    EXPECT_EQ(r.messages, 4);
    EXPECT_EQ(r.attachments, 3) << "the copy in the archive adds no row";
    const auto rows = db.query(s("SELECT m.mailbox, m.subject FROM attachments a JOIN messages m ON m.id=a.message_id "
                                 "ORDER BY a.id"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text(s("mailbox")), s("INBOX"));
    EXPECT_EQ(rows[1].text(s("mailbox")), s("Архив"));
    EXPECT_EQ(rows[2].text(s("subject")), s("only archived"));
    // The copy is remembered as seen: the next run asks only for what came after it, and stores nothing.
    EXPECT_EQ(stored_uids(s("Архив")), (std::vector<std::string>{"1", "2", "3"}));
    const SyncResult again = imap.sync(account(id), server.password());
    EXPECT_EQ(again.attachments, 0);
    EXPECT_EQ(db.query(s("SELECT COUNT(*) FROM attachments")).at(0).at(0).toInt(), 3);
    EXPECT_EQ(db.query(s("SELECT COUNT(*) FROM messages")).at(0).at(0).toInt(), 4);
}

TEST_F(DovecotSync, WrongPasswordIsRecordedAndCheckReportsIt)
{
    const qint64 id = dovecot_account();
    ImapService imap = trusting_service();
    try {
        (void)imap.sync(account(id), s("wrong"));
        FAIL() << "a refused login must fail the run";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message().toStdString(), "[AUTHENTICATIONFAILED] Authentication failed.");
    }
    const Row run = last_run();
    EXPECT_EQ(run.text(s("status")).toStdString(), "ERROR");
    EXPECT_EQ(run.text(s("error")).toStdString(), "[AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_FALSE(run.is_null(s("finished_at")));
    EXPECT_EQ(account(id).text(s("last_error")).toStdString(), "[AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_TRUE(account(id).is_null(s("last_sync_at")));

    EXPECT_THROW((void)imap.check(account(id), s("wrong")), LoginRefusedError);
    EXPECT_TRUE(imap.check(account(id), server.password()));
    // A later good run clears the account's error.
    (void)imap.sync(account(id), server.password());
    EXPECT_EQ(account(id).text(s("last_error")).toStdString(), "");
}

TEST_F(DovecotSync, UntrustedCertificateIsRefusedAndRecorded)
{
    const qint64 id = dovecot_account();
    ImapService imap(db, staging()); // the application's factory: system roots only
    EXPECT_TRUE(test::expect_error<UntrustedCertificateError>([&] { return imap.sync(account(id), server.password()); },
                                                              "issuer certificate"))
        << "a certificate from an unknown CA must be refused";
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "ERROR");
    EXPECT_TRUE(account(id).text(s("last_error")).startsWith(s("TLS handshake with 127.0.0.1:")));
    EXPECT_THROW((void)imap.check(account(id), server.password()), ImapError);
}

TEST(DovecotTls, HostNameMismatchIsRefused)
{
    DovecotFixture server(DovecotFixture::Options{s("DNS:mail.example.test")});
    test::TempRoot root;
    Database db(root.file(s("q.sqlite3")));
    const qint64 id = db.execute(s("INSERT INTO accounts(label,provider,email,host,port,username) "
                                   "VALUES('T','G','e',?,?,?)"),
                                 {server.host(), server.port(), server.user()})
                          .last_insert_id;
    ImapService imap(db, root.file(s("staging")), server.client_factory()); // trusts the CA
    const Row acc = db.query(s("SELECT * FROM accounts WHERE id=?"), {id}).at(0);
    EXPECT_TRUE(test::expect_error<HostNameMismatchError>([&] { return imap.check(acc, server.password()); },
                                                          "host name did not match"))
        << "a certificate for another host must be refused";
}

// ---- Against a scripted server ----------------------------------------------------------------

class ScriptedSync : public SyncTest {
protected:
    ScriptedSync() { greet(server); }
    static ScriptedImapServer& greet(ScriptedImapServer& script)
    {
        return script.send("* OK ready\r\n").expect("LOGIN \"tester\" \"pw\"").send("{tag} OK logged in\r\n");
    }
    static ScriptedImapServer& examine_inbox(ScriptedImapServer& script, const QByteArray& answer = "{tag} OK done\r\n")
    {
        return script.expect("EXAMINE \"INBOX\"").send(answer);
    }
    // Trusts the script's own certificates; a short timeout so that a broken script fails fast.
    static ClientFactory factory_for(const ScriptedImapServer& script, qint64 max_literal = qint64(512) << 20)
    {
        ImapClientOptions o;
        o.ssl = script.certificates().client_configuration();
        o.response_timeout_ms = 5000;
        o.max_literal = max_literal;
        return [o](const QString& host, int port) { return connect_imap(host, port, o); };
    }
    ImapService scripted_service(qint64 max_literal = qint64(512) << 20)
    {
        return ImapService(db, staging(), factory_for(server, max_literal));
    }
    // For a later run against another script: the account is pointed at its port.
    ImapService service_moved_to(const ScriptedImapServer& next, qint64 account_id)
    {
        db.execute(s("UPDATE accounts SET port=? WHERE id=?"), {next.port(), account_id});
        return ImapService(db, staging(), factory_for(next));
    }
    qint64 scripted_account(const QString& mailboxes = s(R"(["INBOX"])"), int period = 0)
    {
        return add_account(s("127.0.0.1"), server.port(), s("tester"), mailboxes, period);
    }
    static QByteArray fetch_answer(int seq, const QByteArray& uid, const QByteArray& raw)
    {
        return "* " + QByteArray::number(seq) + " FETCH (UID " + uid + " RFC822 {" + QByteArray::number(raw.size()) +
               "}\r\n" + raw + ")\r\n{tag} OK Fetch completed.\r\n";
    }
    std::string problems() const { return server.problems().join(s("; ")).toStdString(); }

    ScriptedImapServer server;
};

TEST_F(ScriptedSync, RefusedMailboxesSearchesAndFetchesAreSkipped)
{
    const QByteArray raw = plain_message("eight");
    server.expect("EXAMINE \"Missing\"")
        .send("{tag} NO Mailbox doesn't exist: Missing\r\n")
        .expect("EXAMINE \"Refused\"")
        .send("* 0 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed.\r\n")
        .expect("UID SEARCH UID 1:*")
        .send("{tag} NO search refused\r\n")
        .expect("EXAMINE \"INBOX\"")
        .send("* 4 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed.\r\n")
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 5 6 junk 7 8\r\n{tag} OK Search completed.\r\n")
        .expect("UID FETCH 5 (RFC822)")
        .send("{tag} NO message gone\r\n")
        .expect("UID FETCH 6 (RFC822)")
        .send("{tag} OK Fetch completed.\r\n")
        .expect("UID FETCH 7 (RFC822)")
        .send("* 3 FETCH (UID 7 FLAGS ())\r\n{tag} OK Fetch completed.\r\n")
        .expect("UID FETCH 8 (RFC822)")
        .send(fetch_answer(4, "8", raw))
        .expect("LOGOUT")
        .send("* BYE Logging out\r\n{tag} OK Logout completed.\r\n");
    server.start();
    const qint64 id = scripted_account(s(R"(["Missing", "Refused", "INBOX"])"));
    ImapService imap = scripted_service();
    const SyncResult r = imap.sync(account(id), s("pw"), 2); // slices of 2 change nothing on the wire
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"8"}));
    EXPECT_EQ(last_run().integer(s("messages_seen")), 1);
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "DONE");
    EXPECT_EQ(problems(), "");
    std::vector<qint64> retry;
    for (const auto& [uid, entry] : load_mailbox_state(db, id, s("INBOX")).retry)
        retry.push_back(uid);
    EXPECT_EQ(retry, (std::vector<qint64>{5, 6, 7})) << "each skipped message is asked for again later";
}

TEST_F(ScriptedSync, SkippedMessageIsFetchedOnTheNextRun)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 5 6\r\n{tag} OK done\r\n")
        .expect("UID FETCH 5 (RFC822)")
        .send("{tag} NO [UNAVAILABLE] try later\r\n")
        .expect("UID FETCH 6 (RFC822)")
        .send(fetch_answer(2, "6", document_message("six", "6")))
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    EXPECT_EQ(imap.sync(account(id), s("pw")).attachments, 1);
    EXPECT_EQ(problems(), "");

    // The next run asks for what is above the highest stored UID, then for the one left behind.
    ScriptedImapServer next;
    examine_inbox(greet(next))
        .expect("UID SEARCH UID 7:*")
        .send("* SEARCH 6\r\n{tag} OK done\r\n")
        .expect("UID FETCH 6 (RFC822)")
        .send(fetch_answer(2, "6", document_message("six", "6")))
        .expect("UID FETCH 5 (RFC822)")
        .send(fetch_answer(1, "5", document_message("five", "5")))
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    next.start();
    ImapService again = service_moved_to(next, id);
    EXPECT_EQ(again.sync(account(id), s("pw")).attachments, 1);
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"6", "5"}));
    EXPECT_TRUE(load_mailbox_state(db, id, s("INBOX")).retry.empty());
    EXPECT_EQ(next.problems().join(s("; ")).toStdString(), "");
}

TEST_F(ScriptedSync, MessageThatKeepsFailingIsGivenUp)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH\r\n{tag} OK done\r\n")
        .expect("UID FETCH 5 (RFC822)")
        .send("{tag} NO still broken\r\n")
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    MailboxState state;
    state.retry[5] = {MAX_FETCH_ATTEMPTS - 1, s("earlier")};
    save_mailbox_state(db, id, s("INBOX"), state);
    ImapService imap = scripted_service();
    EXPECT_EQ(imap.sync(account(id), s("pw")).given_up, 1);
    EXPECT_TRUE(load_mailbox_state(db, id, s("INBOX")).retry.empty());
    EXPECT_EQ(problems(), "");
}

// Fetches kept in flight: answers out of order, unsolicited data in between and a refusal of one
// change neither what is stored nor its order.
TEST_F(ScriptedSync, PipelinedAnswersInAnyOrderAreStoredInUidOrder)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 3 1 2 4\r\n{tag} OK done\r\n")
        .expect("UID FETCH 1 (RFC822)")
        .expect("UID FETCH 2 (RFC822)")
        .expect("UID FETCH 3 (RFC822)")
        .expect("UID FETCH 4 (RFC822)")
        .send("* 9 EXISTS\r\n" + fetch_answer(4, "4", document_message("four", "4")))
        .send("* 7 FETCH (UID 7 FLAGS (\\Seen))\r\n* 5 EXPUNGE\r\n{tag-2} NO [UNAVAILABLE] later\r\n")
        .send(QByteArray(fetch_answer(3, "3", document_message("three", "3"))).replace("{tag}", "{tag-1}"))
        .send(QByteArray(fetch_answer(1, "1", document_message("one", "1"))).replace("{tag}", "{tag-3}"))
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    const SyncResult r = imap.sync(account(id), s("pw"));
    EXPECT_EQ(r.messages, 3);
    EXPECT_EQ(r.attachments, 3);
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"1", "3", "4"}));
    const MailboxState state = load_mailbox_state(db, id, s("INBOX"));
    ASSERT_EQ(state.retry.size(), 1u);
    EXPECT_EQ(state.retry.begin()->first, 2) << "the refusal concerns its own message only";
    EXPECT_EQ(state.retry.begin()->second.attempts, 1);
    EXPECT_EQ(problems(), "");
}

TEST_F(ScriptedSync, ByeWithFetchesInFlightKeepsWhatArrivedAndChargesTheNextMessage)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 1 2 3\r\n{tag} OK done\r\n")
        .expect("UID FETCH 1 (RFC822)")
        .expect("UID FETCH 2 (RFC822)")
        .expect("UID FETCH 3 (RFC822)")
        .send(QByteArray(fetch_answer(1, "1", plain_message("one"))).replace("{tag}", "{tag-2}"))
        .send("* BYE going down\r\n")
        .close();
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    EXPECT_TRUE(test::expect_error<ImapError>([&] { return imap.sync(account(id), s("pw")); }, "going down"));
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "ERROR");
    const MailboxState state = load_mailbox_state(db, id, s("INBOX"));
    ASSERT_EQ(state.retry.size(), 1u);
    EXPECT_EQ(state.retry.begin()->first, 2) << "the message being received when the connection went is charged";
}

// Messages are made ready side by side; two copies of one renumbered message must still end as the
// old row taken back plus one new row with its own files, as when they are taken in one by one.
TEST_F(ScriptedSync, TwoCopiesOfARenumberedMessageTakeItBackOnce)
{
    const QByteArray copy = document_message("again", "same");
    examine_inbox(server, "* OK [UIDVALIDITY 1] ok\r\n{tag} OK done\r\n")
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 1\r\n{tag} OK done\r\n")
        .expect("UID FETCH 1 (RFC822)")
        .send(fetch_answer(1, "1", copy))
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    EXPECT_EQ(imap.sync(account(id), s("pw")).attachments, 1);

    ScriptedImapServer next;
    examine_inbox(greet(next), "* OK [UIDVALIDITY 2] ok\r\n{tag} OK done\r\n")
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 5 6\r\n{tag} OK done\r\n")
        .expect("UID FETCH 5 (RFC822)")
        .expect("UID FETCH 6 (RFC822)")
        .send(QByteArray(fetch_answer(1, "5", copy)).replace("{tag}", "{tag-1}"))
        .send(fetch_answer(2, "6", copy))
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    next.start();
    ImapService again = service_moved_to(next, id);
    EXPECT_EQ(again.sync(account(id), s("pw")).attachments, 1) << "only the second copy is new";
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"5", "6"}));
    const auto files = db.query(s("SELECT a.staging_path FROM attachments a JOIN messages m ON m.id=a.message_id "
                                  "ORDER BY m.id"));
    ASSERT_EQ(files.size(), 2u);
    for (const Row& f : files)
        EXPECT_TRUE(QFileInfo::exists(f.at(0).toString())) << f.at(0).toString().toStdString();
    EXPECT_NE(files.at(0).at(0).toString(), files.at(1).at(0).toString());
    EXPECT_EQ(next.problems().join(s("; ")).toStdString(), "");
}

TEST_F(SyncTest, RunsLeftRunningAreClosedAtStartUp)
{
    db.execute(s("INSERT INTO sync_runs(account_id) VALUES(1)"));
    db.execute(s("INSERT INTO sync_runs(account_id,status) VALUES(1,'DONE')"));
    close_interrupted_runs(db);
    const auto rows = db.query(s("SELECT status, error, finished_at IS NOT NULL FROM sync_runs ORDER BY id"));
    EXPECT_EQ(rows.at(0).at(0).toString(), s("ERROR"));
    EXPECT_EQ(rows.at(0).at(1).toString(), s("Прервано: приложение закрыто во время синхронизации"));
    EXPECT_EQ(rows.at(0).at(2).toInt(), 1);
    EXPECT_EQ(rows.at(1).at(0).toString(), s("DONE"));
}

// Quitting closes only the runs its own worker started: those above the newest one before the worker began.
TEST_F(SyncTest, RunsAfterAnIdAreClosedAndNoOthers)
{
    EXPECT_EQ(latest_run_id(db), 0);
    db.execute(s("INSERT INTO sync_runs(account_id) VALUES(1)"));
    const qint64 floor = latest_run_id(db);
    EXPECT_EQ(floor, 1);
    db.execute(s("INSERT INTO sync_runs(account_id) VALUES(1)"));
    db.execute(s("INSERT INTO sync_runs(account_id,status) VALUES(1,'DONE')"));
    close_interrupted_runs(db, floor);
    const auto rows = db.query(s("SELECT status FROM sync_runs ORDER BY id"));
    EXPECT_EQ(rows.at(0).at(0).toString(), s("RUNNING"));
    EXPECT_EQ(rows.at(1).at(0).toString(), s("ERROR"));
    EXPECT_EQ(rows.at(2).at(0).toString(), s("DONE"));
    EXPECT_EQ(latest_run_id(db), 3);
}

TEST_F(ScriptedSync, FirstRunSearchesSinceThePeriodInEnglishMonths)
{
    examine_inbox(server, "{tag} OK [READ-ONLY] done\r\n")
        .expect("UID SEARCH SINCE \"" + QByteArray::fromStdString(imap_date_days_ago(90)) + "\"")
        .send("* SEARCH\r\n{tag} OK done\r\n")
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    QLocale::setDefault(QLocale(QLocale::Russian));
    const qint64 id = scripted_account(s(R"(["INBOX"])"), 90);
    ImapService imap = scripted_service();
    EXPECT_EQ(imap.sync(account(id), s("pw")).messages, 0);
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(problems(), "");
}

TEST_F(ScriptedSync, OversizedMessageIsSkippedAndTheNextOneFetched)
{
    const QByteArray raw = plain_message("small");
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 1 2\r\n{tag} OK done\r\n")
        .expect("UID FETCH 1 (RFC822)")
        .send(fetch_answer(1, "1", QByteArray(5000, 'x')))
        .expect("UID FETCH 2 (RFC822)")
        .send(fetch_answer(2, "2", raw))
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service(1000);
    const SyncResult r = imap.sync(account(id), s("pw"));
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(r.given_up, 1) << "a message over the bound is given up at once";
    EXPECT_TRUE(load_mailbox_state(db, id, s("INBOX")).retry.empty());
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"2"}));
    EXPECT_EQ(problems(), "");
}

TEST_F(ScriptedSync, FailingLogoutAfterAGoodRunChangesNothing)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 3\r\n{tag} OK done\r\n")
        .expect("UID FETCH 3 (RFC822)")
        .send(fetch_answer(1, "3", plain_message("three")))
        .expect("LOGOUT")
        .send("{tag} BAD no logout for you\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    EXPECT_EQ(imap.sync(account(id), s("pw")).messages, 1);
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "DONE");
    EXPECT_EQ(account(id).text(s("last_error")).toStdString(), "");
}

TEST_F(ScriptedSync, BadDuringFetchFailsTheRunAndStillLogsOut)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 3 4\r\n{tag} OK done\r\n")
        .expect("UID FETCH 3 (RFC822)")
        .send(fetch_answer(1, "3", plain_message("three")))
        .expect("UID FETCH 4 (RFC822)")
        .send("{tag} BAD Internal error\r\n")
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    EXPECT_THROW((void)imap.sync(account(id), s("pw")), ImapError);
    EXPECT_EQ(last_run().text(s("error")).toStdString(), "The server rejected UID FETCH: Internal error");
    EXPECT_EQ(last_run().integer(s("messages_seen")), 0) << "the counters stay 0 on failure";
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"3"})) << "what was stored before the failure stays";
    EXPECT_EQ(server.commands().back().toStdString(), "LOGOUT");
    EXPECT_EQ(problems(), "");
}

TEST_F(ScriptedSync, StopRequestEndsTheRunAsARecordedFailure)
{
    examine_inbox(server)
        .expect("UID SEARCH UID 1:*")
        .send("* SEARCH 3 4\r\n{tag} OK done\r\n")
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    const std::atomic_bool stop{true};
    try {
        (void)imap.sync(account(id), s("pw"), SYNC_BATCH_SIZE, &stop);
        FAIL() << "a stopped run must fail";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message(), s("Синхронизация прервана"));
    }
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "ERROR");
    EXPECT_EQ(last_run().text(s("error")), s("Синхронизация прервана"));
    EXPECT_EQ(problems(), "");
}

TEST_F(ScriptedSync, LongFailureIsStoredCutTo500CodePoints)
{
    // 600 characters outside the BMP: 1200 UTF-16 units, so a unit count would cut wrongly.
    QString text;
    for (int i = 0; i < 600; ++i)
        text += QString::fromUcs4(U"\U0001F4E7", 1);
    ScriptedImapServer refusing;
    refusing.send("* OK ready\r\n")
        .expect("LOGIN \"tester\" \"pw\"")
        .send("{tag} NO " + text.toUtf8() + "\r\n")
        .expect("LOGOUT")
        .send("{tag} OK bye\r\n");
    refusing.start();
    const qint64 id = add_account(s("127.0.0.1"), refusing.port(), s("tester"));
    ImapService imap(db, staging(), factory_for(refusing));
    try {
        (void)imap.sync(account(id), s("pw"));
        FAIL();
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message(), text) << "the failure passed on keeps its full text";
    }
    EXPECT_EQ(last_run().text(s("error")), text.left(1000));
    EXPECT_EQ(account(id).text(s("last_error")), text.left(1000));
}

TEST_F(SyncTest, ConnectionFailureIsRecordedAndCheckNeedsAPassword)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int port = closed.serverPort();
    closed.close(); // nothing listens there now
    const qint64 id = add_account(s("127.0.0.1"), port, s("tester"));
    ImapService imap(db, staging());
    EXPECT_THROW((void)imap.sync(account(id), s("pw")), ConnectionRefusedError);
    EXPECT_EQ(last_run().text(s("status")).toStdString(), "ERROR");
    EXPECT_TRUE(last_run().text(s("error")).startsWith(s("Connection to 127.0.0.1:")))
        << last_run().text(s("error")).toStdString();
    EXPECT_EQ(account(id).text(s("last_error")), last_run().text(s("error")));

    try {
        (void)imap.check(account(id), std::nullopt);
        FAIL() << "no password, no login";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.message(), s("Пароль для этой учётной записи не сохранён"));
    }
}

TEST_F(ScriptedSync, CheckIsFalseWhenListIsRefused)
{
    server.expect("LIST \"\" \"*\"").send("{tag} NO list refused\r\n").expect("LOGOUT").send("{tag} OK bye\r\n");
    server.start();
    const qint64 id = scripted_account();
    ImapService imap = scripted_service();
    EXPECT_FALSE(imap.check(account(id), s("pw")));
    EXPECT_EQ(server.commands().back().toStdString(), "LOGOUT");
    EXPECT_EQ(db.query(s("SELECT COUNT(*) FROM sync_runs")).at(0).at(0).toInt(), 0) << "check records no run";
}

} // namespace
