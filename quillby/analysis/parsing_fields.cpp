#include "quillby/analysis/parsing.h"

#include "quillby/analysis/parsing_patterns.h"
#include "quillby/base/text.h"

#include <QDate>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <optional>

namespace quillby {

namespace patterns {

QString expand(const QString& pattern)
{
    const QString whitespace = QString::fromUtf16(WHITESPACE_CLASS);
    const QString members = whitespace.mid(1, whitespace.size() - 2);
    QString out;
    bool in_class = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'\\' && i + 1 < pattern.size()) {
            const QChar next = pattern.at(i + 1);
            if (next == u's')
                out += in_class ? members : whitespace;
            else
                out += c + QString(next);
            ++i;
            continue;
        }
        if (c == u'[' && !in_class)
            in_class = true;
        else if (c == u']' && in_class)
            in_class = false;
        out += c;
    }
    return out;
}

} // namespace patterns

namespace {

Q_LOGGING_CATEGORY(lcFields, "quillby.parsing")

constexpr qsizetype FIELDS_TEXT_CHARS = 50000;

enum Pattern { Number, Date, Inn, Amount, Company, PatternCount };

const std::array<QRegularExpression, PatternCount>& field_patterns()
{
    using O = QRegularExpression;
    // Compiled once per thread so that concurrent callers share no matching state.
    thread_local const std::array<QRegularExpression, PatternCount> compiled = {
        O(patterns::expand(QString::fromUtf16(patterns::NUMBER)),
          O::UseUnicodePropertiesOption | O::CaseInsensitiveOption),
        O(patterns::expand(QString::fromUtf16(patterns::DATE)), O::UseUnicodePropertiesOption),
        O(patterns::expand(QString::fromUtf16(patterns::INN)),
          O::UseUnicodePropertiesOption | O::CaseInsensitiveOption),
        O(patterns::expand(QString::fromUtf16(patterns::AMOUNT)),
          O::UseUnicodePropertiesOption | O::CaseInsensitiveOption),
        O(patterns::expand(QString::fromUtf16(patterns::COMPANY)),
          O::UseUnicodePropertiesOption | O::CaseInsensitiveOption),
    };
    return compiled;
}

const char* field_name(Pattern pattern)
{
    static constexpr const char* names[] = {"document_number", "document_date", "inn", "amount", "company"};
    return names[pattern];
}

// The first match at or after `from`; none when there is none or the engine gave up (a resource
// limit), which is logged and costs only this field.
std::optional<QRegularExpressionMatch> search(Pattern pattern, const QString& text, qsizetype from = 0)
{
    QRegularExpressionMatch match = field_patterns()[pattern].match(text, from);
    if (!match.isValid()) {
        qCWarning(lcFields, "search for %s failed in the regular-expression engine", field_name(pattern));
        return std::nullopt;
    }
    if (!match.hasMatch())
        return std::nullopt;
    return match;
}

bool has_digit(const QString& text)
{
    for (const char32_t c : text.toUcs4())
        if (QChar::isDigit(c))
            return true;
    return false;
}

// One or two ASCII digits, or exactly `width` digits when width is given; the value.
std::optional<int> digits(const QString& text, int min_width, int max_width)
{
    if (text.size() < min_width || text.size() > max_width)
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

// Day, month and year separated by `separator` only; day 1..31 and month 1..12 with one or two digits;
// a four-digit year as written, a two-digit year 00..68 as 2000..2068 and 69..99 as 1969..1999.
std::optional<QDate> parse_date(const QString& text, QChar separator, bool four_digit_year)
{
    const QStringList parts = text.split(separator);
    if (parts.size() != 3)
        return std::nullopt;
    const std::optional<int> day = digits(parts[0], 1, 2);
    const std::optional<int> month = digits(parts[1], 1, 2);
    const int width = four_digit_year ? 4 : 2;
    std::optional<int> year = digits(parts[2], width, width);
    if (!day || !month || !year || *day < 1 || *day > 31 || *month < 1 || *month > 12)
        return std::nullopt;
    if (!four_digit_year)
        *year += *year <= 68 ? 2000 : 1900;
    const QDate date(*year, *month, *day);
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

QString document_date(const QString& captured)
{
    struct Format {
        char16_t separator;
        bool four_digit_year;
    };
    static constexpr Format formats[] = {{u'.', true}, {u'/', true}, {u'-', true}, {u'.', false}, {u'/', false}};
    for (const Format& format : formats)
        if (const std::optional<QDate> date = parse_date(captured, QChar(format.separator), format.four_digit_year))
            return date->toString(QStringLiteral("yyyy-MM-dd"));
    return {};
}

} // namespace

int page_at(const std::vector<qsizetype>& page_starts, qsizetype at)
{
    if (page_starts.empty() || at < 0)
        return 0;
    const auto after = std::upper_bound(page_starts.begin(), page_starts.end(), at);
    return after == page_starts.begin() ? 1 : int(after - page_starts.begin());
}

DocumentFields extract_fields(const QString& text, const QString& filename)
{
    return explain_fields(text, filename).fields;
}

ExplainedFields explain_fields(const QString& text, const QString& filename, const std::vector<qsizetype>& page_starts)
{
    const QString search_text = filename + QLatin1Char('\n') + left_code_points(text, FIELDS_TEXT_CHARS);
    ExplainedFields out;
    DocumentFields& fields = out.fields;
    // The search text is the file name, a line feed, then the text: a match belongs to where it starts.
    const auto place = [&](const QRegularExpressionMatch& match) {
        Provenance where;
        where.length = match.capturedLength(0);
        if (match.capturedStart(0) < filename.size()) {
            where.origin = Origin::FileName;
            where.start = match.capturedStart(0);
        } else {
            where.origin = Origin::Text;
            where.start = match.capturedStart(0) - filename.size() - 1;
            where.page = page_at(page_starts, where.start);
        }
        return where;
    };

    if (const auto match = search(Number, search_text)) {
        fields.document_number = match->captured(1);
        out.number = place(*match);
    }

    if (const auto match = search(Date, search_text)) {
        fields.document_date = document_date(match->captured(1));
        if (!fields.document_date.isEmpty())
            out.date = place(*match);
    }

    if (const auto match = search(Inn, search_text)) {
        fields.inn = match->captured(1);
        out.inn = place(*match);
    }

    // A lead word followed by whitespace only ("Итого к оплате", "Сумма прописью") is not an amount:
    // the first match whose run holds a digit is. Matches never overlap a later lead word, so going on
    // from the end of each match sees every candidate.
    for (qsizetype from = 0; from <= search_text.size();) {
        const auto match = search(Amount, search_text, from);
        if (!match)
            break;
        const QString run = match->captured(1);
        if (has_digit(run)) {
            fields.amount = QString(run).remove(QLatin1Char(' '));
            const QString currency = match->captured(2);
            out.currency_assumed = currency.isEmpty();
            // A line break anywhere from the lead word to the last digit.
            out.amount_across_lines =
                search_text.mid(match->capturedStart(0), match->capturedEnd(1) - match->capturedStart(0))
                    .contains(QLatin1Char('\n'));
            fields.currency = currency.isEmpty() ? QStringLiteral("RUB") : currency.toUpper();
            if (fields.currency == QStringLiteral("РУБ."))
                fields.currency = QStringLiteral("RUB");
            out.amount = place(*match);
            break;
        }
        from = match->capturedEnd(0);
    }

    if (const auto match = search(Company, search_text)) {
        fields.company = trim_unicode_space(match->captured(0));
        out.company = place(*match);
        // The name stops at a line feed, a quote or 80 characters; only a quote closes what it opened.
        const QString name = match->captured(1);
        const qsizetype name_start = match->capturedStart(1);
        const bool opened =
            name_start > 0 && (search_text.at(name_start - 1) == u'«' || search_text.at(name_start - 1) == u'"');
        const qsizetype end = match->capturedEnd(0);
        const bool closed = end < search_text.size() && (search_text.at(end) == u'»' || search_text.at(end) == u'"');
        out.company_unclosed = opened && !closed && !name.isEmpty();
    }

    return out;
}

} // namespace quillby
