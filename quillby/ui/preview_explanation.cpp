/*
 * Explains to the user where an attachment's values came from, and builds the text excerpt and
 * coloured spans that show them. gather_evidence runs the analyses, and explain_preview then
 * compares the row's current values with their results. For the company, INN, number, date and
 * amount a hand edit wins, then the document reader, then the plain field search; a value none of
 * them accounts for is put down to the saved analysis. highlight_spans needs the segments made by
 * preview_excerpt, since they translate text positions into excerpt positions. No changing state
 * is kept between calls, so after a correction the same evidence can be explained again.
 */
#include "quillby/ui/preview_explanation.h"

#include "quillby/analysis/safety.h"
#include "quillby/base/file_kinds.h"
#include "quillby/base/text.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace quillby {

namespace {

const QString DASH = QStringLiteral("—");

QString or_dash(const QString& text)
{
    return text.isEmpty() ? DASH : text;
}

QString quoted(const QString& text)
{
    return QString(QStringLiteral("«") + text + QStringLiteral("»"));
}

QString origin_text(const Provenance& where)
{
    switch (where.origin) {
    case Origin::FileName: return QStringLiteral("из имени файла");
    case Origin::Subject: return QStringLiteral("из темы письма");
    case Origin::Text:
        // A page of 0 means that no page is known, so text without pages reads just «из текста».
        return where.page > 0 ? QString(QStringLiteral("из текста, стр. ") + QString::number(where.page))
                              : QStringLiteral("из текста");
    // With no default label, a compiler that warns about switches can report an Origin value added
    // later without a phrase here.
    case Origin::None: break;
    }
    return {};
}

// The matched words as written where they were found.
QString matched_text(const Provenance& where, const QString& filename, const QString& subject, const QString& text)
{
    // start and length are offsets into one of these three strings, so the strings must be the
    // very ones the analysis ran on. Passing a corrected or trimmed copy would quote the wrong
    // characters.
    const QString* source = where.origin == Origin::FileName  ? &filename
                            : where.origin == Origin::Subject ? &subject
                            : where.origin == Origin::Text    ? &text
                                                              : nullptr;
    if (!source || where.start < 0)
        return {};
    // simplified() also folds line breaks inside the match into single spaces, so a name split as
    // «ООО» and «Ромашка» over two lines is quoted on one.
    return trim_unicode_space(source->mid(where.start, where.length)).simplified();
}

// An opening quote without its closing one: the company name may have been cut.
bool unbalanced_quote(const QString& company)
{
    // The guillemets differ, so it is enough to look for each of them. The straight quote opens
    // and closes with the same character, so its count must be even: ООО "Ромашка has one and is
    // unbalanced, ООО "Ромашка" has two and is not.
    return (company.contains(u'«') && !company.contains(u'»')) || company.count(u'"') % 2 == 1;
}

// Serves both as a tool tip line and as the mark in the row, so the two places use the same words.
const QString BY_HAND = QStringLiteral("исправлено вручную");

// Where a value was read, with the words as written there.
struct Reader {
    // The strings are held by reference, so a Reader must not outlive them. explain_preview makes
    // one on its stack for the length of a single call.
    const QString& filename;
    const QString& subject;
    const QString& text;
    bool recognised; // the text is recognised from a scan

