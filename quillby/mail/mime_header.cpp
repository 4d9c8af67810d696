#include "quillby/mail/mime_header.h"

#include "quillby/base/app_log.h"
#include "quillby/base/text.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimeZone>

#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace quillby {

namespace mime {

namespace {

void route_glib_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    QtMsgType type = QtDebugMsg;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        type = QtCriticalMsg;
    else if (level & G_LOG_LEVEL_WARNING)
        type = QtWarningMsg;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        type = QtInfoMsg;
    const bool gmime = domain && qstrcmp(domain, "GMime") == 0;
    report_library_message(type, gmime ? "gmime" : "glib", QString::fromUtf8(message ? message : ""));
}

} // namespace

void ensure_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Diagnostics of the C libraries belong in the log file, never on the terminal.
        const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        g_log_set_handler("GMime", levels, &route_glib_message, nullptr);
        g_log_set_default_handler(&route_glib_message, nullptr);
        g_mime_init();
    });
}

QByteArray unfold(const QByteArray& raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (c == '\r' || c == '\n') {
            qsizetype j = i;
            if (c == '\r' && j + 1 < raw.size() && raw.at(j + 1) == '\n')
                ++j;
            if (j + 1 < raw.size() && (raw.at(j + 1) == ' ' || raw.at(j + 1) == '\t')) {
                i = j;
                continue;
            }
        }
        out.append(c);
    }
    return out.trimmed();
}

namespace {

// ICU's stateful converters (ISO-2022-*, HZ) report a shift sequence that is followed at once by
// another as an "empty segment" and substitute U+FFFD. Joined encoded words produce exactly that
// (one word shifts back to ASCII, the next shifts out again), and the sequence itself loses nothing,
// so it is skipped; every other fault is substituted as usual.
void skip_empty_segments(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                         UConverterCallbackReason reason, UErrorCode* error)
{
    if (reason == UCNV_IRREGULAR && *error == U_ILLEGAL_ESCAPE_SEQUENCE) {
        *error = U_ZERO_ERROR;
        return;
    }
    UCNV_TO_U_CALLBACK_SUBSTITUTE(context, args, units, length, reason, error);
}

} // namespace

std::optional<QString> to_unicode(const QByteArray& bytes, const QByteArray& charset)
{
    if (charset.isEmpty())
        return std::nullopt;
    if (bytes.isEmpty())
        return QString();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.constData(), &status), &ucnv_close);
    if (U_SUCCESS(status) && conv)
        ucnv_setToUCallBack(conv.get(), &skip_empty_segments, nullptr, nullptr, nullptr, &status);
    if (U_SUCCESS(status) && conv) {
        // Worst case: one UTF-16 unit per byte plus surrogate pairs for 4-byte sequences.
        QString out(bytes.size() * 2 + 2, Qt::Uninitialized);
        status = U_ZERO_ERROR;
        const int32_t len =
            ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                          bytes.constData(), static_cast<int32_t>(bytes.size()), &status);
        if (U_SUCCESS(status)) {
            out.truncate(len);
            return out;
        }
    }
    // GMime's iconv table knows a few aliases of real-world mail that ICU lacks.
    ensure_gmime();
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    char* converted = g_mime_iconv_strndup(cd, bytes.constData(), static_cast<size_t>(bytes.size()));
    g_mime_iconv_close(cd);
    if (!converted)
        return std::nullopt;
    QString out = QString::fromUtf8(converted);
    g_free(converted);
    return out;
}

QString header_text(const QByteArray& raw)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(raw);
    if (!utf8.hasError())
        return text;
    // The legacy charset of the mail this application receives.
    return to_unicode(raw, QByteArrayLiteral("windows-1251")).value_or(decode_utf8_lenient(raw));
}

