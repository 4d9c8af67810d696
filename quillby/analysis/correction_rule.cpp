#include "quillby/analysis/correction_rule.h"

#include "quillby/analysis/rules.h"

#include <QDir>

#include <algorithm>

namespace quillby {

QString templated(const QString& text, const std::vector<std::pair<QString, QString>>& values)
{
    std::vector<std::pair<QString, QString>> order;
    for (const auto& entry : values)
        if (!entry.second.isEmpty() && !entry.second.startsWith(QLatin1Char('_')))
            order.push_back(entry);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });

    // Which placeholder took each character of text; -1 for text kept as typed.
    std::vector<int> taken(static_cast<std::size_t>(text.size()), -1);
    const auto touches = [&text](qsizetype at) { return at >= 0 && at < text.size() && text[at].isLetterOrNumber(); };
    for (std::size_t v = 0; v < order.size(); ++v) {
        const QString& value = order[v].second;
        for (qsizetype at = text.indexOf(value); at >= 0; at = text.indexOf(value, at + 1)) {
            const qsizetype end = at + value.size();
            if (touches(at - 1) || touches(end))
                continue;
            if (std::any_of(taken.begin() + at, taken.begin() + end, [](int t) { return t >= 0; }))
                continue;
            std::fill(taken.begin() + at, taken.begin() + end, static_cast<int>(v));
        }
    }
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        const int t = taken[static_cast<std::size_t>(i)];
        if (t < 0) {
            out += text[i++];
            continue;
        }
        out += QLatin1Char('{') + order[static_cast<std::size_t>(t)].first + QLatin1Char('}');
        i += order[static_cast<std::size_t>(t)].second.size();
    }
    return out;
}

std::optional<Json> rule_from_correction(const Attachment& item, const QString& root, const QString& folder,
                                         const QString& name)
{
    const QString base = QDir::cleanPath(QDir::fromNativeSeparators(root));
    const QString chosen = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    QString relative;
    if (chosen != base) {
        const QString prefix = base.endsWith(QLatin1Char('/')) ? base : QString(base + QLatin1Char('/'));
        if (!chosen.startsWith(prefix))
            return std::nullopt;
        relative = chosen.mid(prefix.size());
    }
    const QString sender = item.sender.toCaseFolded();
    const QString domain = sender.mid(sender.lastIndexOf(QLatin1Char('@')) + 1);
    if (domain.isEmpty())
        return std::nullopt;

    // The subject is free text: words the user typed that happen to stand in it are meant as typed.
    auto values = context(item);
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](const auto& entry) { return entry.first == QLatin1String("subject"); }),
                 values.end());
    // A value as the document gives it (ООО "Ромашка") becomes its cleaned form (ООО _Ромашка_) only when
    // the name is filed, so the typed text may hold either.
    const std::pair<const char*, QString> raw[] = {
        {"company", item.company}, {"document_number", item.document_number}, {"inn", item.company_inn}};
    for (const auto& [placeholder, value] : raw) {
        const QString text = value.trimmed();
        if (!text.isEmpty())
            values.emplace_back(QString::fromLatin1(placeholder), text);
    }
    Json rule = Json::object();
    rule["name"] = QString(QStringLiteral("Исправление: ") + domain).toStdString();
    rule["conditions"] = Json::object({{"sender_domain", domain.toStdString()}});
    Json actions = Json::object();
    actions["folder"] = templated(relative, values).toStdString();
    actions["rename"] = templated(name, values).toStdString();
    actions["category"] = item.category.toStdString();
    rule["actions"] = actions;
    return rule;
}

} // namespace quillby
