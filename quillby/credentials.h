#pragma once

#include <QString>

#include <optional>

namespace quillby {

// Mailbox passwords in the operating system's credential store, one entry per account.
class CredentialStore {
public:
    static constexpr const char16_t* SERVICE = u"Brantel.Quillby.Mail";

    CredentialStore() = default;
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    // The entry's user name: "account:" + id.
    [[nodiscard]] static QString user_name(qint64 account_id);

    // All three throw CredentialError with the store's own message.
    void save(qint64 account_id, const QString& secret);
    [[nodiscard]] std::optional<QString> get(qint64 account_id);
    void remove(qint64 account_id); // a missing entry is success
};

} // namespace quillby
