#include "quillby/base/text.h"

#include "quillby/base/models.h"
#include "quillby/base/platform.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

namespace quillby {

QString fold_case(const QString& text)
{
    icu::UnicodeString u(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

qsizetype code_point_count(const QString& text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

QString left_code_points(const QString& text, qsizetype n)
{
    qsizetype i = 0;
    qsizetype count = 0;
    while (i < text.size() && count < n) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            i += 2;
        else
            i += 1;
        ++count;
    }
    return text.left(i);
}

QString decode_utf8_lenient(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("UTF-8", &status), &ucnv_close);
    if (U_FAILURE(status))
        return {};
    // The default substitution callback writes U+FFFD for each maximal invalid subpart.
    QString out(bytes.size() + 1, Qt::Uninitialized);
    status = U_ZERO_ERROR;
    const int32_t len =
        ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                      bytes.constData(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return {};
    out.truncate(len);
    return out;
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_digits(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

QString trim_unicode_space(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_unicode_space(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_unicode_space(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

namespace {

const QString SHOWN_TIME = QStringLiteral("dd.MM.yyyy HH:mm");

// A four-digit year's moment as SHOWN_TIME writes it, by hand: a format read for every row of a list
// cost more than the rest of the row's date.
QString shown_fields(const QDate& date, const QTime& time)
{
    QString out(16, Qt::Uninitialized);
    QChar* c = out.data();
    const auto two = [&c](int value) {
        *c++ = QLatin1Char(char('0' + value / 10));
        *c++ = QLatin1Char(char('0' + value % 10));
    };
    two(date.day());
    *c++ = QLatin1Char('.');
    two(date.month());
    *c++ = QLatin1Char('.');
    two(date.year() / 100);
    two(date.year() % 100);
    *c++ = QLatin1Char(' ');
    two(time.hour());
    *c++ = QLatin1Char(':');
    two(time.minute());
    return out;
}

QString shown_time(const QDateTime& when)
{
    if (when.date().year() < 1000 || when.date().year() > 9999)
        return when.toString(SHOWN_TIME);
    return shown_fields(when.date(), when.time());
}

} // namespace

QString display_time(const QString& stored, const QTimeZone& zone)
{
    const QDateTime when = parse_iso_datetime(stored);
    return when.isValid() ? shown_time(when.toTimeZone(zone)) : stored;
}

QString display_time(const QString& stored)
{
    const QDateTime when = parse_iso_datetime(stored);
    if (!when.isValid())
        return stored;
    // Qt has the C runtime read the zone's files again for every local conversion, which a list of
    // thousands of dates pays for each row; the runtime alone converts from what it read last. Moments
    // outside 1970-2038, where Qt and the runtime may convert differently, take Qt's way.
    const qint64 seconds = when.toSecsSinceEpoch();
    platform::WallTime wall;
    if (seconds < 0 || seconds > std::numeric_limits<qint32>::max() || !platform::local_wall_time(seconds, wall))
        return shown_time(when.toLocalTime());
    return shown_fields(QDate(wall.year, wall.month, wall.day), QTime(wall.hour, wall.minute));
}

QString display_date(const QString& stored)
{
    // Exactly the stored form: four digits, two, two, joined by hyphens.
    static const auto digits_at = [](const QString& text, qsizetype from, qsizetype count) {
        return is_ascii_digits(QStringView(text).mid(from, count));
    };
    if (stored.size() != 10 || stored.at(4) != QLatin1Char('-') || stored.at(7) != QLatin1Char('-') ||
        !digits_at(stored, 0, 4) || !digits_at(stored, 5, 2) || !digits_at(stored, 8, 2))
        return stored;
    const QDate date(stored.left(4).toInt(), stored.mid(5, 2).toInt(), stored.mid(8, 2).toInt());
    return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : stored;
}

} // namespace quillby
