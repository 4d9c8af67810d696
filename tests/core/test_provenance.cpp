// Where analysis found each value, what it assumed, and the page boundaries it reads that from.
#include "documents.h"
#include "gtest_qt.h"
#include "quillby/analysis/extraction.h"
#include "quillby/analysis/parsing.h"
#include "quillby/analysis/safety.h"
#include "quillby/filing/processor.h"
#include "temp_root.h"
#include "utf8_text.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <ostream>

using namespace quillby;
using namespace quillby::test;

namespace {

// A value's place written as "<origin>:<matched text>[@page]"; "" when not found.
std::string place(const Provenance& where, const QString& filename, const QString& text, const QString& subject = {})
{
    const QString* source = nullptr;
    std::string origin;
    switch (where.origin) {
    case Origin::None: return {};
    case Origin::FileName:
        source = &filename;
        origin = "name";
        break;
    case Origin::Subject:
        source = &subject;
        origin = "subject";
        break;
    case Origin::Text:
        source = &text;
        origin = "text";
        break;
    }
    std::string out = origin + ":" + source->mid(where.start, where.length).trimmed().toStdString();
    if (where.page > 0)
        out += "@" + std::to_string(where.page);
    return out;
}

struct FieldsCase {
    const char* name;
    const char* filename;
    const char* text;
    std::vector<qsizetype> pages;
    const char* number;
    const char* date;
    const char* amount;
    const char* company;
    bool currency_assumed;
    bool company_unclosed;
    bool amount_across_lines = false;
};

std::ostream& operator<<(std::ostream& out, const FieldsCase& c)
{
    return out << c.name;
}

class ExplainFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(ExplainFields, SaysWhereEachValueCameFromAndWhatWasAssumed)
{
    const FieldsCase& c = GetParam();
    const QString filename = S(c.filename);
    const QString text = S(c.text);
    const ExplainedFields explained = explain_fields(text, filename, c.pages);
    EXPECT_EQ(place(explained.number, filename, text), c.number);
    EXPECT_EQ(place(explained.date, filename, text), c.date);
    EXPECT_EQ(place(explained.amount, filename, text), c.amount);
    EXPECT_EQ(place(explained.company, filename, text), c.company);
    EXPECT_EQ(explained.currency_assumed, c.currency_assumed);
    EXPECT_EQ(explained.company_unclosed, c.company_unclosed);
    EXPECT_EQ(explained.amount_across_lines, c.amount_across_lines);

