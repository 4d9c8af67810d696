/*
 * Keeps a connection idling on one mailbox and turns the message counts the server reports into a
 * new-mail signal. attempt() asks the credential store, whose answer enters connect_with(); that
 * signs in and runs session(), and retry_later() arms the timer that leads back to attempt(). The
 * worker does this on its own thread, while the outer object forwards its signals and shares one
 * atomic stop flag with it. The next pause, the last UIDNEXT and the ended mark outlive a session
 * and join one attempt to the next.
 */
#include "quillby/mail/idle_watcher.h"

#include "quillby/base/errors.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/sync_sign_in.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lc_idle, "quillby.idle")

// How often a pause between connections looks at the stop request.
constexpr int STOP_POLL_MS = 100;

// "[UIDNEXT n]" among the answers to EXAMINE: the UID the next message will get.
std::optional<qint64> uidnext(const ImapReply& examined)
{
    // Ten digits are as many as the largest 32-bit UID (4294967295) has, so toLongLong() cannot
    // overflow. "OK [UIDNEXT 4392] Predicted" gives 4392.
    static const QRegularExpression code(QStringLiteral("^OK \\[UIDNEXT (\\d{1,10})\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const ImapUntagged& u : examined.untagged) {
        const auto m = code.match(QString::fromLatin1(u.text.left(64)));
        if (m.hasMatch())
            return m.captured(1).toLongLong();
    }
    return std::nullopt;
}

std::optional<quint32> exists_count(const std::vector<ImapUntagged>& untagged)
{
    std::optional<quint32> count;
    for (const ImapUntagged& u : untagged)
        if (const std::optional<quint32> n = imap_numbered(u, "EXISTS"))
            count = n;
    return count;
}

} // namespace

// The watcher on its own thread: a credential read through the thread's event loop, then one blocking
// session until it fails or is stopped, then a pause on the event loop, and again.
class IdleWatcherWorker : public QObject {
    Q_OBJECT

public:
    // m_id is read from m_account because the parameter has been moved from by then; that works
    // only while m_account is declared ahead of m_id.
    IdleWatcherWorker(Database& db, ImapService& service, const CredentialStore& credentials, Row account,
                      QString mailbox, IdleOptions options, const std::atomic_bool& stop)
        : m_db(db), m_service(service), m_credentials(credentials), m_account(std::move(account)),
          m_mailbox(std::move(mailbox)), m_options(options), m_stop(stop),
          m_id(m_account.integer(QStringLiteral("id"))), m_retry(options.first_retry)
    {
    }

    void start();

Q_SIGNALS:
    void new_mail(qint64 account_id);
    void idling(qint64 account_id);
    void unsupported(qint64 account_id);
    void disconnected(qint64 account_id, const QString& reason, int retry_ms);
    void tokens_renewed(qint64 account_id, const QString& tokens);
    void ended();

private:
    // How a session ended.
    enum class Outcome { Stopped, Unsupported, Lost, Refused };

    void attempt();
    void connect_with(const std::optional<QString>& password, const std::optional<SyncOAuth>& oauth);
    Outcome session(ImapClient& client, QString& reason);
    // Follows the message count through what the server reported; whether messages were added.
    bool arrivals(const std::vector<ImapUntagged>& reported, std::optional<quint32>& count);
    void retry_later(Outcome outcome, const QString& reason);
    void end();

    // The database, the service, the credential store and the stop flag are held by reference, so
    // all four must outlive the worker's thread.
    Database& m_db;
    ImapService& m_service;
    const CredentialStore& m_credentials;
    Row m_account;
    QString m_mailbox;
    IdleOptions m_options;
    const std::atomic_bool& m_stop;
    qint64 m_id;
    std::chrono::milliseconds m_retry;
    // The mailbox's UIDNEXT as the last session saw it: a higher one means mail came in between.
    std::optional<qint64> m_uidnext;
    QTimer* m_stop_watch = nullptr;
    bool m_ended = false;
};

void IdleWatcherWorker::start()
{
    // Made here and not in the constructor, which runs on the creator's thread: a QTimer can only
    // be started on the thread it belongs to.
    m_stop_watch = new QTimer(this);
    // Covers the times the thread sits in its event loop, waiting for credentials or sitting out a
    // pause. During a blocking session this timer cannot fire, which is why open_signed_in() is
    // handed the flag itself.
    connect(m_stop_watch, &QTimer::timeout, this, [this] {
        if (m_stop.load())
            end();
    });
    m_stop_watch->start(STOP_POLL_MS);
    attempt();
}

void IdleWatcherWorker::end()
{
    // The stop timer, attempt() and connect_with() can each get here; the exchange lets only the
    // first of them emit ended().
    if (std::exchange(m_ended, true))
        return;
    m_stop_watch->stop();
    Q_EMIT ended();
}

