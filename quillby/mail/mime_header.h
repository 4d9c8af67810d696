#pragma once

// Header-level helpers of message intake. GMime supplies the MIME tree and the raw header bytes;
// the rules for turning those bytes into subject, sender and received time live here so they can
// be tested without a parser.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace quillby {

// RFC 2047 decoding of a header value; a null QString gives "". Never fails.
[[nodiscard]] QString decoded(const QString& value);

} // namespace quillby

namespace quillby::mime {

// Initialises GMime once per process (any thread) and routes GLib/GMime diagnostics to the log.
void ensure_gmime();

// Removes every line break that is followed by white space (RFC 5322 unfolding), then trims
// white space at both ends.
[[nodiscard]] QByteArray unfold(const QByteArray& raw);

// Raw header bytes to text: valid UTF-8 as UTF-8, anything else as windows-1251.
[[nodiscard]] QString header_text(const QByteArray& raw);

// Bytes in a named character set to text; std::nullopt when neither ICU nor iconv knows it.
[[nodiscard]] std::optional<QString> to_unicode(const QByteArray& bytes, const QByteArray& charset);

// Decodes base64 as far as it goes: characters outside the alphabet are skipped, padding ends a
// quantum (so concatenated blocks decode), and a missing padding at the end is tolerated.
[[nodiscard]] QByteArray decode_base64_lenient(const QByteArray& encoded);

// The same decoding fed in pieces, split anywhere: the pieces' outputs joined, then finish(), give
// exactly what decode_base64_lenient gives for the joined input.
class Base64Decoder {
public:
    // Room the output of one piece of `size` characters may need.
    [[nodiscard]] static constexpr qsizetype max_output(qsizetype size) { return (size + 3) / 4 * 3 + 3; }

    // Decodes the next piece into out (room for max_output(size) bytes); returns the bytes written.
    qsizetype decode(const char* in, qsizetype size, char* out);
    // The bytes of an unfinished last quantum (at most 2); the decoder is then ready for a new input.
    qsizetype finish(char* out);

private:
    quint32 m_acc = 0;
    int m_count = 0; // characters in m_acc
};

// The addr-spec of the only address of an RFC 5322 address list, case-folded; "" when the list
// holds no address, several, or does not parse (unbalanced parentheses, a bare comma in a name).
[[nodiscard]] QString sender_address(const QString& decoded_from);

// An RFC 5322 date-time (with the obsolete forms) in UTC. A zone of "-0000", a missing zone and
// an unknown zone name take the time as the computer's local time. std::nullopt when unparseable.
[[nodiscard]] std::optional<QDateTime> parse_date(const QString& text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" for a UTC time; the fraction appears when the microseconds
// are not zero.
[[nodiscard]] QString iso_utc(const QDateTime& utc, int microseconds = 0);

// The received-time text of a message: its Date header, else the current time in UTC with
// microseconds.
[[nodiscard]] QString received_at(const std::optional<QString>& date_header);

// One parameter of a structured header value (Content-Disposition, Content-Type), already unfolded;
// std::nullopt when the value has no parameter of that name (the first item, the type, never is one).
// Names compare without case; quoted strings lose their quotes and escapes; an unquoted value runs to
// the next ";". RFC 2231 sections are joined by their numbers, whatever their order on the wire, and
// their bytes converted together from the charset of the first section; that form wins over a plain
// parameter of the same name. Bytes in no known charset follow header_text. NULs are kept.
[[nodiscard]] std::optional<QString> header_parameter(const QByteArray& value, const QByteArray& name);

// Media type text of a node from its first Content-Type value (already unfolded): lower case; a
// value whose type part does not hold exactly one "/" gives "text/plain"; none gives "text/plain",
// or "message/rfc822" for a direct child of multipart/digest.
[[nodiscard]] QString content_type_text(const std::optional<QString>& content_type, bool digest_child);

// Extension of the last "/" or "\" component: from its last dot, lower case, unless that dot is
// the component's first or last character.
[[nodiscard]] QString extension_of(const QString& file_name);

} // namespace quillby::mime
