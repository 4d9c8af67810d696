#include "quillby/mail/imap_response.h"

#include "quillby/base/errors.h"
#include "quillby/base/platform.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace quillby {

namespace {

constexpr qint64 WRITE_CHUNK = qint64(1) << 20;

bool is_atom_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\' &&
           c != ']';
}

// The n of a "{n}" that ends the line: nullopt when there is none, -1 when its digits overflow.
std::optional<qint64> literal_marker(QByteArrayView line)
{
    if (line.isEmpty() || line.back() != '}')
        return std::nullopt;
    qsizetype open = line.size() - 2;
    while (open >= 0 && line[open] >= '0' && line[open] <= '9')
        --open;
    const qsizetype digits = line.size() - 2 - open;
    if (open < 0 || line[open] != '{' || digits < 1 || digits > 19)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : line.sliced(open + 1, digits)) {
        const int digit = c - '0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return qint64(-1);
        value = value * 10 + digit;
    }
    return value;
}

// "1 MiB" for the bound the client uses, bytes otherwise.
QString size_text(qsizetype bytes)
{
    if (bytes % (qsizetype(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    return QStringLiteral("%1 bytes").arg(bytes);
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

ResponseReader::ResponseReader(ImapResponseLimits limits) : m_limits(std::move(limits)) {}

void ResponseReader::feed(QByteArrayView bytes)
{
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

void ResponseReader::reset()
{
    m_buffer.clear();
    m_pos = 0;
    m_scanned = 0;
    m_state = State::Start;
    m_response = {};
    m_literal = {};
    m_literal_done = 0;
}

void ResponseReader::begin_answer(const QString& command)
{
    m_command = command;
    m_answer_memory = 0;
    m_answer_literal_memory = 0;
    m_answer_spilled = 0;
}

void ResponseReader::release(const std::vector<ImapUntagged>& untagged)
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

std::optional<QByteArray> ResponseReader::take_line()
{
    const qsizetype end = m_buffer.indexOf('\n', m_pos + m_scanned);
    if (end < 0) {
        m_scanned = m_buffer.size() - m_pos;
        if (m_scanned > m_limits.max_line)
            fail(QStringLiteral("A response line from the server is longer than %1").arg(size_text(m_limits.max_line)));
        return std::nullopt;
    }
    const qsizetype length = end - m_pos;
    if (length > m_limits.max_line)
        fail(QStringLiteral("A response line from the server is longer than %1").arg(size_text(m_limits.max_line)));
    QByteArray line = m_buffer.sliced(m_pos, length > 0 && m_buffer.at(end - 1) == '\r' ? length - 1 : length);
    m_pos = end + 1;
    m_scanned = 0;
    return line;
}

std::optional<QByteArray> ResponseReader::next_line()
{
    if (m_state != State::Start)
        fail(QStringLiteral("A line was asked for inside a response"));
    return take_line();
}

std::optional<ImapResponse> ResponseReader::next()
{
    for (;;) {
        if (m_state == State::Literal) {
            take_literal_bytes();
            if (m_state == State::Literal)
                return std::nullopt;
        }
        std::optional<QByteArray> line = take_line();
        if (!line)
            return std::nullopt;
        if (m_state == State::AfterLiteral) {
            if (add_untagged_line(*line))
                return std::exchange(m_response, {});
            continue;
        }
        if (line->startsWith("* ")) {
            m_response = {};
            m_response.kind = ImapResponse::Untagged;
            charge_memory(qint64(sizeof(ImapUntagged)));
            if (add_untagged_line(line->mid(2)))
                return std::exchange(m_response, {});
            continue;
        }
        return status_response(*line);
    }
}

bool ResponseReader::add_untagged_line(const QByteArray& line)
{
    m_response.data.text += line;
    charge_memory(line.size());
    const std::optional<qint64> size = literal_marker(line);
    if (!size) {
        m_response.text = m_response.data.text;
        m_state = State::Start;
        return true;
    }
    if (*size < 0)
        fail(QStringLiteral("Invalid literal size from the server"));
    begin_literal(*size);
    return false;
}

void ResponseReader::begin_literal(qint64 size)
{
    charge_memory(qint64(sizeof(ImapLiteral)));
    m_literal = {};
    m_literal.size = size;
    m_literal_done = 0;
    if (size > m_limits.max_literal)
        m_place = Place::Drop;
    else if (size <= m_limits.spill_literal)
        // Small literals never go to files, so an answer cannot make a swarm of them. They may take
        // three quarters of the memory bound, which leaves the answer's text room to end.
        m_place = m_answer_literal_memory + size <= m_limits.max_response_memory / 4 * 3 &&
                          m_answer_memory + size <= m_limits.max_response_memory
                      ? Place::Memory
                      : Place::Drop;
    else
        m_place = size <= m_limits.max_literal - m_answer_spilled ? Place::Spill : Place::Drop;

    if (m_place == Place::Memory) {
        m_answer_memory += size;
        m_answer_literal_memory += size;
        m_literal.bytes.resize(static_cast<qsizetype>(size));
    } else if (m_place == Place::Spill) {
        m_answer_spilled += size;
        platform::create_folders(m_limits.spill_dir);
        m_literal.file = std::make_shared<QTemporaryFile>(
            QDir(m_limits.spill_dir).filePath(QStringLiteral("imap-literal-XXXXXX.tmp")));
        if (!m_literal.file->open())
            fail_file(QStringLiteral("Cannot create a temporary file in %1: %2")
                          .arg(m_limits.spill_dir, m_literal.file->errorString()));
    } else {
        m_literal.dropped = true;
    }
    m_state = State::Literal;
}

void ResponseReader::take_literal_bytes()
{
    const qint64 count = qMin<qint64>(m_literal.size - m_literal_done, m_buffer.size() - m_pos);
    const char* data = m_buffer.constData() + m_pos;
    if (m_place == Place::Memory) {
        std::memcpy(m_literal.bytes.data() + m_literal_done, data, static_cast<std::size_t>(count));
    } else if (m_place == Place::Spill) {
        // Through the system's own call: a full disk must be told apart from a broken message.
        for (qint64 written = 0; written < count;) {
            const qint64 piece = qMin(count - written, WRITE_CHUNK);
            if (const int error = platform::write_all(m_literal.file->handle(), data + written, piece); error != 0)
                platform::throw_file_error(
                    QStringLiteral("Cannot write the downloaded message to %1").arg(m_literal.file->fileName()),
                    m_limits.spill_dir, error);
            written += piece;
        }
    }
    m_literal_done += count;
    m_pos += static_cast<qsizetype>(count);
    if (m_literal_done == m_literal.size)
        finish_literal();
}

void ResponseReader::finish_literal()
{
    if (m_place == Place::Spill) {
        if (!m_literal.file->flush())
            fail_file(QStringLiteral("Cannot write the downloaded message to %1: %2")
                          .arg(m_literal.file->fileName(), m_literal.file->errorString()));
        m_literal.file->close(); // keeps the name, frees the descriptor; removed with the last holder
    }
    m_literal.offset = m_response.data.text.size();
    m_response.literal_too_large = m_response.literal_too_large || m_literal.dropped;
    m_response.data.literals.push_back(std::exchange(m_literal, {}));
    if (m_response.data.text.size() > m_limits.max_line)
        fail(QStringLiteral("A response from the server is longer than %1").arg(size_text(m_limits.max_line)));
    m_state = State::AfterLiteral;
}

ImapResponse ResponseReader::status_response(const QByteArray& line) const
{
    ImapResponse r;
    if (line == "+" || line.startsWith("+ ")) {
        r.kind = ImapResponse::Continuation;
        r.text = line.mid(2);
        return r;
    }
    const qsizetype space = line.indexOf(' ');
    if (space > 0) {
        r.tag = line.left(space);
        bool atom = true;
        for (const char c : r.tag)
            atom = atom && is_atom_char(c);
        const QByteArray rest = line.mid(space + 1);
        const qsizetype next = rest.indexOf(' ');
        r.status = (next < 0 ? rest : rest.left(next)).toUpper();
        if (atom && (r.status == "OK" || r.status == "NO" || r.status == "BAD")) {
            r.kind = ImapResponse::Tagged;
            r.text = next < 0 ? QByteArray() : rest.mid(next + 1);
            if (literal_marker(r.text))
                fail(QStringLiteral("Unexpected literal in a status response"));
            return r;
        }
    }
    fail(QStringLiteral("Unexpected data from the server: %1").arg(imap_excerpt(line)));
}

void ResponseReader::charge_memory(qint64 bytes)
{
    m_answer_memory += bytes;
    if (m_answer_memory > m_limits.max_response_memory)
        fail(QStringLiteral("The server's answer to %1 is too large").arg(m_command));
}

void ResponseReader::fail(const QString& message) const
{
    throw ImapError(message);
}

void ResponseReader::fail_file(const QString& message) const
{
    throw FileSystemError(message);
}

QByteArray ImapToken::unquoted() const
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

ImapToken ImapTokenizer::next()
{
    if (m_bad)
        return {ImapToken::Bad};
    while (m_pos < m_text.size() && m_text[m_pos] == ' ')
        ++m_pos;
    if (m_pos >= m_text.size())
        return {ImapToken::End};
    const char c = m_text[m_pos];
    ImapToken token;
    if (c == '(' || c == ')') {
        ++m_pos;
        token = {c == '(' ? ImapToken::Open : ImapToken::Close};
    } else if (c == '"') {
        token = quoted();
    } else if (c == '{' || (c == '~' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '{')) {
        token = literal();
    } else {
        token = atom();
    }
    m_bad = token.kind == ImapToken::Bad;
    return token;
}

ImapToken ImapTokenizer::quoted()
{
    for (qsizetype i = m_pos + 1; i < m_text.size(); ++i) {
        if (m_text[i] == '\\') {
            ++i;
        } else if (m_text[i] == '"') {
            const QByteArrayView contents = m_text.sliced(m_pos + 1, i - m_pos - 1);
            m_pos = i + 1;
            return {ImapToken::Quoted, contents};
        }
    }
    return {ImapToken::Bad};
}

ImapToken ImapTokenizer::literal()
{
    const qsizetype close = m_text.indexOf('}', m_pos);
    if (close < 0 || m_next_literal >= m_literals.size() || m_literals[m_next_literal].offset != close + 1)
        return {ImapToken::Bad};
    m_pos = close + 1;
    return {ImapToken::Literal, {}, m_next_literal++};
}

ImapToken ImapTokenizer::atom()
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
                return {ImapToken::Bad};
            m_pos = i;
        }
        ++m_pos;
    }
    if (m_pos == start)
        return {ImapToken::Bad};
    return {ImapToken::Atom, m_text.sliced(start, m_pos - start)};
}

std::optional<quint32> imap_uid(QByteArrayView text)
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

std::optional<ImapFetchItems> imap_fetch_items(const ImapUntagged& response)
{
    ImapTokenizer tokens(response);
    ImapToken t = tokens.next();
    if (t.kind != ImapToken::Atom || !imap_uid(t.text))
        return std::nullopt;
    t = tokens.next();
    if (t.kind != ImapToken::Atom || t.text.compare("FETCH", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (tokens.next().kind != ImapToken::Open)
        return std::nullopt;
    ImapFetchItems items;
    for (;;) {
        const ImapToken name = tokens.next();
        if (name.kind == ImapToken::Close)
            return items;
        if (name.kind != ImapToken::Atom)
            return std::nullopt;
        const ImapToken value = tokens.next();
        switch (value.kind) {
        case ImapToken::Atom:
            if (!items.uid && name.text.compare("UID", Qt::CaseInsensitive) == 0) {
                items.uid = imap_uid(value.text);
                if (!items.uid)
                    return std::nullopt;
            }
            break;
        case ImapToken::Literal:
            if (!items.rfc822 && name.text.compare("RFC822", Qt::CaseInsensitive) == 0)
                items.rfc822 = value.literal;
            break;
        case ImapToken::Quoted: break;
        case ImapToken::Open:
            for (int depth = 1; depth > 0;) {
                const ImapToken inner = tokens.next();
                if (inner.kind == ImapToken::Open)
                    ++depth;
                else if (inner.kind == ImapToken::Close)
                    --depth;
                else if (inner.kind == ImapToken::End || inner.kind == ImapToken::Bad)
                    return std::nullopt;
            }
            break;
        case ImapToken::Close:
        case ImapToken::End:
        case ImapToken::Bad: return std::nullopt;
        }
    }
}

bool ImapListEntry::has_attribute(QByteArrayView attribute) const
{
    return std::any_of(attributes.begin(), attributes.end(),
                       [&](const QByteArray& a) { return a.compare(attribute, Qt::CaseInsensitive) == 0; });
}

std::optional<ImapListEntry> imap_list_entry(const ImapUntagged& response)
{
    ImapTokenizer tokens(response);
    ImapToken t = tokens.next();
    if (t.kind != ImapToken::Atom || t.text.compare("LIST", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (tokens.next().kind != ImapToken::Open)
        return std::nullopt;
    ImapListEntry entry;
    for (;;) {
        t = tokens.next();
        if (t.kind == ImapToken::Close)
            break;
        if (t.kind != ImapToken::Atom)
            return std::nullopt;
        entry.attributes.append(t.text.toByteArray());
    }
    t = tokens.next();
    if (t.kind == ImapToken::Quoted) {
        const QByteArray delimiter = t.unquoted();
        if (delimiter.size() != 1)
            return std::nullopt;
        entry.delimiter = delimiter.front();
    } else if (t.kind != ImapToken::Atom || t.text.compare("NIL", Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    t = tokens.next();
    switch (t.kind) {
    case ImapToken::Atom: entry.name = t.text.toByteArray(); break;
    case ImapToken::Quoted: entry.name = t.unquoted(); break;
    case ImapToken::Literal: {
        const ImapLiteral& literal = response.literals[t.literal];
        if (literal.dropped || literal.spilled()) // no mailbox has a name that long
            return std::nullopt;
        entry.name = literal.bytes;
        break;
    }
    default: return std::nullopt;
    }
    if (entry.name.isEmpty())
        return std::nullopt;
    return entry;
}

std::optional<QString> imap_decode_mailbox(QByteArrayView wire)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    QString out;
    qsizetype i = 0;
    while (i < wire.size()) {
        const auto c = static_cast<unsigned char>(wire[i]);
        if (c < 0x20 || c > 0x7e)
            return std::nullopt;
        if (c != '&') {
            out += QLatin1Char(static_cast<char>(c));
            ++i;
            continue;
        }
        const qsizetype end = wire.indexOf('-', i + 1);
        if (end < 0)
            return std::nullopt;
        if (end == i + 1) { // "&-"
            out += QLatin1Char('&');
            i = end + 1;
            continue;
        }
        // 6 bits per character, 16 per UTF-16 unit; whatever is left over must be zero bits, fewer than 6.
        quint32 bits = 0;
        int held = 0;
        QString run;
        for (qsizetype j = i + 1; j < end; ++j) {
            const char* at = std::strchr(ALPHABET, wire[j]);
            if (!at || wire[j] == '\0')
                return std::nullopt;
            bits = (bits << 6) | static_cast<quint32>(at - ALPHABET);
            held += 6;
            if (held >= 16) {
                held -= 16;
                run += QChar(static_cast<char16_t>((bits >> held) & 0xffff));
                bits &= (1u << held) - 1;
            }
        }
        if (held >= 6 || bits != 0 || run.isEmpty())
            return std::nullopt;
        for (qsizetype k = 0; k < run.size(); ++k) {
            const char16_t u = run.at(k).unicode();
            // What encoding writes raw may not come shifted, and surrogates must pair.
            if (u >= 0x20 && u <= 0x7e)
                return std::nullopt;
            if (QChar::isHighSurrogate(u)) {
                if (k + 1 >= run.size() || !QChar::isLowSurrogate(run.at(k + 1).unicode()))
                    return std::nullopt;
                ++k;
            } else if (QChar::isLowSurrogate(u)) {
                return std::nullopt;
            }
        }
        // Two shifted runs side by side are one run when encoded.
        if (end + 1 < wire.size() && wire[end + 1] == '&' && !(end + 2 < wire.size() && wire[end + 2] == '-'))
            return std::nullopt;
        out += run;
        i = end + 1;
    }
    return out;
}

std::optional<quint32> imap_numbered(const ImapUntagged& response, QByteArrayView word)
{
    const qsizetype space = response.text.indexOf(' ');
    if (space <= 0)
        return std::nullopt;
    const QByteArrayView rest = QByteArrayView(response.text).sliced(space + 1).trimmed();
    if (rest.compare(word, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QByteArrayView number = QByteArrayView(response.text).first(space);
    if (number == "0")
        return 0;
    return imap_uid(number);
}

QString imap_excerpt(const QByteArray& line)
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

} // namespace quillby
