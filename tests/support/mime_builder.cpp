#include "mime_builder.h"

#include <unicode/ucnv.h>

#include <atomic>
#include <memory>

namespace quillby::test {

namespace {

const QByteArray CRLF = QByteArrayLiteral("\r\n");

bool is_ascii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}

QByteArray quoted(const QByteArray& value)
{
    QByteArray out = value;
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

QByteArray name_parameter(const QByteArray& param, const QString& file_name, NameStyle style)
{
    switch (style) {
    case NameStyle::Plain: return param + '=' + quoted(file_name.toUtf8());
    case NameStyle::Rfc2231: return rfc2231_parameter(param, file_name);
    case NameStyle::Rfc2047: return param + "=\"" + encoded_word(file_name) + '"';
    }
    return {};
}

QByteArray encode_body(const QByteArray& content, TransferEncoding encoding)
{
    switch (encoding) {
    case TransferEncoding::Base64: return base64_lines(content);
    case TransferEncoding::QuotedPrintable: return quoted_printable(content);
    case TransferEncoding::UUEncode: return uuencoded(content);
    default: return content;
    }
}

QByteArray encoding_name(TransferEncoding encoding)
{
    switch (encoding) {
    case TransferEncoding::None: return {};
    case TransferEncoding::SevenBit: return "7bit";
    case TransferEncoding::EightBit: return "8bit";
    case TransferEncoding::Binary: return "binary";
    case TransferEncoding::Base64: return "base64";
    case TransferEncoding::QuotedPrintable: return "quoted-printable";
    case TransferEncoding::UUEncode: return "x-uuencode";
    }
    return {};
}

QByteArray next_boundary()
{
    static std::atomic<int> counter{0};
    return "=_quillby_test_" + QByteArray::number(++counter);
}

QByteArray from_unicode(const QString& text, const QByteArray& charset)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.constData(), &status), &ucnv_close);
    if (U_FAILURE(status))
        qFatal("unknown charset %s", charset.constData());
    QByteArray out(text.size() * 4 + 8, '\0');
    status = U_ZERO_ERROR;
    const int32_t len =
        ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()),
                        reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        qFatal("cannot encode in %s", charset.constData());
    out.truncate(len);
    return out;
}

} // namespace

Mime Mime::leaf(const QByteArray& content_type, const QByteArray& content, TransferEncoding encoding)
{
    Mime m;
    if (!content_type.isEmpty())
        m.header("Content-Type", content_type);
    if (const QByteArray name = encoding_name(encoding); !name.isEmpty())
        m.header("Content-Transfer-Encoding", name);
    m.m_body = encode_body(content, encoding);
    return m;
}

Mime Mime::text(const QString& text, const QByteArray& subtype)
{
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\n', QStringLiteral("\r\n"));
    return leaf("text/" + subtype + "; charset=UTF-8", body.toUtf8(), TransferEncoding::QuotedPrintable);
}

Mime Mime::attachment(const QString& file_name, const QByteArray& content, const QByteArray& content_type,
                      TransferEncoding encoding, NameStyle style, const QByteArray& disposition, NamePlace place)
{
    QByteArray type = content_type;
    if (place != NamePlace::Disposition)
        type += ";\r\n " + name_parameter("name", file_name, style);
    Mime m = leaf(type, content, encoding);
    QByteArray disp = disposition;
    if (place != NamePlace::ContentType)
        disp += ";\r\n " + name_parameter("filename", file_name, style);
    m.header("Content-Disposition", disp);
    return m;
}

Mime Mime::multipart(const QByteArray& subtype, std::vector<Mime> parts)
{
    Mime m;
    m.m_multipart = true;
    m.m_boundary = next_boundary();
    m.m_parts = std::move(parts);
    m.header("Content-Type", "multipart/" + subtype + "; boundary=\"" + m.m_boundary + '"');
    return m;
}

Mime Mime::attached_message(const QByteArray& raw_message)
{
    Mime m;
    m.header("Content-Type", "message/rfc822");
    m.m_body = raw_message;
    return m;
}

Mime& Mime::header(const QByteArray& name, const QByteArray& value)
{
    m_headers.push_back({name, value});
    return *this;
}

Mime& Mime::without(const QByteArray& name)
{
    std::erase_if(m_headers, [&](const MimeHeader& h) { return h.name.compare(name, Qt::CaseInsensitive) == 0; });
    return *this;
}