    // The values themselves are those of extract_fields, always.
    const DocumentFields plain = extract_fields(text, filename);
    EXPECT_EQ(explained.fields.document_number, plain.document_number);
    EXPECT_EQ(explained.fields.document_date, plain.document_date);
    EXPECT_EQ(explained.fields.inn, plain.inn);
    EXPECT_EQ(explained.fields.amount, plain.amount);
    EXPECT_EQ(explained.fields.currency, plain.currency);
    EXPECT_EQ(explained.fields.company, plain.company);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainFields,
    ::testing::Values(
        FieldsCase{"NameWinsOverText",
                   "Счет №15 от 01.02.2024.pdf",
                   "Счет № 99 от 03.04.2025",
                   {},
                   "name:№15",
                   "name:01.02.2024",
                   "",
                   "",
                   false,
                   false},
        FieldsCase{"TextWithPages",
                   "scan.pdf",
                   "ПАО «Газ» счет № А-7\nот 10.04.2024\nИТОГО: 12 500,00 руб.",
                   {0, 21, 35},
                   "text:№ А-7@1",
                   "text:10.04.2024@2",
                   "text:ИТОГО: 12 500,00 руб.@3",
                   "text:ПАО «Газ@1",
                   false,
                   false},
        FieldsCase{"CurrencyDefaulted", "", "total=42", {}, "", "", "text:total=42", "", true, false},
        FieldsCase{"LeadWithoutDigitsIsSkipped",
                   "",
                   "Итого к оплате\nСумма: 100 USD",
                   {},
                   "",
                   "",
                   "text:Сумма: 100 USD",
                   "",
                   false,
                   false},
        FieldsCase{"QuoteNeverClosed",
                   "",
                   "Поставщик ПАО \"Техносфера\nИНН 1234567890",
                   {},
                   "",
                   "",
                   "",
                   "text:ПАО \"Техносфера",
                   false,
                   true},
        FieldsCase{
            "QuoteClosed", "", "Поставщик ООО «Ромашка» и др.", {}, "", "", "", "text:ООО «Ромашка", false, false},
        FieldsCase{"NoQuoteAtAll", "", "ИП Петров", {}, "", "", "", "text:ИП Петров", false, false},
        // A table's header cell followed by the next row's date: the digits come from another line.
        FieldsCase{"AmountFromTheNextLine",
                   "",
                   "Дата Сумма\n01.04.2024 1000",
                   {},
                   "",
                   "text:01.04.2024",
                   "text:Сумма\n01.04",
                   "",
                   true,
                   false,
                   true},
        FieldsCase{"DateThatDoesNotParseHasNoPlace", "", "31-01-24", {}, "", "", "", "", false, false}),
    [](const ::testing::TestParamInfo<FieldsCase>& info) { return std::string(info.param.name); });

struct ClassifyCase {
    const char* name;
    const char* filename;
    const char* subject;
    const char* text;
    const char* category;
    const char* keyword;
    const char* where;
    const char* file_name_word;
    const char* suffix;
};

std::ostream& operator<<(std::ostream& out, const ClassifyCase& c)
{
    return out << c.name;
}

class ExplainClassification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ExplainClassification, NamesTheDecidingWordOrSuffix)
{
    const ClassifyCase& c = GetParam();
    const QString filename = S(c.filename);
    const QString subject = S(c.subject);
    const QString text = S(c.text);
    const ExplainedClassification explained = explain_classification(filename, subject, text, {0, 10});
    const Classification plain = classify(filename, subject, text);
    EXPECT_EQ(explained.result.category, plain.category);
    EXPECT_EQ(explained.result.confidence, plain.confidence);
    EXPECT_EQ(explained.result.category, S(c.category));
    EXPECT_EQ(explained.keyword, S(c.keyword));
    EXPECT_EQ(place(explained.where, filename, text, subject), c.where);
    EXPECT_EQ(explained.file_name_word, S(c.file_name_word));
    EXPECT_EQ(explained.suffix, S(c.suffix));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainClassification,
    ::testing::Values(
        // "act" is a whole word in the subject; inside "contract" it makes the guess sure.
        ClassifyCase{"SubjectWordNameSubstring", "contract.pdf", "act of acceptance", "", "Act", "act", "subject:act",
                     "act", ""},
        ClassifyCase{"FoldedNameKeepsOriginalSpan", "СЧЁТ 5.pdf", "", "", "Invoice", "счёт", "name:СЧЁТ", "счёт", ""},
        ClassifyCase{"TextOnSecondPage", "a.txt", "", "012345678\nАкт сверки", "Act", "акт", "text:Акт@2", "", ""},
        // ß folds to "ss": the text after it still maps back to its own characters.
        ClassifyCase{"LongerFoldingBeforeTheWord", "x.pdf", "", "Straße Report", "Report", "report", "text:Report@1",
                     "", ""},
        ClassifyCase{"Suffix", "report_q1.xlsx", "", "", "Spreadsheet", "", "", "", ".xlsx"},
        ClassifyCase{"Nothing", "scan.doc", "", "", "Other", "", "", "", ""}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.name); });

TEST(PageAt, CountsPagesFromTheirStarts)
{
    const std::vector<qsizetype> starts = {0, 5, 9};
    EXPECT_EQ(page_at({}, 3), 0);
    EXPECT_EQ(page_at(starts, 0), 1);
    EXPECT_EQ(page_at(starts, 4), 1);
    EXPECT_EQ(page_at(starts, 5), 2);
    EXPECT_EQ(page_at(starts, 100), 3);
}

TEST(ExtractDocument, PageStartsPointAtEachPagesText)
{
    TempRoot root;
    const QString pdf = write_file(root.file(QStringLiteral("three.pdf")),
                                   make_pdf({S("Счет № 15"), QString(), QStringLiteral("Total 1 200,00 RUB")}));
    const ExtractedText document = extract_document(pdf);
    EXPECT_EQ(document.text, extract_text(pdf));
    ASSERT_EQ(document.page_starts.size(), 3u);
    EXPECT_EQ(document.page_starts[0], 0);
    EXPECT_TRUE(document.text.mid(document.page_starts[2]).startsWith(QStringLiteral("Total")))
        << document.text.toStdString();

    // A cut keeps only the pages that begin inside the text.
    const ExtractedText cut = extract_document(pdf, 5);
    EXPECT_EQ(cut.text, extract_text(pdf, 5));
    EXPECT_EQ(cut.page_starts, std::vector<qsizetype>{0});

    const QString txt = write_file(root.file(QStringLiteral("a.txt")), "plain");
    EXPECT_TRUE(extract_document(txt).page_starts.empty());
}

