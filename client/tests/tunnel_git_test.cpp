// Real git through the forwarder, end to end: clone and push against a Git smart-HTTP server over
// TLS (git http-backend behind HTTPS), directly in office mode and through a Git node that demands
// the device's client certificate (stunnel in server mode) in mutual-TLS mode.
#include <gtest/gtest.h>

#include "access_support.hpp"
#include "base/runtime.hpp"
#include "git_service.hpp"
#include "gitlab/tunnel.hpp"
#include "kv/crypto.hpp"
#include "kv/process.hpp"
#include "kv/settings.hpp"
#include "socket_support.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace kv::client::tunnel {
namespace {

using kv::testing::Lines;
using kv::testing::put;
using kv::testing::TempDir;

using kv::testing::host;
const std::string node_name = "git-node.kestrelvane.invalid";

struct Ran {
  bool ok = false;
  std::string output;
};

class GitThroughForwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kv::testing::TestPki::create("Kestrelvane Test Git CA");
    ASSERT_TRUE(created);
    pki.emplace(std::move(*created));
    put(dir / "ca.pem", pki->ca_certificate_pem());
    auto server = pki->issue_with_new_key({.common_name = host, .dns_names = {host}, .client = false, .server = true});
    ASSERT_TRUE(server);
    put(dir / "gitlab.crt", server->certificate_pem);
    put(dir / "gitlab.key", server->key_pem);

    // A bare repository with one commit.
    ASSERT_TRUE(git({"init", "-q", "--bare", "-b", "main", (dir / "repos/team/project.git").string()}).ok);
    ASSERT_TRUE(git({"init", "-q", "-b", "main", (dir / "seed").string()}).ok);
    put(dir / "seed/README", "first\n");
    ASSERT_TRUE(git({"-C", (dir / "seed").string(), "add", "README"}).ok);
    ASSERT_TRUE(git({"-C", (dir / "seed").string(), "commit", "-q", "-m", "first"}).ok);
    ASSERT_TRUE(
        git({"-C", (dir / "seed").string(), "push", "-q", (dir / "repos/team/project.git").string(), "main"}).ok);

