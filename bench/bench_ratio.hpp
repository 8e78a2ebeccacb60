// What every benchmark reports besides Google Benchmark's own table: a ratio against the peer
// measured in the same run, printed for the reader, and one summary row per goal that
// scripts/bench gathers into the table it ends with.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace kv::bench {

// The mark that starts a summary row on standard output; scripts/bench looks for it.
inline constexpr std::string_view summary_mark = "kv-bench-summary";

// Google Benchmark's start with random interleaving on: the repetitions of all benchmarks run in one
// shuffled order, so neither side of a ratio always meets the same moment of the machine. Benchmarks
// that scatter by more than their goal's margin from one moment to the next ask for repetitions
// (`Repetitions(n)->DisplayAggregatesOnly()`) and are compared by their medians. An argument given
// on the command line comes later and may still turn interleaving off.
inline void initialize_interleaved(int argc, char** argv) {
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> arguments(argv, argv + argc);
  arguments.insert(arguments.begin() + 1, interleave.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
}

// A goal on the ratio ours / peer: at most `ratio` (times, latencies) or at least `ratio`
// (throughputs).
struct Goal {
  enum class Kind { at_most, at_least } kind = Kind::at_most;
  double ratio = 1.0;
  bool met(double r) const { return kind == Kind::at_most ? r <= ratio : r >= ratio; }
  std::string text() const {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s %.2fx", kind == Kind::at_most ? "<=" : ">=", ratio);
    return buffer;
  }
};
inline Goal at_most(double ratio) { return {Goal::Kind::at_most, ratio}; }
inline Goal at_least(double ratio) { return {Goal::Kind::at_least, ratio}; }

// One row of the final table: the benchmark, our figure, the peer's, the ratio, the goal and
// the verdict ("met", "MISSED", or "—" for a figure shown without a goal). Fields are separated by
// tabs, so they must not hold one.
inline void summary_row(std::string_view benchmark, std::string_view ours, std::string_view peer,
                        std::string_view ratio, std::string_view goal, std::string_view verdict) {
  std::printf("%.*s\t%.*s\t%.*s\t%.*s\t%.*s\t%.*s\t%.*s\n", static_cast<int>(summary_mark.size()), summary_mark.data(),
              static_cast<int>(benchmark.size()), benchmark.data(), static_cast<int>(ours.size()), ours.data(),
              static_cast<int>(peer.size()), peer.data(), static_cast<int>(ratio.size()), ratio.data(),
              static_cast<int>(goal.size()), goal.data(), static_cast<int>(verdict.size()), verdict.data());
  std::fflush(stdout);
}
inline void summary_row(std::string_view benchmark, std::string_view ours, std::string_view peer,
                        std::string_view ratio, std::string_view goal, bool met) {
  summary_row(benchmark, ours, peer, ratio, goal, std::string_view(met ? "met" : "MISSED"));
}

// The readable line and the summary row of one ratio.
inline void report_ratio(std::string_view benchmark, std::string_view ours, std::string_view peer, double ratio,
                         const Goal& goal) {
  const bool met = goal.met(ratio);
  std::printf("%-48.*s %.2fx (goal %s) %s\n", static_cast<int>(benchmark.size()), benchmark.data(), ratio,
              goal.text().c_str(), met ? "met" : "MISSED");
  char r[32];
  std::snprintf(r, sizeof r, "%.2fx", ratio);
  summary_row(benchmark, ours, peer, r, goal.text(), met);
}

// The readable line and the summary row of a ratio shown for comparison, without a goal.
inline void report_ratio(std::string_view benchmark, std::string_view ours, std::string_view peer, double ratio) {
  std::printf("%-48.*s %.2fx (no goal)\n", static_cast<int>(benchmark.size()), benchmark.data(), ratio);
  char r[32];
  std::snprintf(r, sizeof r, "%.2fx", ratio);
  summary_row(benchmark, ours, peer, r, "none", std::string_view("—"));
}

// A figure rounded to three significant digits, written without an exponent, and its unit.
inline std::string number_text(double value, std::string_view unit) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.3g", value);
  if (value >= 1000) std::snprintf(buffer, sizeof buffer, "%.0f", std::strtod(buffer, nullptr));
  return buffer + std::string(unit);
}

// A duration in seconds with a unit that keeps three significant digits readable.
inline std::string duration_text(double seconds) {
  char buffer[32];
  if (seconds >= 1)
    std::snprintf(buffer, sizeof buffer, "%.3g s", seconds);
  else if (seconds >= 1e-3)
    std::snprintf(buffer, sizeof buffer, "%.3g ms", seconds * 1e3);
  else
    std::snprintf(buffer, sizeof buffer, "%.3g us", seconds * 1e6);
  return buffer;
}

// One benchmark's figures: CPU and real time per iteration, and its counters (rates finished).
struct Figures {
  double cpu_seconds = 0;
  double real_seconds = 0;
  std::map<std::string, double> counters;
  double counter(const std::string& name) const {
    auto found = counters.find(name);
    return found == counters.end() ? 0 : found->second;
  }
};

// Remembers each benchmark's figures (the median of repetitions when there are several), so
// ratios against the peer measured in the same run can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      Figures& f = figures_[run.run_name.str()];
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      f.cpu_seconds = run.GetAdjustedCPUTime() / unit;
      f.real_seconds = run.GetAdjustedRealTime() / unit;
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Figures* find(const std::string& name) const {
    auto found = figures_.find(name);
    return found == figures_.end() ? nullptr : &found->second;
  }

  // ours / theirs in CPU time per iteration.
  void ratio(std::string_view what, const std::string& ours, const std::string& theirs, const Goal& goal) const {
    sum_ratio(what, ours, {theirs}, goal);
  }

  // ours / the sum of `parts`, each timed apart in this run.
  void sum_ratio(std::string_view what, const std::string& ours, std::initializer_list<std::string> parts,
                 const Goal& goal) const {
    const Figures* a = find(ours);
    if (!a) return;
    double sum = 0;
    for (const auto& part : parts) {
      const Figures* p = find(part);
      if (!p) return;
      sum += p->cpu_seconds;
    }
    report_ratio(what, duration_text(a->cpu_seconds), duration_text(sum), a->cpu_seconds / sum, goal);
  }

  // ours / theirs of one counter (a rate, say); the figures are shown divided by `scale`, with the
  // unit written after them. Without a goal the ratio is shown for comparison.
  void counter_ratio(std::string_view what, const std::string& ours, const std::string& theirs,
                     const std::string& counter, std::string_view unit, const std::optional<Goal>& goal,
                     double scale = 1) const {
    const Figures* a = find(ours);
    const Figures* b = find(theirs);
    if (!a || !b || b->counter(counter) == 0) return;
    const std::string our_figure = number_text(a->counter(counter) / scale, unit);
    const std::string their_figure = number_text(b->counter(counter) / scale, unit);
    const double r = a->counter(counter) / b->counter(counter);
    if (goal)
      report_ratio(what, our_figure, their_figure, r, *goal);
    else
      report_ratio(what, our_figure, their_figure, r);
  }

 private:
  std::map<std::string, Figures> figures_;
};

}  // namespace kv::bench
