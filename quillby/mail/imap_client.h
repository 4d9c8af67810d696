#pragma once

#include "quillby/mail/imap_response.h"

#include <QByteArray>
#include <QDir>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillby {

// The message of a synchronisation cut short by its stop request, whichever layer notices it first.
inline constexpr QStringView SYNC_STOPPED = u"Синхронизация прервана";

// The outcome of one tagged command: OK or NO (BAD is thrown), the text after the status word,
// and the untagged data received while the command ran.
struct ImapReply {
    QByteArray status; // "OK" or "NO", upper case
    QString text;
    std::vector<ImapUntagged> untagged;
    bool literal_too_large = false; // a literal over a bound was read past and dropped

    [[nodiscard]] bool ok() const { return status == "OK"; }
};

// The answer to one pipelined command, found by its tag.
struct ImapPipelinedReply {
    QByteArray tag;
    ImapReply reply;
};

// Settings of a client; the defaults are what the application uses.
struct ImapClientOptions {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration(); // system roots
    int connect_timeout_ms = 30000;                                    // TCP connect plus TLS handshake
    int response_timeout_ms = 120000; // silence while waiting for any part of a response
    // Bounds on one command's answer, so that a server cannot make the client hold without limit.
    // A literal up to spill_literal is held in memory while memory-held literals stay within three
    // quarters of max_response_memory (the rest is room for the answer's text); a larger one is
    // streamed to a file in spill_dir while the answer's spilled literals stay within max_literal.
    // Any other literal is read past and dropped (literal_too_large); text and bookkeeping beyond
    // max_response_memory fail the command.
    qint64 max_literal = qint64(512) << 20;        // per literal, and in total spilled per answer
    qint64 spill_literal = qint64(16) << 20;       // larger literals go to a temporary file
    qint64 max_response_memory = qint64(64) << 20; // text and literals held in memory per answer
    QString spill_dir = QDir::tempPath();          // created when first needed
};

// A synchronous IMAP4rev1 client over implicit TLS. Blocking (waitFor*), so it works on any thread
// without an event loop; one command at a time, answers matched by tag, except that UID FETCH commands
// may be kept in flight several at once (send_uid_fetch, next_pipelined). A BAD answer, a broken
// connection, a time-out and data that is not IMAP throw ImapError; after any but BAD the client is
// unusable.
class ImapClient {
public:
    static constexpr qsizetype MAX_LINE = 1 << 20; // 1 MiB per response line

    explicit ImapClient(ImapClientOptions options = {});
    ~ImapClient();
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    // When the flag is set, a wait for the server ends at once with ImapError "Синхронизация
    // прервана": quitting must not sit out a silent server's time-out.
    void set_cancel_flag(const std::atomic_bool* flag) { m_cancel = flag; }

    // Connects, completes a verified TLS handshake (certificate chain and host name) and reads
    // the greeting.
    void connect_to_host(const QString& host, int port);

    // Each returns the tagged answer. A password never appears in a log or an error message.
    ImapReply login(const QString& user, const QString& password);
    // return_options: RFC 5258 RETURN options, sent as given ("(SPECIAL-USE)"); fixed words only.
    ImapReply list(const QString& reference, const QString& pattern, const QByteArray& return_options = {});
    ImapReply examine(const QString& mailbox);
    // criterion is sent as given: the caller builds it from numbers and fixed words only.
    ImapReply uid_search(const QByteArray& criterion);
    // A literal too large is dropped and flagged, not thrown, so that one message can be skipped.
    ImapReply uid_fetch(const QByteArray& uid_set, const QByteArray& items);
    ImapReply logout();

    // IDLE (RFC 2177). idle_begin() sends IDLE and waits for the server's continuation; the untagged data
    // that came first goes to `before`. False, with the session still usable, when the server refused it
    // with NO. Until idle_end() only idle_wait() may be called.
    bool idle_begin(std::vector<ImapUntagged>* before = nullptr);
    // Waits up to ms for what the server reports while idling and returns it: empty when nothing came
    // in time. A tagged answer or a continuation while idling, BYE, a lost connection and the cancel
    // flag throw ImapError, as every other wait does.
    [[nodiscard]] std::vector<ImapUntagged> idle_wait(int ms);
    // Sends DONE and reads the IDLE command's tagged answer, with what came before it.
    ImapReply idle_end();
    [[nodiscard]] bool idling() const { return !m_idle_tag.isEmpty(); }