    [[nodiscard]] QString at(const Provenance& where) const
    {
        // Values read from recognised text may hold the recogniser's mistakes: they say so.
        const bool from_scan = recognised && where.origin == Origin::Text;
        // Gives, for example, «из текста, стр. 2 (распознано): «Итого 100»». Origin::None would
        // leave nothing before the colon, so callers test the origin first.
        return QString(origin_text(where) + (from_scan ? QStringLiteral(" (распознано)") : QString()) +
                       QStringLiteral(": ") + quoted(matched_text(where, filename, subject, text)));
    }
    [[nodiscard]] QString in_form(const DocumentReading& reading, const ReadValue& value) const
    {
        return read_in_form(reading, value, text, recognised);
    }
};

// The reader's value, when it is the one the row holds.
bool reader_gave(const DocumentReading& reading, const ReadValue& value, const QString& stored)
{
    // Equality alone is not enough: an empty stored field would equal a value the reader never
    // found. A stored value that differs, after an edit for instance, is not credited to the
    // reader either.
    return reading.known() && value.found() && value.value == stored;
}

QString with_marks(const QString& text, const QStringList& marks)
{
    // Where + builds a QStringBuilder expression, the explicit QString gives both branches of the
    // conditional the same type. The result looks like «ООО Ромашка (без закрывающей кавычки)».
    return marks.isEmpty() ? text : QString(text + QStringLiteral(" (") + marks.join(QStringLiteral("; ")) + u')');
}

// Category: the keyword or the suffix that decided, or the rule that replaced it.
QStringList category_lines(const Attachment& item, const ExplainedClassification& decided,
                           const DocumentReading& reading)
{
    // The lines come in a fixed order: the rule that replaced the category, what the analysis
    // itself decided, then a note on lowered confidence. A matched rule excuses a category that
    // differs from the form's, but the confidence must still agree for the form to be named.
    QStringList category;
    // A row stored before the reader knew its form keeps the keyword explanation.
    const bool by_form = reading.known() && item.confidence == reading.confidence &&
                         (item.category == reading.category || item.matched_rule_id);
    // This is the category the analysis gives without rules. If it is Other and the row holds
    // something else with a matched rule, the rule line is written first and the reason for Other
    // still follows.
    const QString& found = by_form ? reading.category : decided.result.category;
    if (item.matched_rule_id && item.category != found)
        category << QString(QStringLiteral("задана правилом №") + QString::number(*item.matched_rule_id));
    if (by_form) {
        category << QString(QStringLiteral("форма ") + quoted(form_title(reading.form)) +
                            (reading.structured ? QStringLiteral(" (электронный документ XML)") : QString()) +
                            QStringLiteral(" → ") + reading.category + QStringLiteral(", ") + reading.confidence);
    } else if (!decided.keyword.isEmpty()) {
        // The keyword may have been found in the file name, the subject or the text. Only a word
        // in the file name raises the explanation to HIGH, which is why that is looked up
        // separately. MEDIUM and HIGH are fixed words here, not read from decided.result, so a
        // change to the classifier's levels must be repeated in these strings.
        category << QString(QStringLiteral("ключевое слово ") + quoted(decided.keyword) + QLatin1Char(' ') +
                            origin_text(decided.where) + QStringLiteral(" → ") + decided.result.category);
        category << (decided.file_name_word.isEmpty()
                         ? QStringLiteral("в имени файла ключевого слова нет → уверенность MEDIUM")
                         : QString(quoted(decided.file_name_word) +
                                   QStringLiteral(" есть в имени файла → уверенность HIGH")));
    } else if (!decided.suffix.isEmpty()) {
        category << QString(QStringLiteral("ключевых слов нет; по расширению ") + decided.suffix +
                            QStringLiteral(" → ") + decided.result.category + QStringLiteral(", HIGH"));
    } else {
        category << QStringLiteral("ключевых слов нет, расширение не определяет тип → Other, LOW");
    }
    // Covers a row stored as LOW although the evidence now gives another level. by_form already
    // requires equal confidence, so the note belongs to the keyword and suffix branches.
    if (!by_form && item.confidence != decided.result.confidence && item.confidence == QLatin1String("LOW"))
        category << QStringLiteral("текст файла при получении не извлекался → уверенность LOW");
    return category;
}

// Company: where it was read, and whether its name may be cut. Before the text is read (or when it
// gives another value) only the value itself can tell: an opening quote without its closing one.
RowExplanation describe_company(const Attachment& item, bool by_hand, const ExplainedFields& fields,
                                const Reader& reader, const DocumentReading& reading)
{
    // Tested before any comparison, so a typed value is called a hand correction even when it
    // happens to equal what the analysis found.
    if (by_hand)
        return {{BY_HAND}, {BY_HAND}};
    RowExplanation out;
    if (reading.known()) {
        const DocumentParty& party = reading.counterparty;
        const QString role = party.role.isEmpty() ? QString() : QString(QStringLiteral(" — ") + party.role);
        // If the name differs but the INN agrees, the row's name is explained as the one confirmed
        // for that INN, and the document's own wording is quoted beside it. The test for an empty
        // INN matters: without it, two missing INNs would count as a match.
        if (reader_gave(reading, party.name, item.company))
            out.lines << QString(QStringLiteral("контрагент") + role + QStringLiteral(": ") +
                                 reader.in_form(reading, party.name));
        else if (!item.company_inn.isEmpty() && party.inn.value == item.company_inn)
            out.lines << QString(QStringLiteral("название, подтверждённое вами для ИНН ") + item.company_inn +
                                 QStringLiteral(" (в документе: ") + quoted(party.name.value) + u')');
        // A name explained by the form returns here without marks, so the quote checks below apply
        // only to values from the field search or the saved analysis. If neither case above
        // fitted, the search gets its turn.
        if (!out.lines.isEmpty())
            return out;
    }
    // The origin is tested as well as the value, otherwise an empty company would match a search
    // that found nothing and be quoted as if it had been read.
    const bool same_company = fields.company.origin != Origin::None && fields.fields.company == item.company;
    // Without the place in the text, the value's own quotes are the only evidence. When the search
    // did give the value, its company_unclosed flag replaces this guess.
    bool uncertain = !same_company && unbalanced_quote(item.company);
    if (same_company) {
        out.lines << reader.at(fields.company);
        uncertain = fields.company_unclosed;
        // Two different cases leave an opening quote alone. If the text never closes it, the name
        // may be cut and the row is marked. If the text has ООО «Ромашка» and the value is ООО
        // «Ромашка, company_unclosed is false, so a line explains the missing quote and no mark is
        // added.
        if (fields.company_unclosed)
            out.lines << QStringLiteral("закрывающей кавычки нет: название взято до конца строки и может быть "
                                        "неполным");
        else if (unbalanced_quote(item.company))
            out.lines << QStringLiteral("закрывающая кавычка в тексте есть, в значение она не входит");
    } else {
        out.lines << (item.company.isEmpty() ? QStringLiteral("не найдена (ищутся ООО, АО, ПАО, ИП)")
                                             : QStringLiteral("из сохранённого анализа"));
    }
    if (uncertain)
        out.marks << QStringLiteral("без закрывающей кавычки");
    return out;
}

// Returns exactly one line on every path. PreviewExplanation has no row text for the INN, so there
// are no marks to return.
QStringList inn_lines(const Attachment& item, bool by_hand, const ExplainedFields& fields, const Reader& reader,
                      const DocumentReading& reading)
{
    if (by_hand)
        return {BY_HAND};
    if (reader_gave(reading, reading.counterparty.inn, item.company_inn)) {
        // The short wording is used only if the company line really shows the same printed line.
        // The name must therefore be the row's own, and the line number above 0, since two unknown
        // lines of 0 would otherwise look equal.
        const ReadValue& inn = reading.counterparty.inn;
        // Beside the name, the name's line already shows it.
        const bool beside_name = !reading.structured && inn.line > 0 && inn.line == reading.counterparty.name.line &&
                                 reader_gave(reading, reading.counterparty.name, item.company);
        return {QString((beside_name ? QString(QStringLiteral("в той же строке, что и название (строка ") +
                                               QString::number(inn.line) + u')')
                                     : reader.in_form(reading, inn)) +
                        QStringLiteral("; контрольные цифры верны"))};
    }
    if (reading.known() && item.company_inn.isEmpty())
        return {QStringLiteral("не найден (или не прошёл проверку контрольных цифр)")};
    if (fields.inn.origin != Origin::None && fields.fields.inn == item.company_inn)
        return {reader.at(fields.inn)};
    return {item.company_inn.isEmpty() ? QStringLiteral("не найден") : QStringLiteral("из сохранённого анализа")};
}

RowExplanation describe_number_date(const Attachment& item, bool number_by_hand, bool date_by_hand,
                                    const ExplainedFields& fields, const Reader& reader, const DocumentReading& reading)
{
    // The number and the date go through separate chains, each adding exactly one line, so one can
    // be corrected by hand while the other is still traced to the document. In both chains the
    // first case that fits wins, and the saved analysis is the last resort.
    RowExplanation out;
    if (number_by_hand)
        out.lines << QStringLiteral("номер исправлен вручную");
    else if (reader_gave(reading, reading.number, item.document_number))
        out.lines << QString(QStringLiteral("номер ") + reader.in_form(reading, reading.number));
    else if (reading.known() && !reading.number.found() && item.document_number.isEmpty())
        out.lines << QStringLiteral("номера в заголовке нет");
    else if (fields.number.origin != Origin::None && fields.fields.document_number == item.document_number)
        out.lines << QString(QStringLiteral("номер ") + reader.at(fields.number));
    else
        out.lines << (item.document_number.isEmpty() ? QStringLiteral("номер не найден")
                                                     : QStringLiteral("номер из сохранённого анализа"));
    if (date_by_hand)
        out.lines << QStringLiteral("дата исправлена вручную");
    else if (reader_gave(reading, reading.date, item.document_date))
        out.lines << QString(QStringLiteral("дата ") + reader.in_form(reading, reading.date));
    else if (reading.known() && !reading.date.found() && item.document_date.isEmpty())
        out.lines << QStringLiteral("даты в заголовке нет");
    else if (fields.date.origin != Origin::None && fields.fields.document_date == item.document_date)
        out.lines << QString(QStringLiteral("дата ") + reader.at(fields.date));
    else
        out.lines << (item.document_date.isEmpty() ? QStringLiteral("дата не найдена")
                                                   : QStringLiteral("дата из сохранённого анализа"));
    // Both values share one row, so the mark is added once even if both were edited; the lines
    // above tell which of them it was.
    if (number_by_hand || date_by_hand)
        out.marks << BY_HAND;
    return out;
}

// Amount: what the analysis put in rather than read is marked in the row itself.
RowExplanation describe_amount(const Attachment& item, bool by_hand, const ExplainedFields& fields,
                               const Reader& reader, const DocumentReading& reading)
{
    if (by_hand)
        return {{BY_HAND}, {BY_HAND}};
    RowExplanation out;
    // The currency must agree too: a stored 100 USD is not credited to a reading of 100 RUB,
    // because the explanation covers the whole row.
    if (reader_gave(reading, reading.amount, item.amount) && reading.currency == item.currency) {
        out.lines << reader.in_form(reading, reading.amount);
        // A form names its currency somewhere (the total in words, "руб.", the code 643); one that never
        // does was taken for roubles.
        static const QRegularExpression named(QStringLiteral("руб|₽|RUB|USD|EUR|\\b643\\b"),
                                              QRegularExpression::CaseInsensitiveOption |
                                                  QRegularExpression::UseUnicodePropertiesOption);
        // The whole text is searched, not just the total's line, because a form may name its
        // currency far from the sum. The word boundaries keep the digits 643 inside 16430 from
        // counting as the code. A match for none of them marks the row, as in «1500 RUB
        // (предположено)».
        if (!reading.structured && item.currency == QLatin1String("RUB") && !named.match(reader.text).hasMatch()) {
            out.lines << QStringLiteral("валюта в документе не указана — предположены рубли (RUB)");
            out.marks << QStringLiteral("предположено");
        }
        return out;
    }
    const bool same_amount = fields.amount.origin != Origin::None && fields.fields.amount == item.amount &&
                             fields.fields.currency == item.currency;
    if (same_amount) {
        out.lines << reader.at(fields.amount);
        // This flag and the next are independent, so a row can carry both marks, joined as
        // «(предположено; число со следующей строки)».
        if (fields.currency_assumed) {
            out.lines << QStringLiteral("валюта рядом с суммой не указана — предположены рубли (RUB)");
            out.marks << QStringLiteral("предположено");
        }
        if (fields.amount_across_lines) {
            out.lines << QStringLiteral("цифры взяты со следующей строки — проверьте сумму");
            out.marks << QStringLiteral("число со следующей строки");
        }
    } else {
        out.lines << (item.amount.isEmpty() ? QStringLiteral("не найдена (ищутся итого, сумма, total)")
                                            : QStringLiteral("из сохранённого анализа"));
    }
    return out;
}

} // namespace

