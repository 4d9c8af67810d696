#include "quillby/analysis/rules.h"

#include "quillby/analysis/categories.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/text.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace quillby {

namespace {

const QString DEFAULT_FOLDER = QStringLiteral("{YYYY}/{MM}");
const QString DEFAULT_NAME = QStringLiteral("{YYYY}-{MM}-{DD}_{original_filename}");
constexpr qint64 DEFAULT_PRIORITY = 100;

enum class Key {
    SenderEmail,
    SenderDomain,
    SubjectContains,
    SubjectRegex,
    FilenameContains,
    FilenameRegex,
    Extension,
    Mailbox,
    MinSize,
    MaxSize,
    DetectedDocumentType,
    DetectedCompany,
    DetectedNumber,
    DetectedInn,
};

std::optional<Key> condition_key(std::string_view name)
{
    static const std::pair<std::string_view, Key> keys[] = {
        {"sender_email", Key::SenderEmail},
        {"sender_domain", Key::SenderDomain},
        {"subject_contains", Key::SubjectContains},
        {"subject_regex", Key::SubjectRegex},
        {"filename_contains", Key::FilenameContains},
        {"filename_regex", Key::FilenameRegex},
        {"extension", Key::Extension},
        {"mailbox", Key::Mailbox},
        {"min_size", Key::MinSize},
        {"max_size", Key::MaxSize},
        {"detected_document_type", Key::DetectedDocumentType},
        {"detected_company", Key::DetectedCompany},
        {"detected_number", Key::DetectedNumber},
        {"detected_inn", Key::DetectedInn},
    };
    for (const auto& [text, key] : keys) {
        if (text == name)
            return key;
    }
    return std::nullopt;
}

QString key_text(const std::string& key)
{
    return QString::fromStdString(key);
}

// The record's case-folded fields, each folded at most once however many rules look at it.
class FoldedItem {
public:
    explicit FoldedItem(const Attachment& item) : m_item(item) {}

    const Attachment& item() const { return m_item; }
    const QString& sender() { return get(m_sender, m_item.sender); }
    const QString& subject() { return get(m_subject, m_item.subject); }
    const QString& filename() { return get(m_filename, m_item.original_filename); }
    const QString& suffix()
    {
        if (!m_suffix)
            m_suffix = fold_case(file_suffix(m_item.original_filename));
        return *m_suffix;
    }
    const QString& mailbox() { return get(m_mailbox, m_item.mailbox); }
    const QString& category() { return get(m_category, m_item.category); }
    const QString& company() { return get(m_company, m_item.company); }
    const QString& number() { return get(m_number, m_item.document_number); }

private:
    static const QString& get(std::optional<QString>& slot, const QString& source)
    {
        if (!slot)
            slot = fold_case(source);
        return *slot;
    }

