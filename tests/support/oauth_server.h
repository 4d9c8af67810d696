#pragma once

#include "quillby/mail/oauth.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <future>
#include <map>
#include <memory>
#include <set>

class QNetworkAccessManager;

namespace quillby::test {

// A small OAuth 2.0 authorization server of the tests' own, plain HTTP on 127.0.0.1 at a free port,
// served on a thread of its own (Dovecot's token checks arrive while a test thread waits in a
// blocking IMAP call):
//   GET  /authorize   checks client id, redirect URI and the S256 challenge, and redirects to the
//                     redirect URI with a code and the state (or as `mode` says)
//   POST /token       authorization_code (checks the PKCE verifier) and refresh_token grants
//   POST /introspect  Dovecot's token check: {"active": true, "username": "tester"} for a live token
// Codes and tokens contain "/", "+", "=" and "%", so encoding faults show.
class OAuthTestServer {
public:
    enum class Mode { Normal, WrongState, Deny, NoRedirect };

    static constexpr const char* CLIENT_ID = "quillby-test";
    static constexpr const char* USER = "tester";

    OAuthTestServer();
    ~OAuthTestServer();
    OAuthTestServer(const OAuthTestServer&) = delete;
    OAuthTestServer& operator=(const OAuthTestServer&) = delete;

    // The n-th value the server hands out (codes and tokens share one counter from 1), for scripts
    // that must know a token in advance.
    [[nodiscard]] static QString value(const char* prefix, int serial);

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QUrl url(const QString& path) const;

    void set_mode(Mode mode);
    // expires_in of the access tokens issued from now on.
    void set_access_lifetime(qint64 seconds);
    // Dovecot refuses the access tokens issued so far; the client still believes them valid.
    void expire_access_tokens();
    // The refresh tokens issued so far are refused with invalid_grant.
    void revoke_refresh_tokens();

    [[nodiscard]] int authorizations() const;
    [[nodiscard]] int code_grants() const;
    [[nodiscard]] int refresh_grants() const;
    [[nodiscard]] int introspections() const;
    // Every code, access and refresh token handed out.
    [[nodiscard]] QStringList issued() const;
    // What went wrong on the server's side (a bad verifier, an unknown code...), for the test to show.
    [[nodiscard]] QStringList problems() const;

private:
    class Worker;
    friend class Worker;
    struct Code {
        QString challenge;
        QString redirect_uri;
    };

    QThread m_thread;
    std::unique_ptr<Worker> m_worker;
    int m_port = 0;

    mutable QMutex m_mutex;
    Mode m_mode = Mode::Normal;
    qint64 m_lifetime = 3600;
    int m_serial = 0;
    std::map<QString, Code> m_codes;
    std::set<QString> m_live_access;
    std::set<QString> m_live_refresh;
    QStringList m_issued;
    QStringList m_problems;
    int m_authorizations = 0;
    int m_code_grants = 0;
    int m_refresh_grants = 0;
    int m_introspections = 0;
};

// The browser of the tests: fetches the authorization URL itself and follows the server's redirect
// to the application's loopback port, as a browser would after the user agreed.
class FollowingBrowser : public BrowserOpener {
public:
    FollowingBrowser();
    ~FollowingBrowser() override;
    bool open(const QUrl& url) override;

    QList<QUrl> opened;
    bool refuse = false; // no browser could be started

private:
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace quillby::test
