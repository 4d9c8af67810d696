#pragma once

#include "quillby/mail/credentials.h"

#include <QString>

#include <optional>

namespace quillby::test {

// The credential store's operations with their answers waited for on the calling thread's event
// loop, for tests that set up or look at entries between steps. A failure throws CredentialError
// with the store's reason.
class WaitingStore {
public:
    explicit WaitingStore(const CredentialStore& store) : m_store(store) {}
    WaitingStore(const WaitingStore&) = delete;
    WaitingStore& operator=(const WaitingStore&) = delete;

    void save(qint64 account_id, const QString& secret) const;
    [[nodiscard]] std::optional<QString> get(qint64 account_id) const;
    void remove(qint64 account_id) const;
    void save_tokens(qint64 account_id, const QString& tokens) const;
    [[nodiscard]] std::optional<QString> get_tokens(qint64 account_id) const;
    void remove_tokens(qint64 account_id) const;

private:
    const CredentialStore& m_store;
};

} // namespace quillby::test
