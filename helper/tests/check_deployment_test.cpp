// The deployment check: the candidate probe through the sing-box stand-in's SOCKS5 inbound with the
// real /usr/bin/curl to a probe server of this test, and `--check-deployment` driven as a program.
#include "deployments/check_deployment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "deployments/deployment.hpp"
#include "git_service.hpp"
#include "kv/json.hpp"
#include "kv/time.hpp"
#include "kv/unique_fd.hpp"
#include "rendering/core_config.hpp"
#include "runtime_update/runtime_update.hpp"
#include "sample_policy.hpp"
#include "signed_fixture.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::helper::deployments {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;

using kv::testing::fake_sing_box;
using kv::testing::helper_program;
const char* const fake_variables[] = {"FAKE_SING_BOX_RUN", "FAKE_SING_BOX_SOCKS", "FAKE_SING_BOX_CHECK"};

// An HTTP server on a loopback port answering every request with one status line.
class ProbeServer {
 public:
  explicit ProbeServer(std::string status) : status_(std::move(status)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below. This avoids
    // clashes between tests running at the same time.
    sockaddr_in address = kv::testing::loopback_address(0);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // Destroying a joinable std::thread terminates the program, so the thread is told to stop and
  // joined here. The wait is short when idle, because serve() polls for at most 50 ms at a time.
  ~ProbeServer() {
    done_ = true;
    thread_.join();
  }
  std::string url() const { return "http://localhost:" + std::to_string(port_) + "/probe"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!done_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // A timeout leads back to the done_ test, which a blocking accept would never reach without
      // a new connection.
      if (::poll(&p, 1, 50) <= 0) continue;
      kv::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      std::string request;
      char buffer[4096];
      // The end of the request header may arrive in a later read, so reading goes on until the
      // blank line. End of stream or an error also ends the loop, and such a connection is still
      // counted and answered.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Counted before the reply is sent, so a client that has its answer is already included in
      // requests().
      ++requests_;
      // The zero length and the close tell curl that the response is complete, so it does not wait
      // for more.
      const std::string reply = "HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(connection.get(), reply.data(), reply.size());
    }
  }

  std::string status_;
  kv::UniqueFd listener_;
  std::uint16_t port_ = 0;
  // Atomic, as is the counter below, because the test's thread and the serving thread both use
  // them without a lock.
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class ProbeCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : fake_variables) ::unsetenv(name);
    const Json bootstrap =
        kv::testing::sample_bootstrap(kv::testing::sample_policy("vless"), "node-a", kv::unix_time() + 3600);
    auto verified = kv::testing::verifier().verify_with_expiry(
        kv::testing::signer().envelope(kind_bootstrap, bootstrap), GrantExpiry::enforce);
    ASSERT_TRUE(verified) << verified.error().message;
    // The cache file and the control address are given so that a later test can show that the
    // probe's configuration drops them.
    auto rendered = render_sing_box(*verified, dir / "cache.db", "127.0.0.1:17446", "candidate-probe-only");
    ASSERT_TRUE(rendered) << rendered.error().message;
    candidate = *rendered;
    // Short limits keep the tests that expect a timeout quick.
    settings.curl_max_time = 2s;
    settings.curl_connect_timeout = 2s;
    settings.readiness_timeout = 2000ms;
  }
  void TearDown() override {
    // setenv() changes the whole process, so a switch left set would reach the tests that follow.
    for (const char* name : fake_variables) ::unsetenv(name);
  }

  Result<void> probe(const std::string& url) {
    std::error_code ignored;
    // Tests may probe more than once, and removing the old file keeps probe_file() from reading
    // the previous run's configuration. A file that does not exist is no error here.
    fs::remove(dir / "probe.json", ignored);
    return probe_candidate(fake_sing_box, candidate, "company-proxy", url, dir.path(), settings);
  }
  // Call it only after a probe that wrote the file: the parse result is dereferenced without a
  // check.
  Json probe_file() { return *kv::json::parse(read_file(dir / "probe.json")); }

  TempDir dir;
  std::string candidate;
  ProbeSettings settings;
};

