#include "quillby/mail/imap_client.h"

#include "quillby/base/errors.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSslCipher>

#include <algorithm>
#include <limits>

namespace quillby {

namespace {

constexpr qint64 CANCEL_POLL_MS = 200;
constexpr qint64 READ_CHUNK = qint64(1) << 20;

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
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\' &&
           c != ']';
}

// A UID as a number: 1 to 10 digits, 1 .. 2^32-1 (leading zeros tolerated).
std::optional<quint32> uid_number(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<quint64>(c - '0');
    }
    if (value == 0 || value > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return static_cast<quint32>(value);
}

// Splits the text of one untagged response into tokens. Literal bytes are not in the text, only
// their "{n}" markers, which are matched in order with the response's literals by position.
class Lexer {
public:
    struct Token {
        enum Kind { Atom, Quoted, Literal, Open, Close, End, Bad } kind = End;
        QByteArrayView text;     // an atom
        std::size_t literal = 0; // index into the response's literals
    };

    explicit Lexer(const ImapUntagged& response) : m_text(response.text), m_literals(response.literals) {}

    Token next()
    {
        while (m_pos < m_text.size() && m_text[m_pos] == ' ')
            ++m_pos;
        if (m_pos >= m_text.size())
            return {Token::End};
        const char c = m_text[m_pos];
        if (c == '(' || c == ')') {
            ++m_pos;
            return {c == '(' ? Token::Open : Token::Close};
        }
        if (c == '"')
            return quoted();
        if (c == '{' || (c == '~' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '{'))
            return literal();
        return atom();
    }

private:
    Token quoted()
    {
        for (qsizetype i = m_pos + 1; i < m_text.size(); ++i) {
            if (m_text[i] == '\\') {
                ++i;
            } else if (m_text[i] == '"') {
                m_pos = i + 1;
                return {Token::Quoted};
            }
        }
        return {Token::Bad};
    }

    Token literal()
    {
        const qsizetype close = m_text.indexOf('}', m_pos);
        if (close < 0 || m_next_literal >= m_literals.size() || m_literals[m_next_literal].offset != close + 1)
            return {Token::Bad};
        m_pos = close + 1;
        return {Token::Literal, {}, m_next_literal++};
    }

    // An atom, including a section in brackets with its spaces and parentheses ("BODY[HEADER.FIELDS
    // (FROM)]<0>") and flags such as "\Seen".
    Token atom()
    {
        const qsizetype start = m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            const auto u = static_cast<unsigned char>(c);
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || u < 0x20 || u == 0x7f)
                break;
            if (c == '[') {
                bool in_quotes = false;
                qsizetype i = m_pos + 1;
                for (; i < m_text.size(); ++i) {
                    if (in_quotes && m_text[i] == '\\')
                        ++i;
                    else if (m_text[i] == '"')
                        in_quotes = !in_quotes;
                    else if (!in_quotes && m_text[i] == ']')
                        break;
                }
                if (i >= m_text.size())
                    return {Token::Bad};
                m_pos = i;
            }
            ++m_pos;
        }
        if (m_pos == start)
            return {Token::Bad};
        return {Token::Atom, m_text.sliced(start, m_pos - start)};
    }

    QByteArrayView m_text;
    const std::vector<ImapLiteral>& m_literals;
    qsizetype m_pos = 0;
    std::size_t m_next_literal = 0;
};

// What a FETCH response says about the message: its UID item and the literal of its RFC822 item.
struct FetchItems {
    std::optional<quint32> uid;
    std::optional<std::size_t> rfc822; // index into the response's literals
};

