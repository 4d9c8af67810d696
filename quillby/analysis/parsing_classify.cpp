#include "quillby/analysis/parsing.h"

#include "quillby/analysis/safety.h"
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

} // namespace

Classification classify(const QString& filename, const QString& subject, const QString& text)
{
    const QString search = fold_case(QString(filename + QLatin1Char(' ') + subject + QLatin1Char(' ') +
                                             left_code_points(text, CLASSIFY_TEXT_CHARS)));
    const auto& rows = keyword_patterns();
    for (size_t i = 0; i < rows.size(); ++i) {
        bool found = false;
        for (const Keyword& keyword : rows[i]) {
            const QRegularExpressionMatch match = keyword.whole_word.match(search);
            if (match.isValid() && match.hasMatch()) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        // A keyword anywhere in the file name, even inside a longer word, makes the guess sure.
        const QString folded_name = fold_case(filename);
        for (const Keyword& keyword : rows[i])
            if (folded_name.contains(keyword.word))
                return {QString::fromUtf16(KEYWORDS[i].category), QStringLiteral("HIGH")};
        return {QString::fromUtf16(KEYWORDS[i].category), QStringLiteral("MEDIUM")};
    }

    const QString suffix = file_suffix(file_name(filename)).toLower();
    if (suffix == QLatin1String(".csv") || suffix == QLatin1String(".xls") || suffix == QLatin1String(".xlsx"))
        return {QStringLiteral("Spreadsheet"), QStringLiteral("HIGH")};
    if (suffix == QLatin1String(".jpg") || suffix == QLatin1String(".jpeg") || suffix == QLatin1String(".png"))
        return {QStringLiteral("Image"), QStringLiteral("HIGH")};
    return {QStringLiteral("Other"), QStringLiteral("LOW")};
}

} // namespace quillby