namespace {

constexpr int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict form for encoded words, where damage must be detected rather than skipped.
std::optional<QByteArray> decode_base64_strict(const QByteArray& text)
{
    qsizetype end = text.size();
    int padding = 0;
    while (end > 0 && text.at(end - 1) == '=' && padding < 2) {
        --end;
        ++padding;
    }
    for (qsizetype i = 0; i < end; ++i)
        if (base64_value(text.at(i)) < 0)
            return std::nullopt;
    if (end % 4 == 1 || (padding > 0 && (end + padding) % 4 != 0))
        return std::nullopt;
    return decode_base64_lenient(text);
}

// escape followed by two hexadecimal digits stands for that byte; anything else stands for itself.
QByteArray hex_unescaped(const QByteArray& text, char escape, bool underscore_is_space)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '_' && underscore_is_space) {
            out.append(' ');
        } else if (c == escape && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text.at(i + 1))) &&
                   isxdigit(static_cast<unsigned char>(text.at(i + 2)))) {
            out.append(static_cast<char>(text.mid(i + 1, 2).toInt(nullptr, 16)));
            i += 2;
        } else {
            out.append(c);
        }
    }
    return out;
}

// RFC 2047 Q encoding.
QByteArray decode_q(const QByteArray& text)
{
    return hex_unescaped(text, '=', true);
}

} // namespace

namespace {

constexpr qint8 NOT_BASE64 = -1;
constexpr qint8 PADDING = -2;

constexpr std::array<qint8, 256> BASE64_VALUES = [] {
    std::array<qint8, 256> table{};
    table.fill(NOT_BASE64);
    for (int c = 0; c < 256; ++c)
        table[static_cast<size_t>(c)] = static_cast<qint8>(base64_value(static_cast<char>(c)));
    table['='] = PADDING;
    return table;
}();

} // namespace

qsizetype Base64Decoder::decode(const char* in, qsizetype size, char* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    const auto* const end = p + size;
    char* o = out;
    while (p < end) {
        if (m_count == 0) {
            // Whole quanta of four alphabet characters, the bulk of any real body, go in one step;
            // anything else (line breaks, padding, garbage) takes the character-wise path below.
            while (end - p >= 4) {
                const int a = BASE64_VALUES[p[0]], b = BASE64_VALUES[p[1]], c = BASE64_VALUES[p[2]],
                          d = BASE64_VALUES[p[3]];
                if ((a | b | c | d) < 0)
                    break;
                const auto v = static_cast<quint32>((a << 18) | (b << 12) | (c << 6) | d);
                o[0] = static_cast<char>(v >> 16);
                o[1] = static_cast<char>(v >> 8);
                o[2] = static_cast<char>(v);
                o += 3;
                p += 4;
            }
            if (p == end)
                break;
        }
        const int v = BASE64_VALUES[*p++];
        if (v == PADDING) {
            o += finish(o);
            continue;
        }
        if (v < 0)
            continue;
        m_acc = (m_acc << 6) | static_cast<quint32>(v);
        if (++m_count == 4) {
            o[0] = static_cast<char>(m_acc >> 16);
            o[1] = static_cast<char>(m_acc >> 8);
            o[2] = static_cast<char>(m_acc);
            o += 3;
            m_acc = 0;
            m_count = 0;
        }
    }
    return o - out;
}

qsizetype Base64Decoder::finish(char* out)
{
    // 2 characters carry one byte, 3 carry two; a single one carries nothing.
    qsizetype written = 0;
    if (m_count == 2) {
        out[written++] = static_cast<char>((m_acc >> 4) & 0xFF);
    } else if (m_count == 3) {
        out[written++] = static_cast<char>((m_acc >> 10) & 0xFF);
        out[written++] = static_cast<char>((m_acc >> 2) & 0xFF);
    }
    m_acc = 0;
    m_count = 0;
    return written;
}

QByteArray decode_base64_lenient(const QByteArray& encoded)
{
    QByteArray out(Base64Decoder::max_output(encoded.size()), Qt::Uninitialized);
    Base64Decoder decoder;
    qsizetype written = decoder.decode(encoded.constData(), encoded.size(), out.data());
    written += decoder.finish(out.data() + written);
    out.truncate(written);
    return out;
}

