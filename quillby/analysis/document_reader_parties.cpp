#include "quillby/analysis/document_reader_text.h"

#include "quillby/base/organisations.h"

#include <algorithm>
#include <array>

namespace quillby::reader {

using namespace Qt::StringLiterals;

namespace {

enum class Side { Seller, Buyer };

struct Role {
    const char16_t* word; // folded
    Side side;
};

constexpr std::array<Role, 14> ROLES = {{
    {u"поставщик", Side::Seller},
    {u"продавец", Side::Seller},
    {u"исполнитель", Side::Seller},
    {u"подрядчик", Side::Seller},
    {u"арендодатель", Side::Seller},
    {u"получатель", Side::Seller},
    {u"грузоотправитель", Side::Seller},
    {u"лицензиар", Side::Seller},
    {u"покупатель", Side::Buyer},
    {u"заказчик", Side::Buyer},
    {u"плательщик", Side::Buyer},
    {u"арендатор", Side::Buyer},
    {u"грузополучатель", Side::Buyer},
    {u"лицензиат", Side::Buyer},
}};

std::optional<Side> side_of(const QString& word)
{
    for (const Role& role : ROLES)
        if (word == QStringView(role.word))
            return role.side;
    return std::nullopt;
}

// A role label as a form prints it: at a line's or a cell's start, then a colon, a column gap or the line end.
struct Label {
    QString word; // folded role word
    QString as_written;
    qsizetype start = 0, end = 0; // the label; end is past the colon
    int line = 0;
    qsizetype column = 0;
};

struct Inn {
    QString inn, kpp;
    qsizetype start = 0, length = 0, kpp_start = -1, kpp_length = 0;
    QString owner; // "продавца" / "покупателя" when the label names it
    int line = 0;
    qsizetype column = 0;
};

struct Kpp {
    QString kpp;
    qsizetype start = 0, length = 0;
    int line = 0;
};

struct Found {
    Side side = Side::Seller;
    DocumentParty party;
    qsizetype name_start = -1;
    qsizetype anchor = -1; // where its block's lines begin
    qsizetype column = 0;
};

struct Scan {
    const Text& text;
    std::vector<Label> labels;
    std::vector<Inn> inns;
    std::vector<Kpp> kpps;
    QString taken; // the other party's ИНН, which a block search passes over
};

qsizetype column_of(const Text& text, qsizetype at)
{
    return at - text.lines[std::size_t(text.line_of(at))];
}

#define ROLE_WORDS                                                                                                                                                                                           \
    u"поставщик|продавец|исполнитель|подрядчик|арендодатель|получатель|грузоотправитель|лицензиар|покупатель|" \
    u"заказчик|плательщик|арендатор|грузополучатель|лицензиат"

std::vector<Label> scan_labels(const Text& text)
{
    thread_local const QRegularExpression re(
        u"(?:^|(?<=  )|(?<=\\|)) *+(" ROLE_WORDS u")(?: *\\([^)\\n]{0,40}\\))?(?: +и +его +адрес)?"
        "(?: *:| *(?=  )| *$| +(?=[\"a-zа-я]))"
        // Mid-line only with its colon: two cells joined by one space ("Исполнитель: Заказчик:").
        "|(?<=[ ,.;])(" ROLE_WORDS u")(?: *\\([^)\\n]{0,40}\\))? *:"_s,
        QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::MultilineOption);
    std::vector<Label> out;
    QRegularExpressionMatchIterator it = re.globalMatch(text.fold);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!m.isValid())
            break;
        Label label;
        const int group = m.capturedLength(1) > 0 ? 1 : 2;
        label.word = m.captured(group);
        label.start = m.capturedStart(group);
        label.end = m.capturedEnd(0);
        qsizetype written_end = label.end;
        while (written_end > label.start && QStringView(u": ").contains(text.raw.at(written_end - 1)))
            --written_end;
        label.as_written = text.label_at(label.start, written_end - label.start);
        label.line = text.line_of(label.start);
        label.column = column_of(text, label.start);
        out.push_back(label);
    }
    return out;
}