TEST_F(ProbeCandidate, PassesOnTwoAndThreeHundredsAndFailsOtherwiseWithCurlsStatus) {
  // An empty error stands for success. In the failing cases "exit status: 0; " shows that curl
  // itself succeeded with nothing on stderr, so the verdict comes from the HTTP status.
  struct Case {
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"200 OK", ""},
      {"301 Moved Permanently", ""},
      {"404 Not Found", "candidate managed-node handshake or HTTPS probe failed: exit status: 0; "},
      {"500 Internal Server Error", "candidate managed-node handshake or HTTPS probe failed: exit status: 0; "},
  };
  for (const Case& c : cases) {
    // A new server for each case starts its count at zero, so exactly one request also shows that
    // nothing was retried.
    ProbeServer server(c.status);
    auto probed = probe(server.url());
    EXPECT_EQ(probed ? std::string() : probed.error().message, c.error) << c.status;
    EXPECT_EQ(server.requests(), 1) << c.status;
  }
}

TEST_F(ProbeCandidate, RunsOnlyTheProbeInboundAndRoutesEverythingToTheManagedNode) {
  ProbeServer server("204 No Content");
  ASSERT_TRUE(probe(server.url()));
  const Json rendered = *kv::json::parse(candidate);
  const Json run = probe_file();
  ASSERT_EQ(run["inbounds"].size(), 1u);
  const Json& inbound = run["inbounds"][0];
  EXPECT_EQ(inbound["listen"], "127.0.0.1");
  EXPECT_EQ(inbound["tag"], "access-update-probe");
  EXPECT_EQ(inbound["type"], "mixed");
  // Only the type is checked, since the test does not fix the port number.
  EXPECT_TRUE(inbound["listen_port"].is_number_unsigned());
  // With no rules left, "final" decides for all traffic, so the probe cannot pass by a direct
  // route around the managed node.
  EXPECT_EQ(run["route"]["rules"], Json::array());
  EXPECT_EQ(run["route"]["final"], "company-proxy");
  EXPECT_FALSE(run["route"].contains("rule_set"));
  EXPECT_EQ(run["dns"]["rules"], Json::array());
  EXPECT_FALSE(run["experimental"].contains("cache_file"));
  EXPECT_FALSE(run["experimental"].contains("clash_api"));
  // The outbounds must stay as rendered, otherwise the probe would test another node setup than
  // the candidate's.
  EXPECT_EQ(run["outbounds"], rendered["outbounds"]);
  // The mask strips the file type bits. The file carries the node's credentials, so only its owner
  // may read it.
  EXPECT_EQ(kv::testing::lstat_of(dir / "probe.json").st_mode & 0777, 0600u);
}

TEST_F(ProbeCandidate, DnsAnswersThroughTheFirstPlainServerAddressedByIp) {
  ProbeServer server("200 OK");
  struct Case {
    Json servers;
    std::string final_tag;
  };
  // In the first case "fake" falls out by type, "via" by its detour and "named" because its server
  // is a host name, so "plain6" wins by coming before "plain4". In the second case no server
  // qualifies and "final" keeps its value.
  const Case cases[] = {
      {Json::array({Json{{"type", "fakeip"}, {"tag", "fake"}, {"server", "1.1.1.1"}},
                    Json{{"tag", "via"}, {"server", "1.1.1.1"}, {"detour", "company-proxy"}},
                    Json{{"tag", "named"}, {"server", "dns.example.invalid"}},
                    Json{{"tag", "plain6"}, {"server", "2606:4700:4700::1111"}},
                    Json{{"tag", "plain4"}, {"server", "1.1.1.1"}}}),
       "plain6"},
      {Json::array({Json{{"type", "fakeip"}, {"tag", "fake"}, {"server", "1.1.1.1"}},
                    Json{{"tag", "via"}, {"server", "8.8.8.8"}, {"detour", "company-proxy"}}}),
       "keep"},
  };
  for (const Case& c : cases) {
    Json document = *kv::json::parse(candidate);
    // The rule list starts out non-empty, so finding it empty afterwards shows that the probe
    // cleared it. The whole dns object is replaced, so nothing carries over from the case before.
    document["dns"] = Json{{"servers", c.servers}, {"final", "keep"}, {"rules", Json::array({1})}};
    candidate = kv::json::dump_compact(document);
    ASSERT_TRUE(probe(server.url()));
    EXPECT_EQ(probe_file()["dns"]["final"], c.final_tag);
    EXPECT_EQ(probe_file()["dns"]["rules"], Json::array());
  }
}