// ---- RFC 5322 address list ----

namespace {

enum class Tok { Atom, Quoted, Literal, Special };

struct Token {
    Tok kind;
    QString text; // atom text, unescaped quoted content, "[...]" literal, or the special character
};

bool is_special(QChar c)
{
    return QStringView(u"()<>[]:;@\\,.\"").contains(c);
}

bool is_wsp(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Comments are dropped; std::nullopt for an unbalanced parenthesis or an unterminated string.
std::optional<std::vector<Token>> tokenize_address(const QString& s)
{
    std::vector<Token> out;
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n) {
        const QChar c = s.at(i);
        if (is_wsp(c)) {
            ++i;
        } else if (c == u'(') {
            int depth = 0;
            for (; i < n; ++i) {
                const QChar d = s.at(i);
                if (d == u'\\') {
                    ++i;
                } else if (d == u'(') {
                    ++depth;
                } else if (d == u')' && --depth == 0) {
                    ++i;
                    break;
                }
            }
            if (depth != 0)
                return std::nullopt;
        } else if (c == u')') {
            return std::nullopt;
        } else if (c == u'"') {
            QString text;
            bool closed = false;
            for (++i; i < n; ++i) {
                const QChar d = s.at(i);
                if (d == u'\\' && i + 1 < n) {
                    text.append(s.at(++i));
                } else if (d == u'"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    text.append(d);
                }
            }
            if (!closed)
                return std::nullopt;
            out.push_back({Tok::Quoted, text});
        } else if (c == u'[') {
            const qsizetype close = s.indexOf(u']', i);
            if (close < 0)
                return std::nullopt;
            out.push_back({Tok::Literal, s.mid(i, close - i + 1)});
            i = close + 1;
        } else if (is_special(c)) {
            out.push_back({Tok::Special, QString(c)});
            ++i;
        } else {
            const qsizetype start = i;
            while (i < n && !is_wsp(s.at(i)) && !is_special(s.at(i)))
                ++i;
            out.push_back({Tok::Atom, s.mid(start, i - start)});
        }
    }
    return out;
}

class AddressParser {
public:
    explicit AddressParser(std::vector<Token> tokens) : m_t(std::move(tokens)) {}

    // The addr-specs of all mailboxes (groups contribute their members); nullopt on a syntax error.
    std::optional<QStringList> parse_list()
    {
        QStringList found;
        while (true) {
            while (special(u','))
                ++m_pos;
            if (at_end())
                return found;
            if (!parse_address(found))
                return std::nullopt;
            if (at_end())
                return found;
            if (!special(u','))
                return std::nullopt;
        }
    }

private:
    [[nodiscard]] bool at_end() const { return m_pos >= m_t.size(); }
    [[nodiscard]] bool special(char16_t c) const
    {
        return !at_end() && m_t[m_pos].kind == Tok::Special && m_t[m_pos].text.at(0) == QChar(c);
    }
    [[nodiscard]] bool word() const
    {
        return !at_end() && (m_t[m_pos].kind == Tok::Atom || m_t[m_pos].kind == Tok::Quoted);
    }

    // Words and dots of a display name or a local part (obs-phrase allows the dots).
    std::vector<Token> phrase()
    {
        std::vector<Token> words;
        while (word() || special(u'.'))
            words.push_back(m_t[m_pos++]);
        return words;
    }

    static std::optional<QString> local_part(const std::vector<Token>& words)
    {
        // word *("." word)
        if (words.empty() || words.size() % 2 == 0)
            return std::nullopt;
        QString out;
        for (size_t k = 0; k < words.size(); ++k) {
            const Token& t = words[k];
            if (k % 2 == 1) {
                if (t.kind != Tok::Special)
                    return std::nullopt;
                out.append(u'.');
                continue;
            }
            if (t.kind == Tok::Atom) {
                out.append(t.text);
            } else if (t.kind == Tok::Quoted) {
                QString escaped = t.text;
                escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"))
                    .replace(QStringLiteral("\""), QStringLiteral("\\\""));
                out.append(u'"' + escaped + u'"');
            } else {
                return std::nullopt;
            }
        }
        return out;
    }