PreviewEvidence gather_evidence(const Attachment& original, const QString& text,
                                const std::vector<qsizetype>& page_starts,
                                const std::optional<DocumentReading>& structured, bool recognised, bool final,
                                const std::vector<OwnOrganisation>& own)
{
    // An XML reading replaces the document reader only. The field search and the classification
    // below still run, so they can explain values the XML does not account for.
    DocumentReading reading =
        structured ? *structured : read_document(text, original.original_filename, page_starts, own);
    // The order follows the members of PreviewEvidence. The last two are both bool, so swapping
    // them would compile and silently change the notices in explain_preview.
    return {text,
            explain_fields(text, original.original_filename, page_starts),
            explain_classification(original.original_filename, original.subject, text, page_starts),
            std::move(reading),
            recognised,
            final};
}

QString category_row(const Attachment& item)
{
    return QString(item.category + QStringLiteral(" / ") + item.confidence);
}

PreviewExplanation explain_preview(const Attachment& original, const Attachment& item, const PreviewEvidence& evidence,
                                   const HandEdits& by_hand)
{
    const PreviewEvidence& e = evidence;
    // The name and the subject come from original, not item, because the evidence offsets were
    // measured on that record's strings.
    const Reader reader{original.original_filename, original.subject, e.text, e.recognised};
    PreviewExplanation out;
    out.category = category_lines(item, e.decided, e.reading);
    out.company = describe_company(item, by_hand.company, e.fields, reader, e.reading);
    out.inn = inn_lines(item, by_hand.inn, e.fields, reader, e.reading);
    out.number_date = describe_number_date(item, by_hand.number, by_hand.date, e.fields, reader, e.reading);
    out.amount = describe_amount(item, by_hand.amount, e.fields, reader, e.reading);

    out.category_row = category_row(item);
    // Rows are built after the explanations because they carry the marks those collected.
    out.company_row = with_marks(or_dash(item.company), out.company.marks);
    out.number_date_row =
        with_marks(QString(or_dash(item.document_number) + QStringLiteral(" / ") + or_dash(item.document_date)),
                   out.number_date.marks);
    // The currency is left out along with an empty amount, so the row shows a bare dash and not a
    // currency without a number.
    out.amount_row = with_marks(item.amount.isEmpty() ? DASH : QString(item.amount + QLatin1Char(' ') + item.currency),
                                out.amount.marks);

    const auto section = [](const QString& title, const QStringList& lines) {
        return QString(title + QStringLiteral(": ") + lines.join(QStringLiteral("; ")));
    };
    out.sources = {section(QStringLiteral("Категория"), out.category),
                   section(QStringLiteral("Компания"), out.company.lines), section(QStringLiteral("ИНН"), out.inn),
                   section(QStringLiteral("Номер / дата"), out.number_date.lines),
                   section(QStringLiteral("Сумма"), out.amount.lines)};
    // Each notice is put at the front, so the one added later stands higher: for an empty
    // recognised text, the notice about missing text comes above this one.
    if (e.recognised)
        out.sources.prepend(
            QStringLiteral("Текст распознан со скана (OCR): значения «распознано» сверьте с изображением."));
    // The XML case comes first because an e-document has no printed text and would otherwise be
    // reported as not extracted. final holds that notice back until the file has been read, since
    // an empty text before then says nothing about the file.
    if (e.reading.structured)
        out.sources.prepend(QStringLiteral("Электронный документ в формате ФНС: значения прочитаны из XML."));
    else if (e.text.isEmpty() && e.final)
        out.sources.prepend(
            is_image_suffix(lower_suffix(original.staging_path))
                ? QStringLiteral("Текст на изображении не распознаётся: значения ищутся в имени файла и теме.")
                : QStringLiteral("Текст не извлечён: значения ищутся в имени файла и теме."));
    return out;
}

