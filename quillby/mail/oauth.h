#pragma once

#include "quillby/mail/oauth_providers.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QOAuthHttpServerReplyHandler;
class QTimer;

namespace quillby {

// What an account holds after signing in with OAuth. Kept in the credential store only.
struct OAuthTokens {
    QString access_token;
    QString refresh_token;
    QDateTime expires_at; // UTC; invalid when the provider did not say
    QString account;      // the signed-in address, when the provider told it
    // The provider refused the refresh token: nothing is tried until the user signs in again.
    bool sign_in_required = false;

    // True when the access token is missing or ends within `seconds`.
    [[nodiscard]] bool expires_within(qint64 seconds) const;
    [[nodiscard]] QString to_json() const;
    // nullopt for text that is not such an object.
    [[nodiscard]] static std::optional<OAuthTokens> from_json(const QString& text);
};

// Opens a URL in the user's browser. The application's opener calls QDesktopServices::openUrl;
// tests follow the URL themselves.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // False when no browser could be started.
    virtual bool open(const QUrl& url) = 0;
};

// The authorization code flow with PKCE (S256) and a state check in the system browser, the answer
// received on a loopback port (RFC 8252). One sign-in at a time; start() again after it ended.
class OAuthSignIn : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{std::chrono::minutes(5)};

    explicit OAuthSignIn(BrowserOpener& browser, QObject* parent = nullptr);
    ~OAuthSignIn() override;
    OAuthSignIn(const OAuthSignIn&) = delete;
    OAuthSignIn& operator=(const OAuthSignIn&) = delete;

    // How long a flow may stay open before it ends as failed.
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // Listens on the loopback port and opens the browser. Ends with exactly one of signed_in or
    // failed, possibly before returning (provider not configured, no browser).
    void start(const OAuthProvider& provider, const QString& login_hint = {});
    // Ends a running flow as failed with "Вход отменён"; nothing is kept.
    void cancel();
    [[nodiscard]] bool running() const { return m_running; }
    // The redirect URI of the running flow (http://127.0.0.1:<port>/).
    [[nodiscard]] QString redirect_uri() const { return m_redirect_uri; }

Q_SIGNALS:
    void signed_in(const quillby::OAuthTokens& tokens);
    void failed(const QString& message);

private:
    void callback(const QVariantMap& values);
    void token_answer(QNetworkReply* reply);
    void finish_failed(const QString& message);
    void stop();

    BrowserOpener& m_browser;
    std::chrono::milliseconds m_timeout = DEFAULT_TIMEOUT;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QOAuthHttpServerReplyHandler* m_listener = nullptr;
    QTimer* m_timer = nullptr;
    QNetworkReply* m_reply = nullptr;
    OAuthProvider m_provider;
    QByteArray m_state;
    QByteArray m_verifier;
    QString m_redirect_uri;
    bool m_running = false;
};

// PKCE and request helpers, exposed for tests.
[[nodiscard]] QByteArray pkce_challenge(const QByteArray& verifier); // base64url(SHA-256), no padding
// A form body: each key and value percent-encoded on its own, so "+", "/", "=" and "%" arrive intact.
[[nodiscard]] QByteArray form_body(const QList<QPair<QString, QString>>& fields);

// Asks the token endpoint for a new access token; blocking, usable on any thread. Keeps the
// refresh token when the provider sends no new one. Throws SignInRequiredError when the provider
// refuses the refresh token (invalid_grant), OAuthError for any other failure. No token is ever part
// of a message.
[[nodiscard]] OAuthTokens refresh_tokens(const OAuthProvider& provider, const OAuthTokens& tokens,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The OAuth sign-in of one account for one IMAP session: the provider, the tokens, and who is told
// when they were renewed (the credential store must learn of a new pair). Used on one thread.
class OAuthAccess {
public:
    using Renewed = std::function<void(const OAuthTokens&)>;

    // Renew the access token when it ends within this many seconds.
    static constexpr qint64 RENEW_MARGIN_S = 60;

    OAuthAccess(OAuthProvider provider, OAuthTokens tokens, Renewed renewed = {});

    [[nodiscard]] const OAuthProvider& provider() const { return m_provider; }
    [[nodiscard]] const OAuthTokens& tokens() const { return m_tokens; }
    [[nodiscard]] int renewals() const { return m_renewals; }

    // The access token, renewed first when it ends within RENEW_MARGIN_S. Throws like renew().
    [[nodiscard]] QString access_token();
    // Throws SignInRequiredError, OAuthError.
    void renew();

private:
    OAuthProvider m_provider;
    OAuthTokens m_tokens;
    Renewed m_renewed;
    int m_renewals = 0;
};

// The message shown when a provider refused the stored sign-in.
[[nodiscard]] QString sign_in_again_message(const QString& detail);

} // namespace quillby
