#include "quillby/mail/providers.h"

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

constexpr std::array<ProviderInfo, 5> PROVIDERS{{
    // Endpoints, loopback redirect, PKCE, and the client secret of "Desktop app" clients:
    //   https://developers.google.com/identity/protocols/oauth2/native-app
    // Scope and XOAUTH2 for IMAP:
    //   https://developers.google.com/workspace/gmail/imap/xoauth2-protocol
    // access_type=offline asks for the refresh token.
    {ProviderId::Gmail,
     u"Gmail",
     u"imap.gmail.com",
     993,
     false,
     {"gmail.com", "googlemail.com", "google.com", nullptr, nullptr},
     u"Gmail не принял логин и пароль. Обычный пароль от аккаунта Google для почтовых программ не подходит: "
     u"включите двухэтапную аутентификацию, создайте пароль в разделе «Пароли приложений» аккаунта Google "
     u"(myaccount.google.com/apppasswords) и введите его в поле «Пароль приложения / токен». "
     u"В поле «Логин» нужен полный адрес Gmail.",
     {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token", "https://mail.google.com/",
      "OAUTHBEARER", QUILLBY_OAUTH_GOOGLE_CLIENT_ID, QUILLBY_OAUTH_GOOGLE_CLIENT_SECRET, "access_type=offline"}},
    // Endpoints and PKCE for public (desktop) clients of the "common" tenant:
    //   https://learn.microsoft.com/en-us/entra/identity-platform/v2-oauth2-auth-code-flow
    // Scope, offline_access for the refresh token, and XOAUTH2 for IMAP:
    //   https://learn.microsoft.com/en-us/exchange/client-developer/legacy-protocols/how-to-authenticate-an-imap-pop-smtp-application-by-using-oauth
    {ProviderId::Microsoft,
     u"Outlook / Microsoft 365",
     u"outlook.office365.com",
     993,
     true,
     {"office365.com", "outlook.com", "hotmail.com", "live.com", nullptr},
     u"Microsoft 365 / Outlook не принимает вход по паролю в IMAP: Microsoft отключил для IMAP обычную "
     u"(basic) аутентификацию, и пароль, даже верный, отклоняется. Нужен вход через браузер (OAuth 2.0).",
     {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      "https://login.microsoftonline.com/common/oauth2/v2.0/token",
      "https://outlook.office.com/IMAP.AccessAsUser.All offline_access", "XOAUTH2", QUILLBY_OAUTH_MICROSOFT_CLIENT_ID,
      "", ""}},
    // Authorization request with PKCE and the token endpoint:
    //   https://yandex.com/dev/id/doc/en/codes/code-url
    // IMAP with XOAUTH2, and the read access right ("Доступ на чтение писем в почтовом ящике") that
    // mail:imap_ro names; synchronisation only reads:
    //   https://yandex.ru/support/mail-business/web/security/oauth.html
    {ProviderId::Yandex,
     u"Яндекс",
     u"imap.yandex.ru",
     993,
     false,
     {"yandex.ru", "yandex.com", "yandex.net", "ya.ru", nullptr},
     u"Яндекс не принял логин и пароль. Для почтовых программ нужен пароль приложения: создайте его в "
     u"Яндекс ID, раздел «Пароли приложений» (тип «Почта»), и введите в поле «Пароль приложения / токен». "
     u"Проверьте также, что в настройках Яндекс Почты («Почтовые программы») разрешён доступ по IMAP.",
     {"https://oauth.yandex.ru/authorize", "https://oauth.yandex.ru/token", "mail:imap_ro", "XOAUTH2",
      QUILLBY_OAUTH_YANDEX_CLIENT_ID, QUILLBY_OAUTH_YANDEX_CLIENT_SECRET, ""}},
    // Authorization at oauth.mail.ru, the scope "userinfo mail.imap" (mail.imap only together with
    // userinfo) and XOAUTH2:
    //   https://help.mail.ru/developers/oauth/about
    //   https://id.vk.com/about/business/go/docs/ru/vkid/latest/oauth/oauth-mail/index
    {ProviderId::MailRu,
     u"mail.ru",
     u"imap.mail.ru",
     993,
     false,
     {"mail.ru", "bk.ru", "list.ru", "inbox.ru", "internet.ru"},
     u"Mail.ru не принял логин и пароль. Для почтовых программ нужен «Пароль для внешнего приложения»: "
     u"создайте его в настройках безопасности почты Mail.ru и введите в поле «Пароль приложения / токен».",
     {"https://oauth.mail.ru/login", "https://oauth.mail.ru/token", "userinfo mail.imap", "XOAUTH2",
      QUILLBY_OAUTH_MAILRU_CLIENT_ID, QUILLBY_OAUTH_MAILRU_CLIENT_SECRET, ""}},
    {ProviderId::Generic, u"Generic IMAP", u"", 993, false, {nullptr, nullptr, nullptr, nullptr, nullptr}, u"", {}},
}};

} // namespace

std::span<const ProviderInfo> providers()
{
    return PROVIDERS;
}

const ProviderInfo& provider_info(ProviderId id)
{
    for (const ProviderInfo& p : PROVIDERS)
        if (p.id == id)
            return p;
    return PROVIDERS.back();
}

QString provider_label(ProviderId id)
{
    return QString::fromUtf16(provider_info(id).label);
}

std::optional<ProviderId> provider_by_label(const QString& label)
{
    for (const ProviderInfo& p : PROVIDERS)
        if (QString::fromUtf16(p.label) == label)
            return p.id;
    return std::nullopt;
}

std::optional<ProviderId> provider_by_host(const QString& host)
{
    const QString h = host.trimmed().toLower();
    for (const ProviderInfo& p : PROVIDERS) {
        for (const char* d : p.domains) {
            if (!d)
                break;
            const QString domain = QString::fromLatin1(d);
            if (h == domain || h.endsWith(QString(QLatin1Char('.') + domain)))
                return p.id;
        }
    }
    return std::nullopt;
}

} // namespace quillby