    std::optional<QString> domain()
    {
        if (!at_end() && m_t[m_pos].kind == Tok::Literal)
            return m_t[m_pos++].text;
        QString out;
        while (true) {
            if (at_end() || m_t[m_pos].kind != Tok::Atom)
                return std::nullopt;
            out.append(m_t[m_pos++].text);
            if (!special(u'.'))
                return out;
            ++m_pos;
            out.append(u'.');
        }
    }

    std::optional<QString> addr_spec_after(const std::vector<Token>& local)
    {
        const auto lp = local_part(local);
        if (!lp || !special(u'@'))
            return std::nullopt;
        ++m_pos;
        const auto dom = domain();
        if (!dom)
            return std::nullopt;
        return QString(*lp + u'@' + *dom);
    }

    std::optional<QString> angle_addr()
    {
        ++m_pos; // '<'
        if (special(u'@')) {
            // obs-route: "@a,@b:" before the address
            while (!at_end() && !special(u':') && !special(u'>'))
                ++m_pos;
            if (!special(u':'))
                return std::nullopt;
            ++m_pos;
        }
        const auto spec = addr_spec_after(phrase());
        if (!spec || !special(u'>'))
            return std::nullopt;
        ++m_pos;
        return spec;
    }

    std::optional<QString> mailbox()
    {
        if (special(u'<'))
            return angle_addr();
        const std::vector<Token> words = phrase();
        if (special(u'<'))
            return words.empty() ? std::nullopt : angle_addr();
        if (special(u'@'))
            return addr_spec_after(words);
        return std::nullopt;
    }

    bool parse_address(QStringList& found)
    {
        const size_t start = m_pos;
        const std::vector<Token> words = phrase();
        if (!words.empty() && special(u':')) {
            ++m_pos;
            while (!at_end() && !special(u';')) {
                if (special(u',')) {
                    ++m_pos;
                    continue;
                }
                const auto box = mailbox();
                if (!box)
                    return false;
                found << *box;
                if (!special(u',') && !special(u';') && !at_end())
                    return false;
            }
            if (special(u';'))
                ++m_pos;
            return true;
        }
        m_pos = start;
        const auto box = mailbox();
        if (!box)
            return false;
        found << *box;
        return true;
    }

    std::vector<Token> m_t;
    size_t m_pos = 0;
};

} // namespace

QString sender_address(const QString& decoded_from)
{
    auto tokens = tokenize_address(decoded_from);
    if (!tokens)
        return {};
    const auto list = AddressParser(std::move(*tokens)).parse_list();
    if (!list || list->size() != 1)
        return {};
    return fold_case(list->first());
}

// ---- RFC 5322 date-time ----

namespace {

QString strip_comments(const QString& s, bool* ok)
{
    QString out;
    int depth = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'\\' && depth > 0) {
            ++i;
        } else if (c == u'(') {
            ++depth;
            out.append(u' ');
        } else if (c == u')') {
            if (--depth < 0) {
                *ok = false;
                return {};
            }
        } else if (depth == 0) {
            out.append(c);
        }
    }
    *ok = depth == 0;
    return out;
}