void scan_numbers(Scan& scan)
{
    thread_local const QRegularExpression inn(
        u"инн(?: *\\/ *кпп)?(?: +(продавца|покупателя))? *[:№]?[ \\n]*(\\d{10}|\\d{12})(?!\\d)(?: *\\/ *(\\d{9})(?!\\d))?"_s,
        QRegularExpression::UseUnicodePropertiesOption);
    thread_local const QRegularExpression kpp(u"кпп *:? *(\\d{9})(?!\\d)"_s,
                                              QRegularExpression::UseUnicodePropertiesOption);
    const Text& text = scan.text;
    QRegularExpressionMatchIterator it = inn.globalMatch(text.fold);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!m.isValid())
            break;
        // A run of digits that fails the check is part of something else (an account), not an ИНН.
        if (!valid_inn(m.capturedView(2)))
            continue;
        Inn found;
        found.inn = m.captured(2);
        found.start = m.capturedStart(2);
        found.length = m.capturedLength(2);
        found.owner = m.captured(1);
        if (m.capturedLength(3) > 0) {
            found.kpp = m.captured(3);
            found.kpp_start = m.capturedStart(3);
            found.kpp_length = 9;
        }
        // Where the label stands: its number may have wrapped to the next line.
        found.line = text.line_of(m.capturedStart(0));
        found.column = column_of(text, m.capturedStart(0));
        scan.inns.push_back(found);
    }
    it = kpp.globalMatch(text.fold);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!m.isValid())
            break;
        scan.kpps.push_back({m.captured(1), m.capturedStart(1), 9, text.line_of(m.capturedStart(1))});
    }
}