TEST_F(ProbeCandidate, NodeThatDoesNotAnswerFailsWithinCurlsTimeLimit) {
  ProbeServer server("200 OK");
  ::setenv("FAKE_SING_BOX_SOCKS", "silent", 1);
  settings.curl_max_time = 1s;
  const auto began = std::chrono::steady_clock::now();
  auto probed = probe(server.url());
  ASSERT_FALSE(probed);
  // The bound leaves room for starting and stopping the core on top of curl's one second. Exit
  // status 28 is curl's code for a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_TRUE(probed.error().message.starts_with(
      "candidate managed-node handshake or HTTPS probe failed: exit status: 28; curl: (28) "))
      << probed.error().message;
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ProbeCandidate, CoreThatExitsOrNeverListensFailsTheReadiness) {
  ProbeServer server("200 OK");
  ::setenv("FAKE_SING_BOX_RUN", "exit", 1);
  auto probed = probe(server.url());
  EXPECT_EQ(probed ? std::string() : probed.error().message, "candidate probe core exited");

  ::setenv("FAKE_SING_BOX_RUN", "never-ready", 1);
  // The full wait is expected here, so it is cut to 300 ms.
  settings.readiness_timeout = 300ms;
  probed = probe(server.url());
  EXPECT_EQ(probed ? std::string() : probed.error().message, "candidate probe core readiness timed out");
  // Neither run may reach the server, since curl has no use before the core is ready.
  EXPECT_EQ(server.requests(), 0);
}

// ---------------------------------------------------------------------------------------------
// `--check-deployment` as a program.

class CheckDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deployment values are built with the release signer, which is absent when the build was
    // given its own key. The tests are then skipped, not failed.
    if (!release) GTEST_SKIP() << "the build was given a release key";
    fs::create_directory(tmp);
    fs::create_directory(state);
    ASSERT_TRUE(kv::testing::signer().write_public_key(key));
    // Logs each run as "<pid> <arguments>", then becomes the stand-in.
    write_file(sing_box, "#!/bin/sh\necho \"$$ $*\" >> '" + runs + "'\nexec '" + fake_sing_box + "' \"$@\"\n");
    // The script has to be executable. Its exec keeps the shell's pid, so the logged number is
    // also that of the core, on which TearDown() relies.
    fs::permissions(sing_box, fs::perms::owner_all);
  }
  void TearDown() override {
    // TearDown() runs even after a skip in SetUp(), when the directories were never created.
    if (!release) return;
    EXPECT_TRUE(fs::is_empty(tmp)) << "a scratch directory was left behind";
    // Every probe core has ended.
    const std::string text = read_file(runs);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      if (line.find(" run -c ") != std::string::npos) {
        // Signal 0 sends nothing and only asks whether the pid exists. stoi() stops at the first
        // space, so it reads just the pid at the start of the line.
        EXPECT_NE(::kill(std::stoi(line), 0), 0) << line;
      }
      at = end + 1;
    }
  }

  // The seed version is the default because the candidate satisfies it; tests pass a higher one to
  // be refused.
  Json value(std::uint64_t version = runtime_update::seed_version()) {
    return kv::testing::deployment_value(*release, version, kv::unix_time());
  }
  // Takes the deployment by value and returns it with a signed session added, which makes the
  // check go on to probe the node.
  Json with_session(Json d) {
    const Json bootstrap =
        kv::testing::sample_bootstrap(kv::testing::sample_policy("vless"), "node-a", kv::unix_time() + 3600);
    kv::testing::add_session(d, kv::testing::signer().envelope(kind_bootstrap, bootstrap), bootstrap);
    return d;
  }
  process::Outcome run(const Json& deployment_value, std::vector<std::pair<std::string, std::string>> env = {}) {
    // Each call signs and overwrites the envelope file, while the run log keeps growing over the
    // calls of one test.
    write_file(envelope, kv::json::dump_compact(kv::testing::signer().deployment(deployment_value)));
    process::Spec spec;
    spec.program = helper_program;
    spec.args = {"--check-deployment", key, sing_box, envelope, state};
    spec.environment = {{"TMPDIR", tmp}, {"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt}};
    for (const char* name : fake_variables) spec.environment.emplace_back(name, std::nullopt);
    for (auto& [name, text] : env) spec.environment.emplace_back(name, text);
    spec.timeout = 60s;
    return kv::testing::run_program(spec);
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    const std::string text = read_file(runs);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // Takes the second word. In "412 run -c x" the spaces are at 3 and 7, so three characters
      // from 4 give "run". For "412 version" the second search finds nothing, and substr() clamps
      // the huge length to the end of the line.
      out.push_back(line.substr(line.find(' ') + 1, line.find(' ', line.find(' ') + 1) - line.find(' ') - 1));
      at = end + 1;
    }
    return out;
  }

  std::optional<kv::testing::Signer> release = kv::testing::Signer::release_key();
  TempDir dir;
  std::string tmp = dir / "tmp";
  std::string state = dir / "state";
  std::string key = dir / "proxy-signing-public.pem";
  std::string sing_box = dir / "sing-box";
  std::string runs = dir / "runs";
  std::string envelope = dir / "deployment.json";
};

