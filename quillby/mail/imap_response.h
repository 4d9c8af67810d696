#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QList>
#include <QString>
#include <QTemporaryFile>

#include <memory>
#include <optional>
#include <vector>

namespace quillby {

// One literal of an untagged response. A small one is held in memory; a large one is streamed to a
// temporary file that lives as long as the last copy of the reply holding it; one over a bound was
// read past and dropped, and only its size is known.
struct ImapLiteral {
    qint64 size = 0;
    qsizetype offset = 0;                 // position in the response's text just after its "{n}" marker
    QByteArray bytes;                     // when held in memory
    std::shared_ptr<QTemporaryFile> file; // when spilled; closed, removed with its last holder
    bool dropped = false;

    [[nodiscard]] bool spilled() const { return file != nullptr; }
    // The bytes, from memory or read back from the file; nullopt when dropped. A spilled file that
    // cannot be read back throws FileSystemError.
    [[nodiscard]] std::optional<QByteArray> content() const;
};

// One untagged response ("* ..."), its lines joined with each literal's bytes taken out:
// `text` keeps the "{n}" markers, `literals` describes them in order.
struct ImapUntagged {
    QByteArray text;
    std::vector<ImapLiteral> literals;
};

// One complete response of the server.
struct ImapResponse {
    enum Kind { Untagged, Continuation, Tagged } kind = Untagged;
    QByteArray tag;    // of a tagged response
    QByteArray status; // of a tagged response: "OK", "NO" or "BAD", upper case
    QByteArray text;   // after "* ", "+ " or the status word
    ImapUntagged data; // of an untagged response
    bool literal_too_large = false;
};

// Bounds on what one answer (the responses to one command, or to the pipelined commands in flight
// together) may make the reader hold. A literal up to spill_literal is held in memory while
// memory-held literals stay within three quarters of max_response_memory (the rest is room for the
// answer's text); a larger one is streamed to a file in spill_dir while the answer's spilled literals
// stay within max_literal. Any other literal is read past and dropped (literal_too_large); text and
// bookkeeping beyond max_response_memory fail.
struct ImapResponseLimits {
    qsizetype max_line = qsizetype(1) << 20; // one line; also a response's text before its last line
    qint64 max_literal = qint64(512) << 20;
    qint64 spill_literal = qint64(16) << 20;
    qint64 max_response_memory = qint64(64) << 20;
    QString spill_dir = QDir::tempPath(); // created when first needed
};

// Splits the server's bytes into responses (RFC 3501 7): fed the bytes as they arrive, it yields each
// response once it is complete. An untagged response's literals ("{n}" at the end of a line, then n
// bytes) are taken out of its text and kept, spilled or dropped within the limits. Data that is not
// IMAP, or over a bound, throws ImapError (a spill file that cannot be written, FileSystemError); the
// reader is then out of step and must be reset.
class ResponseReader {
public:
    explicit ResponseReader(ImapResponseLimits limits = {});

    // Bytes as they arrive. Call next() (or next_line()) until it gives nothing before feeding more,
    // so that what is held stays within the bounds.
    void feed(QByteArrayView bytes);
    // The next complete response; nullopt when more bytes are needed.
    [[nodiscard]] std::optional<ImapResponse> next();
    // The next complete line as it is, without its CRLF (the greeting); nullopt when more bytes are
    // needed. Only between responses.
    [[nodiscard]] std::optional<QByteArray> next_line();
    // Forgets buffered bytes and any response begun (a new connection).
    void reset();

    // Starts the accounting of a new answer; `command` names it in error messages.
    void begin_answer(const QString& command);
    // Names the command being answered without starting a new answer.
    void set_command(const QString& command) { m_command = command; }
    // Returns the memory of responses handed on, so that the answer's bound counts what is still held.
    void release(const std::vector<ImapUntagged>& untagged);

    // Within a literal's bytes.
    [[nodiscard]] bool in_literal() const { return m_state == State::Literal; }
    // Bytes received and not yet taken into a response.
    [[nodiscard]] qsizetype buffered() const { return m_buffer.size() - m_pos; }
    // Held in memory for the current answer: text, bookkeeping and literals.
    [[nodiscard]] qint64 answer_memory() const { return m_answer_memory; }
    // Spilled to files for the current answer.
    [[nodiscard]] qint64 answer_spilled() const { return m_answer_spilled; }
    [[nodiscard]] const ImapResponseLimits& limits() const { return m_limits; }

private:
    enum class State { Start, Literal, AfterLiteral };
    enum class Place { Memory, Spill, Drop };

