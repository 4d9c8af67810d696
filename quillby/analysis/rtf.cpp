/*
 * Turns RTF bytes into plain running text in one pass. Braces push and pop a per-group state, a
 * backslash starts a control word or symbol, and other bytes gather in a run decoded in the
 * current code page. Decoded runs and characters named by control words go to one output string,
 * so a run must be flushed before other text is appended or the code page changes. Groups without
 * running text are passed over by a skip flag that nested groups inherit. The entry point checks
 * the signature, then trims and cuts the result.
 */
#include "quillby/analysis/rtf.h"

#include "quillby/base/text.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace quillby {

namespace {

// Groups nested deeper than this are read as if skipped; real documents stay within a few dozen.
constexpr int MAX_DEPTH = 512;
constexpr int MAX_WORD = 32;
// Ten digits stay far inside 64 bits; further digits are consumed but do not change the value.
constexpr int MAX_DIGITS = 10;
// A \ucN larger than this is no replacement count of a real writer.
constexpr int MAX_UC = 8;

// Destinations whose text is not the document's running text.
constexpr const char* SKIPPED[] = {
    "fonttbl",
    "colortbl",
    "stylesheet",
    "info",
    "pict",
    "object",
    "header",
    "headerl",
    "headerr",
    "headerf",
    "footer",
    "footerl",
    "footerr",
    "footerf",
    "footnote",
    "annotation",
    "fldinst",
    "themedata",
    "colorschememapping",
    "datastore",
    "latentstyles",
    "listtable",
    "listoverridetable",
    "rsidtbl",
    "generator",
    "xmlnstbl",
    "filetbl",
    "revtbl",
    "pgdsctbl",
    "bkmkstart",
    "bkmkend",
    "atnid",
    "atnauthor",
    "private",
    "listtext",
    "pntext",
    "pntxtb",
    "pntxta",
    "shppict",
    "nonshppict",
    "xe",
    "tc",
    "txe",
    "mmathPr",
    "userprops",
    "docvar",
    "template",
};

// What a group may change for itself. A new group starts with a copy of its parent's state, and
// the closing brace brings the parent's back.
struct State {
    bool skip = false;
    int uc = 1;
};

// Bytes of the document's code page, decoded in runs.
class CodePage {
public:
    explicit CodePage(int number) { set(number); }

    void set(int number)
    {
        UErrorCode status = U_ZERO_ERROR;
        // 65001 is UTF-8; others are Windows code pages (1251 Cyrillic, 1252 Western, ...).
        const QByteArray name = number == 65001 ? QByteArray("UTF-8") : "windows-" + QByteArray::number(number);
        UConverter* converter = ucnv_open(name.constData(), &status);
        // ICU calls do nothing when handed a failed status, so it is reset before the second
        // attempt. If windows-1252 cannot be opened either, the converter stays null and decode
        // falls back to Latin-1.
        if (U_FAILURE(status) || !converter) {
            status = U_ZERO_ERROR;
            converter = ucnv_open("windows-1252", &status);
        }
        m_converter.reset(U_SUCCESS(status) ? converter : nullptr);
    }

    [[nodiscard]] QString decode(const QByteArray& bytes) const
    {
        if (!m_converter)
            return QString::fromLatin1(bytes);
        // Two UTF-16 units per byte plus two spare; the string is cut to the real length after the
        // conversion.
        QString out(bytes.size() * 2 + 2, Qt::Uninitialized);
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(m_converter.get());
        const int32_t length = ucnv_toUChars(m_converter.get(), reinterpret_cast<UChar*>(out.data()),
                                             int32_t(out.size()), bytes.constData(), int32_t(bytes.size()), &status);
        // A run that cannot be converted still yields text, one character per byte.
        if (U_FAILURE(status))
            return QString::fromLatin1(bytes);
        out.truncate(length);
        return out;
    }

private:
    std::unique_ptr<UConverter, decltype(&ucnv_close)> m_converter{nullptr, &ucnv_close};
};

class Reader {
public:
    // The limit counts UTF-16 units, and a code point takes at most two: for max_chars 100 reading
    // goes on to 200 units, which hold at least 100 code points before trimming.
    Reader(const QByteArray& bytes, int max_chars)
        : m_bytes(bytes), m_limit(2 * qsizetype(max_chars)), m_code_page(1252)
    {
        // The base state belongs to no group. close_group leaves it in place, so state() has an
        // element to return even after stray closing braces.
        m_states.push_back({});
    }

