#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillby::test {

// A stand-in for the extraction helper: a script that notes its process id in a file and then becomes
// the real helper, made to wait delay before each request so that it can be ended halfway through one.
// POSIX only.
class SlowHelper {
public:
    SlowHelper(const QString& folder, std::chrono::milliseconds delay);
    // The program to give TextExtractorOptions::helper_path.
    [[nodiscard]] const QString& path() const { return m_path; }
    // Every helper started through it so far, in order.
    [[nodiscard]] std::vector<qint64> pids() const;

private:
    QString m_path;
    QString m_pids;
};

// Kills the first `count` helpers that start through a SlowHelper with `signal`, each `after` it
// started (time enough to greet and take its request), from a thread of its own.
class HelperKiller {
public:
    HelperKiller(const SlowHelper& helper, int count, int signal, std::chrono::milliseconds after);
    ~HelperKiller();
    HelperKiller(const HelperKiller&) = delete;
    HelperKiller& operator=(const HelperKiller&) = delete;

    // How many it killed.
    [[nodiscard]] int killed() const { return m_killed.load(); }

private:
    std::atomic_bool m_done{false};
    std::atomic_int m_killed{0};
    std::thread m_thread;
};

} // namespace quillby::test