void IdleWatcherWorker::attempt()
{
    if (m_ended)
        return;
    if (m_stop.load()) {
        end();
        return;
    }
    try {
        const bool oauth = signs_in_with_oauth(m_db, m_id);
        const auto answered = [this, oauth](const CredentialStore::ReadAnswer& answer) {
            if (m_ended)
                return;
            if (!answer.failure.isEmpty()) {
                retry_later(Outcome::Lost, answer.failure);
                return;
            }
            // The handler around the request is gone once this runs from the event loop, so
            // exceptions need one of their own here.
            try {
                if (oauth)
                    connect_with(std::nullopt, oauth_sign_in(m_db, m_account, answer.secret));
                else
                    connect_with(answer.secret, std::nullopt);
            } catch (const std::exception& e) {
                retry_later(Outcome::Lost, message_of(e));
            }
        };
        if (oauth)
            m_credentials.read_tokens(m_id, this, answered);
        else
            m_credentials.read(m_id, this, answered);
    } catch (const std::exception& e) {
        retry_later(Outcome::Lost, message_of(e));
    }
}

void IdleWatcherWorker::connect_with(const std::optional<QString>& password, const std::optional<SyncOAuth>& oauth)
{
    // Without credentials the account is not synchronised either; they are looked for again later.
    if (oauth && !oauth->problem.isEmpty()) {
        retry_later(Outcome::Refused, oauth->problem);
        return;
    }
    if (!oauth && (!password || password->isEmpty())) {
        retry_later(Outcome::Refused, QStringLiteral("no password is stored"));
        return;
    }
    // Declared outside the try block because the logout below needs it after session() has
    // returned. On the other paths its destructor drops the connection when this method returns.
    std::unique_ptr<ImapClient> client;
    QString reason;
    Outcome outcome = Outcome::Lost;
    try {
        if (oauth) {
            OAuthAccess access(*oauth->provider, *oauth->tokens,
                               [this](const OAuthTokens& tokens) { Q_EMIT tokens_renewed(m_id, tokens.to_json()); });
            client = m_service.open_signed_in(m_account, access, &m_stop);
        } else {
            client = m_service.open_signed_in(m_account, *password, &m_stop);
        }
        outcome = session(*client, reason);
    } catch (const LoginRefusedError& e) {
        outcome = Outcome::Refused;
        reason = message_of(e);
    } catch (const SignInRequiredError& e) {
        outcome = Outcome::Refused;
        reason = message_of(e);
    } catch (const std::exception& e) {
        reason = message_of(e);
    }
    // A stop can surface as an exception from a blocking wait, so the flag decides, not the
    // outcome; otherwise a wanted end would be reported as a disconnection.
    if (m_stop.load())
        outcome = Outcome::Stopped;
    if (outcome == Outcome::Stopped) {
        end();
        return;
    }
    if (outcome == Outcome::Unsupported) {
        qCInfo(lc_idle).noquote() << QStringLiteral("Account %1: the server offers no IDLE; mail is looked for by "
                                                    "the timer")
                                         .arg(m_id);
        if (client) {
            try {
                (void)client->logout();
            } catch (const std::exception&) {
                // nothing more is asked of this server
            }
        }
        Q_EMIT unsupported(m_id);
        end();
        return;
    }
    retry_later(outcome, reason);
}

// Returns only when the session cannot go on; connection errors and stop requests leave it as
// exceptions that connect_with() sorts. The outer loop renews IDLE, the inner one waits for
// reports within a single IDLE.
IdleWatcherWorker::Outcome IdleWatcherWorker::session(ImapClient& client, QString& reason)
{
    // A sign-in may leave the list empty when the server's answer did not name its capabilities;
    // without asking, IDLE would look unsupported.
    if (client.capabilities().isEmpty())
        (void)client.capability();
    if (!client.has_capability("IDLE"))
        return Outcome::Unsupported;
    const ImapReply examined = client.examine(m_mailbox);
    if (!examined.ok()) {
        reason = QStringLiteral("the mailbox %1 cannot be opened: %2").arg(m_mailbox, examined.text);
        return Outcome::Refused;
    }
    std::optional<quint32> count = exists_count(examined.untagged);
    const std::optional<qint64> next = uidnext(examined);
    // Mail that came while there was no connection is news too; the first session's is the timer's.
    const bool missed = m_uidnext && next && *next > *m_uidnext;
    // Only after missed is worked out, which needs the old value: 120 from the last session
    // against 123 now means mail came in between. A server that sends no UIDNEXT leaves the old
    // value standing.
    if (next)
        m_uidnext = next;
    if (missed)
        Q_EMIT new_mail(m_id);

    bool first = true;
    for (;;) {
        // idle_begin() also puts in what the server reported before IDLE began; the inner loop
        // counts that on its first pass, before it waits.
        std::vector<ImapUntagged> reported;
        if (!client.idle_begin(&reported)) {
            reason = QStringLiteral("the server refused IDLE");
            return Outcome::Refused;
        }
        if (first) {
            first = false;
            m_retry = m_options.first_retry; // a connection that got this far starts the pauses afresh
            qCInfo(lc_idle).noquote() << QStringLiteral("Account %1: watching %2").arg(m_id).arg(m_mailbox);
            Q_EMIT idling(m_id);
        }
        const QDeadlineTimer renew(m_options.renew_after.count());
        for (;;) {
            if (arrivals(reported, count))
                Q_EMIT new_mail(m_id);
            if (renew.hasExpired())
                break;
            reported = client.idle_wait(static_cast<int>(renew.remainingTime()));
        }
        const ImapReply done = client.idle_end();
        if (!done.ok()) {
            reason = QStringLiteral("IDLE ended with: %1").arg(done.text);
            return Outcome::Lost;
        }
        if (arrivals(done.untagged, count))
            Q_EMIT new_mail(m_id);
    }
}