    auto started = server_.start((dir / "repos").string(), (dir / "gitlab.crt").string(), (dir / "gitlab.key").string(),
                                 (dir / "state").string());
    ASSERT_TRUE(started) << started.error().message;
  }

  Ran git(std::vector<std::string> args) {
    kv::process::Spec spec;
    spec.program = "/usr/bin/git";
    spec.args = std::move(args);
    spec.err = kv::process::Stream::Pipe;
    spec.timeout = std::chrono::seconds(60);
    spec.environment = {{"HOME", dir.path().string()},         {"GIT_CONFIG_NOSYSTEM", "1"},
                        {"GIT_TERMINAL_PROMPT", "0"},          {"GIT_AUTHOR_NAME", "Tester"},
                        {"GIT_AUTHOR_EMAIL", "t@x.invalid"},   {"GIT_COMMITTER_NAME", "Tester"},
                        {"GIT_COMMITTER_EMAIL", "t@x.invalid"}};
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "CURL_CA_BUNDLE"})
      spec.environment.emplace_back(name, std::nullopt);
    auto outcome = kv::process::run(spec);
    if (!outcome) return {false, outcome.error().message};
    return {outcome->success(), outcome->out + outcome->err};
  }

  // Clones through the forwarder, commits, pushes; true when the server got the new commit.
  Ran clone_and_push(std::uint16_t forwarder_port, const std::string& name) {
    const std::string proxy = "http.proxy=http://127.0.0.1:" + std::to_string(forwarder_port);
    const std::string ca = "http.sslCAInfo=" + (dir / "ca.pem").string();
    const std::string work = (dir / name).string();
    Ran cloned = git({"-c", proxy, "-c", ca, "clone", "-q", "https://" + host + "/team/project.git", work});
    if (!cloned.ok) return cloned;
    put(dir / name / "CHANGE", name + "\n");
    if (auto r = git({"-C", work, "add", "CHANGE"}); !r.ok) return r;
    if (auto r = git({"-C", work, "commit", "-q", "-m", name}); !r.ok) return r;
    Ran pushed = git({"-C", work, "-c", proxy, "-c", ca, "push", "-q", "origin", "main"});
    if (!pushed.ok) return pushed;
    Ran ours = git({"-C", work, "rev-parse", "HEAD"});
    Ran theirs = git({"--git-dir", (dir / "repos/team/project.git").string(), "rev-parse", "main"});
    return {ours.ok && theirs.ok && ours.output == theirs.output, ours.output + " vs " + theirs.output};
  }

  Options reporting() {
    Options options;
    options.report = [this](const std::string& line) { lines.add(line); };
    return options;
  }

  // The device directory for mutual-TLS mode, with an identity from `issuer`.
  app_paths::AppPaths device_files(const kv::testing::TestPki& issuer) {
    auto paths = kv::testing::paths_under(dir / "home");
    auto identity = issuer.issue_with_new_key({.common_name = "device", .client = true});
    EXPECT_TRUE(identity);
    put(paths.device_dir / "git-proxy-ca-chain.crt", pki->ca_certificate_pem());
    put(paths.device_dir / "git-proxy-identity-chain.crt", identity->certificate_pem);
    put(paths.device_dir / "device-key.pem", identity->key_pem);
    return paths;
  }

  // A mutual-TLS forwarder on a free port toward the Git node, expecting `server_name`.
  AppResult<TunnelHandle> start_forwarder(const app_paths::AppPaths& paths,
                                          const std::string& server_name = node_name) {
    return start_external_on_port(rt.executor(),
                                  GitEndpoint{"127.0.0.1", static_cast<std::uint16_t>(node_.port()), server_name},
                                  paths, 0, reporting());
  }

  // The Git node: demands a client certificate of the test CA and relays to the Git server.
  void start_node(bool tls12_only = false) {
    auto cert =
        pki->issue_with_new_key({.common_name = node_name, .dns_names = {node_name}, .client = false, .server = true});
    ASSERT_TRUE(cert);
    put(dir / "node.crt", cert->certificate_pem);
    put(dir / "node.key", cert->key_pem);
    kv::testing::StunnelService service{.cert_file = (dir / "node.crt").string(),
                                        .key_file = (dir / "node.key").string(),
                                        .ca_file = (dir / "ca.pem").string(),
                                        .connect_port = server_.port(),
                                        .tls12_only = tls12_only};
    auto started = node_.start(service, (dir / "state").string());
    ASSERT_TRUE(started) << started.error().message;
  }

  TempDir dir;
  std::optional<kv::testing::TestPki> pki;
  kv::testing::GitServer server_;
  kv::testing::Stunnel node_;
  Lines lines;  // before the runtime: tunnels report into it until the runtime has ended
  runtime::Runtime rt;
};

TEST_F(GitThroughForwarder, OfficeModeClonesAndPushes) {
  auto handle = start_office_on_port(
      rt.executor(), GitEndpoint{"127.0.0.1", static_cast<std::uint16_t>(server_.port()), ""}, 0, reporting());
  ASSERT_TRUE(handle) << handle.error().display();
  Ran ran = clone_and_push(handle->port(), "office");
  EXPECT_TRUE(ran.ok) << ran.output;
  // A connection git resets when it is done may leave a failure line; the transfer is complete.
}

TEST_F(GitThroughForwarder, MutualTlsModeClonesAndPushesThroughTheGitNode) {
  start_node();
  auto paths = device_files(*pki);
  auto handle = start_forwarder(paths);
  ASSERT_TRUE(handle) << handle.error().display();
  Ran ran = clone_and_push(handle->port(), "external");
  EXPECT_TRUE(ran.ok) << ran.output;
  // A connection git resets when it is done may leave a failure line; the transfer is complete.
}

