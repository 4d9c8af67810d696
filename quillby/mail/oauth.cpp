#include "quillby/mail/oauth.h"

#include "quillby/base/errors.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QOAuthHttpServerReplyHandler>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

namespace quillby {

namespace {

constexpr qsizetype DETAIL_LENGTH = 200;
constexpr int LISTENER_LINGER_MS = 2000;

QByteArray base64url(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray random_text(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()),
                                          static_cast<qsizetype>(bytes / static_cast<int>(sizeof(quint32))));
    return base64url(raw);
}

// What the provider says, cut short: descriptions are for people and may run long.
QString detail_text(const QString& text)
{
    QString cut = text.simplified();
    if (cut.size() > DETAIL_LENGTH)
        cut = cut.left(DETAIL_LENGTH) + QStringLiteral("…");
    return cut;
}

// The address in an ID token's claims, for showing who signed in. The token came straight from the
// token endpoint over TLS, so its signature need not be checked for that purpose.
QString id_token_address(const QString& id_token)
{
    const QStringList parts = id_token.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    if (!decoded)
        return {};
    const QJsonObject claims = QJsonDocument::fromJson(*decoded).object();
    for (const char* key : {"email", "preferred_username"}) {
        const QString value = claims.value(QLatin1String(key)).toString();
        if (value.contains(QLatin1Char('@')))
            return value;
    }
    return {};
}

QNetworkRequest token_request(const OAuthProvider& provider)
{
    QNetworkRequest request(provider.token_url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // A redirect would carry the code or refresh token somewhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QList<QPair<QString, QString>> with_client(const OAuthProvider& provider, QList<QPair<QString, QString>> fields)
{
    fields.append({QStringLiteral("client_id"), provider.client_id});
    if (!provider.client_secret.isEmpty())
        fields.append({QStringLiteral("client_secret"), provider.client_secret});
    return fields;
}

// Reads a finished token-endpoint reply into tokens, keeping what the answer leaves out.
OAuthTokens read_token_answer(QNetworkReply* reply, const OAuthTokens& previous, bool refreshing)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QString host = reply->request().url().host();
    if (status == 200 && answer.value(QLatin1String("access_token")).isString()) {
        OAuthTokens tokens = previous;
        tokens.sign_in_required = false;
        tokens.access_token = answer.value(QLatin1String("access_token")).toString();
        if (answer.value(QLatin1String("refresh_token")).isString())
            tokens.refresh_token = answer.value(QLatin1String("refresh_token")).toString();
        const QJsonValue expires = answer.value(QLatin1String("expires_in"));
        const qint64 seconds = expires.isString() ? expires.toString().toLongLong() : expires.toInteger(-1);
        tokens.expires_at = seconds > 0 ? QDateTime::currentDateTimeUtc().addSecs(seconds) : QDateTime();
        if (const QString address = id_token_address(answer.value(QLatin1String("id_token")).toString());
            !address.isEmpty())
            tokens.account = address;
        return tokens;
    }
    const QString error = answer.value(QLatin1String("error")).toString();
    const QString description = detail_text(answer.value(QLatin1String("error_description")).toString());
    if (!error.isEmpty()) {
        const QString said = description.isEmpty() ? error : QString(error + QStringLiteral(": ") + description);
        if (refreshing && error == QLatin1String("invalid_grant"))
            throw SignInRequiredError(sign_in_again_message(said));
        throw OAuthError(QStringLiteral("Сервер входа %1 отказал: %2").arg(host, said));
    }
    if (reply->error() != QNetworkReply::NoError && status == 0)
        throw OAuthError(QStringLiteral("Нет связи с сервером входа %1: %2").arg(host, reply->errorString()));
    throw OAuthError(QStringLiteral("Сервер входа %1 дал непонятный ответ (HTTP %2)").arg(host).arg(status));
}

QString decoded_callback_value(const QVariant& value)
{
    // The listener leaves "%2F", "%2B" and "%25" encoded and "+" as it came; a redirect's query is
    // form-encoded, where "+" is a space.
    QString text = value.toString();
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(text.toUtf8());
}

} // namespace

bool OAuthTokens::expires_within(qint64 seconds) const
{
    if (access_token.isEmpty())
        return true;
    if (!expires_at.isValid())
        return false;
    return QDateTime::currentDateTimeUtc().secsTo(expires_at) <= seconds;
}

QString OAuthTokens::to_json() const
{
    QJsonObject o;
    o.insert(QLatin1String("access_token"), access_token);
    o.insert(QLatin1String("refresh_token"), refresh_token);
    o.insert(QLatin1String("expires_at"), expires_at.isValid() ? expires_at.toUTC().toString(Qt::ISODate) : QString());
    o.insert(QLatin1String("account"), account);
    o.insert(QLatin1String("sign_in_required"), sign_in_required);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

std::optional<OAuthTokens> OAuthTokens::from_json(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    OAuthTokens t;
    t.access_token = o.value(QLatin1String("access_token")).toString();
    t.refresh_token = o.value(QLatin1String("refresh_token")).toString();
    const QString expires = o.value(QLatin1String("expires_at")).toString();
    if (!expires.isEmpty())
        t.expires_at = QDateTime::fromString(expires, Qt::ISODate).toUTC();
    t.account = o.value(QLatin1String("account")).toString();
    t.sign_in_required = o.value(QLatin1String("sign_in_required")).toBool();
    return t;
}

QByteArray pkce_challenge(const QByteArray& verifier)
{
    return base64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

QByteArray form_body(const QList<QPair<QString, QString>>& fields)
{
    QByteArray body;
    for (const auto& [key, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

QString sign_in_again_message(const QString& detail)
{
    QString text = QStringLiteral("Вход через браузер больше не действует");
    if (!detail.isEmpty())
        text += QStringLiteral(" (") + detail_text(detail) + QLatin1Char(')');
    return text + QStringLiteral(". Войдите снова: вкладка Accounts → «Изменить» → «Войти через браузер». До тех "
                                 "пор аккаунт не синхронизируется.");
}

OAuthSignIn::OAuthSignIn(BrowserOpener& browser, QObject* parent) : QObject(parent), m_browser(browser) {}

OAuthSignIn::~OAuthSignIn()
{
    stop();
}

void OAuthSignIn::start(const OAuthProvider& provider, const QString& login_hint)
{
    stop();
    if (!provider.configured()) {
        Q_EMIT failed(QStringLiteral("Вход через браузер для «%1» не настроен: нет идентификатора клиента (client id).")
                          .arg(provider.label));
        return;
    }
    m_provider = provider;
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    // RFC 8252 7.3: the loopback IP literal, a port the system picks, plain http on this computer.
    // Not a child: it outlives the flow by a moment (see stop()).
    m_listener = new QOAuthHttpServerReplyHandler(QHostAddress(QHostAddress::LocalHost), 0);
    if (!m_listener->isListening()) {
        finish_failed(QStringLiteral("Не удалось открыть порт на этом компьютере для ответа браузера."));
        return;
    }
    m_listener->setCallbackText(QStringLiteral("Quillby: ответ получен, это окно можно закрыть."));
    connect(m_listener, &QOAuthHttpServerReplyHandler::callbackReceived, this, &OAuthSignIn::callback);
    m_redirect_uri = m_listener->callback();
    m_state = random_text(32);
    m_verifier = random_text(32); // 43 characters, within RFC 7636's 43 to 128

    QList<QPair<QString, QString>> fields{
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), provider.client_id},
        {QStringLiteral("redirect_uri"), m_redirect_uri},
        {QStringLiteral("scope"), provider.scope},
        {QStringLiteral("state"), QString::fromLatin1(m_state)},
        {QStringLiteral("code_challenge"), QString::fromLatin1(pkce_challenge(m_verifier))},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    if (!login_hint.isEmpty())
        fields.append({QStringLiteral("login_hint"), login_hint});
    fields.append(provider.extra_parameters);
    QUrl url = provider.authorization_url;
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    if (!query.isEmpty())
        query += '&';
    url.setQuery(QString::fromLatin1(query + form_body(fields)), QUrl::StrictMode);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        finish_failed(QStringLiteral("Вход через браузер не был завершён за %1 мин.; попробуйте ещё раз.")
                          .arg(std::chrono::duration_cast<std::chrono::minutes>(m_timeout).count()));
    });
    m_timer->start(m_timeout);
    m_running = true;
    if (!m_browser.open(url))
        finish_failed(QStringLiteral("Не удалось открыть браузер для входа."));
}

void OAuthSignIn::cancel()
{
    if (m_running)
        finish_failed(QStringLiteral("Вход отменён."));
}

void OAuthSignIn::callback(const QVariantMap& values)
{
    if (!m_running || m_reply)
        return;
    const QString state = decoded_callback_value(values.value(QStringLiteral("state")));
    const QString code = decoded_callback_value(values.value(QStringLiteral("code")));
    const QString error = decoded_callback_value(values.value(QStringLiteral("error")));
    // The browser may also ask for other paths (an icon): they carry none of these.
    if (state.isEmpty() && code.isEmpty() && error.isEmpty())
        return;
    if (state != QString::fromLatin1(m_state)) {
        finish_failed(QStringLiteral("Ответ на вход не прошёл проверку (state не совпадает) и отброшен. Повторите "
                                     "вход."));
        return;
    }
    if (!error.isEmpty()) {
        if (error == QLatin1String("access_denied")) {
            finish_failed(QStringLiteral("Вход отклонён в браузере."));
            return;
        }
        const QString description =
            detail_text(decoded_callback_value(values.value(QStringLiteral("error_description"))));
        finish_failed(QStringLiteral("Провайдер отказал во входе: %1")
                          .arg(description.isEmpty() ? error : QString(error + QStringLiteral(": ") + description)));
        return;
    }
    if (code.isEmpty()) {
        finish_failed(QStringLiteral("Ответ на вход не содержит кода авторизации."));
        return;
    }
    // One answer per flow: later requests to the port are ignored (m_reply is set from here on).
    const QByteArray body =
        form_body(with_client(m_provider, {
                                              {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                              {QStringLiteral("code"), code},
                                              {QStringLiteral("redirect_uri"), m_redirect_uri},
                                              {QStringLiteral("code_verifier"), QString::fromLatin1(m_verifier)},
                                          }));
    m_reply = m_network->post(token_request(m_provider), body);
    connect(m_reply, &QNetworkReply::finished, this, [this, reply = m_reply] { token_answer(reply); });
}

void OAuthSignIn::token_answer(QNetworkReply* reply)
{
    if (reply != m_reply)
        return;
    OAuthTokens tokens;
    try {
        tokens = read_token_answer(reply, {}, false);
    } catch (const Error& e) {
        finish_failed(e.message());
        return;
    }
    if (tokens.refresh_token.isEmpty()) {
        finish_failed(QStringLiteral("Провайдер не выдал токен обновления: без него синхронизация в фоне невозможна."));
        return;
    }
    stop();
    Q_EMIT signed_in(tokens);
}

void OAuthSignIn::finish_failed(const QString& message)
{
    stop();
    Q_EMIT failed(message);
}

void OAuthSignIn::stop()
{
    m_running = false;
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    if (m_listener) {
        // Its page to the browser may still be on the way; deleting the listener now would cut the
        // connection, and a browser repeats a request whose connection broke.
        m_listener->disconnect(this);
        QTimer::singleShot(LISTENER_LINGER_MS, m_listener, &QObject::deleteLater);
        m_listener = nullptr;
    }
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_state.clear();
    m_verifier.clear();
}

OAuthTokens refresh_tokens(const OAuthProvider& provider, const OAuthTokens& tokens, std::chrono::milliseconds timeout)
{
    if (tokens.refresh_token.isEmpty())
        throw SignInRequiredError(sign_in_again_message({}));
    if (!provider.configured())
        throw OAuthError(
            QStringLiteral("Вход через браузер для «%1» не настроен: нет идентификатора клиента.").arg(provider.label));
    QNetworkAccessManager network;
    const QByteArray body =
        form_body(with_client(provider, {
                                            {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                            {QStringLiteral("refresh_token"), tokens.refresh_token},
                                        }));
    std::unique_ptr<QNetworkReply> reply(network.post(token_request(provider), body));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!reply->isFinished()) {
        reply->abort();
        throw OAuthError(QStringLiteral("Сервер входа %1 не ответил за %2 с")
                             .arg(provider.token_url.host())
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    return read_token_answer(reply.get(), tokens, true);
}

OAuthAccess::OAuthAccess(OAuthProvider provider, OAuthTokens tokens, Renewed renewed)
    : m_provider(std::move(provider)), m_tokens(std::move(tokens)), m_renewed(std::move(renewed))
{
}

QString OAuthAccess::access_token()
{
    if (m_tokens.expires_within(RENEW_MARGIN_S))
        renew();
    return m_tokens.access_token;
}

void OAuthAccess::renew()
{
    m_tokens = refresh_tokens(m_provider, m_tokens);
    ++m_renewals;
    if (m_renewed)
        m_renewed(m_tokens);
}

} // namespace quillby
