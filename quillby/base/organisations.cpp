/*
 * Checks Russian taxpayer numbers and keeps three stores on one database: the user's own
 * organisations, a tally of who stood on the user's side of documents, and confirmed
 * counterparties. The first two live as JSON values in settings, the third in an SQL table.
 * valid_inn() is the gate between them: it decides what the organisation list may store, which
 * numbers the tally counts and which one likely() may offer. Stored JSON is treated as possibly
 * damaged, so reading falls back to an empty result and counting starts afresh instead of failing.
 */
#include "quillby/base/organisations.h"

#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/settings.h"
#include "quillby/base/text.h"

#include <algorithm>
#include <array>

namespace quillby {

namespace {

// The check digit over the first weights.size() digits.
template <std::size_t N>
int check_digit(QStringView digits, const std::array<int, N>& weights)
{
    // For 123456789 under the ten-digit weights the sum is 279, and 279 % 11 = 4, so 1234567894 is
    // valid. A remainder of 10 becomes 0 through the second modulo, because one digit has to hold
    // it.
    int sum = 0;
    for (std::size_t i = 0; i < N; ++i)
        sum += weights[i] * (digits.at(qsizetype(i)).unicode() - u'0');
    return sum % 11 % 10;
}

} // namespace

bool valid_inn(QStringView digits)
{
    // The length is settled first, as the fixed positions read below must exist.
    if (digits.size() != 10 && digits.size() != 12)
        return false;
    // Just the ASCII digits pass, which keeps every value of the subtraction below within 0 to 9.
    for (const QChar c : digits)
        if (c < u'0' || c > u'9')
            return false;
    const auto at = [&](qsizetype i) { return digits.at(i).unicode() - u'0'; };
    if (digits.size() == 10)
        return check_digit(digits, std::array{2, 4, 10, 3, 5, 9, 4, 6, 8}) == at(9);
    // The eleventh digit covers the first ten, and the twelfth covers the first eleven, so it also
    // depends on the check digit before it.
    return check_digit(digits, std::array{7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == at(10) &&
           check_digit(digits, std::array{3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == at(11);
}

OwnOrganisations::OwnOrganisations(Database& db) : m_db(db) {}

std::vector<OwnOrganisation> OwnOrganisations::parse(const Json& value)
{
    std::vector<OwnOrganisation> out;
    if (!value.is_array())
        return out;
    for (const Json& entry : value) {
        if (!entry.is_object())
            continue;
        OwnOrganisation organisation{json_text_member(entry, "inn").trimmed(),
                                     json_text_member(entry, "name").trimmed()};
        // One filled field is enough to keep an entry, so a list read back may hold an
        // organisation that store() would refuse.
        if (!organisation.inn.isEmpty() || !organisation.name.isEmpty())
            out.push_back(organisation);
    }
    return out;
}

Json OwnOrganisations::to_json(const std::vector<OwnOrganisation>& organisations)
{
    Json out = Json::array();
    for (const OwnOrganisation& organisation : organisations)
        out.push_back(Json{{"inn", organisation.inn.toStdString()}, {"name", organisation.name.toStdString()}});
    return out;
}

std::vector<OwnOrganisation> OwnOrganisations::list()
{
    try {
        return parse(Settings(m_db).value(SettingKey::OwnOrganisations));
    } catch (const InvalidValueError&) {
        return {}; // a value that is not JSON reads as none set
    }
}

// Every entry is checked before anything is written, so one bad entry leaves the stored list as it
// was. Blanks around a number are not trimmed here and make it fail.
void OwnOrganisations::store(const std::vector<OwnOrganisation>& organisations)
{
    for (const OwnOrganisation& organisation : organisations) {
        if (valid_inn(organisation.inn))
            continue;
        // Said the way the user can act on: what is missing, what is malformed, what is mistyped.
        if (organisation.inn.isEmpty())
            throw InvalidValueError(organisation.name.isEmpty()
                                        ? QStringLiteral("Не указан ИНН организации")
                                        : QString(QStringLiteral("Не указан ИНН организации ") + organisation.name));
        const bool digits_only = std::all_of(organisation.inn.cbegin(), organisation.inn.cend(),
                                             [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!digits_only || (organisation.inn.size() != 10 && organisation.inn.size() != 12))
            throw InvalidValueError(QString(QStringLiteral("ИНН ") + organisation.inn +
                                            QStringLiteral(" должен состоять из 10 или 12 цифр")));
        // Length and characters were ruled out above, so the check digits are the one cause left.
        throw InvalidValueError(QString(QStringLiteral("ИНН ") + organisation.inn +
                                        QStringLiteral(" не проходит проверку контрольных цифр")));
    }
    Settings(m_db).set_value(SettingKey::OwnOrganisations, to_json(organisations));
}

OwnSideTally::OwnSideTally(Database& db) : m_db(db) {}

// Reads the whole tally, changes it and writes it back, so two counts must not interleave. The
// document total rises even when inn is empty or invalid; such documents lower every
// organisation's share in likely().
void OwnSideTally::count(const QString& inn, const QString& name)
{
    Json tally;
    try {
        tally = Settings(m_db).value(SettingKey::OwnSideTally);
    } catch (const InvalidValueError&) {
        tally = Json::object(); // an unreadable tally starts again
    }
    // The lookups by key below need an object, so valid JSON of another kind is dropped as well.
    if (!tally.is_object())
        tally = Json::object();
    const Json documents = tally.value("documents", Json(0));
    // A total that is missing or not an integer counts as 0, making this document the first.
    tally["documents"] = (documents.is_number_integer() ? documents.get<qint64>() : 0) + 1;
    if (!tally.contains("inns") || !tally["inns"].is_object())
        tally["inns"] = Json::object();
    if (valid_inn(inn)) {
        Json& entry = tally["inns"][inn.toStdString()];
        if (!entry.is_object())
            entry = Json::object();
        const Json seen = entry.value("count", Json(0));
        entry["count"] = (seen.is_number_integer() ? seen.get<qint64>() : 0) + 1;
        // A blank name leaves the one recorded by an earlier document in place.
        const QString clean = trim_unicode_space(name);
        if (!clean.isEmpty())
            entry["name"] = clean.toStdString();
    }
    Settings(m_db).set_value(SettingKey::OwnSideTally, tally);
}

std::optional<OwnOrganisation> OwnSideTally::likely()
{
    Json tally;
    try {
        tally = Settings(m_db).value(SettingKey::OwnSideTally);
    } catch (const InvalidValueError&) {
        return std::nullopt;
    }
    if (!tally.is_object() || !tally.contains("inns") || !tally["inns"].is_object())
        return std::nullopt;
    const Json documents = tally.value("documents", Json(0));
    const qint64 total = documents.is_number_integer() ? documents.get<qint64>() : 0;
    // Without this floor a single document would already give its organisation a share of 100
    // percent.
    if (total < MIN_DOCUMENTS)
        return std::nullopt;
    // A document adds to at most one number, so in a tally built by count() no two entries can
    // both pass half and the order of the walk does not matter. Doubling avoids a rounded
    // division: 3 of 5 passes as 6 > 5, while 2 of 4 fails as 4 > 4.
    for (const auto& [inn, entry] : tally["inns"].items()) {
        if (!entry.is_object())
            continue;
        const Json seen = entry.value("count", Json(0));
        if (seen.is_number_integer() && seen.get<qint64>() * 2 > total && valid_inn(QString::fromStdString(inn)))
            return OwnOrganisation{QString::fromStdString(inn), json_text_member(entry, "name")};
    }
    return std::nullopt;
}

Counterparties::Counterparties(Database& db) : m_db(db) {}

std::optional<Counterparty> Counterparties::find(const QString& inn)
{
    // Trimmed just as confirm() trims its key, otherwise a pasted number with a blank would miss
    // its row.
    const QString key = trim_unicode_space(inn);
    if (key.isEmpty())
        return std::nullopt;
    const std::vector<Row> rows =
        m_db.query(QStringLiteral("SELECT inn,name,kpp,last_seen FROM counterparties WHERE inn=?"), {key});
    if (rows.empty())
        return std::nullopt;
    const Row& r = rows.front();
    return Counterparty{r.text(QStringLiteral("inn")), r.text(QStringLiteral("name")), r.text(QStringLiteral("kpp")),
                        r.text(QStringLiteral("last_seen"))};
}

void Counterparties::confirm(const QString& inn, const QString& name, const QString& kpp)
{
    // Blanks around a typed ИНН or КПП would otherwise make a second entry for the same counterparty.
    const QString key = trim_unicode_space(inn);
    const QString trimmed = trim_unicode_space(name);
    const QString kpp_text = trim_unicode_space(kpp);
    if (key.isEmpty() || trimmed.isEmpty())
        return;
    // The conflict clause relies on inn being unique in the table. The CASE keeps a stored КПП
    // when the new one is empty, and that test needs an empty string: compared with NULL it would
    // not be true, and the ELSE branch would overwrite the stored value. Hence a null QString is
    // replaced before binding.
    m_db.execute(QStringLiteral("INSERT INTO counterparties(inn,name,kpp) VALUES(?,?,?) "
                                "ON CONFLICT(inn) DO UPDATE SET name=excluded.name,"
                                "kpp=CASE WHEN excluded.kpp='' THEN kpp ELSE excluded.kpp END,"
                                "last_seen=CURRENT_TIMESTAMP"),
                 {key, trimmed, kpp_text.isNull() ? QStringLiteral("") : kpp_text});
}

std::vector<Counterparty> Counterparties::list()
{
    std::vector<Counterparty> out;
    for (const Row& r : m_db.query(QStringLiteral("SELECT inn,name,kpp,last_seen FROM counterparties ORDER BY name")))
        out.push_back({r.text(QStringLiteral("inn")), r.text(QStringLiteral("name")), r.text(QStringLiteral("kpp")),
                       r.text(QStringLiteral("last_seen"))});
    return out;
}

} // namespace quillby
