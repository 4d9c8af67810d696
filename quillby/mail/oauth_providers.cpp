#include "quillby/mail/oauth_providers.h"

#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/settings.h"
#include "quillby/mail/providers.h"

#include <QHostAddress>

namespace quillby {

namespace {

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
    const std::optional<ProviderId> id = provider_by_label(label);
    if (!id)
        return std::nullopt;
    const ProviderOAuth& b = provider_info(*id).oauth;
    if (*b.authorization_url == '\0')
        return std::nullopt;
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