    const Attachment& m_item;
    std::optional<QString> m_sender, m_subject, m_filename, m_suffix, m_mailbox, m_category, m_company, m_number;
};

const std::string& text_operand(const std::string& key, const Json& operand)
{
    if (!operand.is_string())
        throw InvalidValueError(
            QString(QStringLiteral("Condition ") + key_text(key) + QStringLiteral(" needs a text operand")));
    return operand.get_ref<const std::string&>();
}

// Text as it stands, a number written as decimal text.
std::string text_or_number_operand(const std::string& key, const Json& operand)
{
    switch (operand.type()) {
    case Json::value_t::string: return operand.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(operand.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(operand.get<std::uint64_t>());
    case Json::value_t::number_float: return json_text(operand, NonAscii::Keep).toStdString();
    default:
        throw InvalidValueError(
            QString(QStringLiteral("Condition ") + key_text(key) + QStringLiteral(" needs a text or number operand")));
    }
}

constexpr qint64 MAX_WHOLE = std::numeric_limits<qint64>::max();
constexpr qint64 MIN_WHOLE = std::numeric_limits<qint64>::min();

// A number cut toward zero, or a text holding a decimal integer with whitespace around it. Values
// beyond 64 bits are clamped: no attachment size comes near them, so the comparison stays right.
qint64 whole_number_operand(const std::string& key, const Json& operand)
{
    const auto refuse = [&key, &operand]() {
        return InvalidValueError(QString(QStringLiteral("Condition ") + key_text(key) +
                                         QStringLiteral(" needs a whole number, not ") +
                                         json_text(operand, NonAscii::Keep)));
    };
    switch (operand.type()) {
    case Json::value_t::number_integer: return operand.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        const std::uint64_t value = operand.get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(MAX_WHOLE) ? MAX_WHOLE : static_cast<qint64>(value);
    }
    case Json::value_t::number_float: {
        const double value = std::trunc(operand.get<double>());
        if (!std::isfinite(value))
            throw refuse();
        if (value >= 9.2e18)
            return MAX_WHOLE;
        if (value <= -9.2e18)
            return MIN_WHOLE;
        return static_cast<qint64>(value);
    }
    case Json::value_t::string: {
        const QString text = trim_unicode_space(QString::fromStdString(operand.get<std::string>()));
        qsizetype begin = 0;
        const qsizetype end = text.size();
        bool negative = false;
        if (begin < end && (text.at(begin) == QLatin1Char('+') || text.at(begin) == QLatin1Char('-'))) {
            negative = text.at(begin) == QLatin1Char('-');
            ++begin;
        }
        if (begin == end)
            throw refuse();
        qint64 value = 0;
        bool clamped = false;
        for (qsizetype i = begin; i < end; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c < u'0' || c > u'9')
                throw refuse();
            if (!clamped) {
                if (value > (MAX_WHOLE - (c - u'0')) / 10)
                    clamped = true;
                else
                    value = value * 10 + (c - u'0');
            }
        }
        if (clamped)
            return negative ? MIN_WHOLE : MAX_WHOLE;
        return negative ? -value : value;
    }
    default: throw refuse();
    }
}

std::string without_leading(const std::string& text, char c)
{
    const std::size_t first = text.find_first_not_of(c);
    return first == std::string::npos ? std::string() : text.substr(first);
}

bool regex_found(RuleCache& cache, const std::string& pattern, const QString& subject)
{
    const QRegularExpressionMatch match = cache.pattern(pattern).match(subject);
    // An invalid match is the engine giving up (its match limit), not a "no": say so.
    if (!match.isValid())
        throw RegexError(QString(QStringLiteral("The pattern ") + QString::fromStdString(pattern) +
                                 QStringLiteral(" could not be evaluated (the engine's match limit was reached)")));
    return match.hasMatch();
}

bool holds(Key key, const std::string& name, const Json& operand, FoldedItem& item, RuleCache& cache)
{
    switch (key) {
    case Key::SenderEmail: return item.sender() == cache.folded(text_operand(name, operand));
    case Key::SenderDomain: {
        const QString& domain = cache.folded(without_leading(text_operand(name, operand), '@'));
        const QString& sender = item.sender();
        return sender.size() > domain.size() && sender.endsWith(domain) &&
               sender.at(sender.size() - domain.size() - 1) == QLatin1Char('@');
    }
    case Key::SubjectContains: return item.subject().contains(cache.folded(text_operand(name, operand)));
    case Key::SubjectRegex: return regex_found(cache, text_operand(name, operand), item.item().subject);
    case Key::FilenameContains: return item.filename().contains(cache.folded(text_operand(name, operand)));
    case Key::FilenameRegex: return regex_found(cache, text_operand(name, operand), item.item().original_filename);
    case Key::Extension: {
        const QString& wanted = cache.folded(without_leading(text_or_number_operand(name, operand), '.'));
        const QString& suffix = item.suffix();
        return suffix.size() == wanted.size() + 1 && suffix.startsWith(QLatin1Char('.')) && suffix.endsWith(wanted);
    }
    case Key::Mailbox: return item.mailbox() == cache.folded(text_or_number_operand(name, operand));
    case Key::MinSize: return item.item().size >= whole_number_operand(name, operand);
    case Key::MaxSize: return item.item().size <= whole_number_operand(name, operand);
    case Key::DetectedDocumentType:
        return names_category(item.category(), cache.folded(text_or_number_operand(name, operand)));
    case Key::DetectedCompany: return item.company().contains(cache.folded(text_or_number_operand(name, operand)));
    case Key::DetectedNumber: return item.number().contains(cache.folded(text_or_number_operand(name, operand)));
    case Key::DetectedInn: {
        // A taxpayer number is all digits: equal or not, with no folding; blanks pasted around it do not count.
        const QString wanted = trim_unicode_space(QString::fromStdString(text_or_number_operand(name, operand)));
        return !wanted.isEmpty() && trim_unicode_space(item.item().company_inn) == wanted;
    }
    }
    return false;
}

