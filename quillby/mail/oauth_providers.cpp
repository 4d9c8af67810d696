#include "quillby/mail/oauth_providers.h"

#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/settings.h"

#include <QHostAddress>

namespace quillby {

namespace {

// Client ids (and the secrets some providers hand to installed apps) come from the build's CMake
// cache, so that a distributor registers the application once; nothing of the kind is built in.
#ifndef QUILLBY_OAUTH_GOOGLE_CLIENT_ID
#define QUILLBY_OAUTH_GOOGLE_CLIENT_ID ""
#endif
#ifndef QUILLBY_OAUTH_GOOGLE_CLIENT_SECRET
#define QUILLBY_OAUTH_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef QUILLBY_OAUTH_MICROSOFT_CLIENT_ID
#define QUILLBY_OAUTH_MICROSOFT_CLIENT_ID ""
#endif
#ifndef QUILLBY_OAUTH_YANDEX_CLIENT_ID
#define QUILLBY_OAUTH_YANDEX_CLIENT_ID ""
#endif
#ifndef QUILLBY_OAUTH_YANDEX_CLIENT_SECRET
#define QUILLBY_OAUTH_YANDEX_CLIENT_SECRET ""
#endif
#ifndef QUILLBY_OAUTH_MAILRU_CLIENT_ID
#define QUILLBY_OAUTH_MAILRU_CLIENT_ID ""
#endif
#ifndef QUILLBY_OAUTH_MAILRU_CLIENT_SECRET
#define QUILLBY_OAUTH_MAILRU_CLIENT_SECRET ""
#endif

struct Builtin {
    const char16_t* label;
    const char* authorization_url;
    const char* token_url;
    const char* scope;
    const char* mechanism;
    const char* client_id;
    const char* client_secret;
    const char* extra; // "key=value&key=value", added to the authorization request
};

const Builtin BUILTIN[] = {
    // Endpoints, loopback redirect, PKCE, and the client secret of "Desktop app" clients:
    //   https://developers.google.com/identity/protocols/oauth2/native-app
    // Scope and XOAUTH2 for IMAP:
    //   https://developers.google.com/workspace/gmail/imap/xoauth2-protocol
    // access_type=offline asks for the refresh token.
    {u"Gmail", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://mail.google.com/", "OAUTHBEARER", QUILLBY_OAUTH_GOOGLE_CLIENT_ID, QUILLBY_OAUTH_GOOGLE_CLIENT_SECRET,
     "access_type=offline"},
    // Endpoints and PKCE for public (desktop) clients of the "common" tenant:
    //   https://learn.microsoft.com/en-us/entra/identity-platform/v2-oauth2-auth-code-flow
    // Scope, offline_access for the refresh token, and XOAUTH2 for IMAP:
    //   https://learn.microsoft.com/en-us/exchange/client-developer/legacy-protocols/how-to-authenticate-an-imap-pop-smtp-application-by-using-oauth
    {u"Outlook / Microsoft 365", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://outlook.office.com/IMAP.AccessAsUser.All offline_access", "XOAUTH2", QUILLBY_OAUTH_MICROSOFT_CLIENT_ID,
     "", ""},
    // Authorization request with PKCE and the token endpoint:
    //   https://yandex.com/dev/id/doc/en/codes/code-url
    // IMAP with XOAUTH2, and the read access right ("Доступ на чтение писем в почтовом ящике") that
    // mail:imap_ro names; synchronisation only reads:
    //   https://yandex.ru/support/mail-business/web/security/oauth.html
    {u"Яндекс", "https://oauth.yandex.ru/authorize", "https://oauth.yandex.ru/token", "mail:imap_ro", "XOAUTH2",
     QUILLBY_OAUTH_YANDEX_CLIENT_ID, QUILLBY_OAUTH_YANDEX_CLIENT_SECRET, ""},
    // Authorization at oauth.mail.ru, the scope "userinfo mail.imap" (mail.imap only together with
    // userinfo) and XOAUTH2:
    //   https://help.mail.ru/developers/oauth/about
    //   https://id.vk.com/about/business/go/docs/ru/vkid/latest/oauth/oauth-mail/index
    {u"mail.ru", "https://oauth.mail.ru/login", "https://oauth.mail.ru/token", "userinfo mail.imap", "XOAUTH2",
     QUILLBY_OAUTH_MAILRU_CLIENT_ID, QUILLBY_OAUTH_MAILRU_CLIENT_SECRET, ""},
};

bool usable_endpoint(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // A code or token sent in clear may only stay on this computer (a local test or proxy).
    if (url.scheme() != QLatin1String("http"))
        return false;
    const QString host = url.host();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

} // namespace

bool OAuthProvider::configured() const
{
    return !client_id.isEmpty() && usable_endpoint(authorization_url) && usable_endpoint(token_url);
}

std::optional<OAuthProvider> builtin_oauth_provider(const QString& label)
{
    for (const Builtin& b : BUILTIN) {
        if (QString::fromUtf16(b.label) != label)
            continue;
        OAuthProvider p;
        p.label = label;
        p.authorization_url = QUrl(QString::fromLatin1(b.authorization_url));
        p.token_url = QUrl(QString::fromLatin1(b.token_url));
        p.scope = QString::fromLatin1(b.scope);
        p.mechanism = b.mechanism;
        p.client_id = QString::fromUtf8(b.client_id);
        p.client_secret = QString::fromUtf8(b.client_secret);
        for (const QString& pair : QString::fromLatin1(b.extra).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const qsizetype eq = pair.indexOf(QLatin1Char('='));
            p.extra_parameters.append({pair.left(eq), pair.mid(eq + 1)});
        }
        return p;
    }
    return std::nullopt;
}

std::optional<OAuthProvider> oauth_provider(Database& db, const QString& label)
{
    std::optional<OAuthProvider> p = builtin_oauth_provider(label);
    Json all;
    try {
        all = Settings(db).value(SettingKey::OAuthProviders);
    } catch (const InvalidValueError&) {
        all = Json::object(); // a hand-edited setting that is not JSON overrides nothing
    }
    if (!all.is_object())
        return p;
    const auto entry = all.find(label.toStdString());
    if (entry == all.end() || !entry->is_object())
        return p;
    if (!p) {
        p = OAuthProvider{};
        p->label = label;
        p->mechanism = "XOAUTH2";
    }
    const Json& o = *entry;
    if (const QString v = json_text_member(o, "client_id"); !v.isEmpty())
        p->client_id = v;
    if (o.contains("client_secret"))
        p->client_secret = json_text_member(o, "client_secret");
    if (const QString v = json_text_member(o, "authorization_url"); !v.isEmpty())
        p->authorization_url = QUrl(v);
    if (const QString v = json_text_member(o, "token_url"); !v.isEmpty())
        p->token_url = QUrl(v);
    if (const QString v = json_text_member(o, "scope"); !v.isEmpty())
        p->scope = v;
    if (const QString v = json_text_member(o, "mechanism").toUpper();
        v == QLatin1String("XOAUTH2") || v == QLatin1String("OAUTHBEARER"))
        p->mechanism = v.toLatin1();
    return p;
}

QString sign_in_method(Database& db, qint64 account_id)
{
    const Json value = Settings(db).account_value(AccountSettingKey::SignInMethod, account_id).value_or(Json());
    if (value.is_string() && QString::fromStdString(value.get<std::string>()) == QString::fromUtf16(SIGN_IN_OAUTH))
        return QString::fromUtf16(SIGN_IN_OAUTH);
    return QString::fromUtf16(SIGN_IN_PASSWORD);
}

void set_sign_in_method(Database& db, qint64 account_id, const QString& method)
{
    Settings(db).set_account_value(AccountSettingKey::SignInMethod, account_id, Json(method.toStdString()));
}

void forget_sign_in_method(Database& db, qint64 account_id)
{
    Settings(db).forget_account_value(AccountSettingKey::SignInMethod, account_id);
}

} // namespace quillby
