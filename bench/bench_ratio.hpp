// A console reporter that remembers each benchmark's CPU time per iteration, so a benchmark can
// print its ratios against the peer measured in the same run after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kv::bench {

// Remembers each benchmark's time per iteration to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* what, const std::string& ours, const std::string& theirs, double target) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end()) return;
    double r = a->second / b->second;
    std::printf("%-32s %.2fx (target at most %.2fx) %s\n", what, r, target, r <= target ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace kv::bench
