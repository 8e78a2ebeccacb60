// Cold start of the desktop program to the first get_status answer drawn by its page, beside a
// minimal WebKitGTK program (coldstart_peer) showing an empty page from a custom URI scheme, in the
// same run. Both run under an X server (Xvfb) and a session bus the benchmark starts for itself,
// each with a home of its own that the first (warm-up) round fills, in alternating order, several
// rounds. A GTK module of the benchmark (render_probe) reports the moment the awaited frame was
// drawn: for the desktop program the first frame after the GitLab card's title changed from the
// document's initial text (render() ran with the first status); for the peer its first frame.
// Time is measured from just before the program is started. Reported: per-round figures, the
// median and spread of each, and the ratio of the medians. With --trace, one more start of each
// afterwards prints the steps on the way (toolkit ready, web view placed, page loads, the page's
// command calls, window mapped) with their times.
//   coldstart_bench [--rounds=N] [--trace] [--program=PATH] [--peer=PATH] [--probe=PATH]
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "bench_support.hpp"
#include "kv/process.hpp"
#include "kv/search_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double target_ratio = 1.3;
constexpr std::string_view rendered_mark = "kv-bench-rendered ";
constexpr std::string_view trace_mark = "kv-bench-trace ";

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Reads `fd` until a whole line starting with `prefix` arrives (returns the rest of that line), the
// stream ends, or the deadline passes. Everything read is kept in `seen`, for the error message.
std::optional<std::string> read_line_with(int fd, std::string_view prefix,
                                          std::chrono::steady_clock::time_point deadline, std::string& seen) {
  std::size_t scanned = 0;
  for (;;) {
    for (std::size_t end; (end = seen.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      std::string_view line(seen.data() + scanned, end - scanned);
      if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

// Ends a started program with everything in its process group (the web and network processes of
// WebKit), and waits until none of them is left, so the next start finds a quiet machine.
void end_group(kv::process::Child& child) {
  const pid_t group = child.pid();
  (void)child.kill(SIGKILL, true);
  (void)child.wait();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The group's other members were re-parented to this process (a child subreaper).
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) != 0 && errno == ESRCH) return;
    (void)::kill(-group, SIGKILL);
    std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "warning: processes of group %d still running\n", group);
}

// A helper service for the whole run (the X server, the session bus): started, then the first
// line it writes on standard output is its address.
struct Service {
  kv::process::Child child;
  std::string address;
};

std::optional<Service> start_service(const std::string& name, std::vector<std::string> args) {
  auto program = kv::process::find_program(name);
  if (!program) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), program.error().message.c_str());
    return std::nullopt;
  }
  kv::process::Spec spec;
  spec.program = *program;
  spec.args = std::move(args);
  spec.err = kv::process::Stream::Null;
  spec.own_process_group = true;
  spec.die_with_parent = true;
  auto child = kv::process::spawn(spec);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), child.error().message.c_str());
    return std::nullopt;
  }
  std::string seen;
  auto line = read_line_with(child->stdout_fd(), "", std::chrono::steady_clock::now() + 15s, seen);
  if (!line || line->empty()) {
    std::fprintf(stderr, "%s did not start\n", name.c_str());
    end_group(*child);
    return std::nullopt;
  }
  return Service{std::move(*child), *line};
}

struct Contender {
  std::string label;
  std::string program;
  std::string home;
  std::optional<std::string> wait_for_change;  // an element id for the probe
  std::vector<double> figures_ms;
};

