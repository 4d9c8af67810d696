#pragma once

#include "quillby/analysis/archive.h"
#include "quillby/analysis/page_render.h"
#include "quillby/analysis/parsing.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quillby {

namespace platform {
class ChildProcess;
}

struct TextExtractorOptions {
    // The quillby-extract program; empty: TextExtractor::default_helper_path().
    QString helper_path;
    // Wall-clock time one file may take, and the address space the helper process may use.
    std::chrono::milliseconds time_limit{20000};
    qint64 memory_limit_mib = 1024;
    int max_chars = 100000;
    // What recognising one scan may take in the helper, all its pages together.
    std::chrono::milliseconds recognition_time_limit{60000};
    // Folder of recognised texts, one <sha256>.txt per file; empty: nothing is remembered.
    QString recognition_cache;
};

// True for the kinds recognition reads: .pdf, .jpg, .jpeg, .png, .tif and .tiff (any case).
[[nodiscard]] bool is_scan_candidate(const QString& path);

// True when extracted text is too thin for a document: recognising the file may find more.
[[nodiscard]] bool wants_recognition(const QString& path, const QString& extracted);

// The SHA-256 of a file's bytes in lower-case hex, as the attachments' checksums are; "" when unreadable.
[[nodiscard]] QString file_sha256(const QString& path);

// The text remembered for the file of this checksum in cache_folder; nullopt when none is (or the
// checksum is not 64 hex digits, which could point the read elsewhere).
[[nodiscard]] std::optional<QString> recognised_text(const QString& cache_folder, const QString& checksum);

// extract_text() run in a separate, reused helper process, so that a hostile document (a page with
// hundreds of thousands of text operators, a compression bomb) costs a bounded time and memory and
// can be abandoned. The result is exactly what extract_text() gives, or "" when the file was given up.
//
// A file is given up, with one warning in the "quillby.extraction" logging category naming the file
// and the limit, when it takes longer than the time limit ("exceeded the time limit"), when the
// helper reports that it ran out of memory ("exceeded the memory limit"), or when its answer is
// malformed; the helper is then killed and a fresh one starts with the next call. A helper that ends
// without reaching a limit (killed from outside, crashed, exited) costs the file nothing: a warning
// says how it ended and a fresh helper reads the file once more; should that one end too, the file is
// given up with a warning saying that the helper ended twice. When `stop` becomes true, the running
// extraction ends within about 100 ms, the helper is killed and "" is returned, without a warning.
//
// Nothing is ever read in this process. When no helper can be found or started, every call gives ""
// (or GivenUp) with the outcome NoHelper, and one warning says so; starting is tried again after a
// few minutes.
//
// The object holds no QObject and waits by blocking, without an event loop: it may be called from
// any thread, including a different thread on each call, but never from two threads at once.
// The helper starts on the first call; the destructor ends it, waiting a quarter of a second for it
// to leave by itself before it is killed.
class TextExtractor {
public:
    explicit TextExtractor(TextExtractorOptions options = {});
    ~TextExtractor();
    TextExtractor(const TextExtractor&) = delete;
    TextExtractor& operator=(const TextExtractor&) = delete;
    TextExtractor(TextExtractor&&) = delete;
    TextExtractor& operator=(TextExtractor&&) = delete;

    [[nodiscard]] QString extract(const QString& path, const std::atomic_bool* stop = nullptr);
    // extract_document() in the helper, under the same limits and rules as extract().
    [[nodiscard]] ExtractedText extract_document(const QString& path, const std::atomic_bool* stop = nullptr);
    // render_first_page() in the helper, under the same limits; never in this process: empty without
    // a helper, and for anything given up.
    [[nodiscard]] PageImage render_first_page(const QString& path, int max_width, int max_height,
                                              const std::atomic_bool* stop = nullptr);
    // The text of a scan (Recogniser::recognise) in the helper, within recognition_time_limit; never in
    // this process: "" without a helper, and for anything given up. With a recognition_cache, a file
    // recognised before is answered from it, and a fresh result (empty ones too) is written to it.
    [[nodiscard]] QString recognise(const QString& path, const std::atomic_bool* stop = nullptr);
    // The same for a file whose SHA-256 (64 lower-case hexadecimal digits) the caller computed while
    // writing it, so the file is not read once more only to find its cache entry. budget_spent, when
    // given, tells whether the budget ran out before the scan was read (in the helper, or with the
    // helper killed for it): such a text is not remembered, since a later try may read it whole.
    [[nodiscard]] QString recognise_with_checksum(const QString& path, const QString& checksum,
                                                  const std::atomic_bool* stop = nullptr, bool* budget_spent = nullptr);
    // unpack_archive() in the helper, under the time and memory limits. Anything given up (the time
    // or memory limit, the helper ending twice, no helper, a stop) leaves no folder behind and has the
    // outcome GivenUp.
    [[nodiscard]] ArchiveListing unpack(const QString& path, const QString& folder, ArchiveBudget budget,
                                        const std::atomic_bool* stop = nullptr);

    // How the latest call ended: the file read (Read), given up for good (GivenUp: a limit, a
    // malformed answer, a helper that ended twice), not read because no helper could be started
    // (NoHelper: a later try may read it), or cut short by `stop` (Stopped).
    enum class Outcome { Read, GivenUp, NoHelper, Stopped };
    [[nodiscard]] Outcome last_outcome() const { return m_outcome; }

    [[nodiscard]] const TextExtractorOptions& options() const { return m_options; }
    // Process id of the running helper, 0 when none runs.
    [[nodiscard]] qint64 helper_pid() const;

    // default_helper_path(folder of the running program), or the build tree's helper without a
    // QCoreApplication.
    [[nodiscard]] static QString default_helper_path();
    // quillby-extract beside a program in program_dir, else in the installed helper folder relative
    // to it, else the one of the build tree; "" when none exists.
    [[nodiscard]] static QString default_helper_path(const QString& program_dir);

private:
    enum class Answer { Whole, BudgetSpent, TimedOut, Failed };
    // Sends one request and returns the payload of its answer frame; nullopt when given up, stopped
    // or without a helper (last_outcome() says which). answer, when given, says how the helper
    // answered; STATUS_BUDGET_SPENT is accepted only then. before_again runs before a fresh helper
    // takes the request once more.
    std::optional<QByteArray> exchange(const QByteArray& request, char answer_tag, qint64 answer_limit,
                                       const QString& path, const std::atomic_bool* stop,
                                       std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                       Answer* answer = nullptr, const std::function<void()>& before_again = {});
    // Starts a call on a file whose paths hold path_units UTF-16 units: false, with its outcome set,
    // when it cannot go on. with_helper: start the helper too.
    bool begin(const std::atomic_bool* stop, qsizetype path_units, bool with_helper = true);
    bool ensure_helper(const std::atomic_bool* stop);
    void end_helper();
    void give_up(const QString& path, const QString& reason);

    TextExtractorOptions m_options;
    std::unique_ptr<platform::ChildProcess> m_helper;
    std::optional<std::chrono::steady_clock::time_point> m_start_failed_at;
    bool m_warned_no_helper = false;
    Outcome m_outcome = Outcome::Read;
};

} // namespace quillby
