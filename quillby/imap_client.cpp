#include "imap_client.h"

#include "errors.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSslCipher>

namespace quillby {

namespace {

constexpr qint64 CANCEL_POLL_MS = 200;

// A command under construction. A string that a quoted string cannot carry goes as a literal,
// which splits the command: the server must ask for the literal before it is sent.
class Command {
public:
    explicit Command(const char* head) : m_current(head) {}

    Command& raw(const QByteArray& bytes)
    {
        m_current += ' ';
        m_current += bytes;
        return *this;
    }

    Command& string(const QByteArray& bytes)
    {
        m_current += ' ';
        if (!needs_literal(bytes)) {
            m_current += ImapClient::quoted(bytes);
            return *this;
        }
        m_current += '{' + QByteArray::number(bytes.size()) + "}\r\n";
        m_pieces.push_back(m_current);
        m_current = bytes;
        return *this;
    }

    std::vector<QByteArray> finish()
    {
        m_pieces.push_back(m_current + "\r\n");
        return std::move(m_pieces);
    }

private:
    static bool needs_literal(const QByteArray& bytes)
    {
        for (const char c : bytes) {
            const auto u = static_cast<unsigned char>(c);
            if (u == 0 || u == '\r' || u == '\n' || u >= 0x80)
                return true;
        }
        return false;
    }

    std::vector<QByteArray> m_pieces;
    QByteArray m_current;
};

// A short, printable excerpt of server data for an error message.
QString excerpt(const QByteArray& line)
{
    QByteArray cut = line.left(80);
    for (char& c : cut) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    QString text = QString::fromUtf8(cut);
    if (line.size() > cut.size())
        text += QStringLiteral("...");
    return text;
}

bool is_atom_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
           c != '\\' && c != ']';
}

} // namespace

struct ImapClient::Response {
    enum Kind { Untagged, Continuation, Tagged } kind = Untagged;
    QByteArray tag;
    QByteArray status;
    QByteArray text; // after "* ", "+ " or the status word
    ImapUntagged data;
    bool literal_too_large = false;
};

ImapClient::ImapClient(ImapClientOptions options) : m_options(std::move(options)) {}

ImapClient::~ImapClient()
{
    if (m_socket)
        m_socket->abort();
}