bool ignored(const Json& operand)
{
    return operand.is_null() || (operand.is_string() && operand.get_ref<const std::string&>().empty());
}

bool conditions_hold(FoldedItem& item, const Json& conditions, RuleCache& cache)
{
    if (!conditions.is_object())
        throw InvalidValueError(QStringLiteral("Rule conditions must be an object"));
    // In stored order, stopping at the first that fails: a later bad operand is never looked at.
    for (const auto& condition : conditions.items()) {
        const Json& operand = condition.value();
        if (ignored(operand))
            continue;
        const std::optional<Key> key = condition_key(condition.key());
        if (!key || !holds(*key, condition.key(), operand, item, cache))
            return false;
    }
    return true;
}

// A rendered relative folder under the root, in the platform's separators.
QString join_under(const QString& root, const QString& relative)
{
    if (relative.isEmpty())
        return QDir::toNativeSeparators(root);
    if (root.isEmpty())
        return QDir::toNativeSeparators(relative);
    const bool ends_with_separator = root.endsWith(QLatin1Char('/')) || root.endsWith(QDir::separator());
    return QDir::toNativeSeparators(ends_with_separator ? QString(root + relative)
                                                        : QString(root + QLatin1Char('/') + relative));
}

// The date of the received time as stored (intake stores UTC); never the local date.
QDate received_date(const Attachment& item)
{
    if (!item.received_at.isValid())
        throw InvalidValueError(QStringLiteral("The attachment has no valid received time"));
    if (item.received_at.timeSpec() == Qt::LocalTime)
        return item.received_at.toUTC().date();
    return item.received_at.date();
}

QString padded(int value, int width)
{
    if (value < 0) // arg puts the sign before the zeros
        return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
    // Every record's default folder needs two of these: without arg's parsing of its pattern.
    QString digits = QString::number(value);
    if (digits.size() < width)
        digits.prepend(QString(width - digits.size(), QLatin1Char('0')));
    return digits;
}

QString render(const QString& tmpl, const std::vector<std::pair<QString, QString>>& values)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_]+)\\}"));
    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(tmpl);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(tmpl).mid(copied, match.capturedStart() - copied);
        const QStringView name = match.capturedView(1);
        for (const auto& [key, value] : values) {
            if (key == name) {
                out += value;
                break;
            }
        }
        copied = match.capturedEnd();
    }
    out += QStringView(tmpl).mid(copied);
    return out;
}

const QString& template_action(const Json& actions, const char* key, const QString& fallback, QString& storage)
{
    const auto it = actions.find(key);
    if (it == actions.end())
        return fallback;
    if (!it->is_string())
        throw InvalidValueError(
            QString(QStringLiteral("Action ") + QLatin1String(key) + QStringLiteral(" needs a text value")));
    storage = QString::fromStdString(it->get<std::string>());
    return storage;
}

// A rule's priority as stored: a whole number, or a real (the column accepts one from any SQL client).
// Absent or not a number counts as the default.
struct Priority {
    bool real = false;
    qint64 whole = DEFAULT_PRIORITY;
    double value = 0;
};

Priority rule_priority(const Json& rule)
{
    const auto it = rule.find("priority");
    if (it == rule.end())
        return {};
    switch (it->type()) {
    case Json::value_t::number_integer: return {false, it->get<std::int64_t>(), 0};
    case Json::value_t::number_unsigned: {
        const std::uint64_t value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(MAX_WHOLE))
            return {false, static_cast<qint64>(value), 0};
        return {true, 0, static_cast<double>(value)};
    }
    case Json::value_t::number_float: {
        const double value = it->get<double>();
        if (std::isnan(value))
            return {};
        return {true, 0, value};
    }
    default: return {};
    }
}

