#pragma once

#include "quillby/analysis/extraction.h"
#include "quillby/base/database.h"
#include "quillby/mail/message_intake.h"
#include "quillby/mail/sync_runs.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillby {

class ImapClient;
struct ImapLiteral;
class OAuthAccess;
struct ImapReply;
struct MailboxState;

// Makes a connected client for (host, port). Empty: the default implicit-TLS client.
using ClientFactory = std::function<std::unique_ptr<ImapClient>(const QString& host, int port)>;

struct SyncResult {
    int messages = 0;
    int attachments = 0;
    int given_up = 0; // messages that failed too often and will not be asked for again
    int unread = 0;   // the account's documents stored unread because no helper could start
};

// Where a synchronisation is: the mailbox being taken in, and how many of the messages it found there
// have been handled so far (done of total).
struct SyncProgress {
    qint64 account_id = 0;
    QString mailbox;
    int done = 0;
    int total = 0;
};
// Called on the synchronising thread once a mailbox's messages are known and after each of them.
using SyncProgressFn = std::function<void(const SyncProgress&)>;

// One mailbox of an account as the server lists it, for choosing which ones to take mail from.
struct MailboxInfo {
    QString name;    // decoded; the account's mailbox list keeps this form and the wire gets it encoded again
    QByteArray wire; // as the server wrote it
    std::optional<char> delimiter;
    QList<QByteArray> attributes;
    bool selectable = true;      // neither \Noselect nor \NonExistent, and a name the client sends back exactly
    bool repeats_others = false; // \All or \Archive (RFC 6154): its messages are also in other mailboxes
};

// The names of an account's `mailboxes` column (a JSON list), in order; an empty column is INBOX alone.
// Throws InvalidValueError for text that is not a list of names.
[[nodiscard]] QStringList account_mailboxes(const QString& column);

// The mailboxes of a LIST answer: INBOX first, then in the server's order, each name once.
[[nodiscard]] std::vector<MailboxInfo> listed_mailboxes(const ImapReply& listed);

// Attempts at one message before synchronisation gives up on it.
inline constexpr int MAX_FETCH_ATTEMPTS = 5;

// Messages a synchronisation asks for in one slice, unless its caller says otherwise.
inline constexpr int SYNC_BATCH_SIZE = 200;

// UID FETCH commands a synchronisation keeps in flight at once (at most its slice), and the bytes of
// fetched messages not yet stored beyond which it asks for no more.
inline constexpr int FETCH_WINDOW = 64;
inline constexpr qint64 FETCH_WINDOW_BYTES = qint64(32) << 20;
// Messages made ready (staged, their text extracted, analysed) side by side while one thread stores
// them in order: at most this many, and at most the number of cores.
inline constexpr int INTAKE_PREPARERS = 4;
// Stored messages commit together, a few at a time, while more keep coming: at most this many in one
// transaction, or as many as came within the time, and none waits longer for the next message than
// the last of these times.
inline constexpr int INTAKE_BATCH_MESSAGES = 32;
inline constexpr std::chrono::milliseconds INTAKE_BATCH_TIME{250};
inline constexpr std::chrono::milliseconds INTAKE_BATCH_WAIT{50};

class ImapService {
public:
    // extraction: the limits of the helper process that reads attachments' text. Recognised scans are
    // remembered in the folder "ocr" beside staging_root unless extraction names another.
    ImapService(Database& db, const QString& staging_root, ClientFactory factory = {},
                TextExtractorOptions extraction = {});
    ImapService(const ImapService&) = delete;
    ImapService& operator=(const ImapService&) = delete;

    [[nodiscard]] const QString& staging_root() const { return m_intake.staging_root(); }
    // Where the default client keeps message literals too large to hold in memory while they arrive.
    [[nodiscard]] QString spill_folder() const { return staging_root() + QStringLiteral("/.incoming"); }

    // Connection test: LOGIN and LIST. stop, when given and set, ends it with ImapError. Throws ImapError
    // (LoginRefusedError and the connection kinds of errors.h where they apply).
    bool check(const Row& account, const std::optional<QString>& password, const std::atomic_bool* stop = nullptr);

    // The account's mailboxes: LIST "" "*", with RETURN (SPECIAL-USE) when the server offers it. Throws as
    // check() does; a refused LIST throws ImapError with the server's text.
    std::vector<MailboxInfo> mailboxes(const Row& account, const std::optional<QString>& password,
                                       const std::atomic_bool* stop = nullptr);
    std::vector<MailboxInfo> mailboxes(const Row& account, OAuthAccess& access, const std::atomic_bool* stop = nullptr);

    // A session connected to the account's server and signed in, for a caller that keeps it (the IDLE
    // watcher). Throws as check() does.
    [[nodiscard]] std::unique_ptr<ImapClient> open_signed_in(const Row& account, const QString& password,
                                                             const std::atomic_bool* stop = nullptr);
    [[nodiscard]] std::unique_ptr<ImapClient> open_signed_in(const Row& account, OAuthAccess& access,
                                                             const std::atomic_bool* stop = nullptr);