void ImapClient::connect_to_host(const QString& host, int port)
{
    m_peer = host + QLatin1Char(':') + QString::number(port);
    m_socket = std::make_unique<QSslSocket>();
    m_socket->setSslConfiguration(m_options.ssl);
    m_socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_buffer.clear();
    m_bye.clear();
    m_broken = true;

    const QDeadlineTimer deadline(m_options.connect_timeout_ms);
    m_socket->connectToHostEncrypted(host, static_cast<quint16>(port));
    const auto fail_connect = [&](const QString& what) {
        QString detail = m_socket->errorString();
        if (m_socket->error() == QAbstractSocket::SocketTimeoutError || detail.isEmpty())
            detail = QStringLiteral("no answer within %1 s").arg(m_options.connect_timeout_ms / 1000.0);
        m_socket->abort();
        throw ImapError(QStringLiteral("%1 %2 failed: %3").arg(what, m_peer, detail));
    };
    if (!m_socket->waitForConnected(static_cast<int>(deadline.remainingTime())))
        fail_connect(QStringLiteral("Connection to"));
    if (!m_socket->waitForEncrypted(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
        QStringList reasons;
        for (const QSslError& e : m_socket->sslHandshakeErrors())
            reasons << e.errorString();
        if (!reasons.isEmpty()) {
            m_socket->abort();
            throw ImapError(QStringLiteral("TLS handshake with %1 failed: %2").arg(m_peer, reasons.join(QStringLiteral("; "))));
        }
        fail_connect(QStringLiteral("TLS handshake with"));
    }
    m_broken = false;

    const QByteArray greeting = read_line();
    if (greeting.startsWith("* OK") || greeting.startsWith("* PREAUTH"))
        return;
    if (greeting.startsWith("* BYE"))
        fail(QStringLiteral("Server %1 refused the connection: %2").arg(m_peer, excerpt(greeting.mid(5).trimmed())));
    fail(QStringLiteral("Unexpected greeting from %1: %2").arg(m_peer, excerpt(greeting)));
}

ImapReply ImapClient::login(const QString& user, const QString& password)
{
    return run("LOGIN", Command("LOGIN").string(user.toUtf8()).string(password.toUtf8()).finish());
}

ImapReply ImapClient::list(const QString& reference, const QString& pattern)
{
    return run("LIST", Command("LIST").raw(quoted(modified_utf7(reference))).raw(quoted(modified_utf7(pattern))).finish());
}

ImapReply ImapClient::examine(const QString& mailbox)
{
    return run("EXAMINE", Command("EXAMINE").raw(quoted(modified_utf7(mailbox))).finish());
}

ImapReply ImapClient::uid_search(const QByteArray& criterion)
{
    return run("UID SEARCH", Command("UID SEARCH").raw(criterion).finish());
}

ImapReply ImapClient::uid_fetch(const QByteArray& uid_set, const QByteArray& items)
{
    return run("UID FETCH", Command("UID FETCH").raw(uid_set).raw(items).finish(), true);
}

ImapReply ImapClient::logout()
{
    ImapReply reply = run("LOGOUT", Command("LOGOUT").finish());
    m_socket->disconnectFromHost();
    m_broken = true;
    return reply;
}

std::vector<QByteArray> ImapClient::search_uids(const ImapReply& reply)
{
    std::vector<QByteArray> uids;
    for (const ImapUntagged& u : reply.untagged) {
        const QList<QByteArray> words = u.text.simplified().split(' ');
        if (words.isEmpty() || words.front().toUpper() != "SEARCH")
            continue;
        for (qsizetype i = 1; i < words.size(); ++i) {
            const QByteArray& w = words[i];
            if (w.isEmpty() || w.size() > 10 || w.front() == '0')
                continue;
            bool digits = true;
            for (const char c : w)
                digits = digits && c >= '0' && c <= '9';
            if (digits && w.toULongLong() <= 0xFFFFFFFFull)
                uids.push_back(w);
        }
    }
    return uids;
}

std::optional<QByteArray> ImapClient::fetched_message(const ImapReply& reply)
{
    static const QRegularExpression fetch(QStringLiteral("^\\d+ FETCH \\("),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression item(QStringLiteral("(?:^|[ (])RFC822 \\{\\d+\\}$"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const ImapUntagged& u : reply.untagged) {
        if (!fetch.match(QString::fromLatin1(u.text.left(32))).hasMatch())
            continue; // other untagged data (EXISTS, FLAGS, ...) may come first
        for (std::size_t i = 0; i < u.literals.size(); ++i) {
            const QByteArray before = u.text.left(u.literal_offsets[i]);
            if (item.match(QString::fromLatin1(before.right(64))).hasMatch())
                return u.literals[i];
        }
        return std::nullopt; // the first FETCH response carries no message
    }
    return std::nullopt;
}

QByteArray ImapClient::modified_utf7(const QString& mailbox)
{
    // RFC 3501 5.1.3: printable ASCII stands for itself ("&" as "&-"); every other run of
    // characters is UTF-16BE in base64 with "," for "/", no padding, between "&" and "-".
    QByteArray out;
    qsizetype i = 0;
    while (i < mailbox.size()) {
        const char16_t c = mailbox.at(i).unicode();
        if (c >= 0x20 && c <= 0x7e) {
            out += c == u'&' ? QByteArray("&-") : QByteArray(1, static_cast<char>(c));
            ++i;
            continue;
        }
        QByteArray utf16;
        while (i < mailbox.size() && !(mailbox.at(i).unicode() >= 0x20 && mailbox.at(i).unicode() <= 0x7e)) {
            const char16_t u = mailbox.at(i).unicode();
            utf16 += static_cast<char>(u >> 8);
            utf16 += static_cast<char>(u & 0xff);
            ++i;
        }
        QByteArray b64 = utf16.toBase64(QByteArray::OmitTrailingEquals);
        b64.replace('/', ',');
        out += '&' + b64 + '-';
    }
    return out;
}

QByteArray ImapClient::quoted(const QByteArray& value)
{
    QByteArray out;
    out.reserve(value.size() + 2);
    out += '"';
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

ImapReply ImapClient::run(const char* name, const std::vector<QByteArray>& pieces, bool tolerate_large_literal)
{
    ensure_usable();
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    const QString command = QString::fromLatin1(name);
    ImapReply reply;
    qint64 held = 0;

    const auto take = [&](Response& r) -> bool { // true once our tagged answer is in
        if (r.kind == Response::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            held += r.data.text.size();
            for (const QByteArray& l : r.data.literals)
                held += l.size();
            if (held > m_options.max_literal + MAX_LINE)
                fail(QStringLiteral("The server's answer to %1 is too large").arg(command));
            reply.literal_too_large = reply.literal_too_large || r.literal_too_large;
            reply.untagged.push_back(std::move(r.data));
            return false;
        }
        if (r.kind == Response::Continuation)
            fail(QStringLiteral("Unexpected continuation request from the server during %1").arg(command));
        if (r.tag != tag)
            fail(QStringLiteral("Answer with an unknown tag from the server during %1: %2").arg(command, excerpt(r.tag)));
        if (r.status == "BAD") // the session itself is still in step, so LOGOUT can follow
            throw ImapError(QStringLiteral("The server rejected %1: %2").arg(command, QString::fromUtf8(r.text)));
        reply.status = r.status;
        reply.text = QString::fromUtf8(r.text);
        return true;
    };

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        write_all(i == 0 ? QByteArray(tag + ' ' + pieces[i]) : pieces[i]);
        if (i + 1 == pieces.size())
            break;
        // Wait for the server to ask for the literal; it may also refuse the command instead.
        for (;;) {
            Response r = read_response();
            if (r.kind == Response::Continuation)
                break;
            if (take(r)) {
                if (reply.ok())
                    fail(QStringLiteral("The server ended %1 before receiving it").arg(command));
                return reply;
            }
        }
    }
    for (;;) {
        Response r = read_response();
        if (take(r))
            break;
    }
    if (reply.literal_too_large && !tolerate_large_literal)
        fail(QStringLiteral("The server's answer to %1 holds a literal over the size limit").arg(command));
    return reply;
}

ImapClient::Response ImapClient::read_response()
{
    static const QRegularExpression literal_marker(QStringLiteral("\\{(\\d{1,19})\\}$"));
    Response r;
    QByteArray line = read_line();
    if (line.startsWith("* ")) {
        r.kind = Response::Untagged;
        line = line.mid(2);
        for (;;) {
            r.data.text += line;
            const auto m = literal_marker.match(QString::fromLatin1(line.right(24)));
            if (!m.hasMatch())
                break;
            bool ok = false;
            const qint64 size = m.captured(1).toLongLong(&ok);
            if (!ok || size < 0)
                fail(QStringLiteral("Invalid literal size from the server"));
            bool dropped = false;
            QByteArray literal = read_literal(size, &dropped);
            r.literal_too_large = r.literal_too_large || dropped;
            if (!dropped) { // a dropped literal leaves only its marker in the text
                r.data.literals.push_back(std::move(literal));
                r.data.literal_offsets.push_back(r.data.text.size());
            }
            if (r.data.text.size() > MAX_LINE)
                fail(QStringLiteral("A response from the server is longer than 1 MiB"));
            line = read_line();
        }
        r.text = r.data.text;
        return r;
    }
    if (line == "+" || line.startsWith("+ ")) {
        r.kind = Response::Continuation;
        r.text = line.mid(2);
        return r;
    }
    const qsizetype space = line.indexOf(' ');
    if (space > 0) {
        r.tag = line.left(space);
        bool atom = true;
        for (const char c : r.tag)
            atom = atom && is_atom_char(c);
        QByteArray rest = line.mid(space + 1);
        const qsizetype next = rest.indexOf(' ');
        r.status = (next < 0 ? rest : rest.left(next)).toUpper();
        if (atom && (r.status == "OK" || r.status == "NO" || r.status == "BAD")) {
            r.kind = Response::Tagged;
            r.text = next < 0 ? QByteArray() : rest.mid(next + 1);
            if (literal_marker.match(QString::fromLatin1(r.text.right(24))).hasMatch())
                fail(QStringLiteral("Unexpected literal in a status response"));
            return r;
        }
    }
    fail(QStringLiteral("Unexpected data from the server: %1").arg(excerpt(line)));
}

QByteArray ImapClient::read_line()
{
    qsizetype scanned = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', scanned);
        if (end >= 0) {
            if (end > MAX_LINE)
                fail(QStringLiteral("A response line from the server is longer than 1 MiB"));
            QByteArray line = m_buffer.left(end > 0 && m_buffer.at(end - 1) == '\r' ? end - 1 : end);
            m_buffer.remove(0, end + 1);
            return line;
        }
        scanned = m_buffer.size();
        if (scanned > MAX_LINE)
            fail(QStringLiteral("A response line from the server is longer than 1 MiB"));
        wait_for_data();
        m_buffer += m_socket->read(MAX_LINE + 2 - m_buffer.size());
    }
}

QByteArray ImapClient::read_literal(qint64 size, bool* dropped)
{
    *dropped = size > m_options.max_literal;
    QByteArray literal;
    qint64 missing = size;
    const qint64 from_buffer = qMin<qint64>(missing, m_buffer.size());
    if (!*dropped)
        literal.reserve(static_cast<qsizetype>(qMin<qint64>(size, qint64(64) << 20)));
    if (!*dropped)
        literal += m_buffer.left(from_buffer);
    m_buffer.remove(0, from_buffer);
    missing -= from_buffer;
    while (missing > 0) {
        if (m_socket->bytesAvailable() <= 0)
            wait_for_data();
        const QByteArray chunk = m_socket->read(qMin<qint64>(missing, qint64(4) << 20));
        missing -= chunk.size();
        if (!*dropped)
            literal += chunk;
    }
    return literal;
}

void ImapClient::wait_for_data()
{
    if (m_socket->bytesAvailable() > 0)
        return;
    // With a cancel flag the wait goes in short slices, so a stop request cuts a silent server short
    // while a server that answers promptly still gets its session ended cleanly.
    const QDeadlineTimer deadline(m_options.response_timeout_ms);
    while (m_socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 remaining = qMax<qint64>(1, deadline.remainingTime());
        const int slice = static_cast<int>(m_cancel ? qMin<qint64>(CANCEL_POLL_MS, remaining) : remaining);
        if (m_socket->waitForReadyRead(slice) || m_socket->bytesAvailable() > 0)
            return;
        if (m_socket->error() != QAbstractSocket::SocketTimeoutError || deadline.hasExpired())
            break;
        if (m_cancel && m_cancel->load())
            fail(QStringLiteral("Синхронизация прервана"));
    }
    if (m_socket->bytesAvailable() > 0)
        return;
    if (m_socket->state() == QAbstractSocket::ConnectedState && m_socket->error() == QAbstractSocket::SocketTimeoutError)
        fail(QStringLiteral("No answer from %1 within %2 s").arg(m_peer).arg(m_options.response_timeout_ms / 1000.0));
    if (!m_bye.isEmpty())
        fail(QStringLiteral("The server %1 closed the connection: %2").arg(m_peer, m_bye));
    fail(QStringLiteral("The connection to %1 was lost: %2").arg(m_peer, m_socket->errorString()));
}

void ImapClient::write_all(const QByteArray& bytes)
{
    if (m_socket->write(bytes) != bytes.size())
        fail(QStringLiteral("Cannot send to %1: %2").arg(m_peer, m_socket->errorString()));
    while (m_socket->bytesToWrite() > 0 || m_socket->encryptedBytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(m_options.response_timeout_ms))
            fail(QStringLiteral("Cannot send to %1: %2").arg(m_peer, m_socket->errorString()));
    }
}

void ImapClient::fail(const QString& message)
{
    m_broken = true;
    if (m_socket)
        m_socket->abort();
    throw ImapError(message);
}

void ImapClient::ensure_usable() const
{
    if (m_broken || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        throw ImapError(QStringLiteral("Not connected to the IMAP server"));
}

std::unique_ptr<ImapClient> connect_imap(const QString& host, int port, const ImapClientOptions& options)
{
    auto client = std::make_unique<ImapClient>(options);
    client->connect_to_host(host, port);
    return client;
}

} // namespace quillby