QByteArray Mime::bytes() const
{
    QByteArray out;
    for (const MimeHeader& h : m_headers)
        out += h.name + ": " + h.value + CRLF;
    out += CRLF;
    if (!m_multipart) {
        out += m_body;
        return out;
    }
    for (const Mime& part : m_parts)
        out += "--" + m_boundary + CRLF + part.bytes() + CRLF;
    out += "--" + m_boundary + "--" + CRLF;
    return out;
}

QByteArray Mime::message(const QString& from, const QString& subject, const QByteArray& date,
                         const std::vector<MimeHeader>& extra) const
{
    QByteArray out;
    if (!from.isNull()) {
        QByteArray value;
        const qsizetype angle = from.indexOf(u'<');
        const QString name = angle >= 0 ? from.left(angle).trimmed() : QString();
        if (angle > 0 && !is_ascii(name))
            value = encoded_word(name) + ' ' + from.mid(angle).toUtf8();
        else
            value = from.toUtf8();
        out += "From: " + value + CRLF;
    }
    if (!subject.isNull())
        out += "Subject: " + (is_ascii(subject) ? subject.toUtf8() : encoded_word(subject)) + CRLF;
    if (!date.isNull())
        out += "Date: " + date + CRLF;
    out += "MIME-Version: 1.0" + CRLF;
    for (const MimeHeader& h : extra)
        out += h.name + ": " + h.value + CRLF;
    return out + bytes();
}

QByteArray base64_lines(const QByteArray& data)
{
    const QByteArray encoded = data.toBase64();
    QByteArray out;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + CRLF;
    return out;
}

QByteArray quoted_printable(const QByteArray& data)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    int column = 0;
    auto put = [&](const QByteArray& piece) {
        if (column + piece.size() > 75) {
            out += "=" + CRLF;
            column = 0;
        }
        out += piece;
        column += static_cast<int>(piece.size());
    };
    for (qsizetype i = 0; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data.at(i));
        if (c == '\r' && i + 1 < data.size() && data.at(i + 1) == '\n') {
            out += CRLF;
            column = 0;
            ++i;
            continue;
        }
        const bool line_end = i + 1 == data.size() || data.at(i + 1) == '\r';
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end))
            put(QByteArray(1, static_cast<char>(c)));
        else
            put(QByteArray{"=", 1} + hex[c >> 4] + hex[c & 15]);
    }
    return out;
}

QByteArray uuencoded(const QByteArray& data, const QByteArray& file_name)
{
    auto ch = [](int v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
    QByteArray out = "begin 644 " + file_name + CRLF;
    for (qsizetype i = 0; i < data.size(); i += 45) {
        const QByteArray line = data.mid(i, 45);
        out += ch(static_cast<int>(line.size()));
        for (qsizetype j = 0; j < line.size(); j += 3) {
            const auto b0 = static_cast<unsigned char>(line.at(j));
            const auto b1 = j + 1 < line.size() ? static_cast<unsigned char>(line.at(j + 1)) : 0;
            const auto b2 = j + 2 < line.size() ? static_cast<unsigned char>(line.at(j + 2)) : 0;
            out += ch(b0 >> 2);
            out += ch(((b0 << 4) | (b1 >> 4)) & 63);
            out += ch(((b1 << 2) | (b2 >> 6)) & 63);
            out += ch(b2 & 63);
        }
        out += CRLF;
    }
    return out + "`" + CRLF + "end" + CRLF;
}

QByteArray encoded_word(const QString& text, const QByteArray& charset, char encoding)
{
    const QByteArray bytes = from_unicode(text, charset);
    if (encoding == 'B' || encoding == 'b')
        return "=?" + charset + "?B?" + bytes.toBase64() + "?=";
    static const char hex[] = "0123456789ABCDEF";
    QByteArray q;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ')
            q += '_';
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                 c == '!' || c == '*' || c == '+' || c == '/')
            q += static_cast<char>(c);
        else
            q += QByteArray{"=", 1} + hex[c >> 4] + hex[c & 15];
    }
    return "=?" + charset + "?Q?" + q + "?=";
}

QByteArray rfc2231_parameter(const QByteArray& name, const QString& value, const QByteArray& charset, int chunk)
{
    const QByteArray bytes = from_unicode(value, charset);
    QByteArray out;
    int section = 0;
    for (qsizetype i = 0; i < bytes.size() || section == 0; i += chunk, ++section) {
        QByteArray piece;
        for (const char ch : bytes.mid(i, chunk)) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_')
                piece += static_cast<char>(c);
            else
                piece += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        }
        if (section > 0)
            out += ";\r\n ";
        out += name + '*' + QByteArray::number(section) + '*' + '=' + (section == 0 ? charset + "''" : QByteArray()) +
               piece;
    }
    return out;
}

} // namespace quillby::test
