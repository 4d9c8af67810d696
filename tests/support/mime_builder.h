#pragma once

// Builds raw RFC 5322 / MIME messages in code, so tests state the structure they need instead of
// carrying sample files. Header values are written exactly as given (raw bytes), which lets a test
// put malformed or 8-bit values on the wire.
//
//   using namespace quillby::test;
//   const QByteArray raw = Mime::multipart("mixed", {Mime::text("Hello"),
//                                                    Mime::attachment("Счет.pdf", pdf_bytes, "application/pdf")})
//                              .message(u"Иван <ivan@example.org>", "Счет", "Wed, 05 Mar 2025 10:20:30 +0300");

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace quillby::test {

enum class TransferEncoding { None, SevenBit, EightBit, Binary, Base64, QuotedPrintable, UUEncode };

// How a file name is written into the Content-Disposition / Content-Type parameters.
enum class NameStyle {
    Plain,   // filename="name" (raw UTF-8 bytes when not ASCII)
    Rfc2231, // filename*0*=UTF-8''..; filename*1*=..  (continuations of 20 octets)
    Rfc2047, // filename="=?UTF-8?B?...?="
};

// Where the name goes: Content-Disposition "filename", Content-Type "name", or both.
enum class NamePlace { Disposition, ContentType, Both };

struct MimeHeader {
    QByteArray name;
    QByteArray value;
};

class Mime {
public:
    // A leaf whose body is `content`, written with the given transfer encoding.
    static Mime leaf(const QByteArray& content_type, const QByteArray& content,
                     TransferEncoding encoding = TransferEncoding::None);
    // text/<subtype>; charset=UTF-8, quoted-printable.
    static Mime text(const QString& text, const QByteArray& subtype = "plain");
    // A named part: disposition "attachment" (or e.g. "inline"), base64 by default.
    static Mime attachment(const QString& file_name, const QByteArray& content,
                           const QByteArray& content_type = "application/octet-stream",
                           TransferEncoding encoding = TransferEncoding::Base64, NameStyle style = NameStyle::Plain,
                           const QByteArray& disposition = "attachment", NamePlace place = NamePlace::Disposition);
    // multipart/<subtype> holding the parts in order.
    static Mime multipart(const QByteArray& subtype, std::vector<Mime> parts);
    // A message/rfc822 part holding a whole message (as built by message()).
    static Mime attached_message(const QByteArray& raw_message);

    // Appends a header as written (name: value). Content-* headers of the node are kept too.
    Mime& header(const QByteArray& name, const QByteArray& value);
    // Drops every header of that name (case-insensitive), e.g. Content-Type to test defaults.
    Mime& without(const QByteArray& name);

    // The node alone: its headers, a blank line and its body.
    [[nodiscard]] QByteArray bytes() const;

    // The node as a whole message: From, Subject and Date (each omitted when null), MIME-Version,
    // extra headers, then the node. Subject and From values that are not ASCII are written as
    // RFC 2047 B words in UTF-8.
    [[nodiscard]] QByteArray message(const QString& from, const QString& subject, const QByteArray& date = {},
                                     const std::vector<MimeHeader>& extra = {}) const;

    [[nodiscard]] const std::vector<MimeHeader>& headers() const { return m_headers; }

private:
    std::vector<MimeHeader> m_headers;
    QByteArray m_body;         // encoded body of a leaf
    std::vector<Mime> m_parts; // children of a multipart
    QByteArray m_boundary;
    bool m_multipart = false;
};

// Encodings, also usable on their own.
[[nodiscard]] QByteArray base64_lines(const QByteArray& data); // 76-character lines, CRLF
[[nodiscard]] QByteArray quoted_printable(const QByteArray& data);
[[nodiscard]] QByteArray uuencoded(const QByteArray& data, const QByteArray& file_name = "file");
// One RFC 2047 encoded word ('B' or 'Q') of text in a charset ICU knows ("UTF-8", "windows-1251", "KOI8-R").
[[nodiscard]] QByteArray encoded_word(const QString& text, const QByteArray& charset = "UTF-8", char encoding = 'B');
// RFC 2231 parameter continuations: name*0*=charset''...; name*1*=... with `chunk` octets each.
[[nodiscard]] QByteArray rfc2231_parameter(const QByteArray& name, const QString& value,
                                           const QByteArray& charset = "UTF-8", int chunk = 20);

} // namespace quillby::test
