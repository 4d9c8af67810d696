#include "quillby/mail/imap_service.h"

#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/ordered_pipeline.h"
#include "quillby/base/text.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/mailbox_state.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <QThread>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <set>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lc_imap, "quillby.imap")

QString col(const char* name)
{
    return QString::fromLatin1(name);
}

// "03-Feb-2025": IMAP dates use English month names whatever the locale says.
QByteArray imap_date(const QDate& date)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QByteArray::number(date.day()).rightJustified(2, '0') + '-' + MONTHS[date.month() - 1] + '-' +
           QByteArray::number(date.year()).rightJustified(4, '0');
}

} // namespace

QStringList account_mailboxes(const QString& column)
{
    if (column.isEmpty())
        return {QStringLiteral("INBOX")};
    const Json list = parse_json(column);
    if (!list.is_array())
        throw InvalidValueError(QStringLiteral("The account's mailbox list is not a JSON list"));
    QStringList names;
    for (const Json& item : list) {
        if (!item.is_string())
            throw InvalidValueError(QStringLiteral("The account's mailbox list holds a value that is not a name"));
        names << QString::fromStdString(item.get<std::string>());
    }
    return names;
}

namespace {

// UIDVALIDITY of the mailbox just examined: "* OK [UIDVALIDITY n] ...", anywhere among the answers.
std::optional<qint64> uidvalidity(const ImapReply& examined)
{
    static const QRegularExpression code(QStringLiteral("^OK \\[UIDVALIDITY (\\d{1,10})\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const ImapUntagged& u : examined.untagged) {
        const auto m = code.match(QString::fromLatin1(u.text.left(64)));
        if (m.hasMatch()) {
            const qint64 value = m.captured(1).toLongLong();
            if (value > 0 && value <= 0xFFFFFFFFll)
                return value;
        }
    }
    return std::nullopt;
}

void logout_quietly(ImapClient* client)
{
    if (!client)
        return;
    try {
        (void)client->logout();
    } catch (const std::exception&) {
        // The session's work is done or already failed; a refused goodbye changes nothing.
    }
}

void login(ImapClient& client, const Row& account, const QString& password)
{
    const ImapReply reply = client.login(account.text(col("username")), password);
    if (!reply.ok())
        throw LoginRefusedError(reply.text.isEmpty() ? QStringLiteral("The server refused the login") : reply.text);
}

// What to search for in a mailbox: the UIDs above the highest one stored; on a first run, the
// messages of the sync period (days > 0) or all of them.
QByteArray search_criterion(qint64 highest, qint64 days)
{
    if (highest > 0)
        return "UID " + QByteArray::number(highest + 1) + ":*";
    if (days > 0)
        return "SINCE \"" + imap_date(QDateTime::currentDateTimeUtc().addDays(-days).date()) + '"';
    return "UID 1:*";
}

// The bytes of a fetched message held in memory; one spilled to a file costs none.
qint64 in_memory(const std::optional<ImapLiteral>& message)
{
    return message ? message->bytes.size() : 0;
}

// Messages that failed on an earlier run come after the new ones.
std::vector<QByteArray> with_retries(std::vector<QByteArray> uids, const MailboxState& state)
{
    std::set<qint64> listed;
    for (const QByteArray& uid : uids)
        listed.insert(uid.toLongLong());
    for (const auto& [uid, retry] : state.retry) {
        if (!listed.count(uid))
            uids.push_back(QByteArray::number(uid));
    }
    return uids;
}

} // namespace

ImapService::ImapService(Database& db, const QString& staging_root, ClientFactory factory,
                         TextExtractorOptions extraction)
    : m_db(db), m_intake(db, staging_root, std::move(extraction)), m_runs(db), m_factory(std::move(factory))
{
}

int ImapService::store_message(qint64 account_id, const QString& mailbox, const QString& uid, const QByteArray& raw,
                               const std::atomic_bool* stop)
{
    return m_intake.store_message(account_id, mailbox, uid, raw, stop);
}

int ImapService::store_message(qint64 account_id, const QString& mailbox, const QString& uid,
                               const ImapLiteral& message, const std::atomic_bool* stop)
{
    return m_intake.store_message(account_id, mailbox, uid, message, stop);
}

std::unique_ptr<ImapClient> ImapService::connect(const QString& host, int port, const std::atomic_bool* stop) const
{
    std::unique_ptr<ImapClient> client;
    if (m_factory) {
        client = m_factory(host, port);
    } else {
        ImapClientOptions options;
        options.spill_dir = spill_folder();
        // The flag goes in before connecting: a stop must not sit out the connect and greeting waits.
        client = std::make_unique<ImapClient>(options);
        client->set_cancel_flag(stop);
        client->connect_to_host(host, port);
    }
    if (!client)
        throw ImapError(QStringLiteral("No IMAP connection to %1:%2").arg(host).arg(port));
    client->set_cancel_flag(stop);
    return client;
}

void ImapService::retire_mailbox(qint64 account_id, const QString& mailbox, MailboxState& state, qint64 validity)
{
    qCWarning(lc_imap).noquote()
        << QStringLiteral("Mailbox %1 of account %2 was renumbered (UIDVALIDITY %3, was %4): taking it in again")
               .arg(mailbox)
               .arg(account_id)
               .arg(validity)
               .arg(*state.uidvalidity);
    const qint64 previous = *state.uidvalidity;
    state.uidvalidity = validity;
    // New UIDs get a staging folder of their own, so they never land on the files of old ones.
    state.folder = sanitize_component(mailbox + QLatin1Char('.') + QString::number(validity));
    state.retry.clear();
    // The stored messages keep their rows and files; their old UIDs no longer name anything on the
    // server, so they step aside ("v<old>:<uid>") for the new numbering, all in one unit.
    m_db.transaction([&] {
        m_db.execute(QStringLiteral("UPDATE messages SET uid='v' || ? || ':' || uid WHERE account_id=? AND "
                                    "mailbox=? AND NOT (uid>='v' AND uid<'w')"),
                     {QString::number(previous), account_id, mailbox});
        save_mailbox_state(m_db, account_id, mailbox, state);
    });
}

bool ImapService::check(const Row& account, const std::optional<QString>& password, const std::atomic_bool* stop)
{
    if (!password)
        throw ImapError(QStringLiteral("Пароль для этой учётной записи не сохранён"));
    return check_with(
        account, [&](ImapClient& client) { login(client, account, *password); }, stop);
}

std::vector<MailboxInfo> listed_mailboxes(const ImapReply& listed)
{
    std::vector<MailboxInfo> found;
    std::set<QString> names;
    for (const ImapUntagged& u : listed.untagged) {
        const std::optional<ImapListEntry> entry = imap_list_entry(u);
        if (!entry)
            continue;
        MailboxInfo info;
        info.wire = entry->name;
        info.delimiter = entry->delimiter;
        info.attributes = entry->attributes;
        const std::optional<QString> decoded = imap_decode_mailbox(entry->name);
        // A name the client could not send back as written is shown, but cannot be chosen.
        info.name = decoded ? *decoded : QString::fromUtf8(entry->name);
        info.selectable = decoded && !entry->has_attribute("\\Noselect") && !entry->has_attribute("\\NonExistent");
        // INBOX is the one name that is the same in any case (RFC 3501 5.1).
        if (info.name.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0)
            info.name = QStringLiteral("INBOX");
        info.repeats_others = entry->has_attribute("\\All") || entry->has_attribute("\\Archive");
        if (!names.insert(info.name).second)
            continue;
        found.push_back(std::move(info));
    }
    std::stable_partition(found.begin(), found.end(),
                          [](const MailboxInfo& m) { return m.name == QLatin1String("INBOX"); });
    return found;
}

std::vector<MailboxInfo> ImapService::mailboxes(const Row& account, const std::optional<QString>& password,
                                                const std::atomic_bool* stop)
{
    if (!password)
        throw ImapError(QStringLiteral("Пароль для этой учётной записи не сохранён"));
    return mailboxes_with(
        account, [&](ImapClient& client) { login(client, account, *password); }, stop);
}

std::vector<MailboxInfo> ImapService::mailboxes_with(const Row& account, const SignInStep& sign_in,
                                                     const std::atomic_bool* stop)
{
    const std::unique_ptr<ImapClient> client = open_signed_in_with(account, sign_in, stop);
    std::vector<MailboxInfo> found;
    try {
        if (client->capabilities().isEmpty())
            (void)client->capability();
        // With SPECIAL-USE the attributes are asked for (RFC 6154 5.1); a plain LIST may carry them anyway.
        ImapReply listed;
        if (client->has_capability("SPECIAL-USE"))
            listed = client->list(QString(), QStringLiteral("*"), "(SPECIAL-USE)");
        if (!listed.ok())
            listed = client->list(QString(), QStringLiteral("*"));
        if (!listed.ok())
            throw ImapError(listed.text.isEmpty() ? QStringLiteral("The server refused the folder list") : listed.text);
        found = listed_mailboxes(listed);
    } catch (...) {
        logout_quietly(client.get());
        throw;
    }
    logout_quietly(client.get());
    return found;
}

std::unique_ptr<ImapClient> ImapService::open_signed_in(const Row& account, const QString& password,
                                                        const std::atomic_bool* stop)
{
    return open_signed_in_with(
        account, [&](ImapClient& client) { login(client, account, password); }, stop);
}

std::unique_ptr<ImapClient> ImapService::open_signed_in_with(const Row& account, const SignInStep& sign_in,
                                                             const std::atomic_bool* stop)
{
    std::unique_ptr<ImapClient> client =
        connect(account.text(col("host")), static_cast<int>(account.integer(col("port"))), stop);
    try {
        sign_in(*client);
    } catch (...) {
        logout_quietly(client.get());
        throw;
    }
    return client;
}

bool ImapService::check_with(const Row& account, const SignInStep& sign_in, const std::atomic_bool* stop)
{
    const std::unique_ptr<ImapClient> client =
        connect(account.text(col("host")), static_cast<int>(account.integer(col("port"))), stop);
    bool listed = false;
    try {
        sign_in(*client);
        listed = client->list(QString(), QStringLiteral("*")).ok();
    } catch (...) {
        logout_quietly(client.get());
        throw;
    }
    logout_quietly(client.get());
    return listed;
}

// One run over an account's mailboxes: what it was asked to do and what it has taken in so far.
struct ImapService::SyncRun {
    const Row& account;
    qint64 account_id;
    qint64 run_id;
    std::size_t slice; // UIDs fetched per batch
    const std::atomic_bool* stop;
    const SyncProgressFn& progress;
    int seen = 0;
    int found = 0;
    SyncResult result;
};

// One mailbox within a run; its state carries the UIDs to retry and is saved as they change.
struct ImapService::MailboxPass {
    SyncRun& run;
    const QString& mailbox;
    MailboxState state;
};

SyncResult ImapService::sync(const Row& account, const QString& password, int batch_size, const std::atomic_bool* stop,
                             const SyncProgressFn& progress)
{
    return sync_with(
        account, [&](ImapClient& client) { login(client, account, password); }, batch_size, stop, progress);
}

SyncResult ImapService::sync_with(const Row& account, const SignInStep& sign_in, int batch_size,
                                  const std::atomic_bool* stop, const SyncProgressFn& progress)
{
    const qint64 account_id = account.integer(col("id"));
    SyncRun run{account, account_id, m_runs.start(account_id), static_cast<std::size_t>(qMax(1, batch_size)),
                stop,    progress};
    std::unique_ptr<ImapClient> client;
    try {
        m_intake.retry_recognition(account_id, stop); // scans that an earlier, busier run could not read
        client = open_session(account, stop);
        sign_in(*client);
        for (const QString& mailbox : account_mailboxes(account.text(col("mailboxes"))))
            sync_mailbox(*client, run, mailbox);
        finish_run(run);
    } catch (const Error& e) {
        record_failure(run, e.message());
        logout_quietly(client.get());
        throw;
    } catch (const std::exception& e) {
        record_failure(run, QString::fromUtf8(e.what()));
        logout_quietly(client.get());
        throw;
    }
    logout_quietly(client.get());
    return run.result;
}

std::unique_ptr<ImapClient> ImapService::open_session(const Row& account, const std::atomic_bool* stop) const
{
    // Large answers of a run that was killed are of no use to anyone now.
    QDir(spill_folder()).removeRecursively();
    return connect(account.text(col("host")), static_cast<int>(account.integer(col("port"))), stop);
}

struct ImapService::Fetched {
    QByteArray uid;
    std::optional<ImapLiteral> raw; // read where it lies, in memory or in the file it was spilled to
    QString failure;
    bool at_once = false; // give up at once (over the size limit)
};

// Takes fetched messages in while the connection keeps fetching. A few threads make messages ready
// side by side (staging, text extraction in helper processes of their own, analysis); one thread
// writes them in the order they were pushed, and while it runs it is the only writer of the
// database for its mailbox: rows and retry bookkeeping commit in UID order.
class ImapService::Intake {
public:
    // capacity: more than the fetch loop ever holds, so that pushing never waits.
    Intake(ImapService& service, MailboxPass& pass, int preparers, std::size_t capacity)
        : m_service(service), m_pass(pass),
          m_pipeline(
              preparers, capacity, [this] { return preparer(); }, [this] { return committer(); },
              [this] { m_service.m_intake.end_batch(); }, INTAKE_BATCH_WAIT)
    {
    }

