#pragma once

// Console output of Google Benchmark plus the ratio of two benchmarks' times against a bound, printed
// after the run as "<label>: <ratio> (bound <bound>) PASS|FAIL". With --benchmark_repetitions=N the
// ratio is of the medians, which a loaded machine disturbs less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace quillby::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string args = run.run_name.args.empty() ? "" : "/" + run.run_name.args;
            const std::string name = run.run_name.function_name + args;
            if (run.run_type == Run::RT_Iteration && !medians.count(name))
                times[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = times[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // False when both ran and the ratio is over the bound; a benchmark left out (--benchmark_filter)
    // is no failure.
    bool check(const std::string& measured, const std::string& reference, double bound, const char* label) const
    {
        const auto m = times.find(measured);
        const auto r = times.find(reference);
        if (m == times.end() || r == times.end() || r->second <= 0)
            return true;
        const double ratio = m->second / r->second;
        const bool pass = ratio <= bound;
        std::printf("%s: %.3f (bound %.2f) %s\n", label, ratio, bound, pass ? "PASS" : "FAIL");
        return pass;
    }

    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

} // namespace quillby::bench
