/*
 * Maps setting keys to the names they are stored under, and keeps their values as JSON text in the
 * settings table. A fixed key takes its name, type and default from one table; account and named
 * keys take only a prefix from two others, completed with an id or a name. The accessors turn a
 * key into its stored name and then go through read or write, except the one that deletes a row.
 * Nothing is cached, so each read queries the database again.
 */
#include "quillby/base/settings.h"

#include "quillby/base/database.h"
#include "quillby/base/errors.h"

#include <array>

namespace quillby {

namespace {

using Type = Json::value_t;

// The stored names are those data folders already hold; a new key is one more row.
constexpr std::array<SettingSpec, 10> SPECS{{
    {SettingKey::OutputRoot, "output_root", Type::string, "null"},
    {SettingKey::Recognition, "ocr", Type::boolean, "true"},
    {SettingKey::LegalAccepted, "legal_accepted", Type::boolean, "false"},
    {SettingKey::OwnOrganisationsOffered, "own_organisations_offered", Type::boolean, "false"},
    {SettingKey::HiddenChecksums, "hidden_checksums", Type::array, "[]"},
    {SettingKey::OwnOrganisations, "own_organisations", Type::array, "[]"},
    {SettingKey::OwnSideTally, "own_side_tally", Type::object, "{}"},
    {SettingKey::OAuthProviders, "oauth_providers", Type::object, "{}"},
    {SettingKey::WindowGeometry, "window_geometry", Type::object, "null"},
    {SettingKey::HideInlineImages, "hide_inline_images", Type::boolean, "true"},
}};

// Carries no type or default: account values are written unchecked, and an absent one stays
// nullopt for the caller to interpret.
struct AccountSettingSpec {
    AccountSettingKey key;
    const char* prefix;
};

// The colon is part of the prefix, so account 7 is stored under "auth_method:7". Changing a prefix
// would leave rows already written out of reach.
constexpr std::array<AccountSettingSpec, 1> ACCOUNT_SPECS{{
    {AccountSettingKey::SignInMethod, "auth_method:"},
}};

struct NamedSettingSpec {
    NamedSettingKey key;
    const char* prefix;
};

// Every kind of key shares the one key column, so a prefix with its name added must not equal a
// name in SPECS.
constexpr std::array<NamedSettingSpec, 1> NAMED_SPECS{{
    {NamedSettingKey::ListHeader, "header_"},
}};

} // namespace

std::span<const SettingSpec> setting_specs()
{
    return SPECS;
}

// The reference points into the constant table and stays valid. A key without a row throws, so a
// new enumerator needs its row too.
const SettingSpec& setting_spec(SettingKey key)
{
    for (const SettingSpec& spec : SPECS)
        if (spec.key == key)
            return spec;
    throw InvalidValueError(QStringLiteral("Unknown setting"));
}

QString setting_name(SettingKey key)
{
    return QString::fromLatin1(setting_spec(key).name);
}

// Parsed anew on each call. A "null" fallback gives a JSON null, which is not of the key's own
// type.
Json setting_default(SettingKey key)
{
    return Json::parse(setting_spec(key).fallback);
}

QString account_setting_name(AccountSettingKey key, qint64 account_id)
{
    for (const AccountSettingSpec& spec : ACCOUNT_SPECS)
        if (spec.key == key)
            return QString(QLatin1String(spec.prefix) + QString::number(account_id));
    throw InvalidValueError(QStringLiteral("Unknown account setting"));
}

QString named_setting_name(NamedSettingKey key, const QString& name)
{
    for (const NamedSettingSpec& spec : NAMED_SPECS)
        if (spec.key == key)
            return QString(QLatin1String(spec.prefix) + name);
    throw InvalidValueError(QStringLiteral("Unknown named setting"));
}

Settings::Settings(Database& db) : m_db(db) {}

// No row gives nullopt, whereas a row holding the text "null" gives a JSON null inside the
// optional.
std::optional<Json> Settings::read(const QString& name)
{
    const auto rows = m_db.query(QStringLiteral("SELECT value FROM settings WHERE key=?"), {name});
    if (rows.empty())
        return std::nullopt;
    return parse_json(rows.front().at(0).toString());
}

// Inserts or replaces in one statement; the conflict clause needs key to be unique in the table.
void Settings::write(const QString& name, const Json& value)
{
    m_db.execute(QStringLiteral("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
                                "value=excluded.value"),
                 {name, json_text(value, NonAscii::Keep)});
}

std::optional<Json> Settings::stored(SettingKey key)
{
    return read(setting_name(key));
}

Json Settings::value(SettingKey key)
{
    std::optional<Json> value = stored(key);
    return value ? std::move(*value) : setting_default(key);
}

void Settings::set_value(SettingKey key, const Json& value)
{
    const SettingSpec& spec = setting_spec(key);
    // Checked before the write, so a refused value leaves the old row as it was. The match is
    // exact: null is refused even where the default is null.
    if (value.type() != spec.type)
        throw InvalidValueError(QStringLiteral("Wrong type of value for setting ") + QLatin1String(spec.name));
    write(QString::fromLatin1(spec.name), value);
}

bool Settings::flag(SettingKey key)
{
    const Json value = this->value(key);
    // A stored 1 or "yes" is not a boolean, so Recognition would then read true and LegalAccepted
    // false. The key's fallback must itself be a boolean.
    return value.is_boolean() ? value.get<bool>() : setting_default(key).get<bool>();
}

void Settings::set_flag(SettingKey key, bool on)
{
    set_value(key, Json(on));
}

std::optional<QString> Settings::text(SettingKey key)
{
    // OutputRoot without a row yields its null default and so nullopt, while a stored empty string
    // comes back as a string.
    const Json value = this->value(key);
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

void Settings::set_text(SettingKey key, const QString& text)
{
    set_value(key, Json(text.toStdString()));
}

std::optional<Json> Settings::account_value(AccountSettingKey key, qint64 account_id)
{
    return read(account_setting_name(key, account_id));
}

void Settings::set_account_value(AccountSettingKey key, qint64 account_id, const Json& value)
{
    write(account_setting_name(key, account_id), value);
}

// Later reads give nullopt again; deleting an absent row changes nothing.
void Settings::forget_account_value(AccountSettingKey key, qint64 account_id)
{
    m_db.execute(QStringLiteral("DELETE FROM settings WHERE key=?"), {account_setting_name(key, account_id)});
}

std::optional<Json> Settings::named_value(NamedSettingKey key, const QString& name)
{
    return read(named_setting_name(key, name));
}

void Settings::set_named_value(NamedSettingKey key, const QString& name, const Json& value)
{
    write(named_setting_name(key, name), value);
}

} // namespace quillby