// Reads "<number> FETCH (<name> <value> ...)" in one pass over the text, so the cost is bounded by
// the response's size; nested lists are skipped by counting. nullopt for any other response and
// for a FETCH that does not parse.
std::optional<FetchItems> fetch_items(const ImapUntagged& response)
{
    using Token = Lexer::Token;
    Lexer lexer(response);
    Token t = lexer.next();
    if (t.kind != Token::Atom || !uid_number(t.text))
        return std::nullopt;
    t = lexer.next();
    if (t.kind != Token::Atom || t.text.compare("FETCH", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (lexer.next().kind != Token::Open)
        return std::nullopt;
    FetchItems items;
    for (;;) {
        const Token name = lexer.next();
        if (name.kind == Token::Close)
            return items;
        if (name.kind != Token::Atom)
            return std::nullopt;
        const Token value = lexer.next();
        switch (value.kind) {
        case Token::Atom:
            if (!items.uid && name.text.compare("UID", Qt::CaseInsensitive) == 0) {
                items.uid = uid_number(value.text);
                if (!items.uid)
                    return std::nullopt;
            }
            break;
        case Token::Literal:
            if (!items.rfc822 && name.text.compare("RFC822", Qt::CaseInsensitive) == 0)
                items.rfc822 = value.literal;
            break;
        case Token::Quoted: break;
        case Token::Open:
            for (int depth = 1; depth > 0;) {
                const Token inner = lexer.next();
                if (inner.kind == Token::Open)
                    ++depth;
                else if (inner.kind == Token::Close)
                    --depth;
                else if (inner.kind == Token::End || inner.kind == Token::Bad)
                    return std::nullopt;
            }
            break;
        case Token::Close:
        case Token::End:
        case Token::Bad: return std::nullopt;
        }
    }
}

} // namespace

std::optional<QByteArray> ImapLiteral::content() const
{
    if (dropped)
        return std::nullopt;
    if (!file)
        return bytes;
    QFile in(file->fileName());
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(
            QStringLiteral("Cannot read the downloaded message back from %1: %2").arg(in.fileName(), in.errorString()));
    QByteArray data = in.readAll();
    if (data.size() != size)
        throw FileSystemError(QStringLiteral("The downloaded message in %1 is incomplete").arg(in.fileName()));
    return data;
}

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
    m_capabilities.clear();
    m_broken = true;

    const QDeadlineTimer deadline(m_options.connect_timeout_ms);
    m_socket->connectToHostEncrypted(host, static_cast<quint16>(port));
    // With a cancel flag the waits go in short slices, so that a stop request ends them at once.
    const auto wait = [&](auto&& step) {
        for (;;) {
            const qint64 remaining = qMax<qint64>(1, deadline.remainingTime());
            const int slice = static_cast<int>(m_cancel ? qMin<qint64>(CANCEL_POLL_MS, remaining) : remaining);
            if (step(slice))
                return true;
            if (m_socket->error() != QAbstractSocket::SocketTimeoutError || deadline.hasExpired())
                return false;
            if (m_cancel && m_cancel->load()) {
                m_socket->abort();
                throw ImapError(SYNC_STOPPED.toString());
            }
        }
    };
    const auto fail_connect = [&](const QString& what) {
        const QAbstractSocket::SocketError error = m_socket->error();
        QString detail = m_socket->errorString();
        const bool timed_out = error == QAbstractSocket::SocketTimeoutError || deadline.hasExpired();
        if (timed_out || detail.isEmpty())
            detail = QStringLiteral("no answer within %1 s").arg(m_options.connect_timeout_ms / 1000.0);
        m_socket->abort();
        const QString message = QStringLiteral("%1 %2 failed: %3").arg(what, m_peer, detail);
        if (error == QAbstractSocket::ConnectionRefusedError)
            throw ConnectionRefusedError(message);
        if (error == QAbstractSocket::HostNotFoundError)
            throw HostNotFoundError(message);
        if (timed_out)
            throw ImapTimeoutError(message);
        throw ImapError(message);
    };
    if (!wait([&](int ms) { return m_socket->waitForConnected(ms); }))
        fail_connect(QStringLiteral("Connection to"));
    if (!wait([&](int ms) { return m_socket->waitForEncrypted(ms); })) {
        QStringList reasons;
        bool wrong_host = false;
        for (const QSslError& e : m_socket->sslHandshakeErrors()) {
            reasons << e.errorString();
            wrong_host = wrong_host || e.error() == QSslError::HostNameMismatch;
        }
        if (!reasons.isEmpty()) {
            m_socket->abort();
            const QString message =
                QStringLiteral("TLS handshake with %1 failed: %2").arg(m_peer, reasons.join(QStringLiteral("; ")));
            // A certificate for another name is most often a mistyped or aliased host: say that first.
            if (wrong_host)
                throw HostNameMismatchError(message);
            throw UntrustedCertificateError(message);
        }
        fail_connect(QStringLiteral("TLS handshake with"));
    }
    // Pipelined commands are small writes that follow one another without waiting for an answer:
    // Nagle's algorithm would hold each behind the acknowledgement of the one before.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_broken = false;

    const QByteArray greeting = read_line();
    if (greeting.startsWith("* OK") || greeting.startsWith("* PREAUTH")) {
        take_capabilities(greeting.mid(greeting.indexOf(' ', 2) + 1));
        return;
    }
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
    return run("LIST",
               Command("LIST").raw(quoted(modified_utf7(reference))).raw(quoted(modified_utf7(pattern))).finish());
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

bool ImapClient::has_capability(const QByteArray& name) const
{
    return m_capabilities.contains(name.toUpper());
}

void ImapClient::take_capabilities(const QByteArray& text)
{
    QByteArray rest = text.trimmed();
    const bool code = rest.startsWith('[');
    if (code)
        rest = rest.mid(1, rest.indexOf(']') > 0 ? rest.indexOf(']') - 1 : rest.size());
    const QList<QByteArray> words = rest.simplified().split(' ');
    if (words.isEmpty() || words.front().toUpper() != "CAPABILITY")
        return;
    m_capabilities.clear();
    for (qsizetype i = 1; i < words.size(); ++i)
        if (!words[i].isEmpty())
            m_capabilities.append(words[i].toUpper());
}

ImapReply ImapClient::capability()
{
    ImapReply reply = run("CAPABILITY", Command("CAPABILITY").finish());
    for (const ImapUntagged& u : reply.untagged)
        take_capabilities(u.text);
    return reply;
}

ImapReply ImapClient::authenticate(const QByteArray& mechanism, const QByteArray& initial_response,
                                   const std::function<QByteArray(const QByteArray&)>& answer)
{
    ensure_usable();
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    const QString command = QStringLiteral("AUTHENTICATE");
    m_command = command;
    m_answer_memory = 0;
    m_answer_literal_memory = 0;
    m_answer_spilled = 0;
    // RFC 4959: an empty initial response is sent as "=".
    const auto encoded = [](const QByteArray& bytes) { return bytes.toBase64(); };
    bool initial_sent = false;
    QByteArray line = tag + " AUTHENTICATE " + mechanism;
    if (has_capability("SASL-IR")) {
        line += ' ' + (initial_response.isEmpty() ? QByteArray("=") : encoded(initial_response));
        initial_sent = true;
    }
    write_all(line + "\r\n");
    ImapReply reply;
    int rounds = 0;
    for (;;) {
        Response r = read_response();
        if (r.kind == Response::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            reply.untagged.push_back(std::move(r.data));
            continue;
        }
        if (r.kind == Response::Continuation) {
            // A mechanism of a few steps; a server that keeps asking is out of step.
            if (++rounds > 8)
                fail(QStringLiteral("The server kept asking during AUTHENTICATE"));
            QByteArray response;
            if (!initial_sent) {
                response = initial_response;
                initial_sent = true;
            } else {
                const auto challenge =
                    QByteArray::fromBase64Encoding(r.text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
                if (!challenge) {
                    write_all("*\r\n"); // cancels the exchange; the server answers BAD
                    continue;
                }
                response = answer(*challenge);
            }
            write_all(encoded(response) + "\r\n");
            continue;
        }
        if (r.tag != tag)
            fail(QStringLiteral("Answer with an unknown tag from the server during %1: %2")
                     .arg(command, excerpt(r.tag)));
        if (r.status == "BAD")
            throw ImapError(QStringLiteral("The server rejected %1: %2").arg(command, QString::fromUtf8(r.text)));
        reply.status = r.status;
        reply.text = QString::fromUtf8(r.text);
        if (reply.ok())
            take_capabilities(r.text);
        return reply;
    }
}

QByteArray ImapClient::xoauth2_response(const QString& user, const QString& token)
{
    // https://developers.google.com/workspace/gmail/imap/xoauth2-protocol
    return "user=" + user.toUtf8() +
           "\x01"
           "auth=Bearer " +
           token.toUtf8() + "\x01\x01";
}

QByteArray ImapClient::oauthbearer_response(const QString& user, const QString& token, const QString& host, int port)
{
    // RFC 7628 3.1 with the GS2 header of RFC 5801, where "," and "=" in the name are escaped.
    QByteArray name = user.toUtf8();
    name.replace("=", "=3D").replace(",", "=2C");
    return "n,a=" + name + ",\x01host=" + host.toUtf8() + "\x01port=" + QByteArray::number(port) +
           "\x01"
           "auth=Bearer " +
           token.toUtf8() + "\x01\x01";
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

std::optional<ImapLiteral> ImapClient::fetched_literal(const ImapReply& reply, const QByteArray& uid)
{
    const std::optional<quint32> wanted = uid_number(uid);
    if (!wanted)
        return std::nullopt;
    // Servers may report flag changes, expunges and new messages inside any command's answer, so
    // the message is found by its UID, not by its place.
    const ImapLiteral* without_uid = nullptr;
    const ImapLiteral* found = nullptr;
    int carrying = 0;
    for (const ImapUntagged& u : reply.untagged) {
        const std::optional<FetchItems> items = fetch_items(u);
        if (!items || !items->rfc822)
            continue;
        ++carrying;
        const ImapLiteral& message = u.literals[*items->rfc822];
        if (!items->uid) {
            without_uid = &message;
        } else if (*items->uid == *wanted) {
            found = &message;
            break;
        }
    }
    if (!found && carrying == 1)
        found = without_uid;
    if (!found || found->dropped)
        return std::nullopt;
    return *found;
}

std::optional<QByteArray> ImapClient::fetched_message(const ImapReply& reply, const QByteArray& uid)
{
    const std::optional<ImapLiteral> message = fetched_literal(reply, uid);
    return message ? message->content() : std::nullopt;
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

QByteArray ImapClient::send_uid_fetch(const QByteArray& uid, const QByteArray& items)
{
    ensure_usable();
    const std::optional<quint32> number = uid_number(uid);
    if (!number)
        throw InvalidValueError(QStringLiteral("A message UID must be a number from 1 to 4294967295"));
    if (m_pending.empty() && m_abandoned.empty()) {
        m_answer_memory = 0;
        m_answer_literal_memory = 0;
        m_answer_spilled = 0;
    }
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    m_command = QStringLiteral("UID FETCH");
    write_all(tag + ' ' + Command("UID FETCH").raw(uid).raw(items).finish().front());
    m_pending.push_back({tag, *number, {}});
    return tag;
}

ImapPipelinedReply ImapClient::next_pipelined()
{
    ensure_usable();
    if (m_pending.empty())
        throw ImapError(QStringLiteral("No command is waiting for an answer"));
    m_command = QStringLiteral("UID FETCH");
    for (;;) {
        Response r = read_response();
        if (r.kind == Response::Continuation)
            fail(QStringLiteral("Unexpected continuation request from the server during UID FETCH"));
        if (r.kind == Response::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            const std::optional<FetchItems> items = fetch_items(r.data);
            auto owner = m_pending.end();
            if (items && items->uid)
                owner = std::find_if(m_pending.begin(), m_pending.end(),
                                     [&](const Pending& p) { return p.uid == *items->uid; });
            if (owner == m_pending.end()) {
                m_unclaimed_too_large = m_unclaimed_too_large || r.literal_too_large;
                m_unclaimed.push_back(std::move(r.data));
            } else {
                owner->reply.literal_too_large = owner->reply.literal_too_large || r.literal_too_large;
                owner->reply.untagged.push_back(std::move(r.data));
            }
            continue;
        }
        const auto abandoned = std::find(m_abandoned.begin(), m_abandoned.end(), r.tag);
        if (abandoned != m_abandoned.end()) {
            m_abandoned.erase(abandoned);
            continue;
        }
        const auto done =
            std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.tag == r.tag; });
        if (done == m_pending.end())
            fail(QStringLiteral("Answer with an unknown tag from the server during UID FETCH: %1").arg(excerpt(r.tag)));
        ImapPipelinedReply answer{done->tag, std::move(done->reply)};
        m_pending.erase(done);
        for (ImapUntagged& u : m_unclaimed)
            answer.reply.untagged.push_back(std::move(u));
        m_unclaimed.clear();
        answer.reply.literal_too_large = answer.reply.literal_too_large || m_unclaimed_too_large;
        m_unclaimed_too_large = false;
        release_memory(answer.reply.untagged);
        if (r.status == "BAD") // the session itself is still in step
            throw ImapError(QStringLiteral("The server rejected UID FETCH: %1").arg(QString::fromUtf8(r.text)));
        answer.reply.status = r.status;
        answer.reply.text = QString::fromUtf8(r.text);
        return answer;
    }
}

void ImapClient::abandon_pending()
{
    for (const Pending& p : m_pending)
        m_abandoned.push_back(p.tag);
    m_pending.clear();
    m_unclaimed.clear();
    m_unclaimed_too_large = false;
}

ImapReply ImapClient::run(const char* name, const std::vector<QByteArray>& pieces, bool tolerate_large_literal)
{
    ensure_usable();
    abandon_pending();
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    const QString command = QString::fromLatin1(name);
    m_command = command;
    m_answer_memory = 0;
    m_answer_literal_memory = 0;
    m_answer_spilled = 0;
    ImapReply reply;

    const auto take = [&](Response& r) -> bool { // true once our tagged answer is in
        if (r.kind == Response::Tagged) {
            const auto abandoned = std::find(m_abandoned.begin(), m_abandoned.end(), r.tag);
            if (abandoned != m_abandoned.end()) { // its data went into this reply, which is harmless
                m_abandoned.erase(abandoned);
                return false;
            }
        }
        if (r.kind == Response::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            reply.literal_too_large = reply.literal_too_large || r.literal_too_large;
            reply.untagged.push_back(std::move(r.data));
            return false;
        }
        if (r.kind == Response::Continuation)
            fail(QStringLiteral("Unexpected continuation request from the server during %1").arg(command));
        if (r.tag != tag)
            fail(QStringLiteral("Answer with an unknown tag from the server during %1: %2")
                     .arg(command, excerpt(r.tag)));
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
        charge_memory(qint64(sizeof(ImapUntagged)));
        for (;;) {
            r.data.text += line;
            charge_memory(line.size());
            const auto m = literal_marker.match(QString::fromLatin1(line.right(24)));
            if (!m.hasMatch())
                break;
            bool ok = false;
            const qint64 size = m.captured(1).toLongLong(&ok);
            if (!ok || size < 0)
                fail(QStringLiteral("Invalid literal size from the server"));
            ImapLiteral literal = read_literal(size);
            literal.offset = r.data.text.size();
            r.literal_too_large = r.literal_too_large || literal.dropped;
            r.data.literals.push_back(std::move(literal));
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

ImapLiteral ImapClient::read_literal(qint64 size)
{
    charge_memory(qint64(sizeof(ImapLiteral)));
    ImapLiteral literal;
    literal.size = size;
    enum { Memory, Spill, Drop } place = Drop;
    if (size > m_options.max_literal)
        place = Drop;
    else if (size <= m_options.spill_literal)
        // Small literals never go to files, so an answer cannot make a swarm of them. They may take
        // three quarters of the memory bound, which leaves the answer's text room to end.
        place = m_answer_literal_memory + size <= m_options.max_response_memory / 4 * 3 &&
                        m_answer_memory + size <= m_options.max_response_memory
                    ? Memory
                    : Drop;
    else
        place = size <= m_options.max_literal - m_answer_spilled ? Spill : Drop;

    if (place == Memory) {
        m_answer_memory += size;
        m_answer_literal_memory += size;
        literal.bytes.resize(static_cast<qsizetype>(size));
    } else if (place == Spill) {
        m_answer_spilled += size;
        if (!QDir().mkpath(m_options.spill_dir))
            fail_file(QStringLiteral("Cannot create the folder %1 for downloaded messages").arg(m_options.spill_dir));
        literal.file = std::make_shared<QTemporaryFile>(
            QDir(m_options.spill_dir).filePath(QStringLiteral("imap-literal-XXXXXX.tmp")));
        if (!literal.file->open())
            fail_file(QStringLiteral("Cannot create a temporary file in %1: %2")
                          .arg(m_options.spill_dir, literal.file->errorString()));
    } else {
        literal.dropped = true;
    }

    qint64 done = 0;
    QByteArray chunk;
    const auto store = [&](const char* data, qint64 count) {
        if (place == Memory)
            memcpy(literal.bytes.data() + done, data, static_cast<std::size_t>(count));
        else if (place == Spill && literal.file->write(data, count) != count)
            fail_file(QStringLiteral("Cannot write the downloaded message to %1: %2")
                          .arg(literal.file->fileName(), literal.file->errorString()));
        done += count;
    };
    const qint64 from_buffer = qMin<qint64>(size, m_buffer.size());
    store(m_buffer.constData(), from_buffer);
    m_buffer.remove(0, static_cast<qsizetype>(from_buffer));
    while (done < size) {
        // A large message over a fast link never leaves the socket idle, so the stop request is
        // looked at here too, not only while waiting.
        if (m_cancel && m_cancel->load())
            fail(SYNC_STOPPED.toString());
        if (m_socket->bytesAvailable() <= 0)
            wait_for_data();
        const qint64 want = qMin(size - done, READ_CHUNK);
        char* target = nullptr;
        if (place == Memory) {
            target = literal.bytes.data() + done;
        } else {
            if (chunk.isEmpty())
                chunk.resize(static_cast<qsizetype>(qMin(size, READ_CHUNK)));
            target = chunk.data();
        }
        const qint64 got = m_socket->read(target, want);
        if (got < 0)
            fail(QStringLiteral("The connection to %1 was lost: %2").arg(m_peer, m_socket->errorString()));
        if (place == Memory)
            done += got;
        else
            store(chunk.constData(), got);
    }
    if (place == Spill) {
        if (!literal.file->flush())
            fail_file(QStringLiteral("Cannot write the downloaded message to %1: %2")
                          .arg(literal.file->fileName(), literal.file->errorString()));
        literal.file->close(); // keeps the name, frees the descriptor; removed with the last holder
    }
    return literal;
}

void ImapClient::charge_memory(qint64 bytes)
{
    m_answer_memory += bytes;
    if (m_answer_memory > m_options.max_response_memory)
        fail(QStringLiteral("The server's answer to %1 is too large").arg(m_command));
}

void ImapClient::release_memory(const std::vector<ImapUntagged>& untagged)
{
    for (const ImapUntagged& u : untagged) {
        m_answer_memory -= qint64(sizeof(ImapUntagged)) + u.text.size();
        for (const ImapLiteral& literal : u.literals) {
            m_answer_memory -= qint64(sizeof(ImapLiteral)) + literal.bytes.size();
            m_answer_literal_memory -= literal.bytes.size();
            if (literal.spilled())
                m_answer_spilled -= literal.size;
        }
    }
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
            fail(SYNC_STOPPED.toString());
    }
    if (m_socket->bytesAvailable() > 0)
        return;
    if (m_socket->state() == QAbstractSocket::ConnectedState &&
        m_socket->error() == QAbstractSocket::SocketTimeoutError) {
        m_broken = true;
        m_socket->abort();
        throw ImapTimeoutError(
            QStringLiteral("No answer from %1 within %2 s").arg(m_peer).arg(m_options.response_timeout_ms / 1000.0));
    }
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

void ImapClient::fail_file(const QString& message)
{
    // The answer cannot be read to its end, so the session is out of step like after fail().
    m_broken = true;
    if (m_socket)
        m_socket->abort();
    throw FileSystemError(message);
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
