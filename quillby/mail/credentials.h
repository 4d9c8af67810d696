#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QObject;
class QThread;

namespace quillby {

// Mailbox passwords in the operating system's credential store, one entry per account.
class CredentialStore {
public:
    static constexpr const char16_t* SERVICE = u"Brantel.Quillby.Mail";
    // Long enough for a store that asks the user to unlock it; short enough that a hung store
    // does not freeze the window for good.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{60000};

    // timeout: how long one operation waits for the store's answer.
    explicit CredentialStore(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    // The entry's user name: "account:" + id.
    [[nodiscard]] static QString user_name(qint64 account_id);

    // All three throw CredentialError with the store's own message, or when it does not answer in time.
    // They wait on a local event loop, so timers and queued signals of the calling thread run meanwhile.
    void save(qint64 account_id, const QString& secret);
    [[nodiscard]] std::optional<QString> get(qint64 account_id);
    void remove(qint64 account_id); // a missing entry is success

    // The OAuth tokens of an account (serialised by OAuthTokens), in an entry of their own beside the
    // password's, under the same service: user name "oauth:" + id. Same failures as above.
    [[nodiscard]] static QString token_user_name(qint64 account_id);
    void save_tokens(qint64 account_id, const QString& tokens);
    [[nodiscard]] std::optional<QString> get_tokens(qint64 account_id);
    void remove_tokens(qint64 account_id); // a missing entry is success

    // What a read without a wait answered: the entry (std::nullopt when there is none), or why the
    // store gave none (the message get() throws with).
    struct ReadAnswer {
        std::optional<QString> secret;
        QString failure; // empty on success
    };
    using ReadDone = std::function<void(const ReadAnswer&)>;
    // get() and get_tokens() without a local event loop, for any thread whose own loop runs (the
    // store's job runs on the thread the store was made on, which is not made to wait): done is
    // called once, on context's thread, when the store answers or the timeout passes; never once
    // context is gone.
    void read(qint64 account_id, QObject* context, ReadDone done) const;
    void read_tokens(qint64 account_id, QObject* context, ReadDone done) const;

private:
    void read_entry(const QString& user, QObject* context, ReadDone done) const;
    void save_entry(const QString& user, const QString& secret);
    [[nodiscard]] std::optional<QString> get_entry(const QString& user);
    void remove_entry(const QString& user);

    std::chrono::milliseconds m_timeout;
    QThread* m_home; // where the store's jobs run: the thread the store was made on
};

} // namespace quillby