PreviewExcerpt preview_excerpt(const QString& text, const std::vector<qsizetype>& page_starts, bool recognised,
                               const std::optional<DocumentReading>& structured, qsizetype limit)
{
    const std::vector<qsizetype>& pages = page_starts;
    PreviewExcerpt out;
    QString& excerpt = out.text;
    if (recognised)
        excerpt = QStringLiteral("——— распознано со скана (OCR) ———\n");
    // Slot 0 is the text before the first page start, and slot n is page n. With starts {0, 120}
    // and 200 units, slot 0 is empty, page 1 is [0, 120) and page 2 is [120, 200). With no starts,
    // slot 0 is the whole text. The starts must be in ascending order.
    for (size_t page = 0; page <= pages.size() && excerpt.size() < limit; ++page) {
        const qsizetype from = page == 0 ? 0 : pages[page - 1];
        const qsizetype to = page < pages.size() ? pages[page] : text.size();
        if (page > 0 && pages.size() > 1)
            excerpt += QString(QStringLiteral("——— стр. ") + QString::number(page) + QStringLiteral(" ———\n"));
        // The heading and the page marks count towards the limit as well, so the room left is
        // measured from the excerpt's current size.
        qsizetype length = std::min(to - from, limit - excerpt.size());
        // Only a shortened piece can split a surrogate pair. If its last unit is a high surrogate,
        // the low one would be left behind, so the piece ends one unit earlier.
        if (length > 0 && length < to - from && text.at(from + length - 1).isHighSurrogate())
            --length;
        if (length <= 0)
            continue;
        // Must come before the append: excerpt.size() is the place where this piece is about to
        // start, and highlight_spans relies on it.
        out.segments.push_back({from, from + length, excerpt.size()});
        excerpt += text.mid(from, length);
    }
    // With no segments, any text at all has been left out. Otherwise the end of the last segment
    // tells: one ending at 4000 in a text of 5000 gets the ellipsis.
    if (out.segments.empty() ? !text.isEmpty() : out.segments.back().to < text.size())
        excerpt += QStringLiteral("\n…");
    // excerpt refers to out.text, so this replaces everything built so far, the recognition
    // heading included.
    if (structured)
        excerpt = structured_summary(*structured);
    return out;
}