int month_number(const QString& token)
{
    static const char16_t* const names[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                            u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
    const QString t = token.toLower();
    if (t.size() < 3)
        return 0;
    for (int m = 0; m < 12; ++m)
        if (t.startsWith(QStringView(names[m])))
            return m + 1;
    return 0;
}

// Offset east of UTC in seconds; nullopt for "-0000", a missing zone and unknown names.
std::optional<int> zone_offset(const QString& zone)
{
    if (zone.size() >= 5 && (zone.at(0) == u'+' || zone.at(0) == u'-')) {
        QString digits = zone.mid(1);
        digits.remove(u':');
        if (digits.size() != 4 || !is_ascii_digits(digits))
            return std::nullopt;
        const int hh = digits.left(2).toInt();
        const int mm = digits.mid(2).toInt();
        if (mm > 59)
            return std::nullopt;
        const int seconds = hh * 3600 + mm * 60;
        if (zone.at(0) == u'-')
            return seconds == 0 ? std::nullopt : std::optional<int>(-seconds);
        return seconds;
    }
    static const struct {
        const char16_t* name;
        int hours;
    } names[] = {{u"UT", 0},   {u"UTC", 0},  {u"GMT", 0},  {u"Z", 0},    {u"EST", -5}, {u"EDT", -4},
                 {u"CST", -6}, {u"CDT", -5}, {u"MST", -7}, {u"MDT", -6}, {u"PST", -8}, {u"PDT", -7}};
    const QString upper = zone.toUpper();
    for (const auto& entry : names)
        if (upper == QStringView(entry.name))
            return entry.hours * 3600;
    return std::nullopt;
}

} // namespace

std::optional<QDateTime> parse_date(const QString& text)
{
    bool ok = false;
    QString s = strip_comments(text, &ok);
    if (!ok)
        return std::nullopt;
    s.replace(u',', u' ');
    // Per thread: intake runs on the sync worker while the GUI thread may decode too.
    thread_local const QRegularExpression around_colon(QStringLiteral("\\s*:\\s*"));
    thread_local const QRegularExpression spaces(QStringLiteral("\\s+"));
    s.replace(around_colon, QStringLiteral(":"));
    QStringList tokens = s.split(spaces, Qt::SkipEmptyParts);
    if (!tokens.isEmpty() && !is_ascii_digits(tokens.first()) && month_number(tokens.first()) == 0)
        tokens.removeFirst(); // day of week, whatever its spelling
    if (tokens.size() < 4)
        return std::nullopt;
    QString day = tokens.at(0), month = tokens.at(1), year = tokens.at(2), time = tokens.at(3);
    if (month_number(day) != 0 && is_ascii_digits(month))
        std::swap(day, month);
    if (year.contains(u':') && !time.contains(u':'))
        std::swap(year, time);
    const int m = month_number(month);
    if (m == 0 || !is_ascii_digits(day) || day.size() > 2 || !is_ascii_digits(year) || year.size() > 4)
        return std::nullopt;
    int y = year.toInt();
    if (year.size() == 2)
        y += y < 50 ? 2000 : 1900;
    else if (year.size() == 3)
        y += 1900;
    const QStringList hms = time.split(u':');
    if (hms.size() < 2 || hms.size() > 3)
        return std::nullopt;
    for (const QString& part : hms)
        if (!is_ascii_digits(part) || part.size() > 2)
            return std::nullopt;
    const int second = hms.size() == 3 ? std::min(hms.at(2).toInt(), 59) : 0; // a leap second stays in its minute
    const QDate date(y, m, day.toInt());
    const QTime clock(hms.at(0).toInt(), hms.at(1).toInt(), second);
    if (!date.isValid() || !clock.isValid())
        return std::nullopt;
    const std::optional<int> offset = tokens.size() > 4 ? zone_offset(tokens.at(4)) : std::nullopt;
    QDateTime utc;
    if (offset)
        utc = QDateTime(date, clock, Qt::UTC).addSecs(-*offset);
    else
        utc = QDateTime(date, clock, Qt::LocalTime).toUTC();
    if (!utc.isValid() || utc.date().year() < 1 || utc.date().year() > 9999)
        return std::nullopt;
    return utc;
}

