#include "crash_trials.h"

#include <gtest/gtest.h>

#include <random>

using namespace quillby::test;

namespace {

// A handful of kills at random moments; bench_crash_sync runs many more.
TEST(CrashSync, KilledSyncsConvergeToEveryPartExactlyOnce)
{
    const unsigned seed = std::random_device{}();
    const CrashTrialReport r = run_crash_trials(6, 24, 0, seed);
    EXPECT_TRUE(r.converged()) << "seed " << seed << ": " << r.detail.toStdString() << " (missing " << r.missing
                               << ", duplicated " << r.duplicated << ", wrong " << r.wrong_content << ", orphans "
                               << r.orphan_files << ", running " << r.running_left << ")";
    EXPECT_EQ(r.expected_parts, 48 + 5 * 12);
}

} // namespace
