// The page's unforced status command (get_status with forcePermissions false, as the page polls it
// every 5 s) on an enrolled client whose every input is cached: permissions fresh, proxy, identity
// and GitLab maintenance not due, the office probe answered at once by a local stand-in (not the
// office), the helper's control socket served in this process over an idle Engine. Each command
// runs as the IPC dispatch runs it: a task on the runtime, awaited from another thread.
// Its peer, in the same run, does the command's necessary exchanges bare and nothing else: the
// client's helper "status" round trip (proxy::call_helper_once) and then one office probe with
// blocking calls, both on the calling thread. The status record must probe the network afresh on
// every call, so a peer without the probe (the bare helper round trip, also measured) is shown
// beside it for comparison only.
// BM_GetStatusWhileGitToggles makes the same calls while another thread switches Git access on and
// off in a loop (start_git and stop: the forwarder, the git configuration guard's some twenty git
// runs each way, the access service's activation, answered by a stand-in for curl), and its peer
// makes the peer's calls under the same switching: whatever the switch costs every caller on this
// machine (its programs and TLS set-up compete for the CPUs) shows on both sides, and what is left
// in the ratio is what the command itself waits for while Git switches.
// Reported: calls per second (items_per_second) and latency percentiles (p50_us, p99_us). The
// BM_Part benchmarks time pieces of the command the same way.
// Beside the latencies, each benchmark reports where the wall time went, from the scheduler's
// account of the threads (/proc/self/task/TID/schedstat), per call: the event thread's time on a
// CPU (event_cpu_us; while Git toggles, the switch's work on that thread too) and its time spent
// runnable but waiting for a CPU (event_wait_us), and the same wait for the calling thread
// (caller_wait_us).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "bench_ratio.hpp"
#include "bench_support.hpp"
#include "commands/commands.hpp"
#include "git_service.hpp"
#include "gitlab/network.hpp"
#include "helper_server.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "kv/unique_fd.hpp"
#include "proxy/proxy.hpp"
#include "state/access_status.hpp"
#include "state/state.hpp"
#include "state_probe.hpp"
#include "test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kv::client::AppState;

constexpr int calls_per_round = 200;

// Answers every probe at once with a plain reply that names no office GitLab.
class ProbeStandIn {
 public:
  ProbeStandIn() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 128) != 0)
      std::abort();
    socklen_t n = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        kv::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c || stop_) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = ::recv(c.get(), buffer, sizeof buffer, 0);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~ProbeStandIn() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  kv::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// What the access service says to this device, as a stand-in for curl answers it: the permissions
// with a Git node, and an empty object for the GitLab activation and deactivation.
std::string curl_stand_in(std::uint16_t git_node_port) {
  const std::string permissions = R"({"isAdmin":false,"device":{"canProxy":true,"canGit":true,"canGitlabWeb":true,)"
                                  R"("gitEndpoint":{"host":"127.0.0.1","port":)" +
                                  std::to_string(git_node_port) + R"(,"serverName":"git-node.kestrelvane.invalid"}}})";
  return "#!/bin/sh\ncat > /dev/null\ncase \"$*\" in\n  */api/v1/me) printf '%s' '" + permissions +
         "' ;;\n  *) printf '{}' ;;\nesac\n";
}