    QString read()
    {
        while (m_at < m_bytes.size() && m_text.size() < m_limit) {
            const char c = m_bytes.at(m_at++);
            if (c == '{') {
                open_group();
            } else if (c == '}') {
                close_group();
            } else if (c == '\\') {
                control();
            } else if (c == '\r' || c == '\n') {
                // Line ends in the file are markup, not text.
            } else {
                byte(c);
            }
        }
        // Bytes after the last brace or control word are still waiting in the run. They were not
        // counted against the limit, so the result may exceed it until rtf_text cuts it.
        flush();
        return m_text;
    }

private:
    State& state() { return m_states.back(); }

    void open_group()
    {
        flush();
        m_pending_skip = 0;
        // With the base state in the list, 511 nested groups get a state of their own; from the
        // 512th on they are only counted, which bounds memory and keeps the braces paired.
        if (m_states.size() >= size_t(MAX_DEPTH)) {
            ++m_overflow;
            return;
        }
        m_states.push_back(state());
        m_group_start = true;
    }

    void close_group()
    {
        flush();
        m_pending_skip = 0;
        m_group_start = false;
        // The uncounted-for inner groups close first; the stored states are popped only once all
        // of those are gone.
        if (m_overflow > 0) {
            --m_overflow;
            return;
        }
        if (m_states.size() > 1)
            m_states.pop_back();
    }

    [[nodiscard]] bool skipping() { return m_overflow > 0 || state().skip; }

    void byte(char c)
    {
        m_group_start = false;
        if (m_pending_skip > 0) {
            --m_pending_skip;
            return;
        }
        if (!skipping())
            m_bytes_run.append(c);
    }

    void flush()
    {
        if (m_bytes_run.isEmpty())
            return;
        m_text += m_code_page.decode(m_bytes_run);
        m_bytes_run.clear();
    }

    void put(const QString& text)
    {
        if (skipping())
            return;
        flush();
        m_text += text;
    }

    void control()
    {
        // On entry m_at is just past the backslash; one that ends the input is ignored.
        if (m_at >= m_bytes.size())
            return;
        const char c = m_bytes.at(m_at);
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            ++m_at;
            symbol(c);
            return;
        }
        QByteArray word;
        while (m_at < m_bytes.size() && std::isalpha(static_cast<unsigned char>(m_bytes.at(m_at))) &&
               word.size() < MAX_WORD)
            word.append(m_bytes.at(m_at++));
        bool has_number = false;
        bool negative = false;
        qint64 number = 0;
        if (m_at < m_bytes.size() && m_bytes.at(m_at) == '-') {
            negative = true;
            ++m_at;
        }
        int digits = 0;
        while (m_at < m_bytes.size() && std::isdigit(static_cast<unsigned char>(m_bytes.at(m_at)))) {
            if (digits++ < MAX_DIGITS)
                number = number * 10 + (m_bytes.at(m_at) - '0');
            has_number = true;
            ++m_at;
        }
        if (negative)
            number = -number;
        // Just one space is taken: "\par text" gives "text" after the break, while a second space
        // would be text.
        if (m_at < m_bytes.size() && m_bytes.at(m_at) == ' ')
            ++m_at; // the delimiter belongs to the word
        word_of(word, has_number, number);
    }

