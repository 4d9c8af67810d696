// Kill-at-random trials of a synchronisation (see tests/support/crash_trials.h): many more than the
// test suite runs. Prints one line per round; the process fails when a round did not converge.
//   bench_crash_sync [rounds] [trials per round] [messages] [max delay ms]
#include "crash_trials.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <random>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int rounds = arg(1, 5);
    const int trials = arg(2, 8);
    const int messages = arg(3, 60);
    const int max_delay = arg(4, 0); // 0: one whole first sync
    int failed = 0;
    int killed = 0;
    for (int round = 0; round < rounds; ++round) {
        const unsigned seed = std::random_device{}();
        QElapsedTimer clock;
        clock.start();
        const auto r = quillby::test::run_crash_trials(trials, messages, max_delay, seed);
        killed += r.killed;
        failed += r.converged() ? 0 : 1;
        std::printf("round %d seed %u: %d of %d killed, %d parts, missing %d, duplicated %d, wrong %d, "
                    "unexpected %d, orphans %d, running %d, integrity %s, %lld ms%s%s\n",
                    round, seed, r.killed, r.trials, r.expected_parts, r.missing, r.duplicated, r.wrong_content,
                    r.unexpected, r.orphan_files, r.running_left, r.integrity_ok ? "ok" : "FAILED",
                    static_cast<long long>(clock.elapsed()), r.detail.isEmpty() ? "" : ": ", qPrintable(r.detail));
    }
    std::printf("%d kills in %d rounds; %d round(s) did not converge\n", killed, rounds, failed);
    return failed == 0 ? 0 : 1;
}
