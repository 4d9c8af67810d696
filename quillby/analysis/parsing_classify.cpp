#include "quillby/analysis/parsing.h"

#include "quillby/analysis/safety.h"
#include "quillby/base/file_kinds.h"
#include "quillby/base/text.h"

#include <QRegularExpression>

#include <vector>

namespace quillby {

namespace {

constexpr qsizetype CLASSIFY_TEXT_CHARS = 20000;

struct Keyword {
    QString word;
    QRegularExpression whole_word;
};

// One list per KEYWORDS row, in table order. Compiled once per thread: matching shares no state then.
const std::vector<std::vector<Keyword>>& keyword_patterns()
{
    thread_local const std::vector<std::vector<Keyword>> rows = [] {
        std::vector<std::vector<Keyword>> out;
        for (const KeywordRow& row : KEYWORDS) {
            std::vector<Keyword> words;
            for (const char16_t* word : row.words) {
                if (!word)
                    continue;
                const QString text = QString::fromUtf16(word);
                words.push_back(
                    {text, QRegularExpression(QStringLiteral("(?<!\\w)") + QRegularExpression::escape(text) +
                                                  QStringLiteral("(?!\\w)"),
                                              QRegularExpression::UseUnicodePropertiesOption)});
            }
            out.push_back(std::move(words));
        }
        return out;
    }();
    return rows;
}

// Index in `original` of the character whose case folding starts at `folded_at` of fold_case(original).
qsizetype unfolded_index(const QString& original, const QString& folded, qsizetype folded_at)
{
    if (folded.size() == original.size())
        return folded_at;
    qsizetype folded_length = 0;
    for (qsizetype i = 0; i < original.size();) {
        if (folded_length >= folded_at)
            return i;
        const qsizetype width = original.at(i).isHighSurrogate() && i + 1 < original.size() ? 2 : 1;
        folded_length += fold_case(original.mid(i, width)).size();
        i += width;
    }
    return original.size();
}

} // namespace

Classification classify(const QString& filename, const QString& subject, const QString& text)
{
    return explain_classification(filename, subject, text).result;
}

ExplainedClassification explain_classification(const QString& filename, const QString& subject, const QString& text,
                                               const std::vector<qsizetype>& page_starts)
{
    const QString head = left_code_points(text, CLASSIFY_TEXT_CHARS);
    // Case folding maps each character on its own, so folding the parts and joining them gives the
    // folded whole, and the parts stay where a match can be placed.
    const QString folded_name = fold_case(filename);
    const QString folded_subject = fold_case(subject);
    const QString folded_head = fold_case(head);
    const QString search = QString(folded_name + QLatin1Char(' ') + folded_subject + QLatin1Char(' ') + folded_head);
    const auto place = [&](const QRegularExpressionMatch& match) {
        Provenance where;
        qsizetype at = match.capturedStart(0);
        const qsizetype subject_at = folded_name.size() + 1;
        const qsizetype text_at = subject_at + folded_subject.size() + 1;
        const QString* original = &filename;
        const QString* folded = &folded_name;
        where.origin = Origin::FileName;
        if (at >= text_at) {
            where.origin = Origin::Text;
            at -= text_at;
            original = &head;
            folded = &folded_head;
        } else if (at >= subject_at) {
            where.origin = Origin::Subject;
            at -= subject_at;
            original = &subject;
            folded = &folded_subject;
        }
        where.start = unfolded_index(*original, *folded, at);
        where.length = unfolded_index(*original, *folded, at + match.capturedLength(0)) - where.start;
        if (where.origin == Origin::Text)
            where.page = page_at(page_starts, where.start);
        return where;
    };

    ExplainedClassification out;
    const auto& rows = keyword_patterns();
    for (size_t i = 0; i < rows.size(); ++i) {
        for (const Keyword& keyword : rows[i]) {
            const QRegularExpressionMatch match = keyword.whole_word.match(search);
            if (match.isValid() && match.hasMatch()) {
                out.keyword = keyword.word;
                out.where = place(match);
                break;
            }
        }
        if (out.keyword.isEmpty())
            continue;
        // A keyword anywhere in the file name, even inside a longer word, makes the guess sure.
        for (const Keyword& keyword : rows[i])
            if (folded_name.contains(keyword.word)) {
                out.file_name_word = keyword.word;
                break;
            }
        out.result = {QString::fromUtf16(KEYWORDS[i].category),
                      !out.file_name_word.isEmpty() ? QStringLiteral("HIGH") : QStringLiteral("MEDIUM")};
        return out;
    }

    const QString suffix = file_suffix(file_name(filename)).toLower();
    if (const FileKindInfo* kind = file_kind(suffix); kind && *kind->category != u'\0') {
        out.result = {QString::fromUtf16(kind->category), QStringLiteral("HIGH")};
        out.suffix = suffix;
    } else {
        out.result = {QStringLiteral("Other"), QStringLiteral("LOW")};
    }
    return out;
}

} // namespace quillby