    void push(Fetched item)
    {
        const qint64 bytes = in_memory(item.raw);
        const bool prepare = item.raw.has_value(); // a failure needs no preparing
        m_pipeline.push(std::move(item), prepare, bytes);
    }
    // Messages waiting or being taken in, and their bytes.
    [[nodiscard]] std::pair<std::size_t, qint64> held()
    {
        const auto held = m_pipeline.held();
        return {held.items, held.weight};
    }
    // Waits a little for a message to be stored; at once when intake has failed.
    void wait_for_progress() { m_pipeline.wait_for_progress(std::chrono::milliseconds(100)); }
    // Messages taken in so far, stored or not.
    [[nodiscard]] std::size_t done() { return m_pipeline.consumed(); }
    void rethrow_failure() { m_pipeline.rethrow_failure(); }
    // Waits until everything pushed is taken in; rethrows intake's failure.
    void finish() { m_pipeline.finish(); }
    // The pass lost its connection while blamed was being received: blamed is charged with the loss
    // (unless intake itself has failed, which ended the pass), and what arrived before it is stored.
    void charge(Fetched blamed, const QString& reason)
    {
        try {
            m_pipeline.rethrow_failure();
        } catch (...) {
            return;
        }
        blamed.raw.reset();
        blamed.failure = reason;
        push(std::move(blamed));
        try {
            m_pipeline.finish();
        } catch (const std::exception&) {
            // The failure that ended the pass is the one to report.
        }
    }

private:
    using Pipeline = OrderedPipeline<Fetched, MessageIntake::PreparedPtr>;