// -1, 0 or 1 as the whole number is below, equal to or above the real, compared exactly (a cast
// either way would round or overflow).
int compare_whole_real(qint64 whole, double real)
{
    constexpr double TWO_63 = 9223372036854775808.0;
    if (real >= TWO_63)
        return -1;
    if (real < -TWO_63)
        return 1;
    const double cut = std::trunc(real); // within the 64-bit range: the cast is exact
    const qint64 cut_whole = static_cast<qint64>(cut);
    if (whole != cut_whole)
        return whole < cut_whole ? -1 : 1;
    const double fraction = real - cut;
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

bool comes_before(const Priority& a, const Priority& b)
{
    if (!a.real && !b.real)
        return a.whole < b.whole;
    if (a.real && b.real)
        return a.value < b.value;
    if (!a.real)
        return compare_whole_real(a.whole, b.value) < 0;
    return compare_whole_real(b.whole, a.value) > 0;
}

// The rules that take part, in the order they are tried: enabled ones (absent counts as enabled) by
// priority ascending, ties in list order. The one ordering of apply_rules and RuleRunner.
std::vector<const Json*> evaluation_order(const std::vector<Json>& rules)
{
    std::vector<std::pair<Priority, const Json*>> order;
    order.reserve(rules.size());
    for (const Json& rule : rules) {
        const auto enabled = rule.find("enabled");
        if (enabled == rule.end() || json_truthy(*enabled))
            order.emplace_back(rule_priority(rule), &rule);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return comes_before(a.first, b.first); });
    std::vector<const Json*> out;
    out.reserve(order.size());
    for (const auto& entry : order)
        out.push_back(entry.second);
    return out;
}