QString iso_utc(const QDateTime& utc, int microseconds)
{
    const QDate d = utc.date();
    const QTime t = utc.time();
    QString out = QStringLiteral("%1-%2-%3T%4:%5:%6")
                      .arg(d.year(), 4, 10, QLatin1Char('0'))
                      .arg(d.month(), 2, 10, QLatin1Char('0'))
                      .arg(d.day(), 2, 10, QLatin1Char('0'))
                      .arg(t.hour(), 2, 10, QLatin1Char('0'))
                      .arg(t.minute(), 2, 10, QLatin1Char('0'))
                      .arg(t.second(), 2, 10, QLatin1Char('0'));
    if (microseconds != 0)
        out += QStringLiteral(".%1").arg(microseconds, 6, 10, QLatin1Char('0'));
    return out + QStringLiteral("+00:00");
}

QString received_at(const std::optional<QString>& date_header)
{
    if (date_header) {
        if (const auto utc = parse_date(*date_header))
            return iso_utc(*utc);
    }
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const qint64 seconds = now / 1000000;
    return iso_utc(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC), static_cast<int>(now % 1000000));
}

// ---- structured header parameters ----

namespace {

bool is_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct RawParameter {
    QByteArray attribute; // lower case
    QByteArray value;     // without quotes and escapes
};

// The parameters after the first item, in order. Lenient: an unterminated quoted string runs to the
// end, text after a closing quote up to the next ";" is ignored, and an item without "=" is skipped.
std::vector<RawParameter> raw_parameters(const QByteArray& value)
{
    std::vector<RawParameter> out;
    qsizetype i = value.indexOf(';');
    if (i < 0)
        return out;
    const qsizetype n = value.size();
    while (i < n) {
        while (i < n && (value.at(i) == ';' || is_space_byte(value.at(i))))
            ++i;
        const qsizetype start = i;
        while (i < n && value.at(i) != '=' && value.at(i) != ';')
            ++i;
        if (i >= n || value.at(i) == ';')
            continue;
        const QByteArray attribute = value.mid(start, i - start).trimmed().toLower();
        ++i;
        while (i < n && is_space_byte(value.at(i)))
            ++i;
        QByteArray text;
        if (i < n && value.at(i) == '"') {
            for (++i; i < n && value.at(i) != '"'; ++i) {
                if (value.at(i) == '\\' && i + 1 < n)
                    ++i;
                text.append(value.at(i));
            }
            while (i < n && value.at(i) != ';')
                ++i;
        } else {
            const qsizetype begin = i;
            while (i < n && value.at(i) != ';')
                ++i;
            text = value.mid(begin, i - begin).trimmed();
        }
        if (!attribute.isEmpty())
            out.push_back({attribute, text});
    }
    return out;
}

QByteArray percent_decoded(const QByteArray& text)
{
    return hex_unescaped(text, '%', false);
}

struct Section {
    qint64 number = 0;
    bool encoded = false; // percent-encoded, the first one led by charset'language'
    QByteArray text;
};

} // namespace

std::optional<QString> header_parameter(const QByteArray& value, const QByteArray& name)
{
    const QByteArray wanted = name.toLower();
    const QByteArray section_prefix = wanted + '*';
    std::optional<QByteArray> plain;
    std::vector<Section> sections;
    for (const RawParameter& p : raw_parameters(value)) {
        if (p.attribute == wanted) {
            if (!plain)
                plain = p.value;
            continue;
        }
        if (!p.attribute.startsWith(section_prefix))
            continue;
        QByteArray rest = p.attribute.mid(section_prefix.size());
        // "name*" is one encoded value, "name*N" a plain section, "name*N*" an encoded one.
        if (rest.isEmpty()) {
            sections.push_back({0, true, p.value});
            continue;
        }
        const bool encoded = rest.endsWith('*');
        if (encoded)
            rest.chop(1);
        bool ok = !rest.isEmpty() && rest.size() <= 9 &&
                  std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok)
            sections.push_back({rest.toLongLong(&ok), encoded, p.value});
    }
    if (sections.empty())
        return plain ? std::optional<QString>(header_text(*plain)) : std::nullopt;

    // Senders do not always write the sections in order; their numbers say where each belongs.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.number < b.number; });
    QByteArray charset;
    QByteArray bytes;
    for (size_t k = 0; k < sections.size(); ++k) {
        QByteArray text = sections[k].text;
        if (!sections[k].encoded) {
            bytes += text;
            continue;
        }
        if (k == 0) {
            const qsizetype first = text.indexOf('\'');
            const qsizetype second = first < 0 ? -1 : text.indexOf('\'', first + 1);
            if (second >= 0) {
                charset = text.left(first).trimmed();
                text = text.mid(second + 1);
            }
        }
        bytes += percent_decoded(text);
    }
    if (!charset.isEmpty()) {
        if (const auto text = to_unicode(bytes, charset))
            return text;
    }
    return header_text(bytes);
}

