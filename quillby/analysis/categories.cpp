#include "quillby/analysis/categories.h"

#include "quillby/base/text.h"

namespace quillby {

namespace {

QString without_yo(QString text)
{
    return text.replace(QChar(u'ё'), QChar(u'е'));
}

} // namespace

QString category_label(const QString& code)
{
    for (const CategoryLabel& entry : CATEGORY_LABELS)
        if (code == QStringView(entry.code))
            return QString::fromUtf16(entry.label);
    return code;
}

bool names_category(const QString& folded_category, const QString& folded_wanted)
{
    if (folded_category == folded_wanted)
        return true;
    const QString wanted = without_yo(folded_wanted);
    for (const CategoryLabel& entry : CATEGORY_LABELS) {
        if (folded_category != fold_case(QString::fromUtf16(entry.code)))
            continue;
        return wanted == without_yo(fold_case(QString::fromUtf16(entry.label)));
    }
    return false;
}

} // namespace quillby