TEST_F(CheckDeployment, WithoutSessionItIsTheUpgradeCheckOfTheStateDirectory) {
  auto outcome = run(value());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  // The version is checked once by the deployment check and once by the upgrade check it runs.
  EXPECT_EQ(commands(), (std::vector<std::string>{"version", "version"}));

  // A cached session the candidate cannot check fails the deployment check.
  const Json cached =
      kv::testing::sample_bootstrap(kv::testing::sample_policy("vless"), "node-a", kv::unix_time() + 60);
  // Places a signed session where the upgrade check looks for one, so the state directory now
  // holds something for sing-box to check.
  write_file(state + "/signed-bootstrap.json",
             kv::json::dump_compact(kv::testing::signer().envelope(kind_bootstrap, cached)));
  outcome = run(value(), {{"FAKE_SING_BOX_CHECK", "refuse"}});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.err.starts_with("proxy helper failed: ")) << outcome.err;
}

TEST_F(CheckDeployment, RefusalsEndWithStatusOneAndNoCoreRun) {
  // One above the seed version is more than the candidate reports, so it falls below the floor.
  Json below = value(runtime_update::seed_version() + 1);
  kv::testing::expect_helper_failure(run(below), "candidate runtime below required floor");

  Json expired = value();
  // The period is well formed, about an hour long, but ended one second ago, which leaves expiry
  // as the reason for refusal.
  expired["issuedAt"] = kv::unix_time() - 3600;
  expired["expiresAt"] = kv::unix_time() - 1;
  kv::testing::expect_helper_failure(run(expired), "invalid signed deployment");

  // A candidate configuration that sing-box refuses never starts a core.
  auto refused = run(with_session(value()), {{"FAKE_SING_BOX_CHECK", "refuse"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("proxy helper failed: ")) << refused.err;
  // The log covers all three runs above, so this shows that none of them started a core.
  for (const std::string& command : commands()) EXPECT_NE(command, "run");
}

TEST_F(CheckDeployment, ProbeGoesThroughTheCandidateCoreWithTheNameUnresolved) {
  // The stand-in node cannot resolve "probe.invalid": curl reports the proxy's refusal, so the
  // name went through the SOCKS5 inbound rather than being resolved here.
  auto outcome = run(with_session(value()));
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.err.starts_with(
      "proxy helper failed: candidate managed-node handshake or HTTPS probe failed: exit status: 97; curl: (97) "))
      << outcome.err;
  // The exact order shows that the configuration is checked before a core runs on it. TearDown()
  // then confirms that this core has ended although the probe failed.
  EXPECT_EQ(commands(), (std::vector<std::string>{"version", "check", "run"}));
}

}  // namespace
}  // namespace kv::helper::deployments
