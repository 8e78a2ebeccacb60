// 1 GiB through the local Git forwarder, as one stream and as 8 streams at once, beside a peer
// relay on the same machine in the same run: office mode beside socat as a plain TCP relay, and
// mutual-TLS mode beside stunnel in client mode (both reach the same stunnel Git node, which
// demands the client certificate and relays to a discarding sink). Reported: bytes_per_second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/app_paths.hpp"
#include "base/runtime.hpp"
#include "bench_ratio.hpp"
#include "git_service.hpp"
#include "gitlab/tunnel.hpp"
#include "kv/settings.hpp"
#include "kv/unique_fd.hpp"
#include "test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using kv::client::tunnel::GitEndpoint;

constexpr std::size_t total_bytes = std::size_t(1) << 30;
const std::string node_name = "git-node.kestrelvane.invalid";

using kv::testing::loopback_address;

// Reads and drops everything of every connection; closes each at its end of stream.
class Sink {
 public:
  Sink() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback_address(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 128);
    socklen_t n = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) return;
        std::thread([c] {
          std::vector<char> buffer(256 * 1024);
          while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  kv::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One stream: connect, optional CONNECT preamble, `bytes` bytes, end of sending, wait for the close.
bool stream(int port, bool preamble, std::size_t bytes) {
  kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (preamble) {
    const std::string request = "CONNECT " + std::string(kv::settings::gitlab_host) + ":443 HTTP/1.1\r\n\r\n";
    if (!send_all(fd.get(), request.data(), request.size())) return false;
    char reply[39];
    std::size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd.get(), reply + got, sizeof reply - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
  }
  static const std::vector<char> chunk(64 * 1024, 'g');
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    if (!send_all(fd.get(), chunk.data(), n)) return false;
    sent += n;
  }
  ::shutdown(fd.get(), SHUT_WR);
  char byte;
  while (::recv(fd.get(), &byte, 1, 0) > 0) {
  }
  return true;
}

// A process's CPU time so far (all its threads, ended ones included), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `node`: the Git node's process, whose CPU time per GiB moved is reported (node_cpu_s_per_gib):
// both mutual-TLS sides feed it, and it is the slowest stage of either.
void transfer(benchmark::State& state, int port, bool preamble, pid_t node = -1) {
  const int streams = static_cast<int>(state.range(0));
  const double node_before = node > 0 ? cpu_seconds(node) : 0;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    std::atomic<bool> ok{true};
    for (int i = 0; i < streams; ++i)
      senders.emplace_back([&] {
        if (!stream(port, preamble, total_bytes / static_cast<std::size_t>(streams))) ok = false;
      });
    for (auto& s : senders) s.join();
    if (!ok) state.SkipWithError("a stream failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
  if (node > 0)
    state.counters["node_cpu_s_per_gib"] =
        (cpu_seconds(node) - node_before) / static_cast<double>(state.iterations()) / (total_bytes / double(1 << 30));
}

// Everything both modes need, made once: sink, PKI, Git node, device files, forwarders and peers.
struct World {
  World() {
    char pattern[] = "/tmp/kv-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto created = kv::testing::TestPki::create("Kestrelvane Bench CA");
    pki.emplace(std::move(*created));
    write(dir / "ca.pem", pki->ca_certificate_pem());
    auto node =
        pki->issue_with_new_key({.common_name = node_name, .dns_names = {node_name}, .client = false, .server = true});
    write(dir / "node.crt", node->certificate_pem);
    write(dir / "node.key", node->key_pem);
    auto device = pki->issue_with_new_key({.common_name = "device", .client = true});
    auto found = kv::client::app_paths::AppPaths::discover((dir / "home").string());
    paths.emplace(std::move(*found));
    fs::create_directories(paths->device_dir);
    write(paths->device_dir / "git-proxy-ca-chain.crt", pki->ca_certificate_pem());
    write(paths->device_dir / "git-proxy-identity-chain.crt", device->certificate_pem);
    write(paths->device_dir / "device-key.pem", device->key_pem);
    write(dir / "device.crt", device->certificate_pem);

    git_node.start({.cert_file = (dir / "node.crt").string(),
                    .key_file = (dir / "node.key").string(),
                    .ca_file = (dir / "ca.pem").string(),
                    .connect_port = sink.port()},
                   dir.string());
    stunnel_client.start({.client = true,
                          .cert_file = (dir / "device.crt").string(),
                          .key_file = (paths->device_dir / "device-key.pem").string(),
                          .ca_file = (dir / "ca.pem").string(),
                          .server_name = node_name,
                          .connect_port = git_node.port()},
                         dir.string());

    auto office_forwarder = kv::client::tunnel::start_office_on_port(
        rt.executor(), GitEndpoint{"127.0.0.1", static_cast<uint16_t>(sink.port()), ""}, 0);
    office.emplace(std::move(*office_forwarder));
    auto tls_forwarder = kv::client::tunnel::start_external_on_port(
        rt.executor(), GitEndpoint{"127.0.0.1", static_cast<uint16_t>(git_node.port()), node_name}, *paths, 0);
    tls.emplace(std::move(*tls_forwarder));

    socat_port = *kv::testing::free_loopback_port();
    kv::process::Spec socat;
    socat.program = "/usr/bin/socat";
    socat.args = {"TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
                  "TCP:127.0.0.1:" + std::to_string(sink.port())};
    socat.out = kv::process::Stream::Null;
    socat.err = kv::process::Stream::Null;
    socat_child.start(socat);
    kv::testing::wait_for_listener(socat_port, std::chrono::seconds(10));
  }
  ~World() {
    office.reset();
    tls.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path dir;
  Sink sink;
  std::optional<kv::testing::TestPki> pki;
  std::optional<kv::client::app_paths::AppPaths> paths;
  kv::testing::Stunnel git_node;
  kv::testing::Stunnel stunnel_client;
  kv::testing::OwnedChild socat_child;
  int socat_port = 0;
  kv::client::runtime::Runtime rt;
  std::optional<kv::client::tunnel::TunnelHandle> office;
  std::optional<kv::client::tunnel::TunnelHandle> tls;
};

World& world() {
  static World instance;
  return instance;
}

void BM_Office_Forwarder(benchmark::State& state) { transfer(state, world().office->port(), true); }
void BM_Office_Socat(benchmark::State& state) { transfer(state, world().socat_port, false); }
void BM_MutualTls_Forwarder(benchmark::State& state) {
  transfer(state, world().tls->port(), true, world().git_node.pid());
}
void BM_MutualTls_StunnelClient(benchmark::State& state) {
  transfer(state, world().stunnel_client.port(), false, world().git_node.pid());
}

// Both mutual-TLS sides feed the same Git node, which is the slowest stage of either, so their
// figures differ by less than a single transfer scatters: five of each, interleaved, compared by
// their medians.
constexpr int repetitions = 5;
#define KV_TRANSFER(f) \
  BENCHMARK(f)->Arg(1)->Arg(8)->Iterations(1)->Repetitions(repetitions)->UseRealTime()->Unit(benchmark::kMillisecond)
KV_TRANSFER(BM_Office_Forwarder);
KV_TRANSFER(BM_Office_Socat);
KV_TRANSFER(BM_MutualTls_Forwarder);
KV_TRANSFER(BM_MutualTls_StunnelClient);

}  // namespace

int main(int argc, char** argv) {
  kv::bench::initialize_interleaved(argc, argv);
  kv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bytes_per_second = "bytes_per_second";
  for (auto [mode, ours, peer, peer_name] :
       {std::tuple{"office", "BM_Office_Forwarder", "BM_Office_Socat", "socat"},
        std::tuple{"mutual-TLS", "BM_MutualTls_Forwarder", "BM_MutualTls_StunnelClient", "stunnel"}}) {
    for (int streams : {1, 8}) {
      const std::string arg =
          "/" + std::to_string(streams) + "/iterations:1/repeats:" + std::to_string(repetitions) + "/real_time";
      reporter.counter_ratio(std::string("Git forwarder, ") + mode + ", 1 GiB, " + std::to_string(streams) +
                                 (streams == 1 ? " stream" : " streams") + " / " + peer_name,
                             ours + arg, peer + arg, bytes_per_second, " MiB/s", kv::bench::at_least(0.9),
                             1024.0 * 1024.0);
    }
  }
  // What the Git node spent on each side's stream: the node is the slowest stage of both.
  const std::string one = "/1/iterations:1/repeats:" + std::to_string(repetitions) + "/real_time";
  reporter.counter_ratio("Git node CPU time per GiB, 1 stream: forwarder's / stunnel's", "BM_MutualTls_Forwarder" + one,
                         "BM_MutualTls_StunnelClient" + one, "node_cpu_s_per_gib", " s", std::nullopt);
  benchmark::Shutdown();
}