std::optional<qint64> rule_id(const Json& rule)
{
    const auto it = rule.find("id");
    if (it == rule.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

bool rule_holds(FoldedItem& item, const Json& rule, RuleCache& cache)
{
    const auto conditions = rule.find("conditions");
    return conditions == rule.end() || conditions_hold(item, *conditions, cache);
}

// Fills the suggestions from a matching rule's actions. A failure at the folder leaves the category
// already set.
void apply_actions(Attachment& item, const Json& rule, const QString& default_root)
{
    static const Json no_actions = Json::object();
    const auto found = rule.find("actions");
    const Json& actions = found == rule.end() ? no_actions : *found;
    if (!actions.is_object())
        throw InvalidValueError(QStringLiteral("Rule actions must be an object"));
    // A field the user left empty keeps what is there: the detected type, the name as received.
    const auto category = actions.find("category");
    if (category != actions.end()) {
        if (!category->is_string())
            throw InvalidValueError(QStringLiteral("Action category needs a text value"));
        if (const std::string& text = category->get_ref<const std::string&>(); !text.empty())
            item.category = QString::fromStdString(text);
    }
    QString folder_storage;
    QString name_storage;
    const QString& folder_template = template_action(actions, "folder", DEFAULT_FOLDER, folder_storage);
    const QString& name_template = template_action(actions, "rename", DEFAULT_NAME, name_storage);
    const auto values = context(item);
    const QString relative = safe_relative_path(render(folder_template, values));
    const QString name = name_template.isEmpty() ? sanitize_component(item.original_filename)
                                                 : sanitize_component(render(name_template, values));
    item.suggested_folder = join_under(default_root, relative);
    item.suggested_name = name;
    item.matched_rule_id = rule_id(rule);
    const auto skip = actions.find("skip");
    if (skip != actions.end() && json_truthy(*skip))
        item.status = AttachmentStatus::Skipped;
}

// The dated default when no rule matches.
Attachment& suggest_default(Attachment& item, const QString& default_root)
{
    const QDate date = received_date(item);
    item.suggested_folder =
        join_under(default_root, QString(padded(date.year(), 4) + QLatin1Char('/') + padded(date.month(), 2)));
    item.suggested_name = sanitize_component(item.original_filename);
    return item;
}

} // namespace

QRegularExpression compile_rule_pattern(const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
}

const QRegularExpression& RuleCache::pattern(const std::string& text)
{
    auto it = m_patterns.find(text);
    if (it == m_patterns.end()) {
        QRegularExpression re = compile_rule_pattern(QString::fromStdString(text));
        if (re.isValid())
            re.optimize();
        it = m_patterns.emplace(text, std::move(re)).first;
    }
    if (!it->second.isValid())
        throw RegexError(it->second.errorString());
    return it->second;
}

const QString& RuleCache::folded(const std::string& text)
{
    auto it = m_folded.find(text);
    if (it == m_folded.end())
        it = m_folded.emplace(text, fold_case(QString::fromStdString(text))).first;
    return it->second;
}

std::vector<std::pair<QString, QString>> context(const Attachment& item)
{
    const QDate date = received_date(item);
    const QString sender = fold_case(item.sender);
    const qsizetype at = sender.lastIndexOf(QLatin1Char('@'));
    const QString domain = at < 0 ? sender : sender.mid(at + 1);
    const QString file = QStringLiteral("file");
    const QString unknown = QStringLiteral("Unknown");
    return {
        {QStringLiteral("YYYY"), padded(date.year(), 4)},
        {QStringLiteral("MM"), padded(date.month(), 2)},
        {QStringLiteral("DD"), padded(date.day(), 2)},
        {QStringLiteral("sender"), sanitize_component(sender, file)},
        {QStringLiteral("sender_domain"), sanitize_component(domain, file)},
        {QStringLiteral("subject"), sanitize_component(item.subject, file)},
        {QStringLiteral("filename"), sanitize_component(file_stem(item.original_filename), file)},
        {QStringLiteral("original_filename"), sanitize_component(item.original_filename, file)},
        {QStringLiteral("extension"), file_suffix(item.original_filename).mid(1).toLower()},
        {QStringLiteral("category"), sanitize_component(item.category, file)},
        {QStringLiteral("company"), sanitize_component(item.company, unknown)},
        {QStringLiteral("document_number"), sanitize_component(item.document_number, unknown)},
        {QStringLiteral("document_date"),
         sanitize_component(item.document_date, date.toString(QStringLiteral("yyyy-MM-dd")))},
        {QStringLiteral("inn"), sanitize_component(item.company_inn, unknown)},
    };
}

QString render_template(const QString& tmpl, const Attachment& item)
{
    return render(tmpl, context(item));
}

bool matches(const Attachment& item, const Json& conditions)
{
    RuleCache cache;
    return matches(item, conditions, cache);
}

bool matches(const Attachment& item, const Json& conditions, RuleCache& cache)
{
    FoldedItem folded(item);
    return conditions_hold(folded, conditions, cache);
}

Attachment& apply_rules(Attachment& item, const std::vector<Json>& rules, const QString& default_root)
{
    RuleCache cache;
    return apply_rules(item, rules, default_root, cache);
}

Attachment& apply_rules(Attachment& item, const std::vector<Json>& rules, const QString& default_root, RuleCache& cache)
{
    for (const Json& rule : rules) {
        if (!rule.is_object())
            throw InvalidValueError(QStringLiteral("A rule must be an object"));
    }
    FoldedItem folded(item);
    for (const Json* rule : evaluation_order(rules)) {
        if (rule_holds(folded, *rule, cache)) {
            apply_actions(item, *rule, default_root);
            return item;
        }
    }
    return suggest_default(item, default_root);
}

namespace {

// A pattern can join a combined alternation "(?:a)|(?:b)" without changing what it matches only
// when nothing in it depends on its place: no group numbers or names, no verbs, no option or
// quoting constructs that could run past its own end.
bool combinable(const QString& pattern)
{
    static const QRegularExpression unsafe(QStringLiteral(R"(\\[1-9gkQ]|\(\*|\(\?(?!:|=|!|<=|<!))"));
    return !pattern.isEmpty() && !unsafe.match(pattern).hasMatch();
}

// True when the gate proves that none of its patterns occurs in the text.
bool closed(const std::optional<QRegularExpression>& gate, const QString& text)
{
    if (!gate)
        return false;
    const QRegularExpressionMatch match = gate->match(text);
    return match.isValid() && !match.hasMatch();
}

} // namespace

RuleRunner::RuleRunner(std::vector<Json> rules, QString default_root)
    : m_store(std::move(rules)), m_root(std::move(default_root))
{
    // Pointers into m_store, which no longer changes.
    for (const Json* rule : evaluation_order(m_store)) {
        Entry entry{rule, Field::None, {}};
        entry.gate = gate_of(*rule, entry.pattern);
        m_entries.push_back(std::move(entry));
    }
    m_subject_gate = combined(Field::Subject);
    m_filename_gate = combined(Field::Filename);
}

Attachment& RuleRunner::apply(Attachment& item)
{
    const bool subject_closed = closed(m_subject_gate, item.subject);
    const bool filename_closed = closed(m_filename_gate, item.original_filename);
    FoldedItem folded(item);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        if ((entry.gate == Field::Subject && subject_closed) || (entry.gate == Field::Filename && filename_closed))
            continue;
        try {
            if (!entry.rule->is_object())
                throw InvalidValueError(QStringLiteral("A rule must be an object"));
            if (!rule_holds(folded, *entry.rule, m_cache))
                continue;
            // A rule failing half-way (its folder, after its category) must leave no trace.
            const Attachment before = item;
            try {
                apply_actions(item, *entry.rule, m_root);
                return item;
            } catch (...) {
                item = before;
                throw;
            }
        } catch (const std::exception& e) {
            note(i, e);
        }
    }
    return suggest_default(item, m_root);
}