// A pack of a few MiB fills every copy buffer and TLS record on the way up (push) and down
// (clone), across partial writes and records split over reads; git checks every byte of it.
TEST_F(GitThroughForwarder, MutualTlsModeCarriesALargeObjectBothWays) {
  start_node();
  auto paths = device_files(*pki);
  auto handle = start_forwarder(paths);
  ASSERT_TRUE(handle) << handle.error().display();
  const std::string proxy = "http.proxy=http://127.0.0.1:" + std::to_string(handle->port());
  const std::string ca = "http.sslCAInfo=" + (dir / "ca.pem").string();
  const std::string url = "https://" + host + "/team/project.git";
  const std::string up = (dir / "up").string(), down = (dir / "down").string();
  Ran cloned = git({"-c", proxy, "-c", ca, "clone", "-q", url, up});
  ASSERT_TRUE(cloned.ok) << cloned.output;
  auto payload = kv::random_bytes(3 * 1024 * 1024 + 4321);  // incompressible, not a whole number of records
  ASSERT_TRUE(payload);
  put(dir / "up/blob", *payload);
  ASSERT_TRUE(git({"-C", up, "add", "blob"}).ok);
  ASSERT_TRUE(git({"-C", up, "commit", "-q", "-m", "blob"}).ok);
  Ran pushed = git({"-C", up, "-c", proxy, "-c", ca, "push", "-q", "origin", "main"});
  ASSERT_TRUE(pushed.ok) << pushed.output;
  Ran again = git({"-c", proxy, "-c", ca, "clone", "-q", url, down});
  ASSERT_TRUE(again.ok) << again.output;
  EXPECT_TRUE(kv::testing::slurp(dir / "down/blob") == *payload);
}

// Under TLS 1.3 a node judges the client certificate after the handshake and may simply close;
// under TLS 1.2 its refusal ends the handshake, which the forwarder reports.
TEST_F(GitThroughForwarder, AClientCertificateTheNodeDoesNotTrustFails) {
  start_node(true);
  auto stranger = kv::testing::TestPki::create("Stranger CA");
  ASSERT_TRUE(stranger);
  auto paths = device_files(*stranger);
  auto handle = start_forwarder(paths);
  ASSERT_TRUE(handle) << handle.error().display();
  Ran ran = clone_and_push(handle->port(), "stranger");
  EXPECT_FALSE(ran.ok) << ran.output;
  const std::string line = lines.wait_first();
  EXPECT_TRUE(line.starts_with("Kestrelvane tunnel connection failed: ")) << line << " / " << ran.output;
}

TEST_F(GitThroughForwarder, AGitNodeCertificateForAnotherNameFails) {
  start_node();
  auto paths = device_files(*pki);
  auto handle = start_forwarder(paths, "other.kestrelvane.invalid");
  ASSERT_TRUE(handle) << handle.error().display();
  Ran ran = clone_and_push(handle->port(), "misnamed");
  EXPECT_FALSE(ran.ok);
  const std::string line = lines.wait_first();
  EXPECT_TRUE(line.starts_with("Kestrelvane tunnel connection failed: ")) << line;
  EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
}

struct ConnectorCase {
  const char* name;
  const char* missing_or_broken;
  std::string prefix;
};

class ConnectorFiles : public GitThroughForwarder, public ::testing::WithParamInterface<ConnectorCase> {};

TEST_P(ConnectorFiles, ABadFileStopsTheStartAndBindsNothing) {
  auto paths = device_files(*pki);
  const std::string broken = GetParam().missing_or_broken;
  if (broken == "mismatched key") {
    auto other = pki->issue_with_new_key({.common_name = "other"});
    put(paths.device_dir / "device-key.pem", other->key_pem);
  } else {
    std::filesystem::remove(paths.device_dir / broken);
  }
  auto free_port = kv::testing::free_loopback_port();
  ASSERT_TRUE(free_port);
  auto handle = start_external_on_port(rt.executor(), GitEndpoint{"127.0.0.1", 1, node_name}, paths,
                                       static_cast<std::uint16_t>(*free_port), reporting());
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().display().starts_with(GetParam().prefix)) << handle.error().display();
  EXPECT_FALSE(kv::testing::connect_loopback(static_cast<std::uint16_t>(*free_port)));
}

INSTANTIATE_TEST_SUITE_P(Files, ConnectorFiles,
                         ::testing::Values(ConnectorCase{"MissingCa", "git-proxy-ca-chain.crt", "无法读取 Git CA: "},
                                           ConnectorCase{"MissingChain", "git-proxy-identity-chain.crt",
                                                         "无法读取 Git 证书: "},
                                           ConnectorCase{"MissingKey", "device-key.pem", "无法读取设备私钥: "},
                                           // OpenSSL compares the key with the leaf certificate while loading it.
                                           ConnectorCase{"MismatchedKey", "mismatched key", "无法读取设备私钥: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::client::tunnel