TEST(HelperDocument, GivesTheSameTextAndPagesAsInProcess)
{
    TempRoot root;
    const QString pdf = write_file(root.file(QStringLiteral("p.pdf")), make_pdf({S("Акт № 7"), S("стр два")}));
    TextExtractor extractor;
    const ExtractedText helper = extractor.extract_document(pdf);
    const ExtractedText local = extract_document(pdf);
    EXPECT_EQ(helper.text, local.text);
    EXPECT_EQ(helper.page_starts, local.page_starts);
    EXPECT_NE(extractor.helper_pid(), 0);
}

TEST(HelperRender, DrawsTheFirstPageWithinTheBox)
{
    TempRoot root;
    const QString pdf = write_file(root.file(QStringLiteral("p.pdf")), make_pdf({S("Счет № 15 ИТОГО 100")}));
    TextExtractor extractor;
    const PageImage page = extractor.render_first_page(pdf, 300, 400);
    ASSERT_FALSE(page.empty());
    EXPECT_LE(page.width, 300);
    EXPECT_LE(page.height, 400);
    EXPECT_TRUE(page.width >= 295 || page.height >= 395) << page.width << "x" << page.height;
    ASSERT_EQ(page.pixels.size(), qsizetype(page.width) * page.height * 4);
    // White paper with dark text on it.
    int dark = 0;
    for (qsizetype i = 0; i + 3 < page.pixels.size(); i += 4)
        if (quint8(page.pixels[i]) < 128)
            ++dark;
    EXPECT_GT(dark, 20);

    // Not a PDF, or not a document at all: no picture, and the helper stays for the next file.
    const QString broken = write_file(root.file(QStringLiteral("b.pdf")), "%PDF-1.4 nothing else");
    EXPECT_TRUE(extractor.render_first_page(broken, 300, 400).empty());
    const QString txt = write_file(root.file(QStringLiteral("a.txt")), "text");
    EXPECT_TRUE(extractor.render_first_page(txt, 300, 400).empty());
    EXPECT_FALSE(extractor.render_first_page(pdf, 50, 50).empty());
}

TEST(HelperRender, NeverRendersInThisProcess)
{
    TempRoot root;
    const QString pdf = write_file(root.file(QStringLiteral("p.pdf")), make_pdf({QStringLiteral("x")}));
    TextExtractorOptions options;
    options.helper_path = root.file(QStringLiteral("no-such-helper"));
    TextExtractor extractor(options);
    EXPECT_TRUE(extractor.render_first_page(pdf, 300, 400).empty());
    EXPECT_TRUE(extractor.extract_document(pdf).text.isEmpty());
    EXPECT_TRUE(extractor.extract(pdf).isEmpty());
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

TEST(PlanDestination, ChoosesWhatFilingWouldAndFindsTheSameContent)
{
    TempRoot root;
    const QString folder = root.file(QStringLiteral("out"));
    DestinationPlan plan = plan_destination(folder, S("Счет_145.pdf"));
    EXPECT_EQ(plan.destination, plan.wanted);
    EXPECT_FALSE(QFileInfo::exists(folder)) << "planning creates nothing";

    write_file(folder + S("/Счет_145.pdf"), "other content");
    plan = plan_destination(folder + QStringLiteral("/./"), S("Счет_145.pdf"));
    EXPECT_EQ(plan.folder, folder);
    EXPECT_EQ(plan.destination, folder + S("/Счет_145 (1).pdf"));
    // A name with a slash is cleaned the way filing cleans it.
    EXPECT_EQ(file_name(plan_destination(folder, QStringLiteral("a/b.pdf")).wanted),
              sanitize_component(QStringLiteral("a/b.pdf")));

    const QByteArray content = "the document";
    EXPECT_EQ(find_identical(folder, sha256(content), content.size()), QString());
    write_file(folder + QStringLiteral("/same length!"), "the documenX");
    const QString copy = write_file(folder + QStringLiteral("/renamed.pdf"), content);
    EXPECT_EQ(find_identical(folder, sha256(content), content.size()), copy);
    EXPECT_EQ(find_identical(folder, QString(), content.size()), QString());
}

} // namespace
