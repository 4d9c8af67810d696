#include "gtest_qt.h"
#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/organisations.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace quillby;

namespace {

struct InnCase {
    const char* label;
    QString digits;
    bool valid;
};

void PrintTo(const InnCase& c, std::ostream* os)
{
    *os << c.label;
}

class ValidInn : public ::testing::TestWithParam<InnCase> {};

TEST_P(ValidInn, ChecksLengthDigitsAndCheckDigits)
{
    EXPECT_EQ(valid_inn(GetParam().digits), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidInn,
    ::testing::Values(InnCase{"legal_entity", QStringLiteral("7728123459"), true},
                      InnCase{"legal_entity_other", QStringLiteral("7707083893"), true},
                      InnCase{"legal_entity_check_digit_zero", QStringLiteral("5001007329"), true},
                      InnCase{"legal_entity_wrong_check_digit", QStringLiteral("7728123450"), false},
                      InnCase{"legal_entity_swapped_digits", QStringLiteral("7782123459"), false},
                      InnCase{"person", QStringLiteral("772812345609"), true},
                      InnCase{"person_other", QStringLiteral("502712345651"), true},
                      InnCase{"person_wrong_eleventh", QStringLiteral("772812345619"), false},
                      InnCase{"person_wrong_twelfth", QStringLiteral("772812345600"), false},
                      InnCase{"person_both_wrong", QStringLiteral("502712345678"), false},
                      InnCase{"empty", QString(), false}, InnCase{"nine_digits", QStringLiteral("772812345"), false},
                      InnCase{"eleven_digits", QStringLiteral("77281234590"), false},
                      InnCase{"thirteen_digits", QStringLiteral("7728123456090"), false},
                      InnCase{"letter", QStringLiteral("77281234a9"), false},
                      InnCase{"space_inside", QStringLiteral("7728 23459"), false},
                      InnCase{"padded", QStringLiteral(" 7728123459"), false},
                      InnCase{"fullwidth_digits", QStringLiteral("７７２８１２３４５９"), false},
                      InnCase{"arabic_indic_digits", QStringLiteral("٧٧٢٨١٢٣٤٥٩"), false}),
    [](const auto& info) { return std::string(info.param.label); });

class OrganisationsTest : public ::testing::Test {
protected:
    void set_raw(const char* key, const QString& text)
    {
        db.execute(QStringLiteral("INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)"),
                   {QLatin1String(key), text});
    }

    test::TempRoot root;
    Database db{root.file(QStringLiteral("q.sqlite3"))};
};

QStringList described(const std::vector<OwnOrganisation>& organisations)
{
    QStringList out;
    for (const OwnOrganisation& o : organisations)
        out << QString(o.inn + QLatin1Char('=') + o.name);
    return out;
}

TEST_F(OrganisationsTest, StoresAndListsInOrder)
{
    OwnOrganisations own(db);
    EXPECT_TRUE(own.list().empty());
    own.store({{QStringLiteral("7728123459"), QStringLiteral("ООО «Офис-Тест»")},
               {QStringLiteral("772812345609"), QStringLiteral("ИП Иванов И. И.")}});
    EXPECT_EQ(described(own.list()), (QStringList{QStringLiteral("7728123459=ООО «Офис-Тест»"),
                                                  QStringLiteral("772812345609=ИП Иванов И. И.")}));
    // Kept as the JSON list other tools can read.
    EXPECT_EQ(
        db.query(QStringLiteral("SELECT value FROM settings WHERE key='own_organisations'")).at(0).at(0).toString(),
        QStringLiteral("[{\"inn\": \"7728123459\", \"name\": \"ООО «Офис-Тест»\"}, "
                       "{\"inn\": \"772812345609\", \"name\": \"ИП Иванов И. И.\"}]"));
    own.store({});
    EXPECT_TRUE(own.list().empty());
}

struct RefusedCase {
    const char* label;
    QString inn;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.label;
}

class RefusedOrganisation : public OrganisationsTest, public ::testing::WithParamInterface<RefusedCase> {};

// One bad entry refuses the whole list and keeps the stored one.
TEST_P(RefusedOrganisation, LeavesTheStoredListAlone)
{
    OwnOrganisations own(db);
    own.store({{QStringLiteral("7707083893"), QStringLiteral("ПАО Банк")}});
    EXPECT_TRUE(test::expect_error<InvalidValueError>(
        [&] {
            own.store({{QStringLiteral("7728123459"), QStringLiteral("ООО «Офис-Тест»")},
                       {GetParam().inn, QStringLiteral("ООО «Другая»")}});
        },
        GetParam().message));
    EXPECT_EQ(described(own.list()), QStringList{QStringLiteral("7707083893=ПАО Банк")});
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOrganisation,
                         ::testing::Values(RefusedCase{"check_digits", QStringLiteral("7728123450"),
                                                       "ИНН 7728123450 не проходит проверку контрольных цифр"},
                                           RefusedCase{"person_check_digits", QStringLiteral("772812345600"),
                                                       "ИНН 772812345600 не проходит проверку контрольных цифр"},
                                           RefusedCase{"too_short", QStringLiteral("772812"),
                                                       "ИНН 772812 должен состоять из 10 или 12 цифр"},
                                           RefusedCase{"letters", QStringLiteral("ИНН"),
                                                       "ИНН ИНН должен состоять из 10 или 12 цифр"},
                                           RefusedCase{"empty", QString(), "Не указан ИНН организации ООО «Другая»"}),
                         [](const auto& info) { return std::string(info.param.label); });

struct StoredCase {
    const char* label;
    QString text;
    QStringList listed;
};

void PrintTo(const StoredCase& c, std::ostream* os)
{
    *os << c.label;
}

class StoredOrganisations : public OrganisationsTest, public ::testing::WithParamInterface<StoredCase> {};

// A value written by hand reads as what can be made of it, and never fails the caller.
TEST_P(StoredOrganisations, ReadAsWhatCanBeParsed)
{
    set_raw("own_organisations", GetParam().text);
    EXPECT_EQ(described(OwnOrganisations(db).list()), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredOrganisations,
    ::testing::Values(StoredCase{"not_json", QStringLiteral("{broken"), {}},
                      StoredCase{"an_object", QStringLiteral(R"({"inn": "7728123459", "name": "А"})"), {}},
                      StoredCase{"a_text", QStringLiteral(R"("7728123459")"), {}},
                      StoredCase{"entries_not_objects", QStringLiteral(R"([1, "7728123459", null])"), {}},
                      StoredCase{"members_not_text", QStringLiteral(R"([{"inn": 7728123459, "name": ["А"]}])"), {}},
                      StoredCase{"trimmed",
                                 QStringLiteral(R"([{"inn": " 7728123459 ", "name": " ООО А "}])"),
                                 {QStringLiteral("7728123459=ООО А")}},
                      StoredCase{"good_among_bad",
                                 QStringLiteral(R"([{"x": 1}, {"inn": "7707083893", "name": "Б"}, 5])"),
                                 {QStringLiteral("7707083893=Б")}}),
    [](const auto& info) { return std::string(info.param.label); });

// The own side's ИНН of each document counted, then what likely() offers.
struct TallyCase {
    const char* label;
    std::vector<std::pair<QString, QString>> documents;
    QString offered; // "<inn>=<name>", or empty for nothing
};

void PrintTo(const TallyCase& c, std::ostream* os)
{
    *os << c.label;
}

class Tally : public OrganisationsTest, public ::testing::WithParamInterface<TallyCase> {};

TEST_P(Tally, OffersTheMajorityOfEnoughDocuments)
{
    OwnSideTally tally(db);
    for (const auto& [inn, name] : GetParam().documents)
        tally.count(inn, name);
    const std::optional<OwnOrganisation> likely = tally.likely();
    EXPECT_EQ(likely ? QString(likely->inn + QLatin1Char('=') + likely->name) : QString(), GetParam().offered);
}

const QString OFFICE = QStringLiteral("7728123459");
const QString BANK = QStringLiteral("7707083893");
const QString OFFICE_NAME = QStringLiteral("ООО «Офис-Тест»");

INSTANTIATE_TEST_SUITE_P(
    Table, Tally,
    ::testing::Values(
        TallyCase{"nothing_read", {}, {}},
        TallyCase{"two_documents", {{OFFICE, OFFICE_NAME}, {OFFICE, OFFICE_NAME}}, {}},
        TallyCase{"three_of_three",
                  {{OFFICE, OFFICE_NAME}, {OFFICE, OFFICE_NAME}, {OFFICE, OFFICE_NAME}},
                  QString(OFFICE + QLatin1Char('=') + OFFICE_NAME)},
        TallyCase{"two_of_three",
                  {{OFFICE, OFFICE_NAME}, {BANK, QStringLiteral("ПАО Банк")}, {OFFICE, {}}},
                  QString(OFFICE + QLatin1Char('=') + OFFICE_NAME)},
        TallyCase{"latest_name_kept",
                  {{OFFICE, QStringLiteral("Офис-Тест")},
                   {OFFICE, QStringLiteral(" ООО «Офис-Тест» ")},
                   {OFFICE, QStringLiteral("  ")}},
                  QString(OFFICE + QLatin1Char('=') + OFFICE_NAME)},
        TallyCase{"half_is_no_majority", {{OFFICE, OFFICE_NAME}, {OFFICE, OFFICE_NAME}, {BANK, {}}, {BANK, {}}}, {}},
        TallyCase{
            "documents_without_inn_count", {{OFFICE, OFFICE_NAME}, {OFFICE, OFFICE_NAME}, {{}, {}}, {{}, {}}}, {}},
        TallyCase{"invalid_inn_not_counted",
                  {{QStringLiteral("7728123450"), QStringLiteral("Опечатка")},
                   {QStringLiteral("7728123450"), QStringLiteral("Опечатка")},
                   {QStringLiteral("7728123450"), QStringLiteral("Опечатка")}},
                  {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(OrganisationsTest, UnreadableTallyOffersNothingAndStartsAgain)
{
    set_raw("own_side_tally", QStringLiteral("{broken"));
    OwnSideTally tally(db);
    EXPECT_FALSE(tally.likely().has_value());
    for (int i = 0; i < OwnSideTally::MIN_DOCUMENTS; ++i)
        tally.count(OFFICE, OFFICE_NAME);
    ASSERT_TRUE(tally.likely().has_value());
    EXPECT_EQ(tally.likely()->inn, OFFICE);
}

TEST_F(OrganisationsTest, CounterpartiesAreConfirmedRenamedAndKeepTheirKpp)
{
    Counterparties counterparties(db);
    EXPECT_FALSE(counterparties.find(OFFICE).has_value());
    counterparties.confirm(OFFICE, QStringLiteral("  ООО «Офис-Тест» "), QStringLiteral("772801001"));
    std::optional<Counterparty> found = counterparties.find(OFFICE);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, OFFICE_NAME);
    EXPECT_EQ(found->kpp, QStringLiteral("772801001"));
    EXPECT_EQ(found->last_seen.size(), 19); // "YYYY-MM-DD HH:MM:SS"

    // Renamed without a КПП: the stored one stays. A new КПП replaces it.
    counterparties.confirm(OFFICE, QStringLiteral("Офис-Тест"));
    found = counterparties.find(OFFICE);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, QStringLiteral("Офис-Тест"));
    EXPECT_EQ(found->kpp, QStringLiteral("772801001"));
    counterparties.confirm(OFFICE, QStringLiteral("Офис-Тест"), QStringLiteral("772901001"));
    EXPECT_EQ(counterparties.find(OFFICE)->kpp, QStringLiteral("772901001"));

    // Blanks around a typed ИНН or КПП do not make another counterparty.
    counterparties.confirm(QStringLiteral(" 7728123459 "), QStringLiteral("Офис"), QStringLiteral(" 772801001 "));
    EXPECT_EQ(counterparties.find(QStringLiteral("7728123459\t"))->name, QStringLiteral("Офис"));
    EXPECT_EQ(counterparties.find(OFFICE)->kpp, QStringLiteral("772801001"));

    // Nothing to confirm without an ИНН or a name.
    counterparties.confirm(QString(), QStringLiteral("Без ИНН"));
    counterparties.confirm(BANK, QStringLiteral("   "));
    EXPECT_FALSE(counterparties.find(BANK).has_value());
    EXPECT_FALSE(counterparties.find(QString()).has_value());

    counterparties.confirm(BANK, QStringLiteral("АО Банк"));
    QStringList names;
    for (const Counterparty& c : counterparties.list())
        names << QString(c.inn + QLatin1Char('=') + c.name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("7707083893=АО Банк"), QStringLiteral("7728123459=Офис")}));
}

} // namespace