    // Pipelined UID FETCH of one message: sends the command and returns its tag without waiting; the
    // answer is taken with next_pipelined(). The bounds on one answer apply to all the data held for
    // the commands in flight together. Any other command first abandons the answers still due: they
    // are read past and dropped when they come.
    QByteArray send_uid_fetch(const QByteArray& uid, const QByteArray& items);
    // Reads until one command in flight is answered, whatever the order the server answers in. Untagged
    // FETCH data whose UID item names a command in flight belongs to that command's reply; any other
    // untagged data goes to the next reply completed. A BAD answer throws ImapError (the other
    // commands stay in flight); so does a call with nothing in flight.
    ImapPipelinedReply next_pipelined();
    [[nodiscard]] std::size_t in_flight() const { return m_pending.size(); }

    // The server's capabilities, upper case: from the greeting's CAPABILITY code, the last CAPABILITY
    // command, or the code of a successful sign-in. Empty when the server has not said yet.
    [[nodiscard]] const QList<QByteArray>& capabilities() const { return m_capabilities; }
    [[nodiscard]] bool has_capability(const QByteArray& name) const;
    ImapReply capability();

    // SASL (RFC 3501 AUTHENTICATE, RFC 4959 SASL-IR): sends the initial response with the command
    // when the server advertises SASL-IR, else after its first, empty, challenge. Every further
    // challenge is passed decoded to `answer`, whose bytes are sent back; the tagged answer ends it.
    // Untagged data may arrive at any point. The initial response is never logged nor quoted in an
    // error.
    ImapReply authenticate(const QByteArray& mechanism, const QByteArray& initial_response,
                           const std::function<QByteArray(const QByteArray& challenge)>& answer);

    // The UIDs of the untagged SEARCH data in server order, only valid UIDs (1 .. 2^32-1).
    [[nodiscard]] static std::vector<QByteArray> search_uids(const ImapReply& reply);
    // The message of the FETCH response whose RFC822 item is a literal and whose UID item equals uid
    // (numerically); any other untagged data, before or after, is ignored. A FETCH with RFC822 but no
    // UID item is taken only when it is the only FETCH carrying RFC822. nullopt when there is no such
    // message or it was dropped; a spilled message is read back (FileSystemError if that fails).
    [[nodiscard]] static std::optional<QByteArray> fetched_message(const ImapReply& reply, const QByteArray& uid);
    // The same message as its literal, not read back: nullopt also when it was dropped.
    [[nodiscard]] static std::optional<ImapLiteral> fetched_literal(const ImapReply& reply, const QByteArray& uid);

    // Wire forms of arguments.
    [[nodiscard]] static QByteArray modified_utf7(const QString& mailbox);
    [[nodiscard]] static QByteArray quoted(const QByteArray& value);

    // The initial responses of the OAuth mechanisms for a user and a bearer token.
    [[nodiscard]] static QByteArray xoauth2_response(const QString& user, const QString& token);
    [[nodiscard]] static QByteArray oauthbearer_response(const QString& user, const QString& token, const QString& host,
                                                         int port);

private:
    // A command as pieces: after each piece but the last the server must ask for the literal
    // that follows with a continuation request.
    ImapReply run(const char* name, const std::vector<QByteArray>& pieces, bool tolerate_large_literal = false);
    ImapResponse read_response();
    QByteArray read_line();
    void receive(); // waits for data and hands what came to the reader
    void abandon_pending();
    void wait_for_data();
    // Waits up to ms for data; false when none came in time (no failure).
    bool wait_for_data_within(int ms);
    void write_all(const QByteArray& bytes);
    [[noreturn]] void fail(const QString& message);
    void ensure_usable() const;
    void take_capabilities(const QByteArray& text); // "[CAPABILITY ...]" or "CAPABILITY ..." at its start

    ImapClientOptions m_options;
    std::unique_ptr<QSslSocket> m_socket;
    ResponseReader m_reader;
    QString m_peer;
    const std::atomic_bool* m_cancel = nullptr;
    QString m_bye;
    QList<QByteArray> m_capabilities;
    int m_next_tag = 1;
    struct Pending {
        QByteArray tag;
        quint32 uid = 0;
        ImapReply reply;
    };
    std::vector<Pending> m_pending;        // pipelined commands in flight, in the order sent
    std::vector<ImapUntagged> m_unclaimed; // untagged data of no command in flight, for the next reply
    bool m_unclaimed_too_large = false;
    std::vector<QByteArray> m_abandoned; // tags whose answers are still due but wanted by no one
    bool m_broken = true;                // until connected
    QByteArray m_idle_tag;               // of the IDLE command under way
};

// The application's client factory: a connected implicit-TLS client with the given options.
[[nodiscard]] std::unique_ptr<ImapClient> connect_imap(const QString& host, int port,
                                                       const ImapClientOptions& options = {});

} // namespace quillby
