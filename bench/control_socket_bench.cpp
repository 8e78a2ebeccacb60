// Status requests through the helper's control socket (the worker's accept loop and request
// handler with an idle Engine) beside a minimal thread-per-connection Unix-socket echo server, with
// 1, 16 and 64 concurrent clients. Each client connects, writes the request, shuts down writing and
// reads until the server closes, as the desktop application does. Reported: requests per second
// (items_per_second) and the 99th percentile latency of one request (p99_us).
// BM_IdleWorkerResidentMemory starts the built worker program (root only) and reports its
// resident memory once it serves.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.hpp"
#include "bench_support.hpp"
#include "helper_server.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "signer.hpp"
#include "unix_client.hpp"

namespace {

namespace fs = std::filesystem;
using kv::bench::HelperServer;
using kv::bench::make_temp_dir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string status_request = R"({"action":"status"})";
constexpr int requests_per_round = 512;

// One request as a client makes it; the reply's size, 0 on any failure.
std::size_t one_request(const std::string& path) { return kv::testing::exchange_unix(path, status_request).size(); }

// The peer: accepts with a blocking accept and echoes each request on its own thread.
class EchoServer {
 public:
  EchoServer() : dir_(make_temp_dir()), path_(dir_ + "/echo.sock") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listener_ = kv::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 128) != 0)
      std::abort();
    accept_thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (stopping_) return;
          continue;
        }
        std::thread([fd] {
          std::string data;
          char buffer[4096];
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            data.append(buffer, static_cast<std::size_t>(n));
          (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    accept_thread_.join();
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  kv::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

// A round of `requests_per_round` requests spread over `clients` threads; latencies appended.
bool run_round(const std::string& path, int clients, std::vector<double>& latencies_us) {
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = per_client[static_cast<std::size_t>(c)];
      for (int k = c; k < requests_per_round; k += clients) {
        auto began = Clock::now();
        if (one_request(path) == 0) failed = true;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& v : per_client) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
  return !failed;
}

template <class Server>
void requests(benchmark::State& state) {
  static Server server;
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!run_round(server.path(), clients, latencies)) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  if (!latencies.empty()) {
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["p50_us"] = latencies[latencies.size() / 2];
  }
}

void BM_EchoServerBaseline(benchmark::State& state) { requests<EchoServer>(state); }
void BM_ControlSocketStatus(benchmark::State& state) { requests<HelperServer>(state); }

// A request costs some 80 us, most of it wake-ups and the kernel's socket work on both sides, and
// one measurement of either side scatters by 5-10% from one moment to the next: each is repeated,
// the repetitions of both sides shuffled together, and compared by medians.
constexpr int repetitions = 6;
const bool registered = [] {
  for (int clients : {1, 16, 64}) {
    for (auto [name, run] : {std::pair{"BM_EchoServerBaseline", &BM_EchoServerBaseline},
                             std::pair{"BM_ControlSocketStatus", &BM_ControlSocketStatus}})
      benchmark::RegisterBenchmark(name, run)
          ->Arg(clients)
          ->UseRealTime()
          ->Repetitions(repetitions)
          ->DisplayAggregatesOnly()
          ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// VmRSS of a process in KiB, 0 when unreadable.
double resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  return 0;
}

void BM_IdleWorkerResidentMemory(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the worker runs as root");
    return;
  }
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
  std::string dir = make_temp_dir();
  auto signer = kv::testing::Signer::generate();
  std::ofstream(dir + "/signing.pem") << signer.public_key_pem();
  kv::json::Json document = {{"socketPath", dir + "/run/proxy-helper.sock"},
                             {"allowedUid", 4321},
                             {"singBoxPath", (bin / "fake-sing-box").string()},
                             {"signingPublicKeyFile", dir + "/signing.pem"},
                             {"runtimeDirectory", dir + "/run"},
                             {"stateDirectory", dir + "/state"},
                             {"metricsListenAddress", "127.0.0.1:17999"},
                             {"logFile", dir + "/helper.log"}};
  std::ofstream(dir + "/helper.json") << kv::json::dump_compact(document);
  kv::process::Spec spec;
  spec.program = (bin / "kestrelvane-proxy-helper").string();
  spec.args = {"--config", dir + "/helper.json"};
  spec.out = kv::process::Stream::Null;
  spec.err = kv::process::Stream::Null;
  auto child = kv::process::spawn(spec);
  if (!child) {
    state.SkipWithError(child.error().message.c_str());
    return;
  }
  bool serving = false;
  for (int k = 0; k < 200 && !serving; ++k) {
    serving = one_request(dir + "/run/proxy-helper.sock") > 0;
    if (!serving) std::this_thread::sleep_for(25ms);
  }
  std::this_thread::sleep_for(1s);  // the answering thread has ended (it waits half a second for more)
  double kib = 0;
  for (auto _ : state) kib = resident_kib(child->pid());
  (void)child->kill(SIGTERM);
  (void)child->wait();
  fs::remove_all(dir);
  if (!serving) state.SkipWithError("the worker did not serve");
  state.counters["rss_kib"] = kib;
}
BENCHMARK(BM_IdleWorkerResidentMemory)->Iterations(1)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  kv::bench::initialize_interleaved(argc, argv);
  kv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int clients : {1, 16, 64}) {
    const std::string arg = "/" + std::to_string(clients) + "/repeats:" + std::to_string(repetitions) + "/real_time";
    reporter.counter_ratio(
        "helper status requests / echo server, " + std::to_string(clients) + (clients == 1 ? " client" : " clients"),
        "BM_ControlSocketStatus" + arg, "BM_EchoServerBaseline" + arg, "items_per_second", "/s",
        kv::bench::at_least(0.9));
  }
  if (const auto* memory = reporter.find("BM_IdleWorkerResidentMemory/iterations:1/repeats:1")) {
    const double mb = memory->counter("rss_kib") / 1024;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f MB", mb);
    std::printf("idle worker resident memory %s (goal under 10 MB)\n", figure);
    kv::bench::summary_row("idle worker resident memory", figure, "-", "-", "< 10 MB", mb > 0 && mb < 10);
  }
  benchmark::Shutdown();
}
