// OAuth sign-in: the browser flow against the tests' authorization server, and IMAP sign-in with
// its tokens against a real Dovecot that checks them at that server's introspection endpoint.
#include "dovecot_fixture.h"
#include "oauth_server.h"
#include "quillby/base/app_log.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/settings.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/oauth.h"
#include "scripted_imap_server.h"
#include "temp_root.h"
#include "utf8_text.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace quillby;
using test::DovecotFixture;
using test::FollowingBrowser;
using test::OAuthTestServer;
using test::s;
using test::ScriptedImapServer;

namespace {

QByteArray message(const QByteArray& subject)
{
    return "From: a@example.org\r\nTo: tester@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.org>\r\n\r\nBody\r\n";
}

OAuthProvider provider_of(const OAuthTestServer& server, const QByteArray& mechanism = "XOAUTH2")
{
    OAuthProvider p;
    p.label = s("Generic IMAP");
    p.authorization_url = server.url(s("/authorize"));
    p.token_url = server.url(s("/token"));
    p.scope = s("mail offline");
    p.mechanism = mechanism;
    p.client_id = QString::fromLatin1(OAuthTestServer::CLIENT_ID);
    return p;
}

// How one run of the browser flow ended.
struct Outcome {
    std::optional<OAuthTokens> tokens;
    QString failure;
    bool ended = false;
};

Outcome run_flow(OAuthSignIn& flow, const OAuthProvider& provider, const std::function<void()>& after_start = {})
{
    Outcome outcome;
    QEventLoop loop;
    QObject::connect(&flow, &OAuthSignIn::signed_in, &loop, [&](const OAuthTokens& t) {
        outcome.tokens = t;
        outcome.ended = true;
        loop.quit();
    });
    QObject::connect(&flow, &OAuthSignIn::failed, &loop, [&](const QString& m) {
        outcome.failure = m;
        outcome.ended = true;
        loop.quit();
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    flow.start(provider, s("tester@example.org"));
    if (after_start)
        after_start();
    if (!outcome.ended)
        loop.exec();
    return outcome;
}

class OAuthSyncTest : public ::testing::Test {
protected:
    OAuthSyncTest()
        : dovecot(DovecotFixture::Options{QLatin1String(test::TestCertificates::DEFAULT_NAMES),
                                          auth.url(s("/introspect")).toString()}),
          db(root.file(s("quillby.sqlite3"))), imap(db, root.file(s("staging")), dovecot.client_factory())
    {
        account_id = db.execute(s("INSERT INTO accounts(label,provider,email,host,port,username,mailboxes,"
                                  "sync_period_days) VALUES('Test','Generic IMAP','tester@example.org',?,?,'tester',"
                                  "'[\"INBOX\"]',0)"),
                                {dovecot.host(), dovecot.port()})
                         .last_insert_id;
    }

    Row account() { return db.query(s("SELECT * FROM accounts WHERE id=?"), {account_id}).at(0); }
    Row last_run() { return db.query(s("SELECT * FROM sync_runs ORDER BY id DESC LIMIT 1")).at(0); }

    OAuthTokens sign_in(const QByteArray& mechanism = "XOAUTH2")
    {
        OAuthSignIn flow(browser);
        const Outcome outcome = run_flow(flow, provider_of(auth, mechanism));
        EXPECT_TRUE(outcome.tokens) << outcome.failure.toStdString() << auth.problems().join(s("; ")).toStdString();
        return outcome.tokens.value_or(OAuthTokens{});
    }

    // A sync whose renewed tokens are collected as the credential store would get them.
    SyncResult sync(OAuthAccess& access) { return imap.sync(account(), access); }

    test::TempRoot root;
    OAuthTestServer auth;
    DovecotFixture dovecot;
    Database db;
    ImapService imap;
    FollowingBrowser browser;
    qint64 account_id = 0;
};

class Mechanism : public OAuthSyncTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Mechanism, FirstSignInGivesTokensThatSyncWorksWith)
{
    const OAuthTokens tokens = sign_in(GetParam());
    ASSERT_FALSE(tokens.refresh_token.isEmpty());
    EXPECT_EQ(tokens.account, s("tester@example.org")); // from the ID token
    EXPECT_FALSE(tokens.expires_within(3000));

    // The browser was sent to the authorization endpoint with PKCE and a loopback redirect.
    ASSERT_EQ(browser.opened.size(), 1);
    const QUrlQuery query(browser.opened.front());
    EXPECT_EQ(query.queryItemValue(s("code_challenge_method")), s("S256"));
    EXPECT_EQ(query.queryItemValue(s("login_hint"), QUrl::FullyDecoded), s("tester@example.org"));
    EXPECT_TRUE(QUrl(query.queryItemValue(s("redirect_uri"), QUrl::FullyDecoded)).host() == s("127.0.0.1"));
    EXPECT_EQ(query.queryItemValue(s("state"), QUrl::FullyDecoded).size(), 43);

    dovecot.deliver(message("first"));
    OAuthAccess access(provider_of(auth, GetParam()), tokens);
    const SyncResult result = sync(access);
    EXPECT_EQ(result.messages, 1);
    EXPECT_EQ(access.renewals(), 0);
    EXPECT_EQ(auth.refresh_grants(), 0);
    EXPECT_EQ(last_run().text(s("status")), s("DONE"));
    EXPECT_TRUE(auth.problems().isEmpty()) << auth.problems().join(s("; ")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(OAuth, Mechanism, ::testing::Values("XOAUTH2", "OAUTHBEARER"));

TEST_F(OAuthSyncTest, AccessTokenAboutToExpireIsRenewedBeforeSigningIn)
{
    auth.set_access_lifetime(30); // within the minute of margin from the start
    const OAuthTokens first = sign_in();
    auth.set_access_lifetime(3600);
    dovecot.deliver(message("one"));
    std::vector<OAuthTokens> stored;
    OAuthAccess access(provider_of(auth), first, [&](const OAuthTokens& t) { stored.push_back(t); });
    EXPECT_EQ(sync(access).messages, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored.front().access_token, first.access_token);
    // The refresh token, with its "+", "/", "=" and "%", reached the endpoint intact and is kept.
    EXPECT_EQ(stored.front().refresh_token, first.refresh_token);
    EXPECT_EQ(auth.refresh_grants(), 1);

    // The renewed tokens go on working without another renewal.
    dovecot.deliver(message("two"));
    OAuthAccess again(provider_of(auth), stored.front());
    EXPECT_EQ(sync(again).messages, 1);
    EXPECT_EQ(auth.refresh_grants(), 1);
}

TEST_F(OAuthSyncTest, TokenTheServerRefusesIsRenewedOnce)
{
    const OAuthTokens tokens = sign_in();
    auth.expire_access_tokens(); // still valid for the client, refused by Dovecot
    dovecot.deliver(message("one"));
    OAuthAccess access(provider_of(auth), tokens);
    EXPECT_EQ(sync(access).messages, 1);
    EXPECT_EQ(access.renewals(), 1);
    EXPECT_EQ(auth.refresh_grants(), 1);
    EXPECT_EQ(auth.introspections(), 2);
}

TEST_F(OAuthSyncTest, RevokedRefreshTokenAsksToSignInAgain)
{
    const OAuthTokens tokens = sign_in();
    auth.expire_access_tokens();
    auth.revoke_refresh_tokens();
    OAuthAccess access(provider_of(auth), tokens);
    try {
        (void)sync(access);
        FAIL() << "the sync succeeded";
    } catch (const SignInRequiredError& e) {
        EXPECT_TRUE(e.message().contains(s("Войдите снова"))) << e.what();
    }
    EXPECT_EQ(auth.refresh_grants(), 1);
    const Row run = last_run();
    EXPECT_EQ(run.text(s("status")), s("ERROR"));
    EXPECT_TRUE(run.text(s("error")).contains(s("Войдите снова")));
    EXPECT_EQ(account().text(s("last_error")), run.text(s("error")));

    // The connection test says the same.
    OAuthAccess check_access(provider_of(auth), tokens);
    EXPECT_THROW((void)imap.check(account(), check_access), SignInRequiredError);
}

TEST_F(OAuthSyncTest, NoTokenReachesTheDatabaseTheWalOrTheLog)
{
    test::TempRoot logs;
    RotatingLog log(logs.file(s("quillby.log")));
    install_log_handler(&log);
    const OAuthTokens tokens = sign_in();
    dovecot.deliver(message("one"));
    auth.expire_access_tokens(); // a refusal and a renewal
    OAuthAccess access(provider_of(auth), tokens);
    (void)sync(access);
    auth.expire_access_tokens();
    auth.revoke_refresh_tokens(); // and a failure with a message
    OAuthAccess revoked(provider_of(auth), access.tokens());
    EXPECT_THROW((void)sync(revoked), SignInRequiredError);
    qWarning() << "end of the OAuth trial"; // the log file is live
    install_log_handler(nullptr);

    const auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray log_text = read(logs.file(s("quillby.log")));
    ASSERT_TRUE(log_text.contains("end of the OAuth trial"));
    const QByteArray files =
        read(root.file(s("quillby.sqlite3"))) + read(root.file(s("quillby.sqlite3-wal"))) + log_text;
    QString errors;
    for (const Row& r : db.query(s("SELECT error FROM sync_runs")))
        errors += r.text(s("error"));
    const QStringList issued = auth.issued();
    ASSERT_GE(issued.size(), 4);
    for (const QString& value : issued) {
        // Plain and percent-encoded.
        EXPECT_FALSE(files.contains(value.toUtf8())) << value.toStdString();
        EXPECT_FALSE(files.contains(QUrl::toPercentEncoding(value))) << value.toStdString();
        EXPECT_FALSE(errors.contains(value)) << value.toStdString();
    }
}

// Flows that end without tokens: nothing reaches the token endpoint.
struct Unfinished {
    const char* name;
    OAuthTestServer::Mode mode;
    bool cancel;
    bool no_browser;
    int timeout_ms;
    const char* says;
};

class FlowEndsWithoutTokens : public ::testing::TestWithParam<Unfinished> {};

TEST_P(FlowEndsWithoutTokens, AndSaysWhy)
{
    OAuthTestServer auth;
    auth.set_mode(GetParam().mode);
    FollowingBrowser browser;
    browser.refuse = GetParam().no_browser;
    OAuthSignIn flow(browser);
    flow.set_timeout(std::chrono::milliseconds(GetParam().timeout_ms));
    const Outcome outcome = run_flow(flow, provider_of(auth), [&] {
        if (GetParam().cancel)
            QTimer::singleShot(300, &flow, &OAuthSignIn::cancel);
    });
    ASSERT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.tokens);
    EXPECT_TRUE(outcome.failure.contains(QString::fromUtf8(GetParam().says))) << outcome.failure.toStdString();
    EXPECT_EQ(auth.code_grants(), 0);
    EXPECT_FALSE(flow.running());
}

INSTANTIATE_TEST_SUITE_P(
    OAuth, FlowEndsWithoutTokens,
    ::testing::Values(Unfinished{"state_mismatch", OAuthTestServer::Mode::WrongState, false, false, 10000, "state"},
                      Unfinished{"denied", OAuthTestServer::Mode::Deny, false, false, 10000, "отклонён"},
                      Unfinished{"cancelled", OAuthTestServer::Mode::NoRedirect, true, false, 10000, "отменён"},
                      Unfinished{"timed_out", OAuthTestServer::Mode::NoRedirect, false, false, 500, "не был завершён"},
                      Unfinished{"no_browser", OAuthTestServer::Mode::Normal, false, true, 10000, "браузер"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OAuthProviders, NothingSecretBuiltInAndSettingsOverride)
{
    test::TempRoot root;
    Database db(root.file(s("quillby.sqlite3")));
    const auto microsoft = oauth_provider(db, s("Outlook / Microsoft 365"));
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(microsoft->scope, s("https://outlook.office.com/IMAP.AccessAsUser.All offline_access"));
    EXPECT_EQ(oauth_provider(db, s("Gmail"))->scope, s("https://mail.google.com/"));
    EXPECT_FALSE(oauth_provider(db, s("Generic IMAP")));
    // This build was configured without client ids.
    EXPECT_FALSE(microsoft->configured());

    Settings(db).set_value(SettingKey::OAuthProviders,
                           Json::parse(R"({"Outlook / Microsoft 365": {"client_id": "my-app"},
                                  "Generic IMAP": {"client_id": "x", "authorization_url": "http://example.org/a",
                                                   "token_url": "http://127.0.0.1:1/t", "scope": "mail"}})"));
    const auto configured = oauth_provider(db, s("Outlook / Microsoft 365"));
    EXPECT_EQ(configured->client_id, s("my-app"));
    EXPECT_TRUE(configured->configured());
    // A code may not travel in clear to another computer.
    const auto generic = oauth_provider(db, s("Generic IMAP"));
    ASSERT_TRUE(generic);
    EXPECT_FALSE(generic->configured());
}

// The SASL exchange as the RFCs have it, against scripted answers a real server will not give in
// this order: untagged data in between, the error challenge, and the answer to it per mechanism.
struct SaslScript {
    const char* name;
    const char* capabilities;
    const char* mechanism;
    bool sasl_ir;
    const char* challenge; // base64 of the server's JSON error
    const char* answer;    // what the client must send back
};

class SaslExchange : public ::testing::TestWithParam<SaslScript> {};

TEST_P(SaslExchange, RefusalIsAnsweredAndTheRenewedTokenLetsIn)
{
    const SaslScript& p = GetParam();
    OAuthTestServer auth;
    FollowingBrowser browser;
    OAuthSignIn flow(browser);
    const Outcome signed_in = run_flow(flow, provider_of(auth, p.mechanism));
    ASSERT_TRUE(signed_in.tokens) << signed_in.failure.toStdString();
    // code 1, refresh token 2, access token 3; the renewal hands out access token 4.
    const QString first = OAuthTestServer::value("at-", 3);
    const QString renewed = OAuthTestServer::value("at-", 4);
    ASSERT_EQ(signed_in.tokens->access_token, first) << auth.issued().join(s(" ")).toStdString();

    ScriptedImapServer server;
    const QByteArray mechanism = p.mechanism;
    const auto payload = [&](const QString& token) {
        return (mechanism == "OAUTHBEARER" ? ImapClient::oauthbearer_response(s("tester"), token, s("127.0.0.1"), 993)
                                           : ImapClient::xoauth2_response(s("tester"), token))
            .toBase64();
    };
    server.send("* OK [CAPABILITY " + QByteArray(p.capabilities) + "] ready\r\n");
    const auto authenticate = [&](const QString& token) {
        if (p.sasl_ir) {
            server.expect("AUTHENTICATE " + mechanism + ' ' + payload(token));
        } else {
            server.expect("AUTHENTICATE " + mechanism).send("+ \r\n").expect_line(payload(token));
        }
    };
    authenticate(first);
    server.send("* OK [ALERT] untagged data during the exchange\r\n+ " + QByteArray(p.challenge) + "\r\n")
        .expect_line(p.answer)
        .send("* 3 EXISTS\r\n{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    authenticate(renewed);
    server.send("{tag} OK [CAPABILITY IMAP4rev1] Logged in\r\n")
        .expect("LIST \"\" \"*\"")
        .send("* LIST () \"/\" INBOX\r\n{tag} OK done\r\n")
        .expect("LOGOUT")
        .send("* BYE\r\n{tag} OK\r\n");
    server.start();

    test::TempRoot root;
    Database db(root.file(s("quillby.sqlite3")));
    const ImapClientOptions options{server.certificates().client_configuration()};
    // The account names port 993 (which OAUTHBEARER's payload carries); the script listens elsewhere.
    ImapService imap(db, root.file(s("staging")),
                     [&](const QString& host, int) { return connect_imap(host, server.port(), options); });
    const qint64 id = db.execute(s("INSERT INTO accounts(label,provider,email,host,port,username) "
                                   "VALUES('S','Generic IMAP','t@example.org','127.0.0.1',993,'tester')"))
                          .last_insert_id;
    OAuthAccess access(provider_of(auth, p.mechanism), *signed_in.tokens);
    EXPECT_TRUE(imap.check(db.query(s("SELECT * FROM accounts WHERE id=?"), {id}).at(0), access));
    EXPECT_EQ(access.renewals(), 1);
    EXPECT_TRUE(server.problems().isEmpty()) << server.problems().join(s("; ")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(OAuth, SaslExchange,
                         ::testing::Values(
                             // {"status":"401","schemes":"bearer","scope":"mail"}: XOAUTH2 wants an empty response.
                             SaslScript{"xoauth2_sasl_ir", "IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2", "XOAUTH2", true,
                                        "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=", ""},
                             SaslScript{"xoauth2_without_sasl_ir", "IMAP4rev1 AUTH=XOAUTH2", "XOAUTH2", false,
                                        "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=", ""},
                             // {"status":"invalid_token"}: OAUTHBEARER wants the single byte 0x01 (RFC 7628 3.2.3).
                             SaslScript{"oauthbearer_sasl_ir", "IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER",
                                        "OAUTHBEARER", true, "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "AQ=="},
                             SaslScript{"oauthbearer_without_sasl_ir", "IMAP4rev1 AUTH=OAUTHBEARER", "OAUTHBEARER",
                                        false, "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "AQ=="}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SaslMechanism, ServerOfferingNeitherIsAClearFailure)
{
    OAuthTestServer auth;
    ScriptedImapServer server;
    server.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n").expect("LOGOUT").send("* BYE\r\n{tag} OK\r\n");
    server.start();
    test::TempRoot root;
    Database db(root.file(s("quillby.sqlite3")));
    const ImapClientOptions options{server.certificates().client_configuration()};
    ImapService imap(db, root.file(s("staging")),
                     [&](const QString& host, int port) { return connect_imap(host, port, options); });
    db.execute(s("INSERT INTO accounts(label,provider,email,host,port,username) VALUES('S','Generic "
                 "IMAP','t','127.0.0.1',?,'t')"),
               {server.port()});
    OAuthTokens tokens;
    tokens.access_token = s("unused");
    tokens.refresh_token = s("unused");
    OAuthAccess access(provider_of(auth), tokens);
    try {
        (void)imap.check(db.query(s("SELECT * FROM accounts")).at(0), access);
        FAIL() << "signed in";
    } catch (const ImapError& e) {
        EXPECT_TRUE(e.message().contains(s("XOAUTH2"))) << e.what();
    }
    EXPECT_EQ(auth.refresh_grants(), 0);
}

} // namespace
