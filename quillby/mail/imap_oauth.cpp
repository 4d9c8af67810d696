// Signing in to IMAP with an OAuth access token: AUTHENTICATE XOAUTH2 or OAUTHBEARER (RFC 7628).
#include "quillby/mail/imap_service.h"

#include "quillby/base/errors.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/oauth.h"

namespace quillby {

namespace {

const QByteArray XOAUTH2 = "XOAUTH2";
const QByteArray OAUTHBEARER = "OAUTHBEARER";

// The mechanism to use: the provider's preferred one when the server offers it, else the other.
QByteArray choose_mechanism(ImapClient& client, const QByteArray& preferred)
{
    if (client.capabilities().isEmpty())
        (void)client.capability();
    const QByteArray other = preferred == OAUTHBEARER ? XOAUTH2 : OAUTHBEARER;
    for (const QByteArray& m : {preferred == OAUTHBEARER ? OAUTHBEARER : XOAUTH2, other})
        if (client.has_capability("AUTH=" + m))
            return m;
    throw ImapError(QStringLiteral("Сервер не предлагает вход по OAuth (AUTH=XOAUTH2 или AUTH=OAUTHBEARER)"));
}

struct Attempt {
    ImapReply reply;
    QString challenge_status; // what the server's error challenge said, e.g. "invalid_token"
};

Attempt authenticate(ImapClient& client, const QByteArray& mechanism, const QString& user, const QString& token,
                     const QString& host, int port)
{
    Attempt attempt;
    const QByteArray initial = mechanism == OAUTHBEARER ? ImapClient::oauthbearer_response(user, token, host, port)
                                                        : ImapClient::xoauth2_response(user, token);
    attempt.reply = client.authenticate(mechanism, initial, [&](const QByteArray& challenge) {
        // A refusal comes as a JSON challenge first; the client must answer it before the tagged NO:
        // with a single 0x01 for OAUTHBEARER (RFC 7628 3.2.3), with an empty response for XOAUTH2.
        const qsizetype at = challenge.indexOf("\"status\"");
        if (at >= 0) {
            const qsizetype open = challenge.indexOf('"', challenge.indexOf(':', at) + 1);
            const qsizetype close = open >= 0 ? challenge.indexOf('"', open + 1) : -1;
            if (close > open)
                attempt.challenge_status = QString::fromUtf8(challenge.mid(open + 1, close - open - 1)).left(40);
        }
        return mechanism == OAUTHBEARER ? QByteArray("\x01") : QByteArray();
    });
    return attempt;
}

// A refusal that a fresh token may cure. A server in trouble ([UNAVAILABLE]) is not one.
bool token_refused(const ImapReply& reply)
{
    if (reply.ok())
        return false;
    const QString text = reply.text.trimmed();
    if (!text.startsWith(QLatin1Char('[')))
        return true;
    return text.startsWith(QLatin1String("[AUTHENTICATIONFAILED]"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("[AUTHORIZATIONFAILED]"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("[EXPIRED]"), Qt::CaseInsensitive);
}

QString refusal_text(const Attempt& attempt)
{
    QString text = attempt.reply.text.isEmpty() ? QStringLiteral("The server refused the sign-in") : attempt.reply.text;
    if (!attempt.challenge_status.isEmpty())
        text += QStringLiteral(" (") + attempt.challenge_status + QLatin1Char(')');
    return text;
}

void oauth_sign_in(ImapClient& client, const Row& account, OAuthAccess& access)
{
    const QString user = account.text(QStringLiteral("username"));
    const QString host = account.text(QStringLiteral("host"));
    const int port = static_cast<int>(account.integer(QStringLiteral("port")));
    const QByteArray mechanism = choose_mechanism(client, access.provider().mechanism);
    const int renewals = access.renewals();
    const QString token = access.access_token();
    const bool fresh = access.renewals() > renewals;
    Attempt attempt = authenticate(client, mechanism, user, token, host, port);
    if (attempt.reply.ok())
        return;
    // The provider may have revoked or cut short a token whose time has not run out: one renewal
    // and one more try, unless the token was renewed just now.
    if (token_refused(attempt.reply) && !fresh) {
        access.renew();
        attempt = authenticate(client, mechanism, user, access.access_token(), host, port);
        if (attempt.reply.ok())
            return;
    }
    throw ImapError(refusal_text(attempt));
}

} // namespace

bool ImapService::check(const Row& account, OAuthAccess& access, const std::atomic_bool* stop)
{
    return check_with(
        account, [&](ImapClient& client) { oauth_sign_in(client, account, access); }, stop);
}

std::vector<MailboxInfo> ImapService::mailboxes(const Row& account, OAuthAccess& access, const std::atomic_bool* stop)
{
    return mailboxes_with(
        account, [&](ImapClient& client) { oauth_sign_in(client, account, access); }, stop);
}

std::unique_ptr<ImapClient> ImapService::open_signed_in(const Row& account, OAuthAccess& access,
                                                        const std::atomic_bool* stop)
{
    return open_signed_in_with(
        account, [&](ImapClient& client) { oauth_sign_in(client, account, access); }, stop);
}

SyncResult ImapService::sync(const Row& account, OAuthAccess& access, int batch_size, const std::atomic_bool* stop,
                             const SyncProgressFn& progress)
{
    return sync_with(
        account, [&](ImapClient& client) { oauth_sign_in(client, account, access); }, batch_size, stop, progress);
}

} // namespace quillby
