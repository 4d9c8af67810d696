#include "quillby/analysis/extraction.h"

#include "quillby/analysis/extraction_protocol.h"
#include "quillby/analysis/parsing.h"
#include "quillby/analysis/recognition.h"
#include "quillby/base/app_log.h"
#include "quillby/base/file_kinds.h"
#include "quillby/base/platform.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

Q_LOGGING_CATEGORY(lcExtraction, "quillby.extraction")

namespace quillby {

namespace protocol = extraction_protocol;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How often a wait looks at the stop flag.
constexpr milliseconds STOP_SLICE{100};
// A helper that failed to start is not tried again before this.
constexpr std::chrono::minutes START_RETRY{5};
constexpr milliseconds START_TIME_MINIMUM{5000};
constexpr milliseconds END_WAIT{250};
// Beyond the recognition budget, the time the helper has to stop and answer before it is killed.
constexpr milliseconds RECOGNITION_MARGIN{10000};

bool stopped(const std::atomic_bool* stop)
{
    return stop && stop->load();
}

milliseconds remaining(Clock::time_point deadline)
{
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

QString seconds_text(milliseconds value)
{
    return QString::number(double(value.count()) / 1000.0) + QStringLiteral(" s");
}

} // namespace

namespace {

struct Frame {
    char tag = 0;
    QByteArray payload;
};

enum class Wait { Frame, Stopped, TimedOut, Ended, Malformed };

// The next whole frame from the helper, waiting in slices so that `stop` is seen soon.
Wait next_frame(platform::ChildProcess& helper, char answer_tag, qint64 answer_limit, Clock::time_point deadline,
                const std::atomic_bool* stop, Frame* out)
{
    while (true) {
        QByteArray& inbox = helper.inbox;
        if (inbox.size() >= protocol::HEADER_BYTES) {
            const char tag = inbox.at(0);
            const qint64 length = protocol::read_u32(inbox.constData() + 1);
            qint64 limit = -1;
            if (tag == protocol::TAG_HELLO)
                limit = 4;
            else if (tag == protocol::TAG_LOG)
                limit = protocol::MAX_LOG_BYTES;
            else if (tag == answer_tag)
                limit = answer_limit;
            if (length > limit)
                return Wait::Malformed;
            if (inbox.size() >= protocol::HEADER_BYTES + length) {
                out->tag = tag;
                out->payload = inbox.mid(protocol::HEADER_BYTES, qsizetype(length));
                inbox.remove(0, protocol::HEADER_BYTES + qsizetype(length));
                return Wait::Frame;
            }
        }
        if (stopped(stop))
            return Wait::Stopped;
        const milliseconds left = remaining(deadline);
        if (left.count() == 0)
            return Wait::TimedOut;
        if (helper.read_some(inbox, std::min(left, STOP_SLICE)) == platform::ChildProcess::Read::Closed)
            return Wait::Ended;
    }
}

void relay_log(const QByteArray& payload)
{
    if (payload.size() < 5)
        return;
    const quint32 category_bytes = protocol::read_u32(payload.constData() + 1);
    if (category_bytes > quint32(payload.size() - 5))
        return;
    const auto type = QtMsgType(quint8(payload.at(0)));
    const QByteArray category = payload.mid(5, qsizetype(category_bytes));
    const QString message = QString::fromUtf8(payload.mid(5 + qsizetype(category_bytes)));
    report_library_message(type, category.constData(), message);
}

} // namespace

TextExtractor::TextExtractor(TextExtractorOptions options) : m_options(std::move(options)) {}

TextExtractor::~TextExtractor()
{
    if (m_helper)
        m_helper->finish(END_WAIT);
}

qint64 TextExtractor::helper_pid() const
{
    return m_helper ? m_helper->pid() : 0;
}

QString TextExtractor::default_helper_path()
{
    return default_helper_path(QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
}

QString TextExtractor::default_helper_path(const QString& program_dir)
{
    const QString name = platform::executable_name(QStringLiteral("quillby-extract"));
    QStringList candidates;
    if (!program_dir.isEmpty()) {
        const QDir dir(program_dir);
        candidates << dir.filePath(name);
#ifdef QUILLBY_HELPER_FROM_BIN
        // The installed tree: bin/quillby finds ../libexec/quillby/quillby-extract.
        candidates << QDir::cleanPath(dir.filePath(QStringLiteral(QUILLBY_HELPER_FROM_BIN "/") + name));
#endif
    }
#ifdef QUILLBY_EXTRACT_HELPER_BUILD_PATH
    candidates << QStringLiteral(QUILLBY_EXTRACT_HELPER_BUILD_PATH);
#endif
    for (const QString& candidate : std::as_const(candidates))
        if (QFileInfo(candidate).isExecutable() && QFileInfo(candidate).isFile())
            return candidate;
    return {};
}

bool is_scan_candidate(const QString& path)
{
    return has_file_trait(QLatin1Char('.') + QFileInfo(path).suffix().toLower(), Scan);
}

bool wants_recognition(const QString& path, const QString& extracted)
{
    if (!is_scan_candidate(path))
        return false;
    // Pictures have no text layer at all; a PDF is weighed page by page by the recogniser itself.
    qsizetype ink = 0;
    for (const QChar c : extracted)
        ink += c.isSpace() ? 0 : 1;
    return ink < qsizetype(SCAN_TEXT_PER_PAGE) * RECOGNISED_PAGES;
}

QString file_sha256(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> recognised_text(const QString& cache_folder, const QString& checksum)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (cache_folder.isEmpty() || !hex.match(checksum).hasMatch())
        return std::nullopt;
    QFile file(QDir(cache_folder).filePath(checksum + QStringLiteral(".txt")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

bool TextExtractor::begin(const std::atomic_bool* stop, qsizetype path_units, bool with_helper)
{
    m_outcome = Outcome::Read;
    if (stopped(stop)) {
        m_outcome = Outcome::Stopped;
        return false;
    }
    if (path_units * 2 > qsizetype(protocol::MAX_PATH_BYTES)) {
        m_outcome = Outcome::GivenUp; // no file system takes such a path
        return false;
    }
    return !with_helper || ensure_helper(stop);
}

QString TextExtractor::extract(const QString& path, const std::atomic_bool* stop)
{
    if (!begin(stop, path.size()))
        return {};
    const std::optional<QByteArray> payload =
        exchange(protocol::request(protocol::KIND_TEXT, path, m_options.max_chars), protocol::TAG_TEXT,
                 protocol::max_text_payload(m_options.max_chars), path, stop);
    if (!payload)
        return {};
    if (payload->size() % 2 != 0) {
        give_up(path, QStringLiteral("malformed answer from the helper"));
        return {};
    }
    return protocol::from_utf16_bytes(payload->constData(), payload->size());
}

ExtractedText TextExtractor::extract_document(const QString& path, const std::atomic_bool* stop)
{
    if (!begin(stop, path.size()))
        return {};
    const std::optional<QByteArray> payload =
        exchange(protocol::request(protocol::KIND_DOCUMENT, path, m_options.max_chars), protocol::TAG_DOCUMENT,
                 protocol::max_document_payload(m_options.max_chars), path, stop);
    if (!payload)
        return {};
    const quint32 pages = payload->size() >= 4 ? protocol::read_u32(payload->constData()) : quint32(-1);
    const qint64 text_at = 4 + 4 * qint64(pages);
    if (pages > protocol::MAX_PAGE_STARTS || payload->size() < text_at || (payload->size() - text_at) % 2 != 0) {
        give_up(path, QStringLiteral("malformed answer from the helper"));
        return {};
    }
    ExtractedText out;
    out.text = protocol::from_utf16_bytes(payload->constData() + text_at, payload->size() - text_at);
    for (quint32 i = 0; i < pages; ++i) {
        const qsizetype start = qsizetype(protocol::read_u32(payload->constData() + 4 + 4 * i));
        if (start > out.text.size() || (!out.page_starts.empty() && start < out.page_starts.back())) {
            give_up(path, QStringLiteral("malformed answer from the helper"));
            return {};
        }
        out.page_starts.push_back(start);
    }
    return out;
}

PageImage TextExtractor::render_first_page(const QString& path, int max_width, int max_height,
                                           const std::atomic_bool* stop)
{
    max_width = std::clamp(max_width, 1, MAX_RENDER_SIDE);
    max_height = std::clamp(max_height, 1, MAX_RENDER_SIDE);
    if (!begin(stop, path.size()))
        return {};
    const std::optional<QByteArray> payload =
        exchange(protocol::request(protocol::KIND_RENDER, path, 0, max_width, max_height), protocol::TAG_IMAGE,
                 protocol::max_image_payload(max_width, max_height), path, stop);
    if (!payload)
        return {};
    const qint64 width = payload->size() >= 8 ? protocol::read_u32(payload->constData()) : -1;
    const qint64 height = payload->size() >= 8 ? protocol::read_u32(payload->constData() + 4) : -1;
    if (width < 0 || height < 0 || width > max_width || height > max_height ||
        payload->size() != 8 + width * height * 4) {
        give_up(path, QStringLiteral("malformed answer from the helper"));
        return {};
    }
    PageImage out;
    if (width == 0 || height == 0)
        return out;
    out.width = int(width);
    out.height = int(height);
    out.pixels = payload->mid(8);
    return out;
}

QString TextExtractor::recognise(const QString& path, const std::atomic_bool* stop)
{
    if (!begin(stop, path.size(), false) || !is_scan_candidate(path))
        return {};
    return recognise_with_checksum(path, m_options.recognition_cache.isEmpty() ? QString() : file_sha256(path), stop);
}

QString TextExtractor::recognise_with_checksum(const QString& path, const QString& checksum,
                                               const std::atomic_bool* stop, bool* budget_spent)
{
    if (budget_spent)
        *budget_spent = false;
    if (!begin(stop, path.size(), false) || !is_scan_candidate(path))
        return {};
    // The checksum names a file of the cache, so it must be one.
    const bool cached = !m_options.recognition_cache.isEmpty() && checksum.size() == 64 &&
                        std::all_of(checksum.begin(), checksum.end(),
                                    [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
    if (cached) {
        if (const std::optional<QString> known = recognised_text(m_options.recognition_cache, checksum))
            return *known;
    }
    if (!ensure_helper(stop))
        return {};
    const milliseconds budget = std::max(milliseconds(1), m_options.recognition_time_limit);
    // The helper keeps to the budget itself and answers with what it read; the margin lets it.
    Answer answer = Answer::Failed;
    const std::optional<QByteArray> payload =
        exchange(protocol::request(protocol::KIND_RECOGNISE, path, m_options.max_chars,
                                   int(std::min<qint64>(budget.count(), INT_MAX))),
                 protocol::TAG_TEXT, protocol::max_text_payload(m_options.max_chars), path, stop,
                 budget + RECOGNITION_MARGIN, &answer);
    const bool spent = answer == Answer::BudgetSpent || answer == Answer::TimedOut;
    if (budget_spent)
        *budget_spent = spent;
    if (!payload)
        return {};
    if (payload->size() % 2 != 0) {
        give_up(path, QStringLiteral("malformed answer from the helper"));
        return {};
    }
    const QString text = protocol::from_utf16_bytes(payload->constData(), payload->size());
    if (cached && !spent && QDir().mkpath(m_options.recognition_cache)) {
        // Written aside and renamed: a reader never sees half a text.
        QSaveFile file(QDir(m_options.recognition_cache).filePath(checksum + QStringLiteral(".txt")));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
            file.commit();
        }
    }
    return text;
}

ArchiveListing TextExtractor::unpack(const QString& path, const QString& folder, ArchiveBudget budget,
                                     const std::atomic_bool* stop)
{
    ArchiveListing given_up;
    given_up.outcome = ArchiveOutcome::GivenUp;
    budget.entries = std::clamp(budget.entries, 0, MAX_ARCHIVE_ENTRIES);
    budget.bytes = std::clamp<qint64>(budget.bytes, 0, MAX_ARCHIVE_BYTES);
    if (!begin(stop, path.size() + folder.size()))
        return given_up;
    // A helper that ended halfway may have left some entries: the next one starts from nothing.
    const std::optional<QByteArray> payload =
        exchange(protocol::unpack_request(path, folder, budget.entries, budget.bytes), protocol::TAG_ARCHIVE,
                 protocol::max_archive_payload(budget.entries, MAX_ENTRY_PATH), path, stop, std::nullopt, nullptr,
                 [&folder] { QDir(folder).removeRecursively(); });
    const auto malformed = [&] {
        give_up(path, QStringLiteral("malformed answer from the helper"));
        QDir(folder).removeRecursively();
        return given_up;
    };
    if (!payload) {
        // The helper may have been killed halfway.
        QDir(folder).removeRecursively();
        return given_up;
    }
    const char* at = payload->constData();
    const char* end = at + payload->size();
    if (end - at < 13 || quint8(at[0]) > quint8(ArchiveOutcome::GivenUp))
        return malformed();
    ArchiveListing out;
    out.outcome = ArchiveOutcome(quint8(at[0]));
    out.unpacked_bytes = qint64(protocol::read_u32(at + 1)) | (qint64(protocol::read_u32(at + 5)) << 32);
    const quint32 count = protocol::read_u32(at + 9);
    at += 13;
    if (count > quint32(budget.entries))
        return malformed();
    for (quint32 i = 0; i < count; ++i) {
        if (end - at < 1 + 8 + protocol::CHECKSUM_BYTES + 4)
            return malformed();
        ArchiveEntry entry;
        entry.encrypted = at[0] != 0;
        entry.size = qint64(protocol::read_u32(at + 1)) | (qint64(protocol::read_u32(at + 5)) << 32);
        if (!entry.encrypted)
            entry.checksum = QString::fromLatin1(at + 9, protocol::CHECKSUM_BYTES);
        at += 9 + protocol::CHECKSUM_BYTES;
        const quint32 path_bytes = protocol::read_u32(at);
        at += 4;
        if (path_bytes % 2 != 0 || path_bytes > quint32(end - at) || path_bytes > 4u * MAX_ENTRY_PATH)
            return malformed();
        entry.path = protocol::from_utf16_bytes(at, qsizetype(path_bytes));
        at += path_bytes;
        // The checksum names nothing here, but it is stored: it must be one.
        if (!entry.encrypted && !std::all_of(entry.checksum.begin(), entry.checksum.end(), [](QChar c) {
                return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
            }))
            return malformed();
        out.entries.push_back(std::move(entry));
    }
    if (at != end)
        return malformed();
    return out;
}

std::optional<QByteArray> TextExtractor::exchange(const QByteArray& request, char answer_tag, qint64 answer_limit,
                                                  const QString& path, const std::atomic_bool* stop,
                                                  std::optional<milliseconds> time_limit, Answer* answer,
                                                  const std::function<void()>& before_again)
{
    if (answer)
        *answer = Answer::Failed;
    const milliseconds limit = time_limit.value_or(m_options.time_limit);
    // How the helper that took this request first ended, when it ended without reaching a limit.
    QString first_ending;
    while (true) {
        if (!ensure_helper(stop))
            return std::nullopt;
        if (!m_helper->write_all(request)) {
            // It ended while idle (killed from outside, say): one fresh start.
            end_helper();
            if (!ensure_helper(stop))
                return std::nullopt;
            if (!m_helper->write_all(request)) {
                give_up(path, QStringLiteral("the helper takes no requests"));
                return std::nullopt;
            }
        }

        const auto deadline = Clock::now() + limit;
        std::optional<QString> ended; // set when the helper ended before it answered
        while (!ended) {
            Frame frame;
            switch (next_frame(*m_helper, answer_tag, answer_limit, deadline, stop, &frame)) {
            case Wait::Frame: break;
            case Wait::Stopped:
                end_helper();
                m_outcome = Outcome::Stopped;
                return std::nullopt;
            case Wait::TimedOut:
                give_up(path, QStringLiteral("exceeded the time limit of ") + seconds_text(limit));
                if (answer)
                    *answer = Answer::TimedOut;
                return std::nullopt;
            case Wait::Ended: ended = m_helper->unexpected_ending(); continue;
            case Wait::Malformed:
                give_up(path, QStringLiteral("malformed answer from the helper"));
                return std::nullopt;
            }
            if (frame.tag == protocol::TAG_LOG) {
                relay_log(frame.payload);
                continue;
            }
            if (frame.tag != answer_tag || frame.payload.isEmpty()) {
                give_up(path, QStringLiteral("malformed answer from the helper"));
                return std::nullopt;
            }
            const quint8 status = quint8(frame.payload.at(0));
            if (status == protocol::STATUS_BUDGET_SPENT && answer) {
                *answer = Answer::BudgetSpent;
                return frame.payload.mid(1);
            }
            if (status != protocol::STATUS_OK) {
                give_up(path, QStringLiteral("exceeded the memory limit of %1 MiB").arg(m_options.memory_limit_mib));
                return std::nullopt;
            }
            if (answer)
                *answer = Answer::Whole;
            return frame.payload.mid(1);
        }

        // Ended without reaching a limit: the file is not to blame yet, so a fresh helper reads it once more.
        end_helper();
        if (!first_ending.isEmpty()) {
            give_up(path,
                    QStringLiteral("the helper ended twice while reading it (%1, then %2)").arg(first_ending, *ended));
            return std::nullopt;
        }
        first_ending = *ended;
        qCWarning(lcExtraction, "The helper reading %s %s; a fresh one reads it once more", qUtf8Printable(path),
                  qUtf8Printable(first_ending));
        if (before_again)
            before_again();
    }
}

bool TextExtractor::ensure_helper(const std::atomic_bool* stop)
{
    if (m_helper)
        return true;
    if (m_start_failed_at && Clock::now() - *m_start_failed_at < START_RETRY) {
        m_outcome = Outcome::NoHelper;
        return false;
    }

    const QString program = m_options.helper_path.isEmpty() ? default_helper_path() : m_options.helper_path;
    QString error;
    std::unique_ptr<platform::ChildProcess> helper;
    if (program.isEmpty()) {
        error = QStringLiteral("quillby-extract was not found");
    } else {
        const QStringList arguments = {QStringLiteral("--memory-limit-mib"),
                                       QString::number(m_options.memory_limit_mib)};
        // The recogniser's OpenMP threads would otherwise take every core in each of the helpers that
        // run side by side; the limit must be in place when the runtime loads, so before the helper starts.
        helper = platform::ChildProcess::start(program, arguments, &error, {QStringLiteral("OMP_THREAD_LIMIT=1")});
    }
    if (helper) {
        // The greeting proves that the program loaded and speaks this protocol.
        const auto deadline = Clock::now() + std::max(m_options.time_limit, START_TIME_MINIMUM);
        Frame hello;
        const Wait wait = next_frame(*helper, protocol::TAG_HELLO, 4, deadline, stop, &hello);
        if (wait == Wait::Stopped) {
            m_outcome = Outcome::Stopped;
            return false;
        }
        if (wait == Wait::Frame && hello.tag == protocol::TAG_HELLO && hello.payload.size() == 4 &&
            protocol::read_u32(hello.payload.constData()) == protocol::VERSION) {
            m_helper = std::move(helper);
            m_start_failed_at.reset();
            return true;
        }
        error = wait == Wait::Ended ? QStringLiteral("it ended at once (%1)").arg(helper->ending())
                                    : QStringLiteral("it did not greet");
        helper.reset();
    }
    m_start_failed_at = Clock::now();
    m_outcome = Outcome::NoHelper;
    if (!m_warned_no_helper) {
        m_warned_no_helper = true;
        qCWarning(lcExtraction,
                  "Documents are stored unread until a helper can start: the helper %s could not be started: %s",
                  qUtf8Printable(program), qUtf8Printable(error));
    }
    return false;
}

void TextExtractor::end_helper()
{
    m_helper.reset(); // kills it
}

void TextExtractor::give_up(const QString& path, const QString& reason)
{
    m_outcome = Outcome::GivenUp;
    qCWarning(lcExtraction, "Text extraction of %s given up: %s", qUtf8Printable(path), qUtf8Printable(reason));
    end_helper();
}

} // namespace quillby