std::vector<HighlightSpan> highlight_spans(const std::vector<ExcerptSegment>& segments, const Attachment& original,
                                           const PreviewEvidence& evidence)
{
    std::vector<HighlightSpan> out;
    const auto highlight = [&](const Provenance& where, const ExcerptMark& mark) {
        if (where.origin != Origin::Text || where.start < 0)
            return;
        // A match is placed by its start, so one that begins beyond the shown part gets no span.
        for (const ExcerptSegment& segment : segments) {
            if (where.start < segment.from || where.start >= segment.to)
                continue;
            // A match that runs past its segment is coloured only up to the segment's end, which
            // keeps the colour off the page mark or the ellipsis that follows.
            const qsizetype end = std::min(where.start + where.length, segment.to);
            // With a segment {120, 200, 150}, a match at 130 of length 10 becomes [160, 170). The
            // colour points to a string literal from the header's marks, so it stays valid after
            // the call.
            out.push_back({segment.at + where.start - segment.from, segment.at + end - segment.from, mark.colour});
        }
    };
    const DocumentReading& read = evidence.reading;
    const ExplainedFields& fields = evidence.fields;
    // Chooses the position to colour: the reader's own if it gave the stored value, otherwise the
    // one from the field search. A reader value with a negative start has no place in the text and
    // also falls back.
    const auto place = [&](const ReadValue& value, const QString& stored, const Provenance& seed) {
        if (!reader_gave(read, value, stored) || value.start < 0)
            return seed;
        Provenance where;
        where.origin = Origin::Text;
        where.start = value.start;
        where.length = value.length;
        return where;
    };
    highlight(place(read.counterparty.name, original.company, fields.company), COMPANY_MARK);
    highlight(place(read.amount, original.amount, fields.amount), AMOUNT_MARK);
    highlight(place(read.date, original.document_date, fields.date), DATE_MARK);
    highlight(place(read.number, original.document_number, fields.number), NUMBER_MARK);
    return out;
}