    // On each preparing thread: a helper process of its own.
    Pipeline::Prepare preparer()
    {
        auto extractor = std::make_shared<TextExtractor>(m_service.m_intake.extraction());
        return [this, extractor](Fetched& item) {
            return m_service.m_intake.prepare_message(m_pass.run.account_id, m_pass.mailbox,
                                                      QString::fromLatin1(item.uid), *item.raw, *extractor,
                                                      m_pass.run.stop);
        };
    }

    // On the committing thread.
    Pipeline::Consume committer()
    {
        // Intake's commits need not wait for the disk. In WAL mode a power cut loses only the
        // newest commits, whole and in order, and the run's closing record (written with full
        // durability on another connection) flushes them first. Messages commit in ascending
        // UID order, each with the retry bookkeeping that follows it, so what can be lost is
        // the last messages of a run: the next search above the highest stored UID, or the
        // retry list, asks for them again. The staged files are flushed before their rows.
        m_service.m_db.execute(QStringLiteral("PRAGMA synchronous=NORMAL"));
        // Each message inside a batch is a savepoint, whose journal of the pages it changes would
        // otherwise be a temporary file written page by page.
        m_service.m_db.execute(QStringLiteral("PRAGMA temp_store=MEMORY"));
        // Messages that come one after another commit a batch at a time (each still whole or not at
        // all): the pipeline ends a batch when the next message is slow to come.
        // While another thread waits to write, messages commit one by one, as that thread does.
        auto started = std::make_shared<std::chrono::steady_clock::time_point>();
        return [this, started](Fetched& item, MessageIntake::PreparedPtr& prepared, std::exception_ptr error) {
            MessageIntake& intake = m_service.m_intake;
            if (!intake.batch_open() && !m_service.m_db.writers_waiting()) {
                intake.begin_batch();
                *started = std::chrono::steady_clock::now();
            }
            m_service.take_in(m_pass, item, [&] {
                if (error)
                    std::rethrow_exception(error);
                return intake.commit_message(*prepared, m_pass.run.stop);
            });
            prepared.reset();
            if (intake.batch_messages() >= INTAKE_BATCH_MESSAGES || m_service.m_db.writers_waiting() ||
                std::chrono::steady_clock::now() - *started >= INTAKE_BATCH_TIME)
                intake.end_batch();
        };
    }

