#include "quillby/base/models.h"

#include <QTimeZone>

namespace quillby {

namespace {

// Reads count ASCII digits at text[at], moving at past them; -1 when they are not all there.
int digits(const QString& text, qsizetype& at, int count)
{
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = text.at(at + i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    at += count;
    return value;
}

bool take(const QString& text, qsizetype& at, char16_t c)
{
    if (at >= text.size() || text.at(at).unicode() != c)
        return false;
    ++at;
    return true;
}

} // namespace

// By hand rather than by a pattern: every Inbox refresh parses a thousand of these. The form is
// YYYY-MM-DD, T or a blank, hh:mm, optionally :ss with a fraction of 1 to 6 digits, optionally Z or
// an offset +hh:mm, +hhmm or the same with a minus; one line end may follow.
QDateTime parse_iso_datetime(const QString& text)
{
    qsizetype end = text.size();
    if (end > 0 && text.at(end - 1) == QLatin1Char('\n'))
        --end;
    const QString body = text.left(end);
    qsizetype at = 0;
    const int year = digits(body, at, 4);
    if (year < 0 || !take(body, at, u'-'))
        return {};
    const int month = digits(body, at, 2);
    if (month < 0 || !take(body, at, u'-'))
        return {};
    const int day = digits(body, at, 2);
    if (day < 0 || !(take(body, at, u'T') || take(body, at, u' ')))
        return {};
    const int hour = digits(body, at, 2);
    if (hour < 0 || !take(body, at, u':'))
        return {};
    const int minute = digits(body, at, 2);
    if (minute < 0)
        return {};
    int second = 0;
    int msec = 0;
    if (take(body, at, u':')) {
        second = digits(body, at, 2);
        if (second < 0)
            return {};
        if (take(body, at, u'.')) {
            int micro = 0;
            int count = 0;
            for (; count < 6 && at < body.size(); ++count, ++at) {
                const char16_t c = body.at(at).unicode();
                if (c < u'0' || c > u'9')
                    break;
                micro = micro * 10 + (c - u'0');
            }
            if (count == 0)
                return {};
            for (int i = count; i < 6; ++i)
                micro *= 10;
            msec = micro / 1000;
        }
    }
    int offset = 0;
    if (at < body.size() && !take(body, at, u'Z')) {
        const char16_t sign = body.at(at).unicode();
        if (sign != u'+' && sign != u'-')
            return {};
        ++at;
        const int hours = digits(body, at, 2);
        take(body, at, u':');
        const int minutes = digits(body, at, 2);
        if (hours < 0 || minutes < 0)
            return {};
        offset = (hours * 60 + minutes) * 60;
        if (sign == u'-')
            offset = -offset;
    }
    if (at != body.size())
        return {};
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, msec);
    if (!date.isValid() || !time.isValid())
        return {};
    // A naive time is taken as UTC, the only form the application writes.
    return QDateTime(date, time, Qt::OffsetFromUTC, offset);
}

QString shown_name(const Attachment& item)
{
    const QString name = item.archive_path.isEmpty() ? item.original_filename : item.archive_path;
    return item.note.isEmpty() ? name : name + QStringLiteral(" — ") + item.note;
}

} // namespace quillby