QString lower_suffix(const QString& path)
{
    // The file name is taken first so that a dot in a folder's name is not read as the start of a
    // suffix.
    return file_suffix(file_name(path)).toLower();
}

bool is_image_suffix(const QString& suffix)
{
    return has_file_trait(suffix, Picture);
}

// What "Открыть" hands to the system: document and picture types only. The system's handler for
// anything else may run it (.hta, .lnk, .jar, .desktop), and the dangerous list cannot name them all.
bool is_viewable_suffix(const QString& suffix)
{
    return has_file_trait(suffix, Viewable);
}

QString staged_open_refusal(const Attachment& item)
{
    // The staged copy is what would be opened, so its suffix decides. Before there is one, the
    // original name stands in, and a refusal by type can still be given ahead of the one about a
    // missing copy.
    const QString suffix = lower_suffix(item.staging_path.isEmpty() ? item.original_filename : item.staging_path);
    // Either sign is enough: a Dangerous status refuses the file whatever its suffix. This comes
    // before the viewable check so that an executable gets its own message and not the general one
    // about types.
    if (item.status == AttachmentStatus::Dangerous || is_dangerous_extension(suffix))
        return QStringLiteral("Исполняемый файл не открывается");
    if (!is_viewable_suffix(suffix))
        return QStringLiteral("Файлы этого типа из Quillby не открываются");
    // isFile() is false for an empty path and for a directory, so both end in this refusal.
    if (!QFileInfo(item.staging_path).isFile())
        return QStringLiteral("Полученная копия не найдена");
    return {};
}