// Walks the reports in order, because an arrival can hide behind a removal: from 10, EXPUNGE makes
// 9, and EXISTS 10 then means one new message although the count ends where it began.
bool IdleWatcherWorker::arrivals(const std::vector<ImapUntagged>& reported, std::optional<quint32>& count)
{
    qint64 added = 0;
    for (const ImapUntagged& u : reported) {
        if (const std::optional<quint32> n = imap_numbered(u, "EXISTS")) {
            // Widened to 64 bits, so that a count that went down gives a negative number, held at
            // 0, instead of wrapping round. With no count known yet, EXISTS is taken as one
            // arrival.
            added += count ? qMax<qint64>(0, qint64(*n) - *count) : 1;
            count = n;
        } else if (imap_numbered(u, "EXPUNGE") && count && *count > 0) {
            count = *count - 1;
        }
    }
    // Each new message takes the next UID: the UIDNEXT a reconnection compares with follows along.
    if (added > 0 && m_uidnext)
        *m_uidnext += added;
    return added > 0;
}

void IdleWatcherWorker::retry_later(Outcome outcome, const QString& reason)
{
    if (m_ended)
        return;
    // Read before the doubling below: with the default options, lost connections in a row wait 5,
    // 10, 20, 40, 80, 160 and then 300 s, the doubled 320 being capped.
    const std::chrono::milliseconds pause = outcome == Outcome::Refused ? m_options.longest_retry : m_retry;
    m_retry = std::min(m_options.longest_retry, m_retry * 2);
    qCInfo(lc_idle).noquote() << QStringLiteral("Account %1: not watching %2 (%3); trying again in %4 s")
                                     .arg(m_id)
                                     .arg(m_mailbox, reason)
                                     .arg(pause.count() / 1000.0);
    Q_EMIT disconnected(m_id, reason, static_cast<int>(pause.count()));
    // Going back to the event loop keeps the stop timer running during the pause. With this as
    // context the call is dropped if the worker is gone by then.
    QTimer::singleShot(pause, this, [this] { attempt(); });
}

// The members are built in the order the class declares them: m_mailbox and the worker need
// m_account, and the worker keeps a reference to m_stop. The worker gets no parent, as a QObject
// with one cannot be moved to another thread.
IdleWatcher::IdleWatcher(Database& db, ImapService& service, const CredentialStore& credentials, Row account,
                         IdleOptions options, QObject* parent)
    : QObject(parent), m_account(std::move(account)),
      m_mailbox(watched_mailbox(m_account.text(QStringLiteral("mailboxes")))),
      m_worker(new IdleWatcherWorker(db, service, credentials, m_account, m_mailbox, options, m_stop))
{
    // Queued to this object's thread: the worker emits them on its own.
    connect(m_worker, &IdleWatcherWorker::new_mail, this, &IdleWatcher::new_mail);
    connect(m_worker, &IdleWatcherWorker::idling, this, &IdleWatcher::idling);
    connect(m_worker, &IdleWatcherWorker::unsupported, this, &IdleWatcher::unsupported);
    connect(m_worker, &IdleWatcherWorker::disconnected, this, &IdleWatcher::disconnected);
    connect(m_worker, &IdleWatcherWorker::tokens_renewed, this, &IdleWatcher::tokens_renewed);
    connect(&m_thread, &WorkerThread::finished, this, &IdleWatcher::finished);
}

IdleWatcher::~IdleWatcher()
{
    if (!m_started)
        delete m_worker;
    stop();
    // m_stop, which the worker reads by reference, must not go before its thread has ended.
    m_thread.wait();
}

qint64 IdleWatcher::account_id() const
{
    return m_account.integer(QStringLiteral("id"));
}

void IdleWatcher::start()
{
    if (std::exchange(m_started, true))
        return;
    m_thread.start(m_worker, &IdleWatcherWorker::start, &IdleWatcherWorker::ended);
}

QString IdleWatcher::watched_mailbox(const QString& mailboxes)
{
    try {
        const QStringList names = account_mailboxes(mailboxes);
        if (!names.isEmpty())
            return names.front();
    } catch (const std::exception&) {
        // a list that cannot be read is the synchronisation's to report
    }
    return QStringLiteral("INBOX");
}

} // namespace quillby

#include "idle_watcher.moc"
