#pragma once

#include "quillby/base/json.h"

#include <QString>

#include <optional>
#include <span>

namespace quillby {

class Database;

// Every key the application keeps in the settings table. Values are stored as JSON text.
enum class SettingKey {
    OutputRoot,              // the folder documents are filed under; none: the window's default
    Recognition,             // whether scans are recognised
    LegalAccepted,           // whether the user accepted the terms at the first start
    OwnOrganisationsOffered, // whether the user was asked if the organisation seen most is theirs
    HiddenChecksums,         // the attachments hidden from the Inbox
    OwnOrganisations,        // the user's organisations
    OwnSideTally,            // who the documents' own side was, counted
    OAuthProviders,          // overrides of the built-in OAuth provider data, by preset label
    WindowGeometry,          // the main window's place, size and maximised state
    HideInlineImages,        // whether pictures of a mail's text and small images stay out of the Inbox
};

// Keys kept once per account, stored as the name followed by the account's id.
enum class AccountSettingKey {
    SignInMethod, // how the account signs in; none: with a password
};

// Keys kept once per named thing (a list, by its objectName), stored as the prefix followed by the name.
enum class NamedSettingKey {
    ListHeader, // a list's column widths and sort order, as its header saves them
};

// One row of the key table: the key as stored, the JSON type a readable value has, and the value
// read when none is stored (as JSON text; "null" for none).
struct SettingSpec {
    SettingKey key;
    const char* name;
    Json::value_t type;
    const char* fallback;
};

[[nodiscard]] std::span<const SettingSpec> setting_specs();
[[nodiscard]] const SettingSpec& setting_spec(SettingKey key);
[[nodiscard]] QString setting_name(SettingKey key);
[[nodiscard]] Json setting_default(SettingKey key);
[[nodiscard]] QString account_setting_name(AccountSettingKey key, qint64 account_id);
[[nodiscard]] QString named_setting_name(NamedSettingKey key, const QString& name);

// Typed access to the settings table: every read and write of it goes through here. Cheap to make;
// holds nothing but the database. Reads throw InvalidValueError when the stored text is not JSON and
// DatabaseError when the table cannot be read; writes throw DatabaseError.
class Settings {
public:
    explicit Settings(Database& db);

    // The stored value; nullopt when the key was never written.
    [[nodiscard]] std::optional<Json> stored(SettingKey key);
    // The stored value, or the key's default when there is none.
    [[nodiscard]] Json value(SettingKey key);
    // Throws InvalidValueError when the value is not of the key's type.
    void set_value(SettingKey key, const Json& value);

    // A boolean key: the stored boolean, the default for anything else.
    [[nodiscard]] bool flag(SettingKey key);
    void set_flag(SettingKey key, bool on);
    // A string key: the stored string; nullopt for none or anything else.
    [[nodiscard]] std::optional<QString> text(SettingKey key);
    void set_text(SettingKey key, const QString& text);

    [[nodiscard]] std::optional<Json> account_value(AccountSettingKey key, qint64 account_id);
    void set_account_value(AccountSettingKey key, qint64 account_id, const Json& value);
    void forget_account_value(AccountSettingKey key, qint64 account_id);

    [[nodiscard]] std::optional<Json> named_value(NamedSettingKey key, const QString& name);
    void set_named_value(NamedSettingKey key, const QString& name, const Json& value);

private:
    [[nodiscard]] std::optional<Json> read(const QString& name);
    void write(const QString& name, const Json& value);

    Database& m_db;
};

} // namespace quillby