    ImapService& m_service;
    MailboxPass& m_pass;
    // Last: its threads start once the members they use are set, and end before those go.
    Pipeline m_pipeline;
};

void ImapService::sync_mailbox(ImapClient& client, SyncRun& run, const QString& mailbox)
{
    const ImapReply examined = client.examine(mailbox);
    if (!examined.ok()) {
        // Deleted or renamed on the server since it was chosen: the others are still taken in.
        qCWarning(lc_imap).noquote() << QStringLiteral(
                                            "Mailbox %1 of account %2 skipped, the server cannot open it: %3")
                                            .arg(mailbox)
                                            .arg(run.account_id)
                                            .arg(examined.text);
        return;
    }
    MailboxPass pass{run, mailbox, load_mailbox_state(m_db, run.account_id, mailbox)};
    check_uidvalidity(pass, examined);
    const std::optional<std::vector<QByteArray>> uids = uids_to_fetch(client, pass);
    if (!uids)
        return;

    const std::size_t depth = qMin<std::size_t>(FETCH_WINDOW, run.slice);
    report_progress(run, mailbox, 0, uids->size());
    if (uids->empty())
        return;
    Intake intake(*this, pass, qBound(1, QThread::idealThreadCount(), INTAKE_PREPARERS), 2 * depth + 1);
    fetch_into(client, pass, *uids, intake, depth);
}

void ImapService::report_progress(const SyncRun& run, const QString& mailbox, std::size_t done, std::size_t total)
{
    if (run.progress)
        run.progress(SyncProgress{run.account_id, mailbox, static_cast<int>(done), static_cast<int>(total)});
}

void ImapService::fetch_into(ImapClient& client, MailboxPass& pass, const std::vector<QByteArray>& uids, Intake& intake,
                             std::size_t depth)
{
    // Several fetches in flight hide the round trip; answers may come in any order, but messages
    // go to intake in the order asked for.
    struct InFlight {
        QByteArray tag;
        Fetched fetched;
        bool answered = false;
    };
    const std::atomic_bool* stop = pass.run.stop;
    std::deque<InFlight> window;
    qint64 answered_bytes = 0; // of messages in the window waiting for an earlier answer
    std::size_t next = 0;
    const auto report = [&](std::size_t done) { report_progress(pass.run, pass.mailbox, done, uids.size()); };
    std::size_t reported = 0;
    try {
        while (next < uids.size() || !window.empty()) {
            if (stop && stop->load())
                throw ImapError(SYNC_STOPPED.toString());
            intake.rethrow_failure();
            if (const std::size_t done = intake.done(); done != reported) // heard here, on the run's thread
                report(reported = done);
            const auto [queued, queued_bytes] = intake.held();
            const bool room =
                window.size() < depth && queued < depth && queued_bytes + answered_bytes < FETCH_WINDOW_BYTES;
            if (next < uids.size() && room) {
                const QByteArray& uid = uids[next++];
                window.push_back({{}, {uid, std::nullopt, {}, false}});
                window.back().tag = client.send_uid_fetch(uid, "(RFC822)");
                continue;
            }
            if (window.empty()) {
                intake.wait_for_progress();
                continue;
            }
            ImapPipelinedReply answer = client.next_pipelined();
            const auto entry =
                std::find_if(window.begin(), window.end(), [&](const InFlight& f) { return f.tag == answer.tag; });
            entry->fetched = fetched(answer.reply, entry->fetched.uid);
            entry->answered = true;
            answered_bytes += in_memory(entry->fetched.raw);
            while (!window.empty() && window.front().answered) {
                answered_bytes -= in_memory(window.front().fetched.raw);
                intake.push(std::move(window.front().fetched));
                window.pop_front();
            }
        }
        intake.finish();
        if (reported != uids.size())
            report(uids.size());
    } catch (const DiskFullError&) {
        // Whether intake or the spilling of an answer found the disk full, no message is to blame: what
        // is stored stays, and the rest is asked for again once there is room.
        throw;
    } catch (const Error& e) {
        // A stop request, or intake's own failure, ends the pass as it stands. Otherwise the connection
        // is gone (or an answer could not be spilled to disk): the message being received is charged
        // with it, so that one that breaks it every time does not stop every later run, and what
        // arrived before it is still stored.
        if (!(stop && stop->load()) && !window.empty())
            intake.charge(std::move(window.front().fetched), e.message());
        throw;
    }
}

void ImapService::check_uidvalidity(MailboxPass& pass, const ImapReply& examined)
{
    const auto validity = uidvalidity(examined);
    if (!validity)
        return;
    if (!pass.state.uidvalidity) {
        pass.state.uidvalidity = validity;
        save_mailbox_state(m_db, pass.run.account_id, pass.mailbox, pass.state);
    } else if (*pass.state.uidvalidity != *validity) {
        retire_mailbox(pass.run.account_id, pass.mailbox, pass.state, *validity);
    }
}

std::optional<std::vector<QByteArray>> ImapService::uids_to_fetch(ImapClient& client, const MailboxPass& pass)
{
    const auto max_rows =
        m_db.query(QStringLiteral("SELECT MAX(CAST(uid AS INTEGER)) FROM messages WHERE account_id=? AND mailbox=?"),
                   {pass.run.account_id, pass.mailbox});
    const qint64 highest = max_rows.empty() ? 0 : max_rows.front().at(0).toLongLong();
    const qint64 days = pass.run.account.integer(col("sync_period_days"));
    const ImapReply search = client.uid_search(search_criterion(highest, days));
    if (!search.ok())
        return std::nullopt;
    // In ascending order, so that whatever a run stores is a prefix of them: an interrupted run leaves
    // nothing below the highest stored UID that the next search would skip.
    std::vector<QByteArray> found = ImapClient::search_uids(search);
    std::stable_sort(found.begin(), found.end(),
                     [](const QByteArray& a, const QByteArray& b) { return a.toULongLong() < b.toULongLong(); });
    return with_retries(std::move(found), pass.state);
}

void ImapService::take_in(MailboxPass& pass, const Fetched& item, const std::function<int()>& store)
{
    const std::atomic_bool* stop = pass.run.stop;
    if (stop && stop->load())
        throw ImapError(SYNC_STOPPED.toString());
    if (!item.raw) {
        fetch_failed(pass, item.uid, item.failure, item.at_once);
        return;
    }
    ++pass.run.seen;
    try {
        pass.run.found += store();
    } catch (const DiskFullError&) {
        throw; // no fault of the message: the run ends, and the message is asked for again next time
    } catch (const DatabaseError&) {
        throw; // nothing can be recorded either: end the run
    } catch (const Error& e) {
        if (stop && stop->load())
            throw; // asked to stop, not a fault of the message
        fetch_failed(pass, item.uid, e.message());
        return;
    }
    fetch_succeeded(pass, item.uid);
}

ImapService::Fetched ImapService::fetched(const ImapReply& reply, const QByteArray& uid)
{
    Fetched result{uid, std::nullopt, {}, false};
    if (!reply.ok()) {
        result.failure = QStringLiteral("the server refused to send it: %1").arg(reply.text);
        return result;
    }
    // Not read back: intake reads a spilled message from its file (and a file that fails it is a
    // failed attempt like any other intake failure).
    result.raw = ImapClient::fetched_literal(reply, uid);
    if (!result.raw) {
        if (reply.literal_too_large) {
            result.failure = QStringLiteral("larger than the size limit");
            result.at_once = true;
        } else {
            result.failure = QStringLiteral("the server's answer carried no message");
        }
    }
    return result;
}

void ImapService::fetch_failed(MailboxPass& pass, const QByteArray& uid, const QString& reason, bool at_once)
{
    const qint64 number = uid.toLongLong();
    MailboxState::Retry& retry = pass.state.retry[number];
    retry.attempts = at_once ? MAX_FETCH_ATTEMPTS : retry.attempts + 1;
    retry.reason = reason;
    if (retry.attempts >= MAX_FETCH_ATTEMPTS) {
        qCWarning(lc_imap).noquote() << QStringLiteral("Message UID %1 in mailbox %2 of account %3 given up: %4")
                                            .arg(QString::fromLatin1(uid), pass.mailbox)
                                            .arg(pass.run.account_id)
                                            .arg(reason);
        pass.state.retry.erase(number);
        ++pass.run.result.given_up;
    } else {
        qCWarning(lc_imap).noquote() << QStringLiteral("Message UID %1 in mailbox %2 of account %3 not taken in "
                                                       "(attempt %4 of %5), will be retried: %6")
                                            .arg(QString::fromLatin1(uid), pass.mailbox)
                                            .arg(pass.run.account_id)
                                            .arg(retry.attempts)
                                            .arg(MAX_FETCH_ATTEMPTS)
                                            .arg(reason);
    }
    save_mailbox_state(m_db, pass.run.account_id, pass.mailbox, pass.state);
}

void ImapService::fetch_succeeded(MailboxPass& pass, const QByteArray& uid)
{
    if (pass.state.retry.erase(uid.toLongLong()))
        save_mailbox_state(m_db, pass.run.account_id, pass.mailbox, pass.state);
}

void ImapService::finish_run(SyncRun& run)
{
    m_runs.finish(run.run_id, run.seen, run.found);
    m_db.execute(QStringLiteral("UPDATE accounts SET last_sync_at=CURRENT_TIMESTAMP, last_error='' WHERE id=?"),
                 {run.account_id});
    run.result.messages = run.seen;
    run.result.attachments = run.found;
    run.result.unread = m_intake.unread_documents(run.account_id);
    if (run.result.given_up > 0)
        qCWarning(lc_imap).noquote() << QStringLiteral("Synchronisation of account %1 gave up on %2 message(s)")
                                            .arg(run.account_id)
                                            .arg(run.result.given_up);
}

void ImapService::record_failure(const SyncRun& run, const QString& message)
{
    const QString stored = left_code_points(message, SyncRuns::MAX_ERROR_LENGTH);
    try {
        m_runs.fail(run.run_id, stored);
        m_db.execute(QStringLiteral("UPDATE accounts SET last_error=? WHERE id=?"), {stored, run.account_id});
    } catch (const std::exception&) {
        // The original failure matters more than a record of it that cannot be written.
    }
}

} // namespace quillby
