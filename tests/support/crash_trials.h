#pragma once

#include <QString>

namespace quillby::test {

// Kill-at-random trials of a synchronisation: a real Dovecot holds `messages` messages with one to
// three attachments each (text and PDF); a child process syncs them into one database and staging
// area and is killed with SIGKILL after a random delay, `trials` times, with a quarter as many new
// messages arriving before each further trial; then a sync in this process finishes the job, and
// the outcome is checked.
struct CrashTrialReport {
    int trials = 0;
    int killed = 0;            // trials whose child was still running when killed
    bool integrity_ok = false; // PRAGMA integrity_check said "ok"
    int expected_parts = 0;
    int missing = 0;       // expected parts without a row
    int duplicated = 0;    // expected parts with more than one row
    int wrong_content = 0; // rows whose checksum or staged file differs from what was sent
    int unexpected = 0;    // rows that match nothing sent
    int orphan_files = 0;  // staged files no row points at
    int running_left = 0;  // sync runs still "RUNNING" after the next start
    QString detail;        // the first problem found, for a failure message

    [[nodiscard]] bool converged() const
    {
        return integrity_ok && missing == 0 && duplicated == 0 && wrong_content == 0 && unexpected == 0 &&
               orphan_files == 0 && running_left == 0;
    }
};

// max_delay_ms bounds the random delay before each kill (0: the time a whole first sync takes here,
// measured on a scratch copy); seed makes a run repeatable.
[[nodiscard]] CrashTrialReport run_crash_trials(int trials, int messages, int max_delay_ms, unsigned seed);

} // namespace quillby::test