std::vector<RuleFailure> RuleRunner::failures() const
{
    std::vector<RuleFailure> out;
    out.reserve(m_failures.size());
    for (const auto& [entry, failure] : m_failures)
        out.push_back(failure);
    return out;
}

// The first condition that rule matching will test, when it is a valid, joinable pattern.
RuleRunner::Field RuleRunner::gate_of(const Json& rule, QString& pattern_out)
{
    if (!rule.is_object())
        return Field::None;
    const auto conditions = rule.find("conditions");
    if (conditions == rule.end() || !conditions->is_object())
        return Field::None;
    for (const auto& condition : conditions->items()) {
        const Json& operand = condition.value();
        if (ignored(operand))
            continue;
        const std::string& key = condition.key();
        const Field field = key == "subject_regex"    ? Field::Subject
                            : key == "filename_regex" ? Field::Filename
                                                      : Field::None;
        if (field == Field::None || !operand.is_string())
            return Field::None;
        const std::string& text = operand.get_ref<const std::string&>();
        const QString pattern = QString::fromStdString(text);
        if (!combinable(pattern))
            return Field::None;
        try {
            (void)m_cache.pattern(text); // compiled here once, and reused by matching
        } catch (const RegexError&) {
            return Field::None;
        }
        pattern_out = pattern;
        return field;
    }
    return Field::None;
}

std::optional<QRegularExpression> RuleRunner::combined(Field field) const
{
    QStringList parts;
    for (const Entry& entry : m_entries) {
        if (entry.gate == field)
            parts << QString(QStringLiteral("(?:") + entry.pattern + QLatin1Char(')'));
    }
    if (parts.size() < 2)
        return std::nullopt; // one pattern alone gains nothing from a gate
    QRegularExpression re = compile_rule_pattern(parts.join(QLatin1Char('|')));
    if (!re.isValid())
        return std::nullopt;
    re.optimize();
    return re;
}

void RuleRunner::note(std::size_t entry, const std::exception& e)
{
    if (m_failures.count(entry))
        return;
    const Json& rule = *m_entries[entry].rule;
    RuleFailure failure;
    failure.id = rule_id(rule);
    if (rule.is_object()) {
        const auto name = rule.find("name");
        if (name != rule.end() && name->is_string())
            failure.name = QString::fromStdString(name->get<std::string>());
    }
    failure.reason = QString::fromUtf8(e.what());
    m_failures.emplace(entry, std::move(failure));
}

} // namespace quillby
