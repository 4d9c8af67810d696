#include "oauth_server.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace quillby::test {

namespace {

std::map<QString, QString> form(const QByteArray& text)
{
    std::map<QString, QString> fields;
    for (const QByteArray& pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        key.replace('+', ' ');
        value.replace('+', ' ');
        fields[QString::fromUtf8(QByteArray::fromPercentEncoding(key))] =
            QString::fromUtf8(QByteArray::fromPercentEncoding(value));
    }
    return fields;
}

QByteArray response(int status, const QByteArray& reason, const QByteArray& body,
                    const QByteArray& type = "application/json", const QByteArray& extra = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString b64url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// Lives on the server's thread: the listening socket and one buffer per connection.
class OAuthTestServer::Worker : public QObject {
public:
    explicit Worker(OAuthTestServer& owner) : m_owner(owner) {}

    int listen()
    {
        m_server = std::make_unique<QTcpServer>();
        if (!m_server->listen(QHostAddress(QHostAddress::LocalHost), 0))
            return 0;
        connect(m_server.get(), &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server->serverPort();
    }

    void close() { m_server.reset(); }

private:
    void serve(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype head_end = buffer.indexOf("\r\n\r\n");
            if (head_end < 0)
                return;
            const QByteArray head = buffer.left(head_end);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer.size() < head_end + 4 + length)
                return;
            const QByteArray body = buffer.mid(head_end + 4, length);
            buffer.remove(0, head_end + 4 + length);
            const QList<QByteArray> request_line = head.left(head.indexOf('\r')).split(' ');
            socket->write(answer(request_line.value(0), request_line.value(1), body));
        }
    }

    QByteArray answer(const QByteArray& method, const QByteArray& target, const QByteArray& body)
    {
        const QUrl url(QString::fromLatin1(target));
        const QString path = url.path();
        QMutexLocker lock(&m_owner.m_mutex);
        if (method == "GET" && path == QLatin1String("/authorize"))
            return authorize(form(url.query(QUrl::FullyEncoded).toLatin1()));
        if (method == "POST" && path == QLatin1String("/token"))
            return token(form(body));
        if (method == "POST" && path == QLatin1String("/introspect")) {
            ++m_owner.m_introspections;
            const auto fields = form(body);
            const auto it = fields.find(QStringLiteral("token"));
            if (it != fields.end() && m_owner.m_live_access.count(it->second))
                return response(200, "OK",
                                json({{QStringLiteral("active"), true},
                                      {QStringLiteral("username"), QString::fromLatin1(USER)},
                                      {QStringLiteral("scope"), QStringLiteral("mail")}}));
            return response(200, "OK", json({{QStringLiteral("active"), false}}));
        }
        return response(404, "Not Found", "{}");
    }

    QString next(const char* prefix)
    {
        // "/", "+", "=" and "%" in every value: each must survive the trip unchanged.
        const QString value = OAuthTestServer::value(prefix, ++m_owner.m_serial);
        m_owner.m_issued << value;
        return value;
    }

    QByteArray authorize(const std::map<QString, QString>& q)
    {
        ++m_owner.m_authorizations;
        const auto get = [&](const char* key) {
            const auto it = q.find(QString::fromLatin1(key));
            return it == q.end() ? QString() : it->second;
        };
        if (get("client_id") != QLatin1String(CLIENT_ID) || get("response_type") != QLatin1String("code") ||
            get("code_challenge_method") != QLatin1String("S256") || get("code_challenge").size() != 43 ||
            get("state").isEmpty()) {
            m_owner.m_problems << QStringLiteral("bad authorization request");
            return response(400, "Bad Request", "{}");
        }
        const QString redirect = get("redirect_uri");
        const QUrl back(redirect);
        if (back.scheme() != QLatin1String("http") || back.host() != QLatin1String("127.0.0.1")) {
            m_owner.m_problems << QStringLiteral("redirect is not a loopback URI: ") + redirect;
            return response(400, "Bad Request", "{}");
        }
        if (m_owner.m_mode == Mode::NoRedirect)
            return response(200, "OK", "<html>sign in here</html>", "text/html");
        QList<QPair<QString, QString>> fields;
        if (m_owner.m_mode == Mode::Deny) {
            fields = {{QStringLiteral("error"), QStringLiteral("access_denied")}};
        } else {
            const QString code = next("code-");
            m_owner.m_codes[code] = {get("code_challenge"), redirect};
            fields = {{QStringLiteral("code"), code}};
        }
        fields.append({QStringLiteral("state"), m_owner.m_mode == Mode::WrongState
                                                    ? QString(get("state") + QStringLiteral("x"))
                                                    : get("state")});
        QByteArray query;
        for (const auto& [k, v] : fields)
            query += (query.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
        // Connection: close, as QNetworkAccessManager otherwise at times sends the request a second
        // time on the kept connection after following the redirect.
        return response(302, "Found", {}, "text/plain",
                        "Connection: close\r\nLocation: " + redirect.toUtf8() + '?' + query + "\r\n");
    }

    QByteArray issue_tokens(const QString& refresh)
    {
        const QString access = next("at-");
        m_owner.m_live_access.insert(access);
        const QByteArray claims =
            QJsonDocument(QJsonObject{{QStringLiteral("email"), QStringLiteral("tester@example.org")}})
                .toJson(QJsonDocument::Compact);
        QJsonObject o{{QStringLiteral("access_token"), access},
                      {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                      {QStringLiteral("expires_in"), m_owner.m_lifetime},
                      {QStringLiteral("id_token"),
                       b64url("{\"alg\":\"none\"}") + QLatin1Char('.') + b64url(claims) + QLatin1Char('.')}};
        if (!refresh.isEmpty())
            o.insert(QStringLiteral("refresh_token"), refresh);
        return response(200, "OK", json(o));
    }

    QByteArray token(const std::map<QString, QString>& f)
    {
        const auto get = [&](const char* key) {
            const auto it = f.find(QString::fromLatin1(key));
            return it == f.end() ? QString() : it->second;
        };
        const auto refuse = [&](const QString& error, const QString& why) {
            m_owner.m_problems << why;
            return response(400, "Bad Request",
                            json({{QStringLiteral("error"), error}, {QStringLiteral("error_description"), why}}));
        };
        if (get("client_id") != QLatin1String(CLIENT_ID))
            return refuse(QStringLiteral("invalid_client"), QStringLiteral("unknown client"));
        if (get("grant_type") == QLatin1String("authorization_code")) {
            ++m_owner.m_code_grants;
            const auto it = m_owner.m_codes.find(get("code"));
            if (it == m_owner.m_codes.end())
                return refuse(QStringLiteral("invalid_grant"), QStringLiteral("unknown code"));
            const Code code = it->second;
            m_owner.m_codes.erase(it);
            if (code.redirect_uri != get("redirect_uri"))
                return refuse(QStringLiteral("invalid_grant"), QStringLiteral("redirect_uri differs"));
            const QString challenge =
                b64url(QCryptographicHash::hash(get("code_verifier").toLatin1(), QCryptographicHash::Sha256));
            if (challenge != code.challenge)
                return refuse(QStringLiteral("invalid_grant"), QStringLiteral("PKCE verifier does not match"));
            const QString refresh = next("rt-");
            m_owner.m_live_refresh.insert(refresh);
            return issue_tokens(refresh);
        }
        if (get("grant_type") == QLatin1String("refresh_token")) {
            ++m_owner.m_refresh_grants;
            if (!m_owner.m_live_refresh.count(get("refresh_token")))
                return response(
                    400, "Bad Request",
                    json({{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                          {QStringLiteral("error_description"), QStringLiteral("Token has been revoked")}}));
            return issue_tokens({});
        }
        return refuse(QStringLiteral("unsupported_grant_type"), QStringLiteral("grant ") + get("grant_type"));
    }

    OAuthTestServer& m_owner;
    std::unique_ptr<QTcpServer> m_server;
    std::map<QTcpSocket*, QByteArray> m_buffers;
};

OAuthTestServer::OAuthTestServer()
{
    auto port = std::make_shared<std::promise<int>>();
    std::future<int> ready = port->get_future();
    m_worker = std::make_unique<Worker>(*this);
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::started, m_worker.get(),
                     [this, port] { port->set_value(m_worker->listen()); });
    m_thread.start();
    m_port = ready.get();
    if (m_port == 0)
        throw std::runtime_error("the OAuth test server cannot listen on 127.0.0.1");
}

OAuthTestServer::~OAuthTestServer()
{
    QMetaObject::invokeMethod(
        m_worker.get(), [this] { m_worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QString OAuthTestServer::value(const char* prefix, int serial)
{
    return QString::fromLatin1(prefix) + QString::number(serial) + QStringLiteral("/a+b=c%d~") +
           QString::number(serial * 7919);
}

QUrl OAuthTestServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void OAuthTestServer::set_mode(Mode mode)
{
    QMutexLocker lock(&m_mutex);
    m_mode = mode;
}

void OAuthTestServer::set_access_lifetime(qint64 seconds)
{
    QMutexLocker lock(&m_mutex);
    m_lifetime = seconds;
}

void OAuthTestServer::expire_access_tokens()
{
    QMutexLocker lock(&m_mutex);
    m_live_access.clear();
}

void OAuthTestServer::revoke_refresh_tokens()
{
    QMutexLocker lock(&m_mutex);
    m_live_refresh.clear();
}

int OAuthTestServer::authorizations() const
{
    QMutexLocker lock(&m_mutex);
    return m_authorizations;
}

int OAuthTestServer::code_grants() const
{
    QMutexLocker lock(&m_mutex);
    return m_code_grants;
}

int OAuthTestServer::refresh_grants() const
{
    QMutexLocker lock(&m_mutex);
    return m_refresh_grants;
}

int OAuthTestServer::introspections() const
{
    QMutexLocker lock(&m_mutex);
    return m_introspections;
}

QStringList OAuthTestServer::issued() const
{
    QMutexLocker lock(&m_mutex);
    return m_issued;
}

QStringList OAuthTestServer::problems() const
{
    QMutexLocker lock(&m_mutex);
    return m_problems;
}

FollowingBrowser::FollowingBrowser() : m_network(std::make_unique<QNetworkAccessManager>()) {}

FollowingBrowser::~FollowingBrowser() = default;

bool FollowingBrowser::open(const QUrl& url)
{
    opened << url;
    if (refuse)
        return false;
    QNetworkReply* reply = m_network->get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    return true;
}

} // namespace quillby::test
