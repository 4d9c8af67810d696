#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QObject;
class QThread;

namespace quillby {

// Mailbox passwords in the operating system's credential store, one entry per account. Every call
// returns at once: the store answers through a callback on the caller's thread, so no thread waits
// for it (a store may take a while to ask the user to unlock it).
class CredentialStore {
public:
    static constexpr const char16_t* SERVICE = u"Brantel.Quillby.Mail";
    // Long enough for a store that asks the user to unlock it; short enough that a hung store does
    // not keep a caller waiting for good.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{60000};

    // timeout: how long one operation waits for the store's answer.
    explicit CredentialStore(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    // The entry's user name: "account:" + id.
    [[nodiscard]] static QString user_name(qint64 account_id);
    // The OAuth tokens of an account (serialised by OAuthTokens), in an entry of their own beside the
    // password's, under the same service: user name "oauth:" + id.
    [[nodiscard]] static QString token_user_name(qint64 account_id);

    // What a read answered: the entry (std::nullopt when there is none), or why the store gave none:
    // its own message, or that it did not answer in time.
    struct ReadAnswer {
        std::optional<QString> secret;
        QString failure; // empty on success
    };
    using ReadDone = std::function<void(const ReadAnswer&)>;
    // What a write or a removal answered: empty on success, else why it failed, as a read's failure.
    using WriteDone = std::function<void(const QString& failure)>;

    // For any thread whose own event loop runs (the store's job runs on the thread the store was made
    // on, which is not made to wait): done is called once, on context's thread, when the store answers
    // or the timeout passes; never once context is gone. A write done may be empty. Operations are
    // carried out in the order they were asked for from one thread, so a read after a write from the
    // same thread finds what was written. A write given up on still reaches the store once it answers.
    void read(qint64 account_id, QObject* context, ReadDone done) const;
    void save(qint64 account_id, const QString& secret, QObject* context, WriteDone done) const;
    void remove(qint64 account_id, QObject* context, WriteDone done) const; // a missing entry is success

    void read_tokens(qint64 account_id, QObject* context, ReadDone done) const;
    void save_tokens(qint64 account_id, const QString& tokens, QObject* context, WriteDone done) const;
    void remove_tokens(qint64 account_id, QObject* context, WriteDone done) const;

private:
    enum class Operation { Read, Save, Remove };
    void run(Operation operation, const QString& user, const QString& secret, QObject* context, ReadDone done) const;
    void write(Operation operation, const QString& user, const QString& secret, QObject* context, WriteDone done) const;

    std::chrono::milliseconds m_timeout;
    QThread* m_home; // where the store's jobs run: the thread the store was made on
};

} // namespace quillby