    // Fetches what is not stored yet. stop, when given and set, ends the run between messages
    // as a recorded failure. progress, when given, hears where the run is. Throws ImapError, DatabaseError,
    // FileSystemError; DiskFullError when the disk is full, which ends the run without charging any
    // message an attempt, so that the next run takes in what this one could not.
    SyncResult sync(const Row& account, const QString& password, int batch_size = SYNC_BATCH_SIZE,
                    const std::atomic_bool* stop = nullptr, const SyncProgressFn& progress = {});

    // The same two with OAuth: AUTHENTICATE XOAUTH2 or OAUTHBEARER, as the server offers, with the
    // access token renewed first when it is about to end and once more when the server refuses it.
    // Also throw SignInRequiredError (the provider refused the refresh token) and OAuthError.
    bool check(const Row& account, OAuthAccess& access, const std::atomic_bool* stop = nullptr);
    SyncResult sync(const Row& account, OAuthAccess& access, int batch_size = SYNC_BATCH_SIZE,
                    const std::atomic_bool* stop = nullptr, const SyncProgressFn& progress = {});

    // Intake of one message, as MessageIntake::store_message() does it.
    int store_message(qint64 account_id, const QString& mailbox, const QString& uid, const QByteArray& raw,
                      const std::atomic_bool* stop = nullptr);
    // The same for a message as the client received it, read where it lies (in memory or in the file
    // a large one was spilled to) without a copy of it. A dropped literal throws InvalidValueError.
    int store_message(qint64 account_id, const QString& mailbox, const QString& uid, const ImapLiteral& message,
                      const std::atomic_bool* stop = nullptr);

private:
    // Signs the session in: LOGIN with a password, or AUTHENTICATE with a token.
    using SignInStep = std::function<void(ImapClient&)>;
    bool check_with(const Row& account, const SignInStep& sign_in, const std::atomic_bool* stop);
    std::vector<MailboxInfo> mailboxes_with(const Row& account, const SignInStep& sign_in,
                                            const std::atomic_bool* stop);
    std::unique_ptr<ImapClient> open_signed_in_with(const Row& account, const SignInStep& sign_in,
                                                    const std::atomic_bool* stop);
    SyncResult sync_with(const Row& account, const SignInStep& sign_in, int batch_size, const std::atomic_bool* stop,
                         const SyncProgressFn& progress);

    // The server renumbered the mailbox: stored messages step aside, the state takes the new value.
    void retire_mailbox(qint64 account_id, const QString& mailbox, MailboxState& state, qint64 validity);
    [[nodiscard]] std::unique_ptr<ImapClient> connect(const QString& host, int port,
                                                      const std::atomic_bool* stop = nullptr) const;

    // The steps of sync(), in the order a run takes them.
    struct SyncRun;
    struct MailboxPass;
    [[nodiscard]] std::unique_ptr<ImapClient> open_session(const Row& account, const std::atomic_bool* stop) const;
    void sync_mailbox(ImapClient& client, SyncRun& run, const QString& mailbox);
    // Takes the mailbox's UIDVALIDITY on first sight; a changed one retires the stored messages.
    void check_uidvalidity(MailboxPass& pass, const ImapReply& examined);
    // std::nullopt when the server refused the search.
    [[nodiscard]] std::optional<std::vector<QByteArray>> uids_to_fetch(ImapClient& client, const MailboxPass& pass);
    // What the server gave for one UID: the message, or why there is none.
    struct Fetched;
    [[nodiscard]] static Fetched fetched(const ImapReply& reply, const QByteArray& uid);
    // Intake runs on a thread of its own, fed in UID order while the connection keeps fetching.
    class Intake;
    static void report_progress(const SyncRun& run, const QString& mailbox, std::size_t done, std::size_t total);
    // Keeps several fetches in flight and hands the messages to intake in the order asked for.
    void fetch_into(ImapClient& client, MailboxPass& pass, const std::vector<QByteArray>& uids, Intake& intake,
                    std::size_t depth);
    // Stores a fetched message through store (which returns the attachment rows inserted), or
    // records the failed attempt; on the intake thread.
    void take_in(MailboxPass& pass, const Fetched& item, const std::function<int()>& store);
    // One failed attempt at a message: remembered for the next runs, or (after MAX_FETCH_ATTEMPTS, or
    // at_once) given up on.
    void fetch_failed(MailboxPass& pass, const QByteArray& uid, const QString& reason, bool at_once = false);
    void fetch_succeeded(MailboxPass& pass, const QByteArray& uid);
    void finish_run(SyncRun& run);
    // Marks the run and the account failed; a record that cannot be written is dropped.
    void record_failure(const SyncRun& run, const QString& message);

    Database& m_db;
    MessageIntake m_intake;
    SyncRuns m_runs;
    ClientFactory m_factory;
};

} // namespace quillby