QString content_type_text(const std::optional<QString>& content_type, bool digest_child)
{
    if (!content_type)
        return digest_child ? QStringLiteral("message/rfc822") : QStringLiteral("text/plain");
    const QString type = content_type->section(u';', 0, 0).trimmed().toLower();
    if (type.count(u'/') != 1)
        return QStringLiteral("text/plain");
    return type;
}

QString extension_of(const QString& file_name)
{
    const qsizetype slash = std::max(file_name.lastIndexOf(u'/'), file_name.lastIndexOf(u'\\'));
    const QString component = file_name.mid(slash + 1);
    const qsizetype dot = component.lastIndexOf(u'.');
    if (dot <= 0 || dot == component.size() - 1)
        return {};
    return component.mid(dot).toLower();
}

} // namespace mime

// ---- RFC 2047 ----

namespace {

struct Piece {
    bool word = false;
    QString text;       // literal text between encoded words
    QByteArray charset; // of an encoded word, without an RFC 2231 language
    QByteArray bytes;   // its decoded bytes
};

} // namespace

QString decoded(const QString& value)
{
    if (value.isNull())
        return QStringLiteral("");
    thread_local const QRegularExpression word(QStringLiteral("=\\?([^?\\s]+)\\?([BbQq])\\?([^?\\s]*)\\?="));
    std::vector<Piece> pieces;
    qsizetype pos = 0;
    for (auto it = word.globalMatch(value); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString between = value.mid(pos, match.capturedStart() - pos);
        // White space that only separates two encoded words is not part of the text.
        const bool separator_only =
            !pieces.empty() && pieces.back().word &&
            std::all_of(between.begin(), between.end(), [](QChar c) { return mime::is_wsp(c); });
        if (!between.isEmpty() && !separator_only)
            pieces.push_back({false, between, {}, {}});
        QByteArray charset = match.captured(1).toLatin1();
        if (const qsizetype star = charset.indexOf('*'); star >= 0)
            charset.truncate(star);
        const QByteArray payload = match.captured(3).toUtf8();
        std::optional<QByteArray> bytes;
        if (match.captured(2).compare(QLatin1String("B"), Qt::CaseInsensitive) == 0)
            bytes = mime::decode_base64_strict(payload);
        else
            bytes = mime::decode_q(payload);
        if (!bytes)
            return value;
        pieces.push_back({true, {}, charset.toLower(), *bytes});
        pos = match.capturedEnd();
    }
    if (pieces.empty())
        return value;
    if (pos < value.size())
        pieces.push_back({false, value.mid(pos), {}, {}});

    // Adjacent words of one charset are converted together: senders split a multi-byte character
    // across two words.
    QString out;
    for (size_t i = 0; i < pieces.size();) {
        if (!pieces[i].word) {
            out += pieces[i].text;
            ++i;
            continue;
        }
        QByteArray bytes = pieces[i].bytes;
        size_t j = i + 1;
        while (j < pieces.size() && pieces[j].word && pieces[j].charset == pieces[i].charset)
            bytes += pieces[j++].bytes;
        const auto text = mime::to_unicode(bytes, pieces[i].charset);
        if (!text)
            return value;
        out += *text;
        i = j;
    }
    return out;
}

} // namespace quillby