// The enrolled client with everything cached, built once for the whole run; its device holds a Git
// client certificate, so Git access can be switched on without the access service.
struct World {
  World() : home(kv::bench::make_temp_dir()) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const fs::path curl = fs::path(home) / "curl";
    write_file(curl, curl_stand_in(static_cast<std::uint16_t>(*kv::testing::free_loopback_port())));
    ::chmod(curl.c_str(), 0755);
    kv::client::Environment env;
    env.helper.socket = helper.path();
    env.office_probe.address = "127.0.0.1";
    env.office_probe.port = probe.port();
    env.monotonic = [this] { return now.load(); };
    env.device_api.curl = curl.string();
    env.git_port = static_cast<std::uint16_t>(*kv::testing::free_loopback_port());
    auto created = AppState::create(rt.blocking_pool(), std::move(env));
    if (!created) std::abort();
    state = std::move(*created);
    auto pki = kv::testing::TestPki::create("Kestrelvane Bench CA");
    auto device = pki->issue_with_new_key({.common_name = "device", .client = true});
    const fs::path& d = state->paths.device_dir;
    write_file(d / "device-identity-chain.crt", device->certificate_pem);
    write_file(d / "device-key.pem", device->key_pem);
    write_file(d / "device.conf", "DEVICE_ID=3f0c2a1e-8b7d-4c6e-9a5f-1234567890ab\n");
    write_file(d / "git-proxy-identity.crt", device->certificate_pem);
    write_file(d / "git-proxy-identity-chain.crt", device->certificate_pem);
    write_file(d / "git-proxy-ca-chain.crt", pki->ca_certificate_pem());
    // After the start-up window, and the clock stands still: nothing ever falls due.
    now = now.load() + std::chrono::seconds(200);
    kv::client::device_api::DevicePermissions permissions;
    permissions.device.can_proxy = true;
    (void)kv::testing::probe(state->identity).permissions_cache.replace(std::pair{now.load(), permissions});
    (void)kv::testing::probe(state->identity).last_check.replace(now.load());
    (void)kv::testing::probe(state->proxy_supervision).last_maintenance.replace(now.load());
    commands.emplace(state, rt.blocking_pool(), kv::client::commands::ShellControl{});
  }
  ~World() {
    commands.reset();
    state.reset();
    fs::remove_all(home);
  }

  // One unforced status command; false when it did not answer a quiet record.
  bool get_status() {
    auto body = rt.block_on(commands->get_status(false));
    return body && *body && body->value().find(R"("message":null)") != std::string::npos;
  }

  std::string home;
  kv::bench::HelperServer helper;
  ProbeStandIn probe;
  std::atomic<Clock::time_point> now{Clock::now()};
  kv::client::runtime::Runtime rt;
  std::shared_ptr<AppState> state;
  std::optional<kv::client::commands::Commands> commands;
};

World& world() {
  static World w;
  return w;
}

// Each benchmark's mean, p50 and p99 latency in microseconds, for the ratios after the table,
// and the scheduler's figures per call.
struct Summary {
  double mean_us = 0, p50_us = 0, p99_us = 0;
  double event_cpu_us = 0, event_wait_us = 0, caller_wait_us = 0;
};

// A thread's time on a CPU and its time runnable on a run queue, in microseconds, as the
// scheduler counts them.
struct ThreadTimes {
  double on_cpu_us = 0, waiting_us = 0;
};
ThreadTimes thread_times(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  double on_cpu_ns = 0, waiting_ns = 0;
  in >> on_cpu_ns >> waiting_ns;
  return {on_cpu_ns / 1e3, waiting_ns / 1e3};
}

pid_t event_thread() {
  static const pid_t id = [] {
    auto own_id = []() -> kv::client::runtime::Task<pid_t> { co_return ::gettid(); };
    return world().rt.block_on(own_id()).value_or(0);
  }();
  return id;
}
// Every call's latency and the scheduler's figures summed, per benchmark, over its repetitions.
struct Samples {
  std::vector<double> latencies_us;
  double event_cpu_us = 0, event_wait_us = 0, caller_wait_us = 0;
};
std::map<std::string, Samples>& samples() {
  static std::map<std::string, Samples> all;
  return all;
}

// The figures of `latencies_us` (sorted here), with the scheduler's sums divided per call.
Summary summarize(std::vector<double>& latencies_us, double event_cpu_us, double event_wait_us, double caller_wait_us) {
  Summary summary;
  if (latencies_us.empty()) return summary;
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto count = static_cast<double>(latencies_us.size());
  for (double l : latencies_us) summary.mean_us += l;
  summary.mean_us /= count;
  summary.p50_us = latencies_us[latencies_us.size() / 2];
  summary.p99_us = latencies_us[latencies_us.size() * 99 / 100];
  summary.event_cpu_us = event_cpu_us / count;
  summary.event_wait_us = event_wait_us / count;
  summary.caller_wait_us = caller_wait_us / count;
  return summary;
}