// One cold start: milliseconds from the start to the awaited frame, or nullopt with the reason
// on standard error.
std::optional<double> cold_start(const Contender& who, const std::string& display, const std::string& bus,
                                 const std::string& probe, bool trace = false) {
  kv::process::Spec spec;
  spec.program = who.program;
  spec.out = kv::process::Stream::Null;
  spec.err = kv::process::Stream::Pipe;
  spec.own_process_group = true;
  spec.die_with_parent = true;
  spec.environment = {{"DISPLAY", display},
                      {"DBUS_SESSION_BUS_ADDRESS", bus},
                      {"HOME", who.home},
                      {"XDG_CONFIG_HOME", std::nullopt},
                      {"XDG_DATA_HOME", std::nullopt},
                      {"XDG_CACHE_HOME", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"GTK_MODULES", probe},
                      {"KV_BENCH_WAIT_FOR_CHANGE", who.wait_for_change},
                      {"KV_BENCH_TRACE", trace ? std::optional<std::string>("1") : std::nullopt}};
  const long long started = monotonic_ns();
  auto child = kv::process::spawn(spec);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", who.label.c_str(), child.error().message.c_str());
    return std::nullopt;
  }
  std::string seen;
  auto mark = read_line_with(child->stderr_fd(), rendered_mark, std::chrono::steady_clock::now() + 60s, seen);
  end_group(*child);
  if (!mark) {
    std::fprintf(stderr, "%s: no rendered frame; its standard error:\n%s\n", who.label.c_str(), seen.c_str());
    return std::nullopt;
  }
  if (trace) {
    std::printf("%s:\n", who.label.c_str());
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(trace_mark)) continue;
      std::istringstream fields(line.substr(trace_mark.size()));
      long long at = 0;
      std::string step;
      fields >> at;
      std::getline(fields >> std::ws, step);
      std::printf("  %8.1f ms  %s\n", static_cast<double>(at - started) / 1e6, step.substr(0, 100).c_str());
    }
    std::printf("  %8.1f ms  drawn\n", static_cast<double>(std::stoll(*mark) - started) / 1e6);
  }
  return static_cast<double>(std::stoll(*mark) - started) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int k = 1; k < argc; ++k)
    if (std::string_view(argv[k]).starts_with(prefix)) return std::string(argv[k] + prefix.size());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Other arguments (those of the Google benchmarks scripts/bench passes to all) are ignored.
  const int rounds = std::max(1, std::stoi(option(argc, argv, "rounds").value_or("9")));
  const std::string program = option(argc, argv, "program").value_or(KV_BENCH_ACCESS_PROGRAM);
  const std::string peer = option(argc, argv, "peer").value_or(KV_BENCH_PEER_PROGRAM);
  const std::string probe = option(argc, argv, "probe").value_or(KV_BENCH_RENDER_PROBE);
  // WebKit's helper processes outlive a killed program briefly; they become ours to reap.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto x_server = start_service("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  if (!x_server) return 1;
  auto bus = start_service("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  if (!bus) {
    end_group(x_server->child);
    return 1;
  }
  const std::string display = ":" + x_server->address;
  const std::string dir = kv::bench::make_temp_dir();
  std::vector<Contender> contenders = {
      {"kestrelvane-access, first status drawn", program, dir + "/access-home", "gitlab-status-title", {}},
      {"minimal WebKitGTK, empty page drawn", peer, dir + "/peer-home", std::nullopt, {}},
  };
  for (auto& who : contenders) fs::create_directories(who.home);

  std::printf("cold start to the drawn page, ms (Xvfb %s; round 0 is a warm-up and not counted)\n", display.c_str());
  std::printf("%-6s %12s %12s\n", "round", "ours", "peer");
  bool failed = false;
  for (int round = 0; round <= rounds && !failed; ++round) {
    // Alternating order, so neither one always starts on a machine the other just left.
    std::vector<Contender*> order = {&contenders[0], &contenders[1]};
    if (round % 2) std::swap(order[0], order[1]);
    double figure[2] = {0, 0};
    for (Contender* who : order) {
      auto ms = cold_start(*who, display, bus->address, probe);
      if (!ms) {
        failed = true;
        break;
      }
      figure[who == &contenders[0] ? 0 : 1] = *ms;
      if (round > 0) who->figures_ms.push_back(*ms);
    }
    if (!failed) std::printf("%-6d %12.1f %12.1f\n", round, figure[0], figure[1]);
  }
  const bool trace = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--trace"; });
  for (const auto& who : contenders)
    if (trace && !failed) failed = !cold_start(who, display, bus->address, probe, true);
  end_group(bus->child);
  end_group(x_server->child);
  fs::remove_all(dir);
  if (failed) return 1;

  for (const auto& who : contenders) {
    const auto [low, high] = std::minmax_element(who.figures_ms.begin(), who.figures_ms.end());
    std::printf("%-42s median %7.1f ms  (min %.1f, max %.1f, %zu rounds)\n", who.label.c_str(), median(who.figures_ms),
                *low, *high, who.figures_ms.size());
  }
  const double ours = median(contenders[0].figures_ms);
  const double peer_ms = median(contenders[1].figures_ms);
  kv::bench::report_ratio("cold start to the drawn status / minimal WebKitGTK page (medians)",
                          kv::bench::duration_text(ours / 1e3), kv::bench::duration_text(peer_ms / 1e3), ours / peer_ms,
                          kv::bench::at_most(target_ratio));
  return 0;
}
