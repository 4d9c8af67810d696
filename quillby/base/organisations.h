#pragma once

#include "quillby/base/database.h"

#include <QString>

#include <optional>
#include <vector>

namespace quillby {

// A legal entity's 10-digit or a person's 12-digit taxpayer number whose check digits hold.
[[nodiscard]] bool valid_inn(QStringView digits);

// One of the user's own organisations: the party of a document that is "us".
struct OwnOrganisation {
    QString inn;
    QString name;
};

// The user's organisations, kept as a JSON list of {"inn": "...", "name": "..."} under one settings key.
class OwnOrganisations {
public:
    explicit OwnOrganisations(Database& db);

    // In stored order. A stored value that is not such a list reads as none; entries without an ИНН
    // and a name are left out.
    [[nodiscard]] std::vector<OwnOrganisation> list();
    // Replaces the list. Throws InvalidValueError for an entry whose ИНН fails valid_inn.
    void store(const std::vector<OwnOrganisation>& organisations);
    // Parses the stored JSON form; what cannot be read is left out.
    [[nodiscard]] static std::vector<OwnOrganisation> parse(const Json& value);
    [[nodiscard]] static Json to_json(const std::vector<OwnOrganisation>& organisations);

private:
    Database& m_db;
};

// Who stood on the user's side (the buyer of an incoming invoice) of the documents read so far, so that
// the user can be offered the one seen on most of them as their own organisation. A JSON object under
// one settings key: {"documents": N, "inns": {"<ИНН>": {"name": "...", "count": N}}}.
class OwnSideTally {
public:
    // At least this many documents before anything is offered.
    static constexpr int MIN_DOCUMENTS = 3;

    explicit OwnSideTally(Database& db);

    // Counts one document whose parties were read; inn is its own side's ИНН (checked), or empty when
    // that side had none. Meant to run inside the caller's transaction with the document's row.
    void count(const QString& inn, const QString& name);
    // The ИНН on the own side of more than half of at least MIN_DOCUMENTS documents, with the name last
    // seen for it.
    [[nodiscard]] std::optional<OwnOrganisation> likely();

private:
    Database& m_db;
};

// A counterparty as the user confirmed it when filing one of its documents.
struct Counterparty {
    QString inn;
    QString name;
    QString kpp;
    QString last_seen; // UTC, as the database stamps it
};

// ИНН to the confirmed name, so that one counterparty written three ways makes one folder.
class Counterparties {
public:
    explicit Counterparties(Database& db);

    [[nodiscard]] std::optional<Counterparty> find(const QString& inn);
    // Stores (or renames) the counterparty and stamps it as seen now. An empty ИНН or name is ignored;
    // an empty КПП keeps the one stored.
    void confirm(const QString& inn, const QString& name, const QString& kpp = {});
    // Every known counterparty, by name.
    [[nodiscard]] std::vector<Counterparty> list();

private:
    Database& m_db;
};

} // namespace quillby