template <class Call>
void calls(benchmark::State& state, const char* name, Call call) {
  std::vector<double> latencies;
  const pid_t caller = ::gettid();
  const ThreadTimes event_before = thread_times(event_thread());
  const ThreadTimes caller_before = thread_times(caller);
  for (auto _ : state) {
    for (int k = 0; k < calls_per_round; ++k) {
      const auto began = Clock::now();
      if (!call()) {
        state.SkipWithError("a call failed");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
  }
  const ThreadTimes event_after = thread_times(event_thread());
  const ThreadTimes caller_after = thread_times(caller);
  const double event_cpu_us = event_after.on_cpu_us - event_before.on_cpu_us;
  const double event_wait_us = event_after.waiting_us - event_before.waiting_us;
  const double caller_wait_us = caller_after.waiting_us - caller_before.waiting_us;
  Samples& all = samples()[name];
  all.latencies_us.insert(all.latencies_us.end(), latencies.begin(), latencies.end());
  all.event_cpu_us += event_cpu_us;
  all.event_wait_us += event_wait_us;
  all.caller_wait_us += caller_wait_us;
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  if (latencies.empty()) return;
  const Summary summary = summarize(latencies, event_cpu_us, event_wait_us, caller_wait_us);
  state.counters["p50_us"] = summary.p50_us;
  state.counters["p99_us"] = summary.p99_us;
  state.counters["event_cpu_us"] = summary.event_cpu_us;
  state.counters["event_wait_us"] = summary.event_wait_us;
  state.counters["caller_wait_us"] = summary.caller_wait_us;
}

// The office probe done bare on the calling thread, as blocking calls: connect to the stand-in,
// send the request the client sends, read until the stand-in closes. False when it did not answer.
bool bare_office_probe(const kv::client::network::OfficeProbe& probe) {
  kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(probe.port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string request = kv::client::network::probe_request(probe);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  char buffer[4096];
  std::size_t total = 0;
  for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) != 0; total += static_cast<std::size_t>(got))
    if (got < 0) return false;
  return total > 0;
}

bool bare_helper_status() {
  kv::client::proxy::Endpoint endpoint;
  endpoint.socket = world().helper.path();
  return kv::client::proxy::call_helper_once({"status", std::nullopt, std::nullopt}, false, endpoint).has_value();
}

// The peer that does the command's necessary exchanges and nothing else: the bare helper status
// round trip, then the bare office probe, one after the other on the calling thread.
bool helper_status_and_probe() {
  return bare_helper_status() && bare_office_probe(world().state->environment.office_probe);
}

void BM_HelperStatusRoundTrip(benchmark::State& state) { calls(state, "helper", bare_helper_status); }
void BM_HelperStatusAndProbe(benchmark::State& state) { calls(state, "helper and probe", helper_status_and_probe); }

void BM_GetStatusUnforcedCached(benchmark::State& state) {
  calls(state, "get_status", [] { return world().get_status(); });
}

template <class Call>
void while_git_toggles(benchmark::State& state, const char* name, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<int> toggles{0};
  std::atomic<bool> failed{false};
  std::thread toggler([&] {
    auto& w = world();
    while (!stop) {
      auto on = w.rt.block_on(w.state->gitlab.start_git());
      auto off = w.rt.block_on(w.state->gitlab.stop());
      if (!on || !*on || !off || !*off) failed = true;
      ++toggles;
    }
  });
  // The first switch is under way before the first call.
  while (toggles.load() == 0 && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  calls(state, name, call);
  stop = true;
  toggler.join();
  if (failed) state.SkipWithError("switching Git access failed");
  state.counters["git_toggles"] = toggles.load();
}

void BM_GetStatusWhileGitToggles(benchmark::State& state) {
  while_git_toggles(state, "get_status, Git toggling", [] { return world().get_status(); });
}
void BM_HelperStatusAndProbeWhileGitToggles(benchmark::State& state) {
  while_git_toggles(state, "helper and probe, Git toggling", helper_status_and_probe);
}

// The parts of the command, each awaited from another thread as the command is, to show what
// dominates: an empty task, one office probe, the helper status read as the record reads it.
void BM_PartEmptyTask(benchmark::State& state) {
  calls(state, "empty task", [] {
    auto nothing = []() -> kv::client::runtime::Task<bool> { co_return true; };
    return world().rt.block_on(nothing()).value_or(false);
  });
}
void BM_PartOfficeProbe(benchmark::State& state) {
  calls(state, "office probe", [] {
    auto mode = world().rt.block_on(kv::client::network::detect(world().state->environment.office_probe));
    return mode == kv::client::network::NetworkMode::External;
  });
}
void BM_PartHelperStatus(benchmark::State& state) {
  calls(state, "helper status", [] {
    auto status = world().rt.block_on(kv::client::proxy::status(world().state->helper));
    return status && *status;
  });
}

// A call takes some 200 us, and one measurement scatters by more than the goal's margin as the
// host's speed drifts: the command and its peers are repeated, all repetitions shuffled together,
// and compared over every call of their repetitions.
constexpr int repetitions = 5;
BENCHMARK(BM_HelperStatusRoundTrip)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelperStatusAndProbe)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetStatusUnforcedCached)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond);
// At least two seconds of switching each: enough calls for a p99.
BENCHMARK(BM_GetStatusWhileGitToggles)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelperStatusAndProbeWhileGitToggles)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartEmptyTask)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartOfficeProbe)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartHelperStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kv::bench::initialize_interleaved(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::map<std::string, Summary> all;
  for (auto& [name, pooled] : samples())
    all[name] = summarize(pooled.latencies_us, pooled.event_cpu_us, pooled.event_wait_us, pooled.caller_wait_us);
  const auto us = [](double figure) { return kv::bench::duration_text(figure / 1e6); };
  // Ours against a peer, for each figure named; a goal of 0 shows the ratio without one.
  const auto compare = [&](const char* row, const char* ours_name, const char* peer_name, double goal,
                           std::initializer_list<std::pair<const char*, double Summary::*>> figures) {
    auto ours = all.find(ours_name);
    auto peer = all.find(peer_name);
    if (ours == all.end() || peer == all.end()) return;
    for (const auto& [figure, member] : figures) {
      const double a = ours->second.*member, b = peer->second.*member;
      const std::string name = std::string(row) + ", " + figure;
      if (goal > 0)
        kv::bench::report_ratio(name, us(a), us(b), a / b, kv::bench::at_most(goal));
      else
        kv::bench::report_ratio(name, us(a), us(b), a / b);
    }
  };
  compare("get_status unforced / helper status and office probe", "get_status", "helper and probe", 1.5,
          {{"per call", &Summary::mean_us}, {"p50", &Summary::p50_us}, {"p99", &Summary::p99_us}});
  compare("get_status while Git access toggles / helper status and office probe while it toggles",
          "get_status, Git toggling", "helper and probe, Git toggling", 1.5, {{"p99", &Summary::p99_us}});
  // For comparison: the median while Git toggles, the command against the helper round trip alone,
  // and against itself idle.
  compare("get_status while Git access toggles / helper status and office probe while it toggles",
          "get_status, Git toggling", "helper and probe, Git toggling", 0, {{"p50", &Summary::p50_us}});
  compare("get_status unforced / helper status alone", "get_status", "helper", 0, {{"per call", &Summary::mean_us}});
  compare("get_status while Git access toggles / idle", "get_status, Git toggling", "get_status", 0,
          {{"p99", &Summary::p99_us}});
  for (const auto& [name, summary] : all)
    std::printf(
        "%-28s mean %8.1f us  p50 %8.1f us  p99 %8.1f us  event thread: cpu %6.1f us, waiting %6.1f us;"
        "  caller waiting %6.1f us\n",
        name.c_str(), summary.mean_us, summary.p50_us, summary.p99_us, summary.event_cpu_us, summary.event_wait_us,
        summary.caller_wait_us);
  benchmark::Shutdown();
  return 0;
}
