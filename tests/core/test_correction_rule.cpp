#include "gtest_qt.h"
#include "quillby/analysis/correction_rule.h"
#include "quillby/analysis/rules.h"
#include "quillby/base/json.h"
#include "quillby/base/models.h"

#include <QDir>

#include <gtest/gtest.h>

#include <ostream>

using namespace quillby;

namespace {

Attachment invoice()
{
    Attachment a;
    a.received_at = parse_iso_datetime(QStringLiteral("2025-03-10T08:00:00+00:00"));
    a.sender = QStringLiteral("Buh@Romashka.RU");
    a.subject = QStringLiteral("Счёт 15");
    a.original_filename = QStringLiteral("scan_0042.pdf");
    a.category = QStringLiteral("Invoice");
    a.company = QStringLiteral("Ромашка");
    a.document_number = QStringLiteral("15");
    a.document_date = QStringLiteral("2025-03-04");
    return a;
}

struct Case {
    const char* typed;
    const char* templated;
};

} // namespace

// Values become placeholders only as whole tokens, longest first, never inside a longer number or word.
TEST(Templated, ReplacesWholeTokensLongestFirst)
{
    auto values = context(invoice());
    values.erase(values.begin() + 5); // the subject "Счёт 15" would take the words below
    ASSERT_EQ(values[5].first, QStringLiteral("filename"));
    const Case cases[] = {
        {"Бухгалтерия/Ромашка/2025", "Бухгалтерия/{company}/{YYYY}"},
        {"Счёт 15 от 2025-03-04.pdf", "Счёт {document_number} от {document_date}.{extension}"},
        {"заказ 202515 и 2025", "заказ 202515 и {YYYY}"},
        {"Ромашкаfoo 15a 03", "Ромашкаfoo 15a {MM}"},
        {"2025-03-10_scan_0042.pdf", "{YYYY}-{MM}-{DD}_{original_filename}"},
        {"scan_0042", "{filename}"},
        {"romashka.ru/Invoice", "{sender_domain}/{category}"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(templated(QString::fromUtf8(c.typed), values), QString::fromUtf8(c.templated)) << c.typed;
}

// A fallback value (an empty company gives _Unknown) is not a value the user typed.
TEST(Templated, LeavesFallbacksAndEmptyValues)
{
    Attachment a = invoice();
    a.company.clear();
    a.document_number.clear();
    EXPECT_EQ(templated(QStringLiteral("_Unknown 15"), context(a)), QStringLiteral("_Unknown 15"));
}

// The rule renders back to what the user chose for this attachment, and to the same pattern for the next.
TEST(RuleFromCorrection, RendersTheCorrectionAgain)
{
    const Attachment a = invoice();
    const QString root = QStringLiteral("/data/out");
    const auto rule = rule_from_correction(a, root, QStringLiteral("/data/out/Бухгалтерия/Ромашка/2025/"),
                                           QStringLiteral("Счёт 15 (заказ 202515).pdf"));
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(json_text((*rule)["conditions"], NonAscii::Keep), QStringLiteral("{\"sender_domain\": \"romashka.ru\"}"));
    EXPECT_EQ(json_text((*rule)["actions"], NonAscii::Keep),
              QStringLiteral("{\"folder\": \"Бухгалтерия/{company}/{YYYY}\", \"rename\": \"Счёт {document_number} "
                             "(заказ 202515).{extension}\", \"category\": \"Invoice\"}"));

    Attachment next = invoice();
    next.sender = QStringLiteral("other@romashka.ru");
    next.received_at = parse_iso_datetime(QStringLiteral("2026-01-05T08:00:00+00:00"));
    next.document_number = QStringLiteral("77");
    apply_rules(next, {*rule}, root);
    EXPECT_EQ(next.suggested_folder, QDir::toNativeSeparators(QStringLiteral("/data/out/Бухгалтерия/Ромашка/2026")));
    EXPECT_EQ(next.suggested_name, QStringLiteral("Счёт 77 (заказ 202515).pdf"));
}

struct CorrectionCase {
    const char* label;
    const char* folder; // below the root
    const char* name;
    const char* folder_template;
    const char* name_template;
};

void PrintTo(const CorrectionCase& c, std::ostream* os)
{
    *os << c.label;
}

class DocumentValues : public ::testing::TestWithParam<CorrectionCase> {};

// The document's own values in a corrected folder and name become placeholders, so the rule files
// the next document of the sender by its values, not by this one's.
TEST_P(DocumentValues, BecomePlaceholders)
{
    Attachment a = invoice();
    a.original_filename = QStringLiteral("doc.pdf");
    a.company = QStringLiteral("ИП Иванов");
    a.document_number = QStringLiteral("161");
    a.company_inn = QStringLiteral("7728123459");
    const CorrectionCase& c = GetParam();
    const auto rule = rule_from_correction(a, QStringLiteral("/data/out"),
                                           QString(QStringLiteral("/data/out/") + QString::fromUtf8(c.folder)),
                                           QString::fromUtf8(c.name));
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(QString::fromStdString((*rule)["actions"]["folder"].get<std::string>()),
              QString::fromUtf8(c.folder_template));
    EXPECT_EQ(QString::fromStdString((*rule)["actions"]["rename"].get<std::string>()),
              QString::fromUtf8(c.name_template));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DocumentValues,
    ::testing::Values(CorrectionCase{"date_number_company", "Счета", "2025-03-04 Счет 161 ИП Иванов.pdf", "Счета",
                                     "{document_date} Счет {document_number} {company}.{extension}"},
                      CorrectionCase{"inn_year_month", "7728123459/2025/03", "161.pdf", "{inn}/{YYYY}/{MM}",
                                     "{document_number}.{extension}"},
                      CorrectionCase{"company_by_name", "ИП Иванов/2025", "Счет 161 от 2025-03-04.pdf",
                                     "{company}/{YYYY}", "Счет {document_number} от {document_date}.{extension}"},
                      CorrectionCase{"typed_words_stay", "Архив", "Счет 1610 Иванову.pdf", "Архив",
                                     "Счет 1610 Иванову.{extension}"}),
    [](const auto& info) { return std::string(info.param.label); });

// A company as the document writes it, quotes and all, is the same placeholder as its cleaned form.
TEST(RuleFromCorrection, KnowsTheCompanyBeforeCleaning)
{
    Attachment a = invoice();
    a.company = QStringLiteral("ООО \"Ромашка\"");
    const QString root = QStringLiteral("/data/out");
    for (const QString& typed : {QStringLiteral("ООО \"Ромашка\" 15.pdf"), QStringLiteral("ООО _Ромашка_ 15.pdf")}) {
        const auto rule = rule_from_correction(a, root, root, typed);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ((*rule)["actions"]["rename"], "{company} {document_number}.{extension}") << typed.toStdString();
        Attachment again = a;
        apply_rules(again, {*rule}, root);
        EXPECT_EQ(again.suggested_name, QStringLiteral("ООО _Ромашка_ 15.pdf"));
    }
}

TEST(RuleFromCorrection, RefusesWhatNoRuleCanExpress)
{
    const Attachment a = invoice();
    const QString name = QStringLiteral("x.pdf");
    EXPECT_FALSE(rule_from_correction(a, QStringLiteral("/data/out"), QStringLiteral("/elsewhere/x"), name));
    EXPECT_FALSE(rule_from_correction(a, QStringLiteral("/data/out"), QStringLiteral("/data/outside"), name));
    Attachment nameless = a;
    nameless.sender = QStringLiteral("buh@");
    EXPECT_FALSE(rule_from_correction(nameless, QStringLiteral("/data/out"), QStringLiteral("/data/out/x"), name));
    const auto at_root = rule_from_correction(a, QStringLiteral("/data/out"), QStringLiteral("/data/out"), name);
    ASSERT_TRUE(at_root.has_value());
    EXPECT_EQ((*at_root)["actions"]["folder"], "");
}
