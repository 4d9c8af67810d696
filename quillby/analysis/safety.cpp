#include "quillby/analysis/safety.h"

#include "quillby/base/errors.h"
#include "quillby/base/platform.h"
#include "quillby/base/text.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <array>

namespace quillby {

namespace {

// Device names that Windows refuses as a file name, whatever the extension.
bool is_reserved(const QString& text)
{
    static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    // Upper-casing never shortens text, so a head longer than the longest name cannot be one.
    if ((dot < 0 ? text.size() : dot) > 4)
        return false;
    const QString head = (dot < 0 ? text : text.left(dot)).toUpper();
    for (const char* name : plain) {
        if (head == QLatin1String(name))
            return true;
    }
    if (head.size() == 4 && (head.startsWith(QLatin1String("COM")) || head.startsWith(QLatin1String("LPT")))) {
        const QChar digit = head.at(3);
        return digit >= QLatin1Char('1') && digit <= QLatin1Char('9');
    }
    return false;
}

bool is_invalid_char(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x20)
        return true;
    switch (u) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*': return true;
    default: return false;
    }
}

bool is_space_or_dot(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('.');
}

QString trim_space_dot(const QString& text, bool left)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    if (left) {
        while (begin < end && is_space_or_dot(text.at(begin)))
            ++begin;
    }
    while (end > begin && is_space_or_dot(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// Every whitespace code point lies in the BMP, so a code unit test is exact here.
QString collapse_whitespace(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool in_run = false;
    for (const QChar c : text) {
        if (is_unicode_space(c.unicode())) {
            if (!in_run)
                out.append(QLatin1Char(' '));
            in_run = true;
        } else {
            out.append(c);
            in_run = false;
        }
    }
    return out;
}

// Something stands at the path, a dangling symbolic link included: filing must not replace it.
bool exists_at(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

using platform::name_units;

// stem cut so that stem and tail together hold at most max_length code points, without the spaces and
// dots the cut leaves at its end. A tail that leaves no room gets the stem as it is.
QString stem_within(const QString& stem, const QString& tail, qsizetype max_length)
{
    const qsizetype room = max_length - code_point_count(tail);
    if (room <= 0 || code_point_count(stem) <= room)
        return stem;
    const QString cut = trim_space_dot(left_code_points(stem, room), false);
    return cut.isEmpty() ? left_code_points(stem, room) : cut;
}

// The first max_length code points, or fewer of the stem and the whole suffix when that is short.
QString cut_keeping_suffix(const QString& text, qsizetype max_length)
{
    if (code_point_count(text) <= max_length)
        return text;
    const QString suffix = file_suffix(text);
    const qsizetype kept = code_point_count(suffix);
    if (!suffix.isEmpty() && kept <= MAX_KEPT_SUFFIX && kept < max_length)
        return QString(stem_within(file_stem(text), suffix, max_length) + suffix);
    return left_code_points(text, max_length);
}

} // namespace

QString fit_name(const QString& stem, const QString& tail)
{
    if (name_units(stem) + name_units(tail) <= MAX_NAME_UNITS)
        return QString(stem + tail);
    const qsizetype room = MAX_NAME_UNITS - name_units(tail);
    if (room <= 0) // a tail that alone is too long cannot be kept whole
        return fit_name(QString(stem + tail).left(MAX_NAME_UNITS));
    // Take whole code points while they fit.
    qsizetype used = 0;
    qsizetype end = 0;
    while (end < stem.size()) {
        const qsizetype step = QChar::isHighSurrogate(stem.at(end).unicode()) && end + 1 < stem.size() ? 2 : 1;
        const qsizetype units = name_units(stem.mid(end, step));
        if (used + units > room)
            break;
        used += units;
        end += step;
    }
    QString cut = stem.left(end);
    // A name that now ends in a space or a dot is not a valid Windows name.
    while (!cut.isEmpty() && is_space_or_dot(cut.back()))
        cut.chop(1);
    return QString(cut + tail);
}

QString sanitize_component(const QString& value, const QString& fallback, int max_length)
{
    QString text = value;
    for (QChar& c : text) {
        if (is_invalid_char(c))
            c = QLatin1Char('_');
    }
    text = trim_space_dot(text, true);
    text = collapse_whitespace(text);
    if (text.isEmpty())
        text = QString(QLatin1Char('_') + fallback);
    else if (is_reserved(text))
        text.prepend(QLatin1Char('_'));
    text = trim_space_dot(cut_keeping_suffix(text, max_length), false);
    if (text.isEmpty())
        text = fallback;
    // Collapsing and the cut can still leave a reserved name behind ("con" + no-break space).
    if (is_reserved(text))
        text.prepend(QLatin1Char('_'));
    // 120 code points of CJK text are 360 bytes: also fit what the file system takes.
    return fit_name(file_stem(text), file_suffix(text));
}

QString safe_relative_path(const QString& value)
{
    QString text = value;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool drive =
        text.size() >= 2 && text.at(1) == QLatin1Char(':') && text.at(0).unicode() < 0x80 && text.at(0).isLetter();
    if (text.startsWith(QLatin1Char('/')) || drive)
        throw AbsolutePathError(QStringLiteral("Absolute paths are forbidden"));
    QStringList parts;
    for (const QString& part : text.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        // Checked before cleaning, which would turn ".." into "_folder" and hide the step.
        if (part == QLatin1String(".."))
            throw ParentTraversalError(QStringLiteral("Parent traversal is forbidden"));
        parts << part;
    }
    for (QString& part : parts)
        part = sanitize_component(part, QStringLiteral("folder"));
    return parts.join(QLatin1Char('/'));
}

QString unique_destination(const QString& path, const QString& strategy)
{
    return unique_destination(path, strategy, QDateTime::currentDateTimeUtc());
}

QString unique_destination(const QString& path, const QString& strategy, const QDateTime& now)
{
    if (!exists_at(path))
        return path;
    if (strategy == QLatin1String("skip"))
        throw FileExistsError(path);

    const QString name = file_name(path);
    const QString folder = path.left(path.size() - name.size());
    const QString stem = file_stem(name);
    const QString suffix = file_suffix(name);
    if (strategy == QLatin1String("timestamp")) {
        const QString tail =
            QString(QLatin1Char('_') + now.toUTC().toString(QStringLiteral("yyyyMMdd_HHmmss")) + suffix);
        const QString stamped = QString(folder + fit_name(stem_within(stem, tail, MAX_NAME_LENGTH), tail));
        // Two conflicts within one second: number the stamped name rather than overwrite it.
        return exists_at(stamped) ? unique_destination(stamped, QStringLiteral("suffix")) : stamped;
    }
    for (int n = 1; n <= 9999; ++n) {
        const QString tail = QString(QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + suffix);
        const QString candidate = QString(folder + fit_name(stem_within(stem, tail, MAX_NAME_LENGTH), tail));
        if (!exists_at(candidate))
            return candidate;
    }
    throw FileExistsError(QStringLiteral("Too many filename conflicts"));
}

QString file_name(const QString& path)
{
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

QString file_suffix(const QString& name)
{
    const QString base = file_name(name);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == base.size() - 1)
        return {};
    return base.mid(dot);
}

QString file_stem(const QString& name)
{
    const QString base = file_name(name);
    return base.left(base.size() - file_suffix(base).size());
}

} // namespace quillby
