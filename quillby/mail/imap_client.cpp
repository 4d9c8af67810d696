#include "quillby/mail/imap_client.h"

#include "quillby/base/errors.h"

#include <QDeadlineTimer>
#include <QSslCipher>

#include <algorithm>
#include <utility>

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

} // namespace

ImapClient::ImapClient(ImapClientOptions options)
    : m_options(std::move(options)), m_reader({MAX_LINE, m_options.max_literal, m_options.spill_literal,
                                               m_options.max_response_memory, m_options.spill_dir})
{
}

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
    m_reader.reset();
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
        fail(QStringLiteral("Server %1 refused the connection: %2")
                 .arg(m_peer, imap_excerpt(greeting.mid(5).trimmed())));
    fail(QStringLiteral("Unexpected greeting from %1: %2").arg(m_peer, imap_excerpt(greeting)));
}

ImapReply ImapClient::login(const QString& user, const QString& password)
{
    ImapReply reply = run("LOGIN", Command("LOGIN").string(user.toUtf8()).string(password.toUtf8()).finish());
    if (reply.ok()) {
        // What the server offers may change with the sign-in (RFC 3501 6.2.3): the greeting's list
        // holds only until the answer says anew, or CAPABILITY is asked.
        m_capabilities.clear();
        take_capabilities(reply.text.toUtf8());
    }
    return reply;
}