    void symbol(char c)
    {
        m_group_start = false;
        switch (c) {
        case '\'': {
            if (m_at + 2 > m_bytes.size())
                return;
            bool ok = false;
            // "\'cf" gives 207, which windows-1251 decodes to a Cyrillic letter. It joins the run
            // instead of being decoded alone, so multi-byte characters stay together.
            const int value = QByteArray(m_bytes.constData() + m_at, 2).toInt(&ok, 16);
            m_at += 2;
            if (!ok)
                return;
            // A whole \'hh counts as one replacement character, not four.
            if (m_pending_skip > 0) {
                --m_pending_skip;
                return;
            }
            if (!skipping())
                m_bytes_run.append(char(value));
            return;
        }
        case '*':
            // An ignorable destination: none of them holds running text.
            state().skip = true;
            return;
        case '~': put(QString(QChar(0x00A0))); return;
        case '_': put(QString(QChar(0x2011))); return;
        case '-': return; // an optional hyphen
        // An escaped line end is a paragraph break. For "\r\n" only the "\r" is escaped; read()
        // then drops the "\n", so there is one break, not two.
        case '\r':
        case '\n': put(QStringLiteral("\n")); return;
        case '\\':
        case '{':
        case '}': byte(c); return;
        default: return;
        }
    }

    void word_of(const QByteArray& word, bool has_number, qint64 number)
    {
        const bool at_start = m_group_start;
        m_group_start = false;
        if (m_pending_skip > 0) {
            --m_pending_skip; // a control word stands for the replacement of a \u
            return;
        }
        // Destination names count only as the first token of a group; line ends before them do not
        // matter, because read() leaves m_group_start alone there.
        if (at_start) {
            for (const char* skipped : SKIPPED) {
                if (word == skipped) {
                    state().skip = true;
                    return;
                }
            }
        }
        if (word == "ansicpg" && has_number) {
            // Bytes gathered so far belong to the old code page and must be decoded before it
            // changes.
            flush();
            m_code_page.set(int(std::clamp<qint64>(number, 0, 65535)));
        } else if (word == "uc" && has_number) {
            state().uc = int(std::clamp<qint64>(number, 0, MAX_UC));
        } else if (word == "u" && has_number) {
            const qint64 unit = number < 0 ? number + 65536 : number;
            if (unit >= 0 && unit <= 0xffff && !skipping()) {
                flush();
                m_text += QChar(char16_t(unit));
            }
            // Set even when the character itself was skipped or out of range, since its
            // replacement follows in either case.
            m_pending_skip = state().uc;
            return;
        } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
            put(QStringLiteral("\n"));
        } else if (word == "tab" || word == "cell") {
            put(QStringLiteral("\t"));
        } else if (word == "emdash") {
            put(QString(QChar(0x2014)));
        } else if (word == "endash") {
            put(QString(QChar(0x2013)));
        } else if (word == "bullet") {
            put(QString(QChar(0x2022)));
        } else if (word == "lquote") {
            put(QString(QChar(0x2018)));
        } else if (word == "rquote") {
            put(QString(QChar(0x2019)));
        } else if (word == "ldblquote") {
            put(QString(QChar(0x201C)));
        } else if (word == "rdblquote") {
            put(QString(QChar(0x201D)));
        }
    }

    // A reference: the caller's bytes must outlive the reader.
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
    qsizetype m_limit;
    QString m_text;
    QByteArray m_bytes_run;
    CodePage m_code_page;
    std::vector<State> m_states;
    int m_overflow = 0;
    int m_pending_skip = 0;
    bool m_group_start = false;
};

} // namespace

std::optional<QString> rtf_text(const QByteArray& bytes, int max_chars)
{
    if (!bytes.startsWith("{\\rtf") || max_chars <= 0)
        return std::nullopt;
    // Trimming comes before the cut, so leading blank lines do not use up max_chars.
    QString text = Reader(bytes, max_chars).read();
    // Paragraph marks end lines; spaces before them are layout.
    return left_code_points(text.trimmed(), max_chars);
}

} // namespace quillby