    std::optional<QByteArray> take_line();
    // Adds a line to the untagged response begun; true when the response is complete.
    bool add_untagged_line(const QByteArray& line);
    void begin_literal(qint64 size);
    void take_literal_bytes();
    void finish_literal();
    ImapResponse status_response(const QByteArray& line) const;
    void charge_memory(qint64 bytes);
    [[noreturn]] void fail(const QString& message) const;
    [[noreturn]] void fail_file(const QString& message) const;

    ImapResponseLimits m_limits;
    QByteArray m_buffer;
    qsizetype m_pos = 0;     // start of the bytes not yet taken
    qsizetype m_scanned = 0; // bytes after m_pos known to hold no line end
    State m_state = State::Start;
    ImapResponse m_response; // the untagged response begun
    ImapLiteral m_literal;   // the literal being received
    Place m_place = Place::Drop;
    qint64 m_literal_done = 0;
    QString m_command;
    qint64 m_answer_memory = 0;
    qint64 m_answer_literal_memory = 0;
    qint64 m_answer_spilled = 0;
};

// One token of an untagged response's text (after "* "), as ImapTokenizer gives them.
struct ImapToken {
    enum Kind { Atom, Quoted, Literal, Open, Close, End, Bad } kind = End;
    QByteArrayView text;     // an atom, or a quoted string's contents still escaped
    std::size_t literal = 0; // index into the response's literals

    // A quoted string's contents with its escapes ("\\" and "\"") resolved.
    [[nodiscard]] QByteArray unquoted() const;
};

// Splits the text of one untagged response into tokens. Literal bytes are not in the text, only
// their "{n}" markers, which are matched in order with the response's literals by position. An atom
// takes a section in brackets with its spaces and parentheses ("BODY[HEADER.FIELDS (FROM)]<0>",
// "[UIDVALIDITY 3]"). After Bad nothing more is read.
class ImapTokenizer {
public:
    explicit ImapTokenizer(const ImapUntagged& response) : m_text(response.text), m_literals(response.literals) {}

    [[nodiscard]] ImapToken next();

private:
    ImapToken quoted();
    ImapToken literal();
    ImapToken atom();

    QByteArrayView m_text;
    const std::vector<ImapLiteral>& m_literals;
    qsizetype m_pos = 0;
    std::size_t m_next_literal = 0;
    bool m_bad = false;
};

// A UID as a number: 1 to 10 digits, 1 .. 2^32-1 (leading zeros tolerated).
[[nodiscard]] std::optional<quint32> imap_uid(QByteArrayView text);

// What a FETCH response says about the message: its UID item and the literal of its RFC822 item.
struct ImapFetchItems {
    std::optional<quint32> uid;
    std::optional<std::size_t> rfc822; // index into the response's literals
};

// Reads "<number> FETCH (<name> <value> ...)" in one pass over the text, so the cost is bounded by
// the response's size; nested lists are skipped by counting. nullopt for any other response and for
// a FETCH that does not parse.
[[nodiscard]] std::optional<ImapFetchItems> imap_fetch_items(const ImapUntagged& response);

// One mailbox of a LIST answer (RFC 3501 7.2.2): its attributes as sent (RFC 6154 SPECIAL-USE ones among
// them), its hierarchy delimiter (none for NIL) and its name as the server wrote it, still in modified
// UTF-7. Extended data after the name (RFC 5258) is skipped.
struct ImapListEntry {
    QList<QByteArray> attributes;
    std::optional<char> delimiter;
    QByteArray name;

    // Case-insensitive, with its backslash: "\\Noselect".
    [[nodiscard]] bool has_attribute(QByteArrayView attribute) const;
};

// Reads "LIST (<attributes>) <delimiter> <name> ..." from the text of an untagged response; the name
// may be an atom, a quoted string or a literal. nullopt for any other response and for a LIST that
// does not parse.
[[nodiscard]] std::optional<ImapListEntry> imap_list_entry(const ImapUntagged& response);

// A mailbox name from its modified UTF-7 wire form (RFC 3501 5.1.3). nullopt when the form is not one
// that encoding the result gives back exactly (bad base64, an unfinished shift, printable ASCII or
// odd bytes inside a shift, a lone surrogate, raw 8-bit bytes), so that a name taken from the server
// always reaches it again as the server wrote it.
[[nodiscard]] std::optional<QString> imap_decode_mailbox(QByteArrayView wire);

// The number of "<n> EXISTS" or "<n> EXPUNGE" (word, upper case), nullopt for any other response.
[[nodiscard]] std::optional<quint32> imap_numbered(const ImapUntagged& response, QByteArrayView word);

// A short, printable excerpt of server data for an error message.
[[nodiscard]] QString imap_excerpt(const QByteArray& line);

} // namespace quillby