ImapReply ImapClient::list(const QString& reference, const QString& pattern, const QByteArray& return_options)
{
    Command command("LIST");
    command.raw(quoted(modified_utf7(reference))).raw(quoted(modified_utf7(pattern)));
    if (!return_options.isEmpty())
        command.raw("RETURN " + return_options);
    return run("LIST", command.finish());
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
    m_reader.begin_answer(command);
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
        ImapResponse r = read_response();
        if (r.kind == ImapResponse::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            reply.untagged.push_back(std::move(r.data));
            continue;
        }
        if (r.kind == ImapResponse::Continuation) {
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
                     .arg(command, imap_excerpt(r.tag)));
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
    const std::optional<quint32> wanted = imap_uid(uid);
    if (!wanted)
        return std::nullopt;
    // Servers may report flag changes, expunges and new messages inside any command's answer, so
    // the message is found by its UID, not by its place.
    const ImapLiteral* without_uid = nullptr;
    const ImapLiteral* found = nullptr;
    int carrying = 0;
    for (const ImapUntagged& u : reply.untagged) {
        const std::optional<ImapFetchItems> items = imap_fetch_items(u);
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

bool ImapClient::idle_begin(std::vector<ImapUntagged>* before)
{
    ensure_usable();
    abandon_pending();
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    m_reader.begin_answer(QStringLiteral("IDLE"));
    write_all(tag + " IDLE\r\n");
    for (;;) {
        ImapResponse r = read_response();
        if (r.kind == ImapResponse::Continuation) {
            m_idle_tag = tag;
            return true;
        }
        if (r.kind == ImapResponse::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            m_reader.release({r.data});
            if (before)
                before->push_back(std::move(r.data));
            continue;
        }
        if (r.tag != tag)
            fail(QStringLiteral("Answer with an unknown tag from the server during IDLE: %1").arg(imap_excerpt(r.tag)));
        if (r.status == "BAD")
            throw ImapError(QStringLiteral("The server rejected IDLE: %1").arg(QString::fromUtf8(r.text)));
        return false;
    }
}

std::vector<ImapUntagged> ImapClient::idle_wait(int ms)
{
    ensure_usable();
    if (m_idle_tag.isEmpty())
        throw ImapError(QStringLiteral("Not idling"));
    std::vector<ImapUntagged> reported;
    const QDeadlineTimer deadline(qMax(0, ms));
    try {
        for (;;) {
            // Everything complete is handed on at once; a response begun is waited for whole.
            while (std::optional<ImapResponse> r = m_reader.next()) {
                if (r->kind != ImapResponse::Untagged)
                    fail(QStringLiteral("Unexpected answer from the server while idling: %1")
                             .arg(imap_excerpt(r->kind == ImapResponse::Tagged ? r->tag + ' ' + r->status : r->text)));
                // The server is ending the session; a reconnection asks again what came meanwhile.
                if (r->text.startsWith("BYE"))
                    fail(QStringLiteral("The server %1 closed the connection: %2")
                             .arg(m_peer, QString::fromUtf8(r->text.mid(3).trimmed())));
                m_reader.release({r->data});
                reported.push_back(std::move(r->data));
            }
            if (!reported.empty() && m_reader.buffered() == 0)
                return reported;
            if (m_reader.buffered() > 0) {
                receive(); // the rest of a response: the usual bounded wait
                continue;
            }
            if (!wait_for_data_within(static_cast<int>(qMax<qint64>(0, deadline.remainingTime()))))
                return reported;
            receive();
        }
    } catch (...) { // out of step with the server, or the connection is gone: so is the session
        m_idle_tag.clear();
        m_broken = true;
        if (m_socket)
            m_socket->abort();
        throw;
    }
}

ImapReply ImapClient::idle_end()
{
    ensure_usable();
    if (m_idle_tag.isEmpty())
        throw ImapError(QStringLiteral("Not idling"));
    const QByteArray tag = std::exchange(m_idle_tag, {});
    write_all("DONE\r\n");
    ImapReply reply;
    for (;;) {
        ImapResponse r = read_response();
        if (r.kind == ImapResponse::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            m_reader.release({r.data});
            reply.untagged.push_back(std::move(r.data));
            continue;
        }
        if (r.kind == ImapResponse::Continuation || r.tag != tag)
            fail(QStringLiteral("Unexpected answer from the server after IDLE: %1")
                     .arg(imap_excerpt(r.kind == ImapResponse::Tagged ? r.tag : r.text)));
        if (r.status == "BAD")
            throw ImapError(QStringLiteral("The server rejected IDLE: %1").arg(QString::fromUtf8(r.text)));
        reply.status = r.status;
        reply.text = QString::fromUtf8(r.text);
        return reply;
    }
}

QByteArray ImapClient::send_uid_fetch(const QByteArray& uid, const QByteArray& items)
{
    ensure_usable();
    const std::optional<quint32> number = imap_uid(uid);
    if (!number)
        throw InvalidValueError(QStringLiteral("A message UID must be a number from 1 to 4294967295"));
    if (m_pending.empty() && m_abandoned.empty())
        m_reader.begin_answer(QStringLiteral("UID FETCH"));
    else
        m_reader.set_command(QStringLiteral("UID FETCH"));
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    write_all(tag + ' ' + Command("UID FETCH").raw(uid).raw(items).finish().front());
    m_pending.push_back({tag, *number, {}});
    return tag;
}

ImapPipelinedReply ImapClient::next_pipelined()
{
    ensure_usable();
    if (m_pending.empty())
        throw ImapError(QStringLiteral("No command is waiting for an answer"));
    m_reader.set_command(QStringLiteral("UID FETCH"));
    for (;;) {
        ImapResponse r = read_response();
        if (r.kind == ImapResponse::Continuation)
            fail(QStringLiteral("Unexpected continuation request from the server during UID FETCH"));
        if (r.kind == ImapResponse::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            const std::optional<ImapFetchItems> items = imap_fetch_items(r.data);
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
            fail(QStringLiteral("Answer with an unknown tag from the server during UID FETCH: %1")
                     .arg(imap_excerpt(r.tag)));
        ImapPipelinedReply answer{done->tag, std::move(done->reply)};
        m_pending.erase(done);
        for (ImapUntagged& u : m_unclaimed)
            answer.reply.untagged.push_back(std::move(u));
        m_unclaimed.clear();
        answer.reply.literal_too_large = answer.reply.literal_too_large || m_unclaimed_too_large;
        m_unclaimed_too_large = false;
        m_reader.release(answer.reply.untagged);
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
    m_reader.begin_answer(command);
    ImapReply reply;

    const auto take = [&](ImapResponse& r) -> bool { // true once our tagged answer is in
        if (r.kind == ImapResponse::Tagged) {
            const auto abandoned = std::find(m_abandoned.begin(), m_abandoned.end(), r.tag);
            if (abandoned != m_abandoned.end()) { // its data went into this reply, which is harmless
                m_abandoned.erase(abandoned);
                return false;
            }
        }
        if (r.kind == ImapResponse::Untagged) {
            if (r.text.startsWith("BYE"))
                m_bye = QString::fromUtf8(r.text.mid(3).trimmed());
            reply.literal_too_large = reply.literal_too_large || r.literal_too_large;
            reply.untagged.push_back(std::move(r.data));
            return false;
        }
        if (r.kind == ImapResponse::Continuation)
            fail(QStringLiteral("Unexpected continuation request from the server during %1").arg(command));
        if (r.tag != tag)
            fail(QStringLiteral("Answer with an unknown tag from the server during %1: %2")
                     .arg(command, imap_excerpt(r.tag)));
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
            ImapResponse r = read_response();
            if (r.kind == ImapResponse::Continuation)
                break;
            if (take(r)) {
                if (reply.ok())
                    fail(QStringLiteral("The server ended %1 before receiving it").arg(command));
                return reply;
            }
        }
    }
    for (;;) {
        ImapResponse r = read_response();
        if (take(r))
            break;
    }
    if (reply.literal_too_large && !tolerate_large_literal)
        fail(QStringLiteral("The server's answer to %1 holds a literal over the size limit").arg(command));
    return reply;
}

ImapResponse ImapClient::read_response()
{
    try {
        for (;;) {
            if (std::optional<ImapResponse> r = m_reader.next())
                return std::move(*r);
            receive();
        }
    } catch (...) { // the reader is out of step with the server: so is the session
        m_broken = true;
        if (m_socket)
            m_socket->abort();
        throw;
    }
}

QByteArray ImapClient::read_line()
{
    try {
        for (;;) {
            if (std::optional<QByteArray> line = m_reader.next_line())
                return std::move(*line);
            receive();
        }
    } catch (...) {
        m_broken = true;
        if (m_socket)
            m_socket->abort();
        throw;
    }
}

void ImapClient::receive()
{
    // A large message over a fast link never leaves the socket idle, so the stop request is looked
    // at here too, not only while waiting.
    if (m_reader.in_literal() && m_cancel && m_cancel->load())
        fail(SYNC_STOPPED.toString());
    wait_for_data();
    const QByteArray data = m_socket->read(qMin<qint64>(m_socket->bytesAvailable(), READ_CHUNK));
    if (data.isEmpty())
        fail(QStringLiteral("The connection to %1 was lost: %2").arg(m_peer, m_socket->errorString()));
    m_reader.feed(data);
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

bool ImapClient::wait_for_data_within(int ms)
{
    if (m_socket->bytesAvailable() > 0)
        return true;
    const QDeadlineTimer deadline(ms);
    while (m_socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return false;
        const int slice = static_cast<int>(m_cancel ? qMin<qint64>(CANCEL_POLL_MS, remaining) : remaining);
        if (m_socket->waitForReadyRead(slice) || m_socket->bytesAvailable() > 0)
            return true;
        if (m_socket->error() != QAbstractSocket::SocketTimeoutError)
            break;
        if (m_cancel && m_cancel->load())
            fail(SYNC_STOPPED.toString());
    }
    if (m_socket->bytesAvailable() > 0)
        return true;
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