const QRegularExpression& legal_form()
{
    thread_local const QRegularExpression re(
        u"(?<![а-яa-z0-9])(?:ооо|оао|зао|пао|нао|ао|ип|общество\\s+с\\s+ограниченной\\s+ответственностью|"
        "(?:публичное\\s+|закрытое\\s+|непубличное\\s+|открытое\\s+)?акционерное\\s+общество|"
        "индивидуальный\\s+предприниматель)(?![а-яa-z0-9])"_s,
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

bool is_quote(QChar c)
{
    return QStringView(u"«»\"“”„'").contains(c);
}

// The end (exclusive) of the quoted name opening at `open` in clean, or -1 when it is not closed before `limit`.
qsizetype closing_quote(const QString& clean, qsizetype open, qsizetype limit)
{
    const QChar first = clean.at(open);
    qsizetype i = open + 1;
    // Two apostrophes written for one quote by recognition.
    if (first == u'\'' && i < limit && clean.at(i) == u'\'')
        ++i;
    if (first == u'«') {
        int depth = 1;
        for (; i < limit; ++i) {
            if (clean.at(i) == u'«')
                ++depth;
            else if (clean.at(i) == u'»' && --depth == 0) {
                qsizetype end = i + 1;
                while (end < limit && clean.at(end) == u'»')
                    ++end;
                return end;
            }
            if (clean.at(i) == u'\n' && i + 1 < limit && clean.at(i + 1) == u'\n')
                return -1;
        }
        return -1;
    }
    for (; i < limit; ++i) {
        const QChar c = clean.at(i);
        if (c == u'"' || c == u'”' || c == u'»' || c == u'\'' || (c == u'“' && first == u'„')) {
            qsizetype end = i + 1;
            while (end < limit && (clean.at(end) == u'\'' || clean.at(end) == u'"'))
                ++end;
            return end;
        }
        if (c == u'\n' && i + 1 < limit && clean.at(i + 1) == u'\n')
            return -1;
    }
    return -1;
}

// Where a name's quote opens: in its first words, not after a comma, nor on another line outside prose.
qsizetype opening_quote(const Text& text, qsizetype s, qsizetype e, bool stop_at_and)
{
    for (qsizetype i = s; i < std::min(e, s + 90); ++i) {
        const QChar c = text.clean.at(i);
        if (c == u',' || (c == u'\n' && stop_at_and))
            return -1;
        if (is_quote(c))
            return i;
    }
    return -1;
}

// The end of the name's stretch before its quotes are looked at: a wide gap or a column bar in a table,
// the requisites and addresses that follow a name, and a conjunction in prose.
qsizetype name_stretch_end(const Text& text, qsizetype s, qsizetype limit, bool stop_at_gap, bool stop_at_and)
{
    const QString& fold = text.fold;
    qsizetype e = limit;
    const QStringView stretch = QStringView(fold).mid(s, limit - s);
    if (stop_at_gap) {
        if (const qsizetype gap = stretch.indexOf(u"  "_s); gap >= 0)
            e = std::min(e, s + gap);
        if (const qsizetype bar = stretch.indexOf(u'|'); bar >= 0)
            e = std::min(e, s + bar);
    }
    thread_local const QRegularExpression cut(
        u"[,;]?\\s*\\(?\\s*(?:инн|кпп|огрн|огрнип|адрес|юр\\.|юридический|почтовый|р\\/с|р\\/сч|тел\\.|телефон|"
        "в +лице|действующ)(?![а-я])|,\\s*\\d{6}|\\(\\d{1,2}[а-я]?\\)|\\bпо +окпо"_s,
        QRegularExpression::UseUnicodePropertiesOption);
    if (const auto m = find_in(cut, fold, s, e))
        e = m->capturedStart(0);
    if (stop_at_and) {
        thread_local const QRegularExpression conj(u"\\s+(?:и|по|за)\\s+"_s,
                                                   QRegularExpression::UseUnicodePropertiesOption);
        if (const auto m = find_in(conj, fold, s, e)) {
            // Only outside the quotes: "и" inside «Рога и копыта» belongs to the name.
            const qsizetype open = stretch.indexOf(u'"');
            if (open < 0 || s + open > m->capturedStart(0))
                e = m->capturedStart(0);
        }
    }
    return e;
}

// A form's blanks, a signature line and words that stand for no one are not names.
bool plausible_name(const QString& value)
{
    if (value.startsWith(u'_') || value.startsWith(u'(') || value.size() > 200)
        return false;
    if (std::none_of(value.begin(), value.end(), [](QChar c) { return c.isLetter(); }))
        return false;
    const QString lower = value.toLower();
    return !(lower.startsWith(u"он же"_s) || lower.startsWith(u"см."_s) || lower == u"нет"_s);
}

// The organisation's name that begins at or after `from` and ends before `limit`: the legal form and a
// quoted name kept whole; an unquoted name (an ИП) ends at a comma, a taxpayer number or an address.
std::optional<Span> name_at(const Text& text, qsizetype from, qsizetype limit, bool stop_at_gap, bool stop_at_and)
{
    const QString& fold = text.fold;
    limit = std::min(limit, fold.size());
    qsizetype s = from;
    while (s < limit && QStringView(u" :-–\n\t|").contains(fold.at(s)))
        ++s;
    if (s >= limit)
        return std::nullopt;
    qsizetype e = name_stretch_end(text, s, limit, stop_at_gap, stop_at_and);
    const QStringView stretch = QStringView(fold).mid(s, limit - s);
    // A quoted name near the start ends at its closing quote.
    const qsizetype open = opening_quote(text, s, e, stop_at_and);
    bool quoted = false;
    if (open >= 0) {
        const qsizetype close = closing_quote(text.clean, open, std::min(limit, open + 200));
        if (close > 0 && (close <= std::max(e, open + 1) + 1 || (close <= limit && !stop_at_gap))) {
            e = close;
            quoted = true;
        }
    }
    if (!quoted) {
        if (const qsizetype comma = stretch.indexOf(u','); comma >= 0)
            e = std::min(e, s + comma);
        // An unquoted name runs over a line only in prose ("Иванов Иван\nИванович, именуемый").
        if (stop_at_gap || stop_at_and)
            if (const qsizetype line_break = stretch.indexOf(u'\n'); line_break >= 0)
                e = std::min(e, s + line_break);
    }
    while (e > s && QStringView(u" ,;:(\n-").contains(fold.at(e - 1)))
        --e;
    if (e - s < 2)
        return std::nullopt;
    QString value = text.clean.mid(s, e - s).simplified();
    if (!plausible_name(value))
        return std::nullopt;
    return Span{value, s, e - s};
}

bool looks_like_organisation(const Text& text, const Span& name)
{
    return find(legal_form(), text.fold.mid(name.start, name.length)).has_value() ||
           std::any_of(name.value.begin(), name.value.end(), [](QChar c) { return is_quote(c); });
}

bool is_bank(const Span& name)
{
    return name.value.toLower().contains(u"банк"_s);
}

std::optional<Span> value_of_label(const Text& text, const Scan& scan, const Label& label)
{
    const qsizetype line_end = text.line_end(label.line);
    // The next cell of the line may be another party's label ("Исполнитель:      Заказчик:").
    qsizetype value_end = line_end;
    for (const Label& other : scan.labels)
        if (other.line == label.line && other.start > label.start) {
            value_end = other.start;
            break;
        }
    if (auto name = name_at(text, label.end, value_end, true, false))
        return name;
    // The label in a cell of its own: the name is in the next non-empty line, unless that is another label.
    for (int line = label.line + 1; line < text.line_count() && line <= label.line + 3; ++line) {
        const qsizetype start = text.lines[std::size_t(line)];
        if (text.fold.mid(start, text.line_end(line) - start).trimmed().isEmpty())
            continue;
        const bool labelled =
            std::any_of(scan.labels.begin(), scan.labels.end(), [&](const Label& other) { return other.line == line; });
        if (labelled)
            return std::nullopt;
        const qsizetype column_start = std::min(text.line_end(line), start + std::max<qsizetype>(0, label.column - 4));
        auto name = name_at(text, column_start, text.line_end(line), true, false);
        if (label.word != u"получатель"_s || (name && looks_like_organisation(text, *name)))
            return name;
        break;
    }
    // The payee's name stands above "Получатель" in the bank block.
    if (label.word == u"получатель"_s) {
        for (int line = label.line - 1; line >= 0 && line >= label.line - 3; --line) {
            const qsizetype start = text.lines[std::size_t(line)];
            auto name = name_at(text, start, text.line_end(line), true, false);
            if (name && looks_like_organisation(text, *name) && !is_bank(*name))
                return name;
        }
    }
    return std::nullopt;
}

// The ИНН of the block that starts at `anchor`: on its line after it, or on the lines below in the same
// column, up to the next role label in that column.
std::optional<Inn> inn_of_block(const Scan& scan, qsizetype anchor, qsizetype column, int max_lines)
{
    const Text& text = scan.text;
    const int first = text.line_of(anchor);
    for (int line = first; line < text.line_count() && line <= first + max_lines; ++line) {
        if (line > first) {
            // Another party's block begins here, in this column or left of it.
            const bool stop = std::any_of(scan.labels.begin(), scan.labels.end(),
                                          [&](const Label& l) { return l.line == line && l.column <= column + 12; });
            if (stop)
                return std::nullopt;
        }
        std::optional<Inn> best;
        for (const Inn& inn : scan.inns) {
            if (inn.line != line || (line == first && inn.start < anchor) || inn.inn == scan.taken)
                continue;
            if (line == first) {
                // The first after the name on its own line, before another party's label there.
                const bool other_label = std::any_of(scan.labels.begin(), scan.labels.end(), [&](const Label& l) {
                    return l.line == line && l.start > anchor && l.start < inn.start;
                });
                if (other_label)
                    break;
                best = inn;
                break;
            }
            if (!best || std::abs(inn.column - column) < std::abs(best->column - column))
                best = inn;
        }
        if (best && (line == first || std::abs(best->column - column) <= 40))
            return best;
    }
    return std::nullopt;
}

void attach_numbers(const Scan& scan, Found& found, const Inn& inn)
{
    const Text& text = scan.text;
    found.party.inn = text.value(inn.inn, inn.start, inn.length, u"ИНН"_s);
    if (!inn.kpp.isEmpty()) {
        found.party.kpp = text.value(inn.kpp, inn.kpp_start, inn.kpp_length, u"КПП"_s);
        return;
    }
    // The КПП beside it: on its line after it, else on the next line.
    for (const Kpp& kpp : scan.kpps) {
        if ((kpp.line == inn.line && kpp.start > inn.start) || kpp.line == inn.line + 1) {
            const bool other_inn = std::any_of(scan.inns.begin(), scan.inns.end(), [&](const Inn& o) {
                return o.start > inn.start && o.start < kpp.start && o.line == kpp.line;
            });
            if (other_inn)
                continue;
            found.party.kpp = text.value(kpp.kpp, kpp.start, kpp.length, u"КПП"_s);
            return;
        }
        if (kpp.line > inn.line + 1)
            return;
    }
}

std::optional<Found> party_by_roles(const Scan& scan, std::initializer_list<const char16_t*> roles, bool last = false)
{
    const Text& text = scan.text;
    for (const char16_t* role : roles) {
        std::optional<Found> chosen;
        for (const Label& label : scan.labels) {
            if (label.word != QStringView(role))
                continue;
            auto name = value_of_label(text, scan, label);
            if (!name || is_bank(*name))
                continue;
            if (label.word == u"получатель"_s && !looks_like_organisation(text, *name))
                continue;
            Found found;
            found.side = side_of(label.word).value_or(Side::Seller);
            found.party.role = label.as_written;
            found.party.name = text.value(name->value, name->start, name->length, label.as_written);
            found.name_start = name->start;
            found.anchor = name->start;
            found.column = column_of(text, name->start);
            chosen = found;
            if (!last)
                break;
        }
        if (chosen)
            return chosen;
    }
    return std::nullopt;
}

// An invoice that labels only the payer: the seller is the organisation whose letterhead heads the page,
// a line above the title that begins with its legal form or its quoted name.
std::optional<Found> letterhead_party(const Scan& scan, int title_line)
{
    const Text& text = scan.text;
    for (int line = std::max(0, title_line - 6); line < title_line; ++line) {
        if (std::any_of(scan.labels.begin(), scan.labels.end(), [&](const Label& l) { return l.line == line; }))
            continue;
        const auto name = name_at(text, text.lines[std::size_t(line)], text.line_end(line), true, false);
        if (!name || is_bank(*name))
            continue;
        const auto form = find(legal_form(), text.fold.mid(name->start, name->length));
        if (!(form && form->capturedStart(0) == 0) && !is_quote(name->value.at(0)))
            continue;
        Found found;
        found.party.name = text.value(name->value, name->start, name->length, QString());
        found.name_start = name->start;
        found.anchor = name->start;
        found.column = column_of(text, name->start);
        return found;
    }
    return std::nullopt;
}

void find_inn(const Scan& scan, Found& found, int max_lines)
{
    if (found.anchor < 0)
        return;
    if (const auto inn = inn_of_block(scan, found.anchor, found.column, max_lines))
        attach_numbers(scan, found, *inn);
}

// "ООО «Ромашка», именуемое в дальнейшем «Поставщик», ..., с одной стороны, и ..."
std::vector<Found> named_parties(const Scan& scan, qsizetype from)
{
    const Text& text = scan.text;
    thread_local const QRegularExpression re(
        u"(?:именуем(?:ое|ый|ая|ые|ого)?\\s+(?:в\\s+дальнейшем\\s+)?|\\(\\s*далее\\s*(?:по\\s+тексту\\s*)?)(?:-\\s*)?"
        "\"{0,2}\\s*([а-я]+)"_s,
        QRegularExpression::UseUnicodePropertiesOption);
    std::vector<Found> out;
    qsizetype previous_end = from;
    for (qsizetype at = from; at < text.fold.size() && out.size() < 4;) {
        const auto m = find(re, text.fold, at);
        if (!m || m->capturedStart(0) > from + 8000)
            break;
        at = m->capturedEnd(0);
        const std::optional<Side> side = side_of(m->captured(1));
        qsizetype phrase = m->capturedStart(0);
        while (phrase > previous_end && QStringView(u" ,(\n").contains(text.fold.at(phrase - 1)))
            --phrase;
        const qsizetype window = std::max(previous_end, phrase - 300);
        previous_end = m->capturedEnd(0);
        if (!side)
            continue;
        // The name begins at the last legal form before the phrase.
        qsizetype start = -1;
        QRegularExpressionMatchIterator forms = legal_form().globalMatch(text.fold.mid(window, phrase - window));
        while (forms.hasNext()) {
            const QRegularExpressionMatch f = forms.next();
            if (!f.isValid())
                break;
            start = window + f.capturedStart(0);
        }
        if (start < 0)
            continue;
        auto name = name_at(text, start, phrase, false, false);
        if (!name)
            continue;
        Found found;
        found.side = *side;
        found.party.role = text.label_at(m->capturedStart(1), m->capturedLength(1));
        found.party.name = text.value(name->value, name->start, name->length, found.party.role);
        found.name_start = name->start;
        out.push_back(found);
    }
    return out;
}

// The requisites at a contract's end: the block under the role's last label, else under the name's last mention.
void contract_numbers(const Scan& scan, Found& found)
{
    const Text& text = scan.text;
    const QString word = fold_string(found.party.role);
    const Label* last = nullptr;
    for (const Label& label : scan.labels)
        if (label.word == word && label.start > found.name_start)
            last = &label;
    if (last) {
        found.anchor = last->start;
        found.column = last->column;
        find_inn(scan, found, 14);
        if (found.party.inn.found())
            return;
    }
    // The name's own words (inside its quotes, or an ИП's surname) where it is mentioned last.
    QString core = found.party.name.value;
    const qsizetype open = core.indexOf(QRegularExpression(u"[«\"“']"_s));
    if (open >= 0)
        core = core.mid(open + 1);
    else if (const auto form = find(legal_form(), fold_string(core)))
        core = core.mid(form->capturedEnd(0));
    core = core.trimmed();
    core.truncate(std::min<qsizetype>(core.size(), 12));
    if (core.size() < 3)
        return;
    const QString folded = fold_string(core);
    const qsizetype at = text.fold.lastIndexOf(folded);
    if (at <= found.name_start)
        return;
    found.anchor = at;
    found.column = column_of(text, at);
    // A name line in a two-column table: the ИНН below in the same column.
    const qsizetype anchor_line_start = text.lines[std::size_t(text.line_of(at))];
    found.anchor = std::max(anchor_line_start, at - 20);
    find_inn(scan, found, 12);
}

// A two-column requisites table read cell by cell: both role labels on consecutive lines, then each row's two
// cells in turn, so the first ИНН below is the first label's party's and the second the other's.
bool interleaved_numbers(const Scan& scan, Found& seller, Found& buyer)
{
    const auto last_label = [&](const Found& f) -> const Label* {
        const QString word = fold_string(f.party.role);
        const Label* last = nullptr;
        for (const Label& label : scan.labels)
            if (label.word == word && label.start > f.name_start)
                last = &label;
        return last;
    };
    const Label* a = last_label(seller);
    const Label* b = last_label(buyer);
    if (!a || !b || std::abs(a->line - b->line) != 1)
        return false;
    const Text& text = scan.text;
    for (const Label* l : {a, b})
        if (!text.fold.mid(l->end, text.line_end(l->line) - l->end).trimmed().isEmpty())
            return false;
    Found& first = a->line < b->line ? seller : buyer;
    Found& second = a->line < b->line ? buyer : seller;
    const qsizetype after = std::max(a->end, b->end);
    std::vector<const Inn*> inns;
    for (const Inn& inn : scan.inns)
        if (inn.start > after && inns.size() < 2)
            inns.push_back(&inn);
    if (inns.size() != 2 || inns[1]->line - inns[0]->line != 1)
        return false;
    attach_numbers(scan, first, *inns[0]);
    attach_numbers(scan, second, *inns[1]);
    // The КПП rows follow the same order; attach_numbers took for each the КПП beside it or below it.
    first.party.kpp = {};
    second.party.kpp = {};
    std::vector<const Kpp*> kpps;
    for (const Kpp& kpp : scan.kpps)
        if (kpp.start > inns[1]->start && kpps.size() < 2)
            kpps.push_back(&kpp);
    if (kpps.size() == 2 && kpps[1]->line - kpps[0]->line == 1) {
        first.party.kpp = text.value(kpps[0]->kpp, kpps[0]->start, kpps[0]->length, u"КПП"_s);
        second.party.kpp = text.value(kpps[1]->kpp, kpps[1]->start, kpps[1]->length, u"КПП"_s);
    }
    return true;
}

// "между ООО «Ромашка» и ООО «Вектор»"
std::vector<Found> reconciliation_parties(const Scan& scan, qsizetype from)
{
    const Text& text = scan.text;
    thread_local const QRegularExpression between(u"между\\s+"_s, QRegularExpression::UseUnicodePropertiesOption);
    thread_local const QRegularExpression conj(u"^[\\s,]*(?:\\(\\s*инн[^)]{0,30}\\)\\s*)?и\\s+"_s,
                                               QRegularExpression::UseUnicodePropertiesOption);
    std::vector<Found> out;
    const auto m = find_in(between, text.fold, from, from + 3000);
    if (!m)
        return out;
    const qsizetype limit = std::min(text.fold.size(), m->capturedEnd(0) + 400);
    const auto first = name_at(text, m->capturedEnd(0), limit, false, true);
    if (!first)
        return out;
    const auto make = [&](const Span& name, Side side) {
        Found found;
        found.side = side;
        found.party.name = text.value(name.value, name.start, name.length, u"между"_s);
        found.name_start = name.start;
        // "ООО «Ромашка» (ИНН 7728123459)": the number right after the name.
        for (const Inn& inn : scan.inns)
            if (inn.start >= name.start + name.length && inn.start - (name.start + name.length) <= 40) {
                attach_numbers(scan, found, inn);
                break;
            }
        return found;
    };
    out.push_back(make(*first, Side::Seller));
    const QString rest = text.fold.mid(first->start + first->length, 80);
    if (const auto c = find(conj, rest)) {
        if (const auto second = name_at(text, first->start + first->length + c->capturedEnd(0), limit, false, true))
            out.push_back(make(*second, Side::Buyer));
    }
    return out;
}

QString comparable(const QString& name);

// The two columns' headers of a reconciliation act, "По данным ООО «Ромашка», руб.", for an act whose
// "между" line cannot be read; a name that wraps goes on in the same column of the next lines.
std::vector<Found> reconciliation_columns(const Scan& scan, qsizetype from)
{
    const Text& text = scan.text;
    thread_local const QRegularExpression header(u"по +данным +"_s, QRegularExpression::UseUnicodePropertiesOption);
    thread_local const QRegularExpression rubles(u",? *руб"_s, QRegularExpression::UseUnicodePropertiesOption);
    std::vector<Found> out;
    std::vector<QString> seen;
    for (qsizetype at = from; at < text.fold.size() && at < from + 8000 && out.size() < 2;) {
        const auto m = find_in(header, text.fold, at, std::min(text.fold.size(), from + 8000));
        if (!m)
            break;
        at = m->capturedEnd(0);
        int line = text.line_of(m->capturedStart(0));
        const qsizetype line_start = text.lines[std::size_t(line)];
        const qsizetype column = m->capturedStart(0) - line_start;
        // The column ends where the next header of the line begins.
        qsizetype width = text.line_end(line) - m->capturedStart(0);
        if (const auto next = find_in(header, text.fold, m->capturedEnd(0), text.line_end(line)))
            width = next->capturedStart(0) - m->capturedStart(0);
        QString value;
        qsizetype cell_from = m->capturedEnd(0);
        bool closed = false;
        for (int part = 0; part < 3 && !closed; ++part) {
            const qsizetype cell_end = std::min(text.line_end(line), text.lines[std::size_t(line)] + column + width);
            QString cell = text.clean.mid(cell_from, std::max<qsizetype>(0, cell_end - cell_from));
            if (const auto r = find_in(rubles, text.fold, cell_from, cell_end)) {
                cell.truncate(r->capturedStart(0) - cell_from);
                closed = true;
            }
            value += u' ' + cell;
            if (++line >= text.line_count())
                break;
            const qsizetype next_start = text.lines[std::size_t(line)];
            cell_from = std::min(text.line_end(line), next_start + column);
        }
        value = value.simplified();
        while (value.endsWith(u',') || value.endsWith(u'.'))
            value.chop(1);
        if (!closed || value.size() < 3 || !find(legal_form(), fold_string(value)))
            continue;
        const QString key = comparable(value);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        Found found;
        found.side = out.empty() ? Side::Seller : Side::Buyer;
        found.party.name =
            text.value(value, m->capturedEnd(0),
                       std::min(value.size(), text.line_end(text.line_of(m->capturedStart(0))) - m->capturedEnd(0)),
                       text.label_at(m->capturedStart(0), m->capturedLength(0)));
        found.name_start = m->capturedEnd(0);
        out.push_back(found);
    }
    return out;
}

// The name compared without case, quotes, punctuation and with the legal form written short.
QString comparable(const QString& name)
{
    QString folded = fold_string(name);
    static constexpr std::array<std::pair<const char16_t*, const char16_t*>, 6> forms = {{
        {u"общество с ограниченной ответственностью", u"ооо"},
        {u"публичное акционерное общество", u"пао"},
        {u"закрытое акционерное общество", u"зао"},
        {u"непубличное акционерное общество", u"нао"},
        {u"акционерное общество", u"ао"},
        {u"индивидуальный предприниматель", u"ип"},
    }};
    folded = folded.simplified();
    for (const auto& [full, short_form] : forms)
        folded.replace(QString::fromUtf16(full), QString::fromUtf16(short_form));
    QString out;
    for (const QChar c : folded)
        if (c.isLetterOrNumber())
            out += c;
    return out;
}

bool own_inn(const DocumentParty& party, const std::vector<OwnOrganisation>& own)
{
    return party.inn.found() &&
           std::any_of(own.begin(), own.end(), [&](const OwnOrganisation& o) { return o.inn == party.inn.value; });
}

bool named_own(const DocumentParty& party, const std::vector<OwnOrganisation>& own)
{
    if (!party.name.found())
        return false;
    const QString name = comparable(party.name.value);
    return std::any_of(own.begin(), own.end(),
                       [&](const OwnOrganisation& o) { return !o.name.isEmpty() && comparable(o.name) == name; });
}

bool is_own(const DocumentParty& party, const std::vector<OwnOrganisation>& own)
{
    for (const OwnOrganisation& o : own) {
        if (party.inn.found() && !o.inn.isEmpty()) {
            if (party.inn.value == o.inn)
                return true;
            continue; // two different numbers are two organisations, whatever their names
        }
        if (!o.name.isEmpty() && party.name.found() && comparable(o.name) == comparable(party.name.value))
            return true;
    }
    return false;
}

} // namespace

namespace {

// The parties by the role labels the form carries, with the letterhead as the seller of an invoice that
// labels only its buyer.
std::pair<std::optional<Found>, std::optional<Found>> labelled_parties(const Scan& scan, DocumentForm form,
                                                                       int title_line)
{
    std::optional<Found> seller, buyer;
    switch (form) {
    case DocumentForm::PaymentInvoice:
        seller = party_by_roles(scan, {u"поставщик", u"исполнитель", u"продавец", u"получатель"});
        buyer = party_by_roles(scan, {u"покупатель", u"заказчик", u"плательщик"});
        if (!seller && buyer)
            seller = letterhead_party(scan, title_line);
        break;
    case DocumentForm::Act:
        seller = party_by_roles(scan, {u"исполнитель", u"подрядчик", u"поставщик", u"арендодатель"});
        buyer = party_by_roles(scan, {u"заказчик", u"покупатель", u"арендатор"});
        break;
    case DocumentForm::TaxInvoice:
    case DocumentForm::Upd:
        seller = party_by_roles(scan, {u"продавец"});
        buyer = party_by_roles(scan, {u"покупатель"});
        break;
    case DocumentForm::Waybill:
        seller = party_by_roles(scan, {u"поставщик", u"грузоотправитель"});
        buyer = party_by_roles(scan, {u"плательщик", u"покупатель", u"грузополучатель"});
        break;
    case DocumentForm::Contract:
    case DocumentForm::Reconciliation:
    case DocumentForm::Unknown: break;
    }
    return {seller, buyer};
}

// A narrative act or a contract names its parties in its text; the labels are then only its signature block's.
void take_named_parties(const Scan& scan, DocumentForm form, qsizetype title_start, std::optional<Found>& seller,
                        std::optional<Found>& buyer)
{
    const std::vector<Found> named = named_parties(scan, title_start);
    bool taken[2] = {false, false};
    for (const Found& f : named) {
        std::optional<Found>& slot = f.side == Side::Seller ? seller : buyer;
        bool& done = taken[f.side == Side::Seller ? 0 : 1];
        if (!done) {
            slot = f;
            done = true;
        }
    }
    if (form == DocumentForm::Contract) {
        if (!seller)
            seller = party_by_roles(scan, {u"поставщик", u"исполнитель", u"продавец", u"арендодатель"});
        if (!buyer)
            buyer = party_by_roles(scan, {u"покупатель", u"заказчик", u"арендатор"});
    }
}

// A payment invoice's payee block carries the seller's numbers when the seller's line does not.
void payee_numbers(Scan& scan, Found& seller, const std::optional<Found>& buyer)
{
    thread_local const QRegularExpression payee(u"банк +получателя|получатель"_s,
                                                QRegularExpression::UseUnicodePropertiesOption);
    const auto m = find(payee, scan.text.fold);
    if (!m)
        return;
    const int line = scan.text.line_of(m->capturedStart(0));
    for (const Inn& inn : scan.inns)
        if (std::abs(inn.line - line) <= 6 &&
            (!buyer || !buyer->party.inn.found() || buyer->party.inn.value != inn.inn)) {
            attach_numbers(scan, seller, inn);
            return;
        }
}

// The taxpayer numbers of the seller and the buyer, from their own blocks or the form's number lines.
void party_numbers(Scan& scan, DocumentForm form, std::optional<Found>& seller, std::optional<Found>& buyer)
{
    if (seller && buyer && seller->anchor < 0 && buyer->anchor < 0)
        interleaved_numbers(scan, *seller, *buyer);
    for (std::optional<Found>* f : {&seller, &buyer}) {
        if (!*f || (*f)->party.inn.found())
            continue;
        // Recognition may put one column's cells under the other's: a number is one party's only.
        const std::optional<Found>& other = f == &seller ? buyer : seller;
        scan.taken = other ? other->party.inn.value : QString();
        if ((*f)->anchor < 0 || form == DocumentForm::Contract)
            contract_numbers(scan, **f);
        else
            find_inn(scan, **f, 6);
    }
    // The form's own lines for the numbers: "ИНН/КПП продавца", "ИНН/КПП покупателя".
    for (const Inn& inn : scan.inns) {
        if (inn.owner == u"продавца"_s && seller)
            attach_numbers(scan, *seller, inn);
        if (inn.owner == u"покупателя"_s && buyer)
            attach_numbers(scan, *buyer, inn);
    }
    if (form == DocumentForm::PaymentInvoice && seller && !seller->party.inn.found())
        payee_numbers(scan, *seller, buyer);
}

// The counterparty is the side that is not the user's; without the user's organisations, the seller.
// A name that is the user's decides first: recognition may cross the columns of the requisites and so
// the taxpayer numbers, never a name and its own text.
void place_sides(std::optional<Found> first, std::optional<Found> second, const std::vector<OwnOrganisation>& own,
                 DocumentReading& reading)
{
    bool swap = false;
    if (!own.empty() && first && second) {
        const bool first_named = named_own(first->party, own), second_named = named_own(second->party, own);
        swap = first_named != second_named ? first_named : is_own(first->party, own) && !is_own(second->party, own);
    } else if (!own.empty() && first) {
        swap = is_own(first->party, own);
    } else if (!own.empty() && second) {
        swap = !is_own(second->party, own);
    }
    if (swap)
        std::swap(first, second);
    if (first && second) {
        // Numbers that crossed: the user's own number under the counterparty's name.
        if (own_inn(first->party, own) && !own_inn(second->party, own)) {
            std::swap(first->party.inn, second->party.inn);
            std::swap(first->party.kpp, second->party.kpp);
        }
        if (first->party.inn.found() && first->party.inn.value == second->party.inn.value) {
            first->party.inn = {};
            first->party.kpp = {};
        }
    }
    if (first)
        reading.counterparty = first->party;
    if (second)
        reading.own_side = second->party;
}

} // namespace

void read_parties(const Text& text, DocumentForm form, int title_line, DocumentReading& reading,
                  const std::vector<OwnOrganisation>& own)
{
    Scan scan{text, scan_labels(text), {}, {}};
    scan_numbers(scan);
    const qsizetype title_start = text.lines[std::size_t(std::max(0, title_line))];

    if (form == DocumentForm::Reconciliation) {
        std::vector<Found> parties = reconciliation_parties(scan, title_start);
        if (parties.size() < 2)
            parties = reconciliation_columns(scan, title_start);
        std::optional<Found> first, second;
        if (!parties.empty())
            first = parties[0];
        if (parties.size() > 1)
            second = parties[1];
        place_sides(first, second, own, reading);
        return;
    }
    auto [seller, buyer] = labelled_parties(scan, form, title_line);
    if (form == DocumentForm::Contract || form == DocumentForm::Act)
        take_named_parties(scan, form, title_start, seller, buyer);
    party_numbers(scan, form, seller, buyer);
    place_sides(seller, buyer, own, reading);
}

} // namespace quillby::reader
