#include "gtest_qt.h"
#include "quillby/analysis/categories.h"
#include "quillby/analysis/rules.h"
#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/models.h"
#include "quillby/base/repository.h"
#include "temp_root.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <ostream>

using namespace quillby;

namespace {

// The record of the placeholder example: received 1 May 2024, 23:30 UTC.
Attachment example()
{
    Attachment a;
    a.id = 42;
    a.mailbox = QStringLiteral("INBOX");
    a.received_at = parse_iso_datetime(QStringLiteral("2024-05-01T23:30:00+00:00"));
    a.sender = QStringLiteral("Buh@Mail.Example.RU");
    a.subject = QStringLiteral("Re: Счёт");
    a.original_filename = QStringLiteral("Счёт №15: май.PDF");
    a.size = 2048;
    a.category = QStringLiteral("Invoice");
    a.document_number = QStringLiteral("15");
    return a;
}

QString value_of(const std::vector<std::pair<QString, QString>>& values, const char* name)
{
    for (const auto& [key, value] : values) {
        if (key == QLatin1String(name))
            return value;
    }
    ADD_FAILURE() << "no placeholder " << name;
    return {};
}

TEST(Context, GivesTheFourteenValuesInTableOrder)
{
    const auto values = context(example());
    QStringList names;
    QStringList texts;
    for (const auto& [key, value] : values) {
        names << key;
        texts << value;
    }
    EXPECT_EQ(names.join(QLatin1Char(' ')),
              QStringLiteral("YYYY MM DD sender sender_domain subject filename original_filename extension category "
                             "company document_number document_date inn"));
    EXPECT_EQ(texts.join(QLatin1Char('|')),
              QStringLiteral("2024|05|01|buh@mail.example.ru|mail.example.ru|Re_ Счёт|Счёт №15_ май|"
                             "Счёт №15_ май.PDF|pdf|Invoice|_Unknown|15|_2024-05-01|_Unknown"));
}

struct InnCase {
    const char* label;
    QString inn;
    QString value;
};

void PrintTo(const InnCase& c, std::ostream* os)
{
    *os << c.label;
}

class InnPlaceholder : public ::testing::TestWithParam<InnCase> {};

TEST_P(InnPlaceholder, IsTheCounterpartysNumberMadeSafe)
{
    Attachment a = example();
    a.company_inn = GetParam().inn;
    EXPECT_EQ(value_of(context(a), "inn"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InnPlaceholder,
    ::testing::Values(InnCase{"legal_entity", QStringLiteral("7728123459"), QStringLiteral("7728123459")},
                      InnCase{"person", QStringLiteral("500100732259"), QStringLiteral("500100732259")},
                      InnCase{"empty_is_unknown", QString(), QStringLiteral("_Unknown")},
                      InnCase{"separator_replaced", QStringLiteral("77/28"), QStringLiteral("77_28")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Context, FoldsTheSenderFully)
{
    Attachment a = example();
    a.sender = QStringLiteral("STRAßE@Host");
    EXPECT_EQ(value_of(context(a), "sender"), QStringLiteral("strasse@host"));
    a.sender = QStringLiteral("NoAtSign");
    EXPECT_EQ(value_of(context(a), "sender_domain"), QStringLiteral("noatsign"));
    a.sender = QStringLiteral("a@b@Last");
    EXPECT_EQ(value_of(context(a), "sender_domain"), QStringLiteral("last"));
}

TEST(Context, UsesTheStoredUtcDateInAnotherZone)
{
    const QByteArray old_tz = qgetenv("TZ");
    qputenv("TZ", "Europe/Moscow");
    tzset();
    const auto values = context(example()); // 02:30 on 2 May in Moscow
    EXPECT_EQ(value_of(values, "DD"), QStringLiteral("01"));
    EXPECT_EQ(value_of(values, "document_date"), QStringLiteral("_2024-05-01"));
    if (old_tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", old_tz);
    tzset();
}

TEST(Context, RefusesARecordWithoutReceivedTime)
{
    Attachment a = example();
    a.received_at = QDateTime();
    EXPECT_THROW((void)context(a), InvalidValueError);
}

struct ExtensionCase {
    const char* label;
    QString filename;
    QString extension;
};

void PrintTo(const ExtensionCase& c, std::ostream* os)
{
    *os << c.label;
}

class ExtensionPlaceholder : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionPlaceholder, IsTheLowerCasedSuffixWithoutDot)
{
    Attachment a = example();
    a.original_filename = GetParam().filename;
    EXPECT_EQ(value_of(context(a), "extension"), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(Table, ExtensionPlaceholder,
                         ::testing::Values(ExtensionCase{"none", QStringLiteral("README"), QString()},
                                           ExtensionCase{"dot_first", QStringLiteral(".profile"), QString()},
                                           ExtensionCase{"last_only", QStringLiteral("archive.tar.gz"),
                                                         QStringLiteral("gz")},
                                           ExtensionCase{"upper", QStringLiteral("REPORT.PDF"), QStringLiteral("pdf")},
                                           ExtensionCase{"colon_kept", QStringLiteral("a.p:f"), QStringLiteral("p:f")}),
                         [](const auto& info) { return std::string(info.param.label); });

struct RenderCase {
    const char* label;
    QString tmpl;
    QString rendered;
};

void PrintTo(const RenderCase& c, std::ostream* os)
{
    *os << c.label;
}

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, SubstitutesKnownPlaceholdersOnce)
{
    EXPECT_EQ(render_template(GetParam().tmpl, example()), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Render,
    ::testing::Values(
        RenderCase{"default_folder", QStringLiteral("{YYYY}/{MM}"), QStringLiteral("2024/05")},
        RenderCase{"default_name", QStringLiteral("{YYYY}-{MM}-{DD}_{original_filename}"),
                   QStringLiteral("2024-05-01_Счёт №15_ май.PDF")},
        RenderCase{"dialog_folder", QStringLiteral("{category}/{YYYY}/{MM}"), QStringLiteral("Invoice/2024/05")},
        RenderCase{"dialog_name", QStringLiteral("{document_date}_{category}_{document_number}_{company}.{extension}"),
                   QStringLiteral("_2024-05-01_Invoice_15__Unknown.pdf")},
        RenderCase{"inn_in_name", QStringLiteral("{inn}_{document_number}"), QStringLiteral("_Unknown_15")},
        RenderCase{"adjacent", QStringLiteral("{YYYY}{MM}"), QStringLiteral("202405")},
        RenderCase{"doubled_braces", QStringLiteral("{{YYYY}}"), QStringLiteral("{2024}")},
        RenderCase{"digit_in_name", QStringLiteral("{a1}"), QStringLiteral("{a1}")},
        RenderCase{"spaces_in_braces", QStringLiteral("{ YYYY }"), QStringLiteral("{ YYYY }")},
        RenderCase{"unclosed", QStringLiteral("x{YYYY"), QStringLiteral("x{YYYY")},
        RenderCase{"case_sensitive", QStringLiteral("<{yyyy}>"), QStringLiteral("<>")},
        RenderCase{"unknown_name", QStringLiteral("a{foo}b"), QStringLiteral("ab")},
        RenderCase{"empty", QString(), QString()}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Render, InsertsValuesLiterally)
{
    Attachment a = example();
    a.subject = QStringLiteral("{YYYY} \\1 $1");
    EXPECT_EQ(render_template(QStringLiteral("{subject}"), a), QStringLiteral("{YYYY} _1 $1"));
    a.category.clear();
    EXPECT_EQ(render_template(QStringLiteral("{category}"), a), QStringLiteral("_file"));
}

// A record that exercises every condition key.
Attachment matching_item()
{
    Attachment a = example();
    a.sender = QStringLiteral("buh@mail.example.ru");
    a.subject = QStringLiteral("Счёт № 15 от ООО Ромашка, Straße");
    a.original_filename = QStringLiteral("report.Pdf");
    a.company = QStringLiteral("ООО Ромашка");
    a.document_number = QStringLiteral("INV-15");
    a.company_inn = QStringLiteral("7728123459");
    return a;
}

struct MatchCase {
    const char* label;
    const char* conditions;
    bool expected;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.label << ' ' << c.conditions;
}

class Matches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matches, TestsEachConditionAsStored)
{
    const Json conditions = Json::parse(GetParam().conditions);
    EXPECT_EQ(matches(matching_item(), conditions), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Matches,
    ::testing::Values(
        MatchCase{"no_conditions", R"({})", true}, MatchCase{"empty_operand_ignored", R"({"sender_email": ""})", true},
        MatchCase{"null_operand_ignored", R"({"subject_regex": null})", true},
        MatchCase{"unknown_key_fails", R"({"colour": "red"})", false},
        MatchCase{"unknown_key_empty_ignored", R"({"colour": ""})", true},
        MatchCase{"sender_email_folded", R"({"sender_email": "BUH@Mail.example.RU"})", true},
        MatchCase{"sender_email_other", R"({"sender_email": "buh@example.ru"})", false},
        MatchCase{"sender_email_space_not_ignored", R"({"sender_email": " "})", false},
        MatchCase{"domain_exact", R"({"sender_domain": "mail.example.ru"})", true},
        MatchCase{"domain_leading_ats", R"({"sender_domain": "@@Mail.Example.ru"})", true},
        MatchCase{"domain_parent_only", R"({"sender_domain": "example.ru"})", false},
        MatchCase{"domain_partial_label", R"({"sender_domain": "ail.example.ru"})", false},
        MatchCase{"subject_contains_folded", R"({"subject_contains": "СЧЁТ № 15"})", true},
        MatchCase{"subject_contains_full_folding", R"({"subject_contains": "STRASSE"})", true},
        MatchCase{"subject_contains_spaces", R"({"subject_contains": " "})", true},
        MatchCase{"subject_regex_anywhere", R"({"subject_regex": "№\\s*15"})", true},
        MatchCase{"subject_regex_case_insensitive", R"({"subject_regex": "ромашка"})", true},
        MatchCase{"subject_regex_anchored_start", R"({"subject_regex": "^Счёт"})", true},
        MatchCase{"subject_regex_anchored_elsewhere", R"({"subject_regex": "^№"})", false},
        MatchCase{"subject_regex_unicode_word", R"({"subject_regex": "\\bот\\b"})", true},
        MatchCase{"filename_contains", R"({"filename_contains": "REPORT"})", true},
        MatchCase{"filename_regex", R"({"filename_regex": "\\.pdf$"})", true},
        MatchCase{"extension_plain", R"({"extension": "pdf"})", true},
        MatchCase{"extension_dot", R"({"extension": ".pdf"})", true},
        MatchCase{"extension_dots", R"({"extension": "..pdf"})", true},
        MatchCase{"extension_upper", R"({"extension": "PDF"})", true},
        MatchCase{"extension_two_parts", R"({"extension": "tar.gz"})", false},
        MatchCase{"extension_number", R"({"extension": 7})", false},
        MatchCase{"mailbox_folded", R"({"mailbox": "inbox"})", true},
        MatchCase{"min_size_zero", R"({"min_size": 0})", true},
        MatchCase{"min_size_equal", R"({"min_size": 2048})", true},
        MatchCase{"min_size_above", R"({"min_size": 2049})", false},
        MatchCase{"min_size_text", R"({"min_size": " 2048 "})", true},
        MatchCase{"min_size_float_cut", R"({"min_size": 2048.9})", true},
        MatchCase{"max_size_equal", R"({"max_size": 2048})", true},
        MatchCase{"max_size_below", R"({"max_size": "+2047"})", false},
        MatchCase{"max_size_huge_text", R"({"max_size": "99999999999999999999999"})", true},
        MatchCase{"type_folded", R"({"detected_document_type": "INVOICE"})", true},
        MatchCase{"type_other", R"({"detected_document_type": "Act"})", false},
        MatchCase{"type_label", R"({"detected_document_type": "Счёт"})", true},
        MatchCase{"type_label_folded_e", R"({"detected_document_type": "СЧЕТ"})", true},
        MatchCase{"type_other_label", R"({"detected_document_type": "Акт"})", false},
        MatchCase{"type_label_part", R"({"detected_document_type": "Сч"})", false},
        MatchCase{"company_contains", R"({"detected_company": "ромашка"})", true},
        MatchCase{"number_contains_number", R"({"detected_number": 15})", true},
        MatchCase{"number_zero_not_ignored", R"({"detected_number": 0})", false},
        MatchCase{"inn_equal", R"({"detected_inn": "7728123459"})", true},
        MatchCase{"inn_trimmed", R"({"detected_inn": " 7728123459\t"})", true},
        MatchCase{"inn_number", R"({"detected_inn": 7728123459})", true},
        MatchCase{"inn_part_is_not_equal", R"({"detected_inn": "772812345"})", false},
        MatchCase{"inn_other", R"({"detected_inn": "7728123450"})", false},
        MatchCase{"inn_spaces_not_ignored", R"({"detected_inn": "  "})", false},
        MatchCase{"all_must_hold", R"({"sender_email": "buh@mail.example.ru", "extension": "doc"})", false},
        MatchCase{
            "all_three_hold",
            R"({"sender_domain": "mail.example.ru", "detected_company": "ромашка", "detected_inn": "7728123459"})",
            true},
        MatchCase{
            "third_fails",
            R"({"sender_domain": "mail.example.ru", "detected_company": "ромашка", "detected_inn": "7700000000"})",
            false},
        MatchCase{"first_fails_of_three",
                  R"({"detected_document_type": "Акт", "detected_company": "ромашка", "extension": "pdf"})", false},
        MatchCase{"empty_second_ignored", R"({"extension": "pdf", "detected_company": ""})", true},
        MatchCase{"later_bad_operand_unseen", R"({"subject_contains": "nope", "subject_regex": "("})", false},
        MatchCase{"later_bad_size_unseen", R"({"extension": "doc", "min_size": "big"})", false}),
    [](const auto& info) { return std::string(info.param.label); });

class CategoryWords : public ::testing::TestWithParam<CategoryLabel> {};

// Each category is found by its code and by its Russian word, and by no other category's word.
TEST_P(CategoryWords, NameTheTypeCondition)
{
    const QString code = QString::fromUtf16(GetParam().code);
    const QString label = QString::fromUtf16(GetParam().label);
    EXPECT_EQ(category_label(code), label);
    Attachment a = matching_item();
    a.category = code;
    EXPECT_TRUE(matches(a, Json{{"detected_document_type", code.toStdString()}}));
    EXPECT_TRUE(matches(a, Json{{"detected_document_type", label.toUpper().toStdString()}}));
    for (const CategoryLabel& other : CATEGORY_LABELS) {
        if (QStringView(other.code) == code)
            continue;
        EXPECT_FALSE(matches(a, Json{{"detected_document_type", QString::fromUtf16(other.label).toStdString()}}))
            << QString::fromUtf16(other.label).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CategoryWords, ::testing::ValuesIn(CATEGORY_LABELS),
                         [](const auto& info) { return QString::fromUtf16(info.param.code).toStdString(); });

TEST(CategoryWords, LeaveARulesOwnCategoryAsItIs)
{
    EXPECT_EQ(category_label(QStringLiteral("Счета поставщиков")), QStringLiteral("Счета поставщиков"));
    Attachment a = matching_item();
    a.category = QStringLiteral("Счета поставщиков");
    EXPECT_TRUE(matches(a, Json::parse(R"({"detected_document_type": "счета ПОСТАВЩИКОВ"})")));
    EXPECT_FALSE(matches(a, Json::parse(R"({"detected_document_type": "Счёт"})")));
}

TEST(Matches, FileWithoutSuffixMatchesNoExtension)
{
    Attachment a = matching_item();
    a.original_filename = QStringLiteral("README");
    EXPECT_FALSE(matches(a, Json::parse(R"({"extension": "."})")));
    EXPECT_FALSE(matches(a, Json::parse(R"({"extension": "README"})")));
}

struct FailureCase {
    const char* label;
    const char* conditions;
    bool regex_kind;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.label << ' ' << c.conditions;
}

class MatchFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MatchFailure, ReachesTheCaller)
{
    const Json conditions = Json::parse(GetParam().conditions);
    if (GetParam().regex_kind)
        EXPECT_THROW((void)matches(matching_item(), conditions), RegexError);
    else
        EXPECT_THROW((void)matches(matching_item(), conditions), InvalidValueError);
}

INSTANTIATE_TEST_SUITE_P(Table, MatchFailure,
                         ::testing::Values(FailureCase{"invalid_pattern", R"({"subject_regex": "(unclosed"})", true},
                                           FailureCase{"invalid_filename_pattern", R"({"filename_regex": "[a-"})",
                                                       true},
                                           FailureCase{"pattern_not_text", R"({"subject_regex": 5})", false},
                                           FailureCase{"sender_not_text", R"({"sender_email": 5})", false},
                                           FailureCase{"domain_bool", R"({"sender_domain": true})", false},
                                           FailureCase{"contains_array", R"({"filename_contains": ["a"]})", false},
                                           FailureCase{"extension_object", R"({"extension": {"a": 1}})", false},
                                           FailureCase{"size_words", R"({"min_size": "12kb"})", false},
                                           FailureCase{"size_spaces", R"({"max_size": "   "})", false},
                                           FailureCase{"size_bool", R"({"max_size": true})", false},
                                           FailureCase{"inn_bool", R"({"detected_inn": false})", false},
                                           FailureCase{"not_an_object", R"(["sender_email"])", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MatchFailure, InvalidPatternCarriesTheEngineMessage)
{
    const QString engine = QRegularExpression(QStringLiteral("(unclosed")).errorString();
    ASSERT_FALSE(engine.isEmpty());
    try {
        (void)matches(matching_item(), Json::parse(R"({"subject_regex": "(unclosed"})"));
        FAIL() << "no failure";
    } catch (const RegexError& e) {
        EXPECT_EQ(e.message(), engine);
    }
}

TEST(MatchFailure, EngineGivingUpIsAFailureNotANo)
{
    Attachment a = matching_item();
    a.subject = QString(QStringLiteral("a").repeated(40) + QStringLiteral("!"));
    EXPECT_THROW((void)matches(a, Json::parse(R"({"subject_regex": "(a+)+$"})")), RegexError);
}

TEST(RuleCacheTest, CompilesEachPatternOnceAndKeepsRefusingABadOne)
{
    RuleCache cache;
    const QRegularExpression& first = cache.pattern("^inv");
    EXPECT_EQ(&cache.pattern("^inv"), &first);
    EXPECT_TRUE(first.patternOptions().testFlag(QRegularExpression::CaseInsensitiveOption));
    EXPECT_TRUE(first.patternOptions().testFlag(QRegularExpression::UseUnicodePropertiesOption));
    EXPECT_THROW((void)cache.pattern("("), RegexError);
    EXPECT_THROW((void)cache.pattern("("), RegexError);
    EXPECT_EQ(cache.folded("STRAßE"), QStringLiteral("strasse"));
}

Json rule(const char* text)
{
    return Json::parse(text);
}

const QString ROOT = QStringLiteral("/out");

TEST(ApplyRules, NoMatchSuggestsTheDatedDefault)
{
    Attachment a = example();
    a.matched_rule_id = 9;
    apply_rules(a, {rule(R"({"id": 1, "conditions": {"extension": "doc"}, "actions": {"category": "X"}})")}, ROOT);
    EXPECT_EQ(a.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out/2024/05")));
    EXPECT_EQ(a.suggested_name, QStringLiteral("Счёт №15_ май.PDF"));
    EXPECT_EQ(a.category, QStringLiteral("Invoice"));
    EXPECT_EQ(a.matched_rule_id, 9);
    EXPECT_EQ(a.status, AttachmentStatus::New);
}

struct RootCase {
    const char* label;
    QString root;
    const char* folder_action;
    QString expected;
};

void PrintTo(const RootCase& c, std::ostream* os)
{
    *os << c.label;
}

class SuggestedFolder : public ::testing::TestWithParam<RootCase> {};

TEST_P(SuggestedFolder, JoinsUnderTheRoot)
{
    Attachment a = example();
    std::vector<Json> rules;
    if (GetParam().folder_action)
        rules.push_back(Json{{"id", 1}, {"actions", {{"folder", GetParam().folder_action}}}});
    apply_rules(a, rules, GetParam().root);
    EXPECT_EQ(a.suggested_folder, QDir::toNativeSeparators(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuggestedFolder,
    ::testing::Values(RootCase{"default", ROOT, nullptr, QStringLiteral("/out/2024/05")},
                      RootCase{"empty_root", QString(), nullptr, QStringLiteral("2024/05")},
                      RootCase{"root_with_separator", QStringLiteral("/out/"), nullptr, QStringLiteral("/out/2024/05")},
                      RootCase{"empty_folder_is_root", ROOT, "", QStringLiteral("/out")},
                      RootCase{"dot_folder_is_root", ROOT, "./", QStringLiteral("/out")},
                      RootCase{"levels_from_template_only", ROOT, "{subject}/{category}",
                               QStringLiteral("/out/Re_ Счёт/Invoice")},
                      RootCase{"cleaned_components", ROOT, "con/a:b\\...", QStringLiteral("/out/_con/a_b/_folder")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ApplyRules, FirstMatchingRuleFillsTheSuggestions)
{
    Attachment a = example();
    apply_rules(a,
                {rule(R"({"id": 3, "conditions": {"extension": "pdf"}, "actions": {"category": "Счета",
                    "folder": "{category}/{YYYY}/{MM}",
                    "rename": "{document_date}_{category}_{document_number}_{company}.{extension}"}})"),
                 rule(R"({"id": 4, "actions": {"category": "Later"}})")},
                ROOT);
    EXPECT_EQ(a.category, QStringLiteral("Счета"));
    EXPECT_EQ(a.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out/Счета/2024/05")));
    EXPECT_EQ(a.suggested_name, QStringLiteral("_2024-05-01_Счета_15__Unknown.pdf"));
    EXPECT_EQ(a.matched_rule_id, 3);
    EXPECT_EQ(a.status, AttachmentStatus::New);
}

TEST(ApplyRules, RuleWithoutActionsUsesTheDefaults)
{
    Attachment a = example();
    apply_rules(a, {rule(R"({"conditions": {"subject_contains": ""}})")}, ROOT);
    EXPECT_EQ(a.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out/2024/05")));
    EXPECT_EQ(a.suggested_name, QStringLiteral("2024-05-01_Счёт №15_ май.PDF"));
    EXPECT_FALSE(a.matched_rule_id.has_value());
}

struct OrderCase {
    const char* label;
    const char* rules;
    qint64 winner;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.label;
}

class RuleOrder : public ::testing::TestWithParam<OrderCase> {};

// apply_rules and the Inbox's runner must agree on every ordering.
TEST_P(RuleOrder, PicksTheWinner)
{
    std::vector<Json> rules;
    for (const Json& r : Json::parse(GetParam().rules))
        rules.push_back(r);
    Attachment a = example();
    apply_rules(a, rules, ROOT);
    EXPECT_EQ(a.matched_rule_id, GetParam().winner);
    Attachment b = example();
    RuleRunner runner(rules, ROOT);
    runner.apply(b);
    EXPECT_EQ(b.matched_rule_id, GetParam().winner);
    EXPECT_TRUE(runner.failures().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleOrder,
    ::testing::Values(
        OrderCase{"lower_priority_first", R"([{"id": 1, "priority": 100}, {"id": 2, "priority": 5}])", 2},
        OrderCase{"ties_keep_list_order", R"([{"id": 7, "priority": 10}, {"id": 3, "priority": 10}])", 7},
        OrderCase{"absent_priority_is_100", R"([{"id": 1, "priority": 101}, {"id": 2}])", 2},
        OrderCase{"disabled_never_considered", R"([{"id": 1, "enabled": 0}, {"id": 2, "priority": 500}])", 2},
        OrderCase{"enabled_false", R"([{"id": 1, "enabled": false, "priority": 1}, {"id": 2}])", 2},
        OrderCase{"enabled_text_is_true", R"([{"id": 1, "enabled": "no", "priority": 1}, {"id": 2}])", 1},
        OrderCase{"non_matching_skipped", R"([{"id": 1, "priority": 1, "conditions": {"extension": "doc"}},
                                              {"id": 2, "priority": 2}])",
                  2},
        OrderCase{"bad_pattern_after_failing_condition",
                  R"([{"id": 1, "priority": 1, "conditions": {"extension": "doc", "subject_regex": "("}},
                      {"id": 2, "priority": 2}])",
                  2},
        OrderCase{"bad_rule_after_winner_unseen",
                  R"([{"id": 1, "priority": 1}, {"id": 2, "priority": 2, "conditions": {"subject_regex": "("}}])", 1},
        OrderCase{"real_beyond_64_bits_comes_last", R"([{"id": 1, "priority": 1e30}, {"id": 2, "priority": 1}])", 2},
        OrderCase{"negative_before_whole_and_real",
                  R"([{"id": 1, "priority": 1}, {"id": 2, "priority": 1e30}, {"id": 3, "priority": -5}])", 3},
        OrderCase{"huge_negative_real_first", R"([{"id": 1, "priority": -5}, {"id": 2, "priority": -1e30}])", 2},
        OrderCase{"text_priority_is_100", R"([{"id": 1, "priority": 101}, {"id": 2, "priority": "x"}])", 2},
        OrderCase{"text_priority_ties_with_100", R"([{"id": 1, "priority": "x"}, {"id": 2, "priority": 100}])", 1},
        OrderCase{"null_priority_is_100", R"([{"id": 1, "priority": 101}, {"id": 2, "priority": null}])", 2},
        OrderCase{"reals_compare_with_fraction", R"([{"id": 1, "priority": 1.7}, {"id": 2, "priority": 1.2}])", 2},
        OrderCase{"whole_against_real", R"([{"id": 1, "priority": 2}, {"id": 2, "priority": 1.5}])", 2},
        OrderCase{"equal_real_and_whole_tie", R"([{"id": 4, "priority": 3.0}, {"id": 2, "priority": 3}])", 4},
        OrderCase{"whole_beyond_double_precision",
                  R"([{"id": 1, "priority": 9007199254740993}, {"id": 2, "priority": 9007199254740992.0}])", 2},
        OrderCase{"disabled_low_priority_skipped",
                  R"([{"id": 1, "priority": -5, "enabled": 0}, {"id": 2, "priority": 1e30}])", 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ApplyRules, SkipUsesTruthOfItsValue)
{
    for (const auto& [skip, status] :
         std::vector<std::pair<Json, AttachmentStatus>>{{Json("false"), AttachmentStatus::Skipped},
                                                        {Json(true), AttachmentStatus::Skipped},
                                                        {Json(false), AttachmentStatus::New},
                                                        {Json(0), AttachmentStatus::New},
                                                        {Json::array(), AttachmentStatus::New}}) {
        Attachment a = example();
        apply_rules(a, {Json{{"id", 1}, {"actions", {{"skip", skip}}}}}, ROOT);
        EXPECT_EQ(a.status, status) << skip.dump();
    }
}

// A field left empty in the dialog is stored as "": it must change nothing rather than wipe the type
// or name every file "_file".
TEST(ApplyRules, EmptyActionsChangeNothing)
{
    Attachment a = example();
    apply_rules(a, {rule(R"({"id": 1, "actions": {"category": "", "folder": "{category}", "rename": ""}})")}, ROOT);
    EXPECT_EQ(a.category, QStringLiteral("Invoice"));
    EXPECT_EQ(a.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out/Invoice")));
    EXPECT_EQ(a.suggested_name, QStringLiteral("Счёт №15_ май.PDF"));
    EXPECT_EQ(a.matched_rule_id, 1);

    Attachment at_root = example();
    apply_rules(at_root, {rule(R"({"id": 1, "actions": {"folder": "", "category": "Акты"}})")}, ROOT);
    EXPECT_EQ(at_root.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out")));
    EXPECT_EQ(at_root.category, QStringLiteral("Акты"));
}

struct BadFolderCase {
    const char* label;
    const char* folder;
    const char* message;
};

void PrintTo(const BadFolderCase& c, std::ostream* os)
{
    *os << c.label;
}

class BadFolder : public ::testing::TestWithParam<BadFolderCase> {};

TEST_P(BadFolder, FailsAfterTheCategoryIsSet)
{
    Attachment a = example();
    const Json r{{"id", 1}, {"actions", {{"category", "New"}, {"folder", GetParam().folder}}}};
    try {
        apply_rules(a, {r}, ROOT);
        FAIL() << "no failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_EQ(a.category, QStringLiteral("New"));
    EXPECT_EQ(a.suggested_folder, QString());
    EXPECT_EQ(a.suggested_name, QString());
    EXPECT_FALSE(a.matched_rule_id.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, BadFolder,
                         ::testing::Values(BadFolderCase{"parent", "../x", "Parent traversal is forbidden"},
                                           BadFolderCase{"parent_inside", "{YYYY}/../../etc",
                                                         "Parent traversal is forbidden"},
                                           BadFolderCase{"drive", "C:/x", "Absolute paths are forbidden"},
                                           BadFolderCase{"slash", "/x", "Absolute paths are forbidden"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ApplyRules, BadActionsFailOnlyForTheWinner)
{
    Attachment a = example();
    EXPECT_THROW(apply_rules(a, {rule(R"({"id": 1, "actions": []})")}, ROOT), InvalidValueError);
    EXPECT_THROW(apply_rules(a, {rule(R"({"id": 1, "actions": {"folder": 5}})")}, ROOT), InvalidValueError);
    EXPECT_THROW(apply_rules(a, {rule(R"({"id": 1, "conditions": "x"})")}, ROOT), InvalidValueError);
    EXPECT_NO_THROW(apply_rules(
        a, {rule(R"({"id": 1, "conditions": {"extension": "doc"}, "actions": []})"), rule(R"({"id": 2})")}, ROOT));
    EXPECT_EQ(a.matched_rule_id, 2);
}

TEST(ApplyRules, SharedCacheGivesTheSameSuggestions)
{
    const std::vector<Json> rules{rule(R"({"id": 1, "conditions": {"subject_regex": "^Re:"},
                                           "actions": {"folder": "re/{sender_domain}"}})"),
                                  rule(R"({"id": 2, "conditions": {"subject_regex": "счёт"}})")};
    RuleCache cache;
    Attachment first = example();
    Attachment second = example();
    second.subject = QStringLiteral("Fwd: Счёт");
    second.sender = QStringLiteral("x@other.org");
    apply_rules(first, rules, ROOT, cache);
    apply_rules(second, rules, ROOT, cache);
    EXPECT_EQ(first.matched_rule_id, 1);
    EXPECT_EQ(first.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out/re/mail.example.ru")));
    EXPECT_EQ(second.matched_rule_id, 2);
}

TEST(RuleRunnerTest, FailingRuleCountsAsNotMatchingAndIsReportedOnce)
{
    const std::vector<Json> rules{
        rule(R"({"id": 1, "name": "bad", "priority": 1, "conditions": {"subject_regex": "("}})"),
        rule(R"({"id": 2, "priority": 2, "actions": {"category": "Act", "folder": "../x"}})"),
        rule(R"({"id": 3, "priority": 3, "actions": {"folder": "ok"}})")};
    RuleRunner runner(rules, ROOT);
    for (int i = 0; i < 2; ++i) {
        Attachment a = example();
        runner.apply(a);
        EXPECT_EQ(a.matched_rule_id, 3);
        // The rule whose folder failed leaves nothing behind, not even its category.
        EXPECT_EQ(a.category, QStringLiteral("Invoice"));
        EXPECT_EQ(a.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/out/ok")));
    }
    const std::vector<RuleFailure> failures = runner.failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].id, 1);
    EXPECT_EQ(failures[0].name, QStringLiteral("bad"));
    EXPECT_EQ(failures[0].reason, compile_rule_pattern(QStringLiteral("(")).errorString());
    EXPECT_EQ(failures[1].id, 2);
    EXPECT_EQ(failures[1].reason, QStringLiteral("Parent traversal is forbidden"));
}

// The joined gate may only pass over rules that cannot match: the runner suggests what apply_rules does.
TEST(RuleRunnerTest, GateAgreesWithApplyRules)
{
    const std::vector<Json> rules{rule(R"({"id": 1, "conditions": {"subject_regex": "^Договор"}})"),
                                  rule(R"({"id": 2, "conditions": {"subject_regex": "(ab)\\1"}})"),
                                  rule(R"({"id": 3, "conditions": {"subject_regex": "СЧЁТ"}})"),
                                  rule(R"({"id": 4, "conditions": {"filename_regex": "\\.xlsx$"}})"),
                                  rule(R"({"id": 5, "conditions": {"filename_regex": "^scan"}})")};
    RuleRunner runner(rules, ROOT);
    for (const auto& [subject, file] : std::vector<std::pair<const char*, const char*>>{{"договор 1", "a.pdf"},
                                                                                        {"xabab", "a.pdf"},
                                                                                        {"Re: счёт", "a.pdf"},
                                                                                        {"-", "T.XLSX"},
                                                                                        {"-", "Scan1.pdf"},
                                                                                        {"-", "other.pdf"}}) {
        Attachment expected = example();
        expected.subject = QString::fromUtf8(subject);
        expected.original_filename = QString::fromUtf8(file);
        Attachment got = expected;
        apply_rules(expected, rules, ROOT);
        runner.apply(got);
        EXPECT_EQ(got.matched_rule_id, expected.matched_rule_id) << subject << " " << file;
        EXPECT_EQ(got.suggested_folder, expected.suggested_folder) << subject << " " << file;
        EXPECT_EQ(got.suggested_name, expected.suggested_name) << subject << " " << file;
    }
}

// A real priority as any SQL client can store it, read back through the repository: both orderings
// read it as the number it is.
TEST(RuleRunnerTest, StoredRealPriorityKeepsItsValue)
{
    test::TempRoot root;
    Database db(root.file(QStringLiteral("q.sqlite3")));
    db.execute(QStringLiteral("INSERT INTO rules(id,name,priority) VALUES(1,'huge',1e30),(2,'one',1),(3,'text','x')"));
    const std::vector<Row> rows = db.query(QStringLiteral("SELECT priority FROM rules WHERE id=1"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().integer(QStringLiteral("priority")), std::numeric_limits<qint64>::max());

    Repository repo(db);
    const std::vector<Json> rules = repo.rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[1]["priority"], 1e30);
    Attachment a = example();
    apply_rules(a, rules, ROOT);
    EXPECT_EQ(a.matched_rule_id, 2);
    Attachment b = example();
    RuleRunner runner(rules, ROOT);
    runner.apply(b);
    EXPECT_EQ(b.matched_rule_id, 2);

    // With "one" gone, the text counts as 100 and comes before the real, though SQL lists it last.
    db.execute(QStringLiteral("DELETE FROM rules WHERE id=2"));
    Attachment c = example();
    RuleRunner(repo.rules(), ROOT).apply(c);
    EXPECT_EQ(c.matched_rule_id, 3);
}

} // namespace