QString read_in_form(const DocumentReading& reading, const ReadValue& value, const QString& text, bool recognised)
{
    // An XML value has no page or line to show, so its label is the whole explanation.
    if (reading.structured)
        return QString(QStringLiteral("из XML (") + value.label + QStringLiteral(")"));
    QString out = QString(QStringLiteral("из формы ") + quoted(form_title(reading.form)));
    if (value.page > 0)
        out += QString(QStringLiteral(", стр. ") + QString::number(value.page));
    if (value.line > 0)
        out += QString(QStringLiteral(", строка ") + QString::number(value.line));
    if (recognised)
        out += QStringLiteral(" (распознано)");
    if (value.start >= 0 && value.start < text.size()) {
        // The whole line holding the value, as printed, so that its label shows too.
        const qsizetype begin = text.lastIndexOf(QLatin1Char('\n'), value.start) + 1;
        // In «Счёт № 5», a line break and «Итого 100», a value at 15 gives begin 9 and end 8 + 10
        // = 18, so the second line is quoted whole. On the first line lastIndexOf gives -1, which
        // makes begin 0; on a last line without a break, end becomes the text's size.
        qsizetype end = text.indexOf(QLatin1Char('\n'), value.start);
        if (end < 0)
            end = text.size();
        // Cut to 160 units after the spaces are folded, so padding between table columns does not
        // use up the length.
        out += QString(QStringLiteral(": ") + quoted(text.mid(begin, end - begin).simplified().left(160)));
    } else if (!value.label.isEmpty()) {
        out += QString(QStringLiteral(", ") + quoted(value.label));
    }
    return out;
}

QString structured_summary(const DocumentReading& reading)
{
    const auto party = [](const char* role, const DocumentParty& p) {
        QString line = QString(QString::fromUtf8(role) + QStringLiteral(": ") + or_dash(p.name.value));
        if (p.inn.found())
            line += QString(QStringLiteral(", ИНН ") + p.inn.value);
        if (p.kpp.found())
            line += QString(QStringLiteral(", КПП ") + p.kpp.value);
        return line;
    };
    // The counterparty's role alone assigns the sides. With any role other than «Продавец», an
    // empty one included, the counterparty is listed as the buyer and own_side as the seller.
    const bool sells = reading.counterparty.role == QStringLiteral("Продавец");
    const DocumentParty& seller = sells ? reading.counterparty : reading.own_side;
    const DocumentParty& buyer = sells ? reading.own_side : reading.counterparty;
    return QStringList{QString(QStringLiteral("Электронный документ (XML): ") + form_title(reading.form)),
                       QString(QStringLiteral("Номер: ") + or_dash(reading.number.value)),
                       QString(QStringLiteral("Дата: ") + or_dash(reading.date.value)),
                       party("Продавец", seller),
                       party("Покупатель", buyer),
                       QString(QStringLiteral("Всего к оплате: ") + or_dash(reading.amount.value) + QLatin1Char(' ') +
                               reading.currency)}
        .join(QLatin1Char('\n'));
}

} // namespace quillby
