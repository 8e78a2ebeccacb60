// GitLab access and the Git session through a real AppState: the stand-in access service issues
// the Git client certificate, the real git keeps the global configuration, the office probe is a
// loopback server the test switches between office and outside.
#include "state/gitlab_access.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "context_support.hpp"
#include "git_service.hpp"
#include "gitlab/git_certificate.hpp"
#include "kv/process.hpp"
#include "kv/settings.hpp"
#include "socket_support.hpp"
#include "state/supervision.hpp"
#include "state_support.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::put;
using network::NetworkMode;

// The same constants both count requests in the service log and script replies, so a count and a
// scripted answer in one test always mean the same endpoint.
const std::string git_certificate_path = "/api/v1/git-vpn/certificate";
const std::string activate_path = "/api/v1/gitlab-web/access/activate";
const std::string deactivate_path = "/api/v1/gitlab-web/access/deactivate";

// An office probe target: answers as the office GitLab server while `office` is set.
class OfficeSwitch {
 public:
  // The handler waits for the blank line that ends the request head, counts the probe and then
  // picks one of two behaviours: outside it returns without sending a byte, and in the office it
  // sends a redirect naming the host in both X-Served-By and Location.
  OfficeSwitch()
      : server_([this](int fd) {
          (void)receive_until(fd, "\r\n\r\n");
          // Counted before the office check, so unanswered probes count too; the test of the
          // unforced status expects exactly one per poll both in the office and outside.
          ++probes;
          if (!office) return;
          using kv::testing::host;
          send_all(fd, "HTTP/1.1 302 Found\r\nX-Served-By: " + host + "\r\nX-Gitlab-Meta: {}\r\nLocation: https://" +
                           host + "/users/sign_in\r\n\r\n");
        }) {}
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  // Atomic because a test flips it while the server's handler may be reading it. It starts as
  // false, so a test that never touches it runs as outside.
  std::atomic<bool> office{false};
  std::atomic<int> probes{0};

 private:
  // Declared after the two atomics on purpose: members are built in declaration order and
  // destroyed in reverse, so the handler, which captures `this`, finds the flag and the counter
  // alive for as long as the server exists.
  ScriptedServer server_;
};

// Builds the permission record the service answers with. A port of 0 leaves the matching endpoint
// out of the record altogether; permissions(true, true, 0), for instance, grants Git but names
// neither a node nor an office entrance, which is how the tests reach the refusals for a missing
// endpoint.
kv::json::Json permissions(bool can_git, bool can_web, std::uint16_t node_port, std::uint16_t lan_port = 0) {
  kv::json::Json device = {{"canProxy", false}, {"canGit", can_git}, {"canGitlabWeb", can_web}};
  if (node_port != 0)
    device["gitEndpoint"] = {
        {"host", "127.0.0.1"}, {"port", node_port}, {"serverName", "git-node.kestrelvane.invalid"}};
  if (lan_port != 0)
    device["gitLanEndpoint"] = {
        {"host", "127.0.0.1"}, {"port", lan_port}, {"serverName", "gitlab-lan.kestrelvane.invalid"}};
  return {{"isAdmin", false}, {"device", device}};
}

// This fixture has the same name as the class under test and hides it inside the unnamed
// namespace, so code here that means the class has to write kv::client::GitlabAccess in full.
class GitlabAccess : public StateHarness {
 protected:
  // Gives an enrolled state whose permissions are the scripted ones. The order matters: the probe
  // port has to be in the environment before the state is made, and the cached permissions are
  // dropped only after enrolment and scripting, or the next step could still act on the record
  // cached while enrolling.
  AppState& ready(bool can_git, bool can_web) {
    auto env = environment();
    env.office_probe.port = office_.port();
    env.git_port = closed_port();
    AppState& state = make(std::move(env));
    enrol(state);
    // Both endpoints are named but point at closed ports. Starting a session still succeeds in the
    // tests below, so a start does not depend on the node being reachable.
    script_permissions(permissions(can_git, can_web, closed_port(), closed_port()));
    (void)probe(state.identity)
        .permissions_cache.replace(std::nullopt);  // enrolment cached the service's default record
    return state;
  }

  // Reads the running session's mode under its lock, which is released on return. No session gives
  // nullopt; a lock that cannot be taken gives nullopt as well but also fails the test, so the two
  // are not confused.
  std::optional<NetworkMode> session_mode(AppState& state) {
    auto held = probe(state.gitlab).session.lock();
    EXPECT_TRUE(held);
    if (!held || !**held) return std::nullopt;
    return (**held)->mode;
  }
  // Flattens two levels: the outer one says whether the value could be read, the inner one whether
  // access is on. Unlike session_mode, it reports a failed read simply as off.
  std::optional<NetworkMode> access(AppState& state) {
    return probe(state.gitlab).access.copy().value_or(std::nullopt);
  }

  bool device_file(const AppState& state, const char* name) const {
    return fs::is_regular_file(state.paths.device_dir / name);
  }

  OfficeSwitch office_;
};

// Walks one external session from start to stop with two proxy values already set by the user. The
// key holds several values, so the comparison after the stop covers their number and order as well
// as their text.
TEST_F(GitlabAccess, ExternalStartIssuesTheCertificatePointsGitAtTheForwarderAndStopPutsGitBack) {
  AppState& state = ready(true, true);
  const std::string key = git_config::forwarder_proxy_key();
  add(key, "http://user-proxy.invalid:8080");
  add(key, "http://second.invalid:3128");
  const auto before = values(key);

  auto started = run(state.gitlab.start());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(requests_to("POST", git_certificate_path), 1u);
  EXPECT_EQ(requests_to("POST", activate_path), 1u);
  EXPECT_EQ(session_mode(state), NetworkMode::External);
  EXPECT_EQ(access(state), NetworkMode::External);
  EXPECT_TRUE(probe(state.gitlab).last_check.copy().value_or(std::nullopt));
  // The session's value stands alone while the session runs: both user values are out of the
  // configuration, not merely followed by a third.
  EXPECT_EQ(values(key), std::vector<std::string>{git_config::forwarder_proxy_value()});
  for (const char* name : {"git-proxy-identity.crt", "git-issuing-ca.crt", "git-root-ca.crt", "git-proxy-ca-chain.crt",
                           "git-proxy-identity-chain.crt", "git-identity.conf"})
    EXPECT_TRUE(device_file(state, name)) << name;
  // The request, the raw reply and the temporary transfer configuration are gone after a
  // successful issue. After a failed one the reply file is still there, as the test of malformed
  // replies checks.
  for (const char* name : {"git-request.csr", "git-request.json", "git-response.json", "curl-mtls.conf"})
    EXPECT_FALSE(fs::exists(state.paths.device_dir / name)) << name;
  EXPECT_EQ(read_all(state.paths.device_dir / "git-identity.conf"), "GIT_IDENTITY_FORMAT='pem'\n");
  // Masked to the permission bits and compared for equality, so any group or other access fails
  // the test, as does a missing owner bit; the expected mode is 0600.
  EXPECT_EQ(fs::status(state.paths.device_dir / "git-proxy-identity.crt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The certificate request carries the service's cross-site headers.
  auto log = service_.log();
  ASSERT_TRUE(log);
  // The count of one certificate request checked earlier guarantees that this loop meets a
  // matching entry, so the header checks cannot be skipped unnoticed.
  for (const auto& entry : *log)
    if (entry["path"] == git_certificate_path) {
      EXPECT_EQ(entry["headers"]["x-qz-csrf"], "device-console");
      EXPECT_EQ(entry["headers"]["origin"], service_.public_base());
    }

  // Already running in this mode: the status alone, nothing activated again.
  const auto stamped = probe(state.gitlab).last_check.copy().value_or(std::nullopt);
  // Called through start_git although the session came from start: both share one session. The
  // unchanged time stamp shows that a repeated start does not count as a new activation.
  auto again = run(state.gitlab.start_git());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(requests_to("POST", activate_path), 1u);
  EXPECT_EQ(probe(state.gitlab).last_check.copy().value_or(std::nullopt), stamped);

  auto stopped = run(state.gitlab.stop());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(requests_to("POST", deactivate_path), 1u);
  EXPECT_EQ(values(key), before);
  EXPECT_FALSE(session_mode(state));
  EXPECT_FALSE(access(state));
  EXPECT_FALSE(probe(state.gitlab).last_check.copy().value_or(std::nullopt));

  // The certificate set is current: a new session requests none.
  ASSERT_TRUE(run(state.gitlab.start()));
  // The count runs from the beginning of the test, so 1 here means that the second start reused
  // the files left by the first; stopping a session does not remove the certificate set.
  EXPECT_EQ(requests_to("POST", git_certificate_path), 1u);
  ASSERT_TRUE(run(state.gitlab.stop()));
}

// Starting and ending the Git session and the forced status's legacy clean-up run git to its end,
// some twenty times; the event thread serves other tasks all the while. Here git waits at a gate
// until the test has seen another task finish on the event thread.
TEST_F(GitlabAccess, TheEventThreadServesOtherTasksWhileGitRuns) {
  AppState& state = ready(true, true);
  // While this file exists, every run of the scripted git loops. The second file is written by git
  // itself as it starts and tells the test that git really is waiting at the gate.
  const fs::path gate = dir_ / "gate";
  const fs::path waiting = dir_ / "git-waiting";
  // (The search path holds only the stand-ins: the script uses shell built-ins and full paths.)
  script("git", ": > '" + waiting.string() + "'\nwhile [ -e '" + gate.string() +
                    "' ]; do /bin/sleep 0.01; done\nexec " + real_git_ + " \"$@\"\n");
  // Runs the operation on a thread of its own, waits until git is held at the gate, then asks the
  // event thread for a trivial task. If the operation occupied the event thread while waiting for
  // git, that task could not finish within five seconds.
  auto served_meanwhile = [&](const char* what, auto operation) {
    write_all(gate, "");
    // An earlier operation's git runs left this file behind; without removing it the wait below
    // would end before the new operation had started git.
    fs::remove(waiting);
    std::thread runner([&] { (void)rt_->block_on(operation()); });
    EXPECT_TRUE(kv::testing::eventually([&] { return fs::exists(waiting); })) << what;
    auto answer = []() -> runtime::Task<int> { co_return 7; };
    auto other = std::async(std::launch::async, [&] { return rt_->block_on(answer()); });
    // Checked while the gate is still closed, which is what makes it proof: once the gate opens,
    // git ends and even a blocked event thread would get round to the task.
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready) << what << ": the event thread waited for git";
    // The gate has to open before the join, since the runner ends only when git does. Reading the
    // other task's result comes last, so that after a failed check it can still finish instead of
    // hanging the test.
    fs::remove(gate);
    runner.join();
    EXPECT_EQ(other.get(), std::optional<int>(7)) << what;
  };
  served_meanwhile("start", [&] { return state.gitlab.start(); });
  EXPECT_EQ(session_mode(state), NetworkMode::External);
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), std::vector<std::string>{git_config::forwarder_proxy_value()});
  served_meanwhile("stop", [&] { return state.gitlab.stop(); });
  EXPECT_FALSE(session_mode(state));
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
  // Placed beside the scripted git because the search path reaches nothing outside that directory.
  // It prints 1000 whatever its arguments are.
  script("id", "echo 1000\n");
  served_meanwhile("forced status", [&] { return supervision::reconcile(state); });
  EXPECT_TRUE(fs::exists(state.paths.legacy_client_migrated));
}

// Calls the preparation directly, without a session, and counts certificate requests: one for an
// empty directory, none for a complete and current set, one for each missing file, and one for
// each call while the certificate is too short-lived.
TEST_F(GitlabAccess, TheCertificateIsRequestedAgainOnlyWhenAFileIsMissingOrItExpiresWithinSevenDays) {
  AppState& state = ready(true, true);
  const auto service = git_certificate::GitCertificateService{.access_base = service_.public_base(),
                                                              .certificate_base = service_.mtls_base()};
  auto prepare = [&] { return run(git_certificate::prepare_git_access(state.paths, service)); };
  ASSERT_TRUE(prepare());
  EXPECT_EQ(requests_to("POST", git_certificate_path), 1u);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(requests_to("POST", git_certificate_path), 1u);

  for (const char* name : {"git-proxy-ca-chain.crt", "git-proxy-identity-chain.crt", "git-proxy-identity.crt"}) {
    // Taken anew on each pass, because every removal adds one request: the total goes from 1 to 4
    // over the three files.
    const auto count = requests_to("POST", git_certificate_path);
    fs::remove(state.paths.device_dir / name);
    ASSERT_TRUE(prepare()) << name;
    EXPECT_EQ(requests_to("POST", git_certificate_path), count + 1) << name;
  }

  // Valid for one more day only: replaced on every start until a longer one arrives.
  ASSERT_TRUE(service_.set_issue_days(1));
  // Changing the service's validity does not affect the certificate already on disk, which is
  // still current. Removing it forces the issue of a one-day certificate; the next call then finds
  // all files present and asks again only because one day is below seven.
  fs::remove(state.paths.device_dir / "git-proxy-identity.crt");
  ASSERT_TRUE(prepare());
  const auto count = requests_to("POST", git_certificate_path);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(requests_to("POST", git_certificate_path), count + 1);
}

TEST_F(GitlabAccess, ARefusedOrMalformedCertificateReplyKeepsTheOldSet) {
  AppState& state = ready(true, true);
  const auto service = git_certificate::GitCertificateService{.access_base = service_.public_base(),
                                                              .certificate_base = service_.mtls_base()};
  ASSERT_TRUE(run(git_certificate::prepare_git_access(state.paths, service)));
  const std::string old_chain = read_all(state.paths.device_dir / "git-proxy-identity-chain.crt");

  struct Case {
    int status;
    std::string body;
    std::string error_start;
  };
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Each case breaks the reply at another stage: the status, the number of CA certificates (one
  // and three are both refused), the PEM form of the certificate, and the type of a field. The
  // fourth case sends two CA certificates so that it passes the number check and fails on the PEM
  // form.
  const std::vector<Case> cases = {
      {500, R"({"error":"signer down"})", "安全组件执行失败: "},
      {200, kv::json::dump_compact({{"certificate", pem}, {"caCertificates", {pem}}}), "Git 证书响应无效"},
      {200, kv::json::dump_compact({{"certificate", pem}, {"caCertificates", {pem, pem, pem}}}), "Git 证书响应无效"},
      {200, kv::json::dump_compact({{"certificate", "not a pem"}, {"caCertificates", {pem, pem}}}),
       "证书响应不是有效的 PEM 数据"},
      {200, R"({"certificate":1})", "配置数据无效: "},
  };
  for (const auto& c : cases) {
    // Scripted for a single request, so every case consumes its own reply and none is left over
    // for the next.
    ASSERT_TRUE(service_.script({{"endpoint", "mtls"},
                                 {"method", "POST"},
                                 {"path", git_certificate_path},
                                 {"status", c.status},
                                 {"body", c.body},
                                 {"once", true}}));
    // Issues directly instead of going through prepare_git_access, which would find the set from
    // the first issue current and send no request at all.
    auto issued = run(git_certificate::issue_certificate(state.paths.device_dir,
                                                         *enrollment::device_id_from_config(state.paths), service));
    ASSERT_FALSE(issued) << c.body;
    EXPECT_TRUE(issued.error().display().starts_with(c.error_start)) << issued.error().display();
    EXPECT_EQ(read_all(state.paths.device_dir / "git-proxy-identity-chain.crt"), old_chain);
    EXPECT_TRUE(fs::exists(state.paths.device_dir / "git-response.json"));
  }
}

// Web access and the Git session are separate states: with only the web permission the start
// activates access at the service, yet requests no certificate and leaves the session empty and
// the git configuration untouched.
TEST_F(GitlabAccess, AWebOnlyDeviceIsActivatedWithoutAForwarderOrGitChanges) {
  AppState& state = ready(false, true);
  auto started = run(state.gitlab.start());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(requests_to("POST", activate_path), 1u);
  EXPECT_EQ(access(state), NetworkMode::External);
  EXPECT_FALSE(session_mode(state));
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
  EXPECT_EQ(requests_to("POST", git_certificate_path), 0u);
}

TEST_F(GitlabAccess, RefusalsNameTheMissingPermissionOrNode) {
  AppState& state = ready(false, false);
  auto refused = run(state.gitlab.start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "管理员尚未为此设备启用 GitLab 访问权限");

  // The cached permissions are not cleared here as they are in ready(); the different refusals
  // that follow come from starts that act on the newly scripted record.
  script_permissions(permissions(false, true, 0));
  auto no_git = run(state.gitlab.start_git());
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().display(), "管理员尚未为此设备启用 Git 功能");

  script_permissions(permissions(true, true, 0));
  auto no_node = run(state.gitlab.start_git());
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error().display(), "权威鉴权服务尚未下发 Git 节点；请刷新状态后重试");
  EXPECT_FALSE(session_mode(state));
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
}

// Follows one session through external, office and external again by repeating the same start.
// Each start compares the running mode with the detected network and replaces the session when
// they differ.
TEST_F(GitlabAccess, AMoveIntoTheOfficeMovesTheSessionAndStopThereStopsNothing) {
  AppState& state = ready(true, true);
  ASSERT_TRUE(run(state.gitlab.start_git()));
  EXPECT_EQ(session_mode(state), NetworkMode::External);

  office_.office = true;
  auto moved = run(state.gitlab.start_git());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(session_mode(state), NetworkMode::Office);
  EXPECT_EQ(access(state), NetworkMode::Office);
  // Still exactly one value: moving between networks neither adds a second proxy entry nor takes
  // the session's own entry for one set by the user.
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), std::vector<std::string>{git_config::forwarder_proxy_value()});

  // In the office a stop succeeds but changes nothing: it returns an explanation, the session
  // stays up and no deactivation is sent.
  auto stopped = run(state.gitlab.stop());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->message, std::optional<std::string>("办公室内网使用自动连接，无需手动关闭。"));
  EXPECT_EQ(session_mode(state), NetworkMode::Office);
  EXPECT_EQ(requests_to("POST", deactivate_path), 0u);

  auto started = run(state.gitlab.start());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->message, std::optional<std::string>("办公室内网已自动连接。"));

  // Back outside: the office session gives way to the external one.
  office_.office = false;
  ASSERT_TRUE(run(state.gitlab.start_git()));
  EXPECT_EQ(session_mode(state), NetworkMode::External);
  ASSERT_TRUE(run(state.gitlab.stop()));
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
}

class GitlabMaintenance : public GitlabAccess {
 protected:
  // Replaces the scripted record in the middle of a test. The cache has to go too, because the
  // upkeep may otherwise decide from the permissions it read before.
  void permit(AppState& state, const kv::json::Json& record) {
    script_permissions(record);
    (void)probe(state.identity).permissions_cache.replace(std::nullopt);
  }
  std::size_t activations() { return requests_to("POST", activate_path); }
  std::size_t deactivations() { return requests_to("POST", deactivate_path); }
  // 59 whole seconds after an activation the step sends nothing; one second later it activates.
  void reactivated_after_a_minute(AppState& state) {
    const auto before = activations();
    clock_.advance(std::chrono::seconds(59));
    ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
    EXPECT_EQ(activations(), before);
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
    EXPECT_EQ(activations(), before + 1);
  }
};

// A mandatory application update refuses each start of GitLab access, of the Git session and of
// the web sign-in confirmation before anything is asked of the service, and keeps the GitLab
// upkeep from running (in the office it would set up Git and activate).
TEST_F(GitlabMaintenance, AMandatoryUpdateRefusesTheStartsAndSkipsTheUpkeep) {
  // Saved before ready() makes the state; the assertion below confirms that the state has taken
  // the policy up.
  save_mandatory_update_policy();
  AppState& state = ready(true, true);
  ASSERT_TRUE(state.intents_updates.update_policy.mandatory());
  office_.office = true;
  // Making and enrolling the state already sent requests. Emptying the log here lets the final
  // check demand that it is empty, which covers every endpoint and not just the activation.
  ASSERT_TRUE(service_.clear_log());
  const std::string intent = "Ab3-_" + std::string(38, 'x');
  const struct {
    const char* name;
    std::function<runtime::Task<AppResult<AccessStatus>>()> start;
  } starts[] = {
      {"GitLab access", [&] { return state.gitlab.start(); }},
      {"Git session", [&] { return state.gitlab.start_git(); }},
      {"GitLab web sign-in", [&] { return state.identity.complete_gitlab_web_intent(intent); }},
  };
  for (const auto& c : starts) {
    auto refused = run(c.start());
    // A start that wrongly succeeds shows up as "<started>" in the comparison, so the failure
    // message stays readable and no error is read from a successful result.
    EXPECT_EQ(refused ? std::string("<started>") : refused.error().display(),
              "请先升级 Vuduzi Rez；升级、查看状态和停止连接仍可使用")
        << c.name;
  }
  // Unlike the starts, the upkeep reports success when the update holds it back: it skips its work
  // without an error.
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_FALSE(session_mode(state));
  EXPECT_FALSE(access(state));
  auto log = service_.log();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty()) << log->dump();
}

TEST_F(GitlabMaintenance, InTheOfficeGitIsSetUpOnceAndTheActivationRepeatsAfterAMinute) {
  AppState& state = ready(true, true);
  office_.office = true;
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_EQ(session_mode(state), NetworkMode::Office);
  EXPECT_EQ(access(state), NetworkMode::Office);
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), std::vector<std::string>{git_config::forwarder_proxy_value()});
  EXPECT_EQ(activations(), 1u);

  reactivated_after_a_minute(state);

  // The status snapshot switched the state off: activated again at once, same session.
  (void)probe(state.gitlab).access.replace(std::nullopt);
  // The clock has not moved since the last activation, so the minute's wait does not apply once
  // access is off. The count goes from 2 to 3 without a new session.
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_EQ(activations(), 3u);
  EXPECT_EQ(access(state), NetworkMode::Office);

  // Outside: office access is torn down once.
  office_.office = false;
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_FALSE(session_mode(state));
  EXPECT_FALSE(access(state));
  EXPECT_EQ(deactivations(), 1u);
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
  // A second step outside finds access already off and sends nothing, so one departure from the
  // office costs one deactivation however often the upkeep runs.
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_EQ(deactivations(), 1u);
  EXPECT_EQ(activations(), 3u);
}

// After the start-up window the unforced status command probes the network once: its GitLab step
// acts on that detection, and its record shows the same network.
TEST_F(GitlabMaintenance, TheUnforcedStatusDetectsOnceForItsGitLabStepAndItsRecord) {
  AppState& state = ready(false, true);  // web access only: office access is the activation alone
  clock_.advance(std::chrono::seconds(121));
  // The order matters: the office pass switches access on and the outside pass tears that down,
  // which is why one activation and one deactivation are expected at the end.
  for (bool office : {true, false}) {
    office_.office = office;
    // Measured as a difference, because probes made earlier in the test would otherwise count
    // towards this poll.
    const int before = office_.probes;
    const AccessStatus record = run(supervision::poll(state));
    EXPECT_EQ(office_.probes - before, 1) << office;
    EXPECT_EQ(record.network_mode, office ? NetworkMode::Office : NetworkMode::External) << office;
    EXPECT_EQ(record.active, office) << office;
    EXPECT_EQ(access(state), office ? std::optional(NetworkMode::Office) : std::nullopt) << office;
  }
  EXPECT_EQ(activations(), 1u);
  EXPECT_EQ(deactivations(), 1u);
}

// Takes one state through three permission records in turn, each step starting from what the one
// before left: an external session, then no session with access still external, then office access
// without a session.
TEST_F(GitlabMaintenance, InTheOfficePermissionsDecideWhatRuns) {
  AppState& state = ready(true, true);
  ASSERT_TRUE(run(state.gitlab.start_git()));  // an external session
  office_.office = true;

  // No office entrance: the external session is stopped, the step fails, the state stays.
  permit(state, permissions(true, true, closed_port()));
  auto no_lan = run(state.gitlab.maintain_if_due());
  ASSERT_FALSE(no_lan);
  EXPECT_EQ(no_lan.error().display(), "权威鉴权服务尚未下发办公室 Git 入口");
  EXPECT_FALSE(session_mode(state));
  EXPECT_EQ(access(state), NetworkMode::External);

  // Web pages only: no forwarder, access on for the office.
  permit(state, permissions(false, true, 0));
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_FALSE(session_mode(state));
  EXPECT_EQ(access(state), NetworkMode::Office);

  // Nothing permitted: off, without a call to the service.
  const auto calls = activations() + deactivations();
  permit(state, permissions(false, false, 0));
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_FALSE(access(state));
  EXPECT_FALSE(probe(state.gitlab).last_check.copy().value_or(std::nullopt));
  EXPECT_EQ(activations() + deactivations(), calls);
}

// In the office the session is set up before the activation is sent, so a refusal has something to
// undo: the session, the access state and the git configuration must all be back as they were.
TEST_F(GitlabMaintenance, ARefusedFirstOfficeActivationTakesTheNewSessionDown) {
  AppState& state = ready(true, true);
  office_.office = true;
  ASSERT_TRUE(service_.script({{"endpoint", "mtls"},
                               {"method", "POST"},
                               {"path", activate_path},
                               {"status", 403},
                               {"body", R"({"error":"no"})"},
                               {"once", true}}));
  ASSERT_FALSE(run(state.gitlab.maintain_if_due()));
  EXPECT_FALSE(session_mode(state));
  EXPECT_FALSE(access(state));
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
}

TEST_F(GitlabMaintenance, OutsideSwitchedOnAccessIsActivatedAgainOnlyAfterAMinute) {
  // With web access only, no session or git run is involved and the activation count shows the
  // upkeep alone. Outside, the upkeep merely renews access that a start has switched on; it does
  // not switch it on itself.
  AppState& state = ready(false, true);
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));  // off: nothing sent
  EXPECT_EQ(activations(), 0u);
  ASSERT_TRUE(run(state.gitlab.start()));
  EXPECT_EQ(activations(), 1u);
  reactivated_after_a_minute(state);
  EXPECT_EQ(access(state), NetworkMode::External);
}

TEST_F(GitlabMaintenance, InTheOfficeAnUnenrolledMacIsLeftAlone) {
  // Sets the environment up by hand instead of calling ready(), which would enrol the device. The
  // office is reachable, so the missing enrolment is what holds the upkeep back, before it even
  // asks for permissions.
  auto env = environment();
  env.office_probe.port = office_.port();
  AppState& state = make(std::move(env));
  office_.office = true;
  ASSERT_TRUE(run(state.gitlab.maintain_if_due()));
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);
  EXPECT_FALSE(access(state));
}

// The whole external path with real programs: the Git client certificate from the access service,
// the forwarder over mutual TLS to a Git node that admits only certificates of the service's CA,
// and git listing a repository of the Git server behind the node.
class ExternalGit : public GitlabAccess {
 protected:
  // Runs a real program with a fixed commit identity, since the test's own home has none
  // configured, and with prompts off, so that git fails instead of waiting for credentials. A
  // program that cannot be run fails the test and yields a default outcome; a non-zero exit is
  // left to the caller.
  kv::process::Outcome tool(std::string program, std::vector<std::string> args, std::string ca_file = {}) {
    kv::process::Spec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.timeout = std::chrono::seconds(60);
    spec.environment = {{"GIT_TERMINAL_PROMPT", "0"},
                        {"GIT_AUTHOR_NAME", "Tester"},
                        {"GIT_AUTHOR_EMAIL", "t@x.invalid"},
                        {"GIT_COMMITTER_NAME", "Tester"},
                        {"GIT_COMMITTER_EMAIL", "t@x.invalid"}};
    if (!ca_file.empty()) spec.environment.emplace_back("GIT_SSL_CAINFO", ca_file);
    auto outcome = kv::process::run(spec);
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome.value_or(kv::process::Outcome{});
  }

  // The node's server certificate, issued by the access service's issuing CA for `name`.
  void node_certificate(const fs::path& dir, const std::string& name) {
    // Signs with the access service's own issuing key, so the node's certificate leads to the same
    // root as the client's.
    const fs::path pki = service_root_->path() / "service/pki";
    // The name goes into subjectAltName because it has to match the serverName sent in the
    // permission record. The extensions are handed over in a file, as signing a request this way
    // does not copy any from the request.
    put(dir / "node.ext",
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:" +
            name + "\n");
    ASSERT_TRUE(tool("/usr/bin/openssl",
                     {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (dir / "node.key").string()})
                    .success());
    ASSERT_TRUE(tool("/usr/bin/openssl", {"req", "-new", "-key", (dir / "node.key").string(), "-subj", "/CN=" + name,
                                          "-out", (dir / "node.csr").string()})
                    .success());
    // The serial number is given outright, so signing needs no serial file beside the service's
    // CA.
    ASSERT_TRUE(tool("/usr/bin/openssl",
                     {"x509", "-req", "-in", (dir / "node.csr").string(), "-CA", (pki / "issuing.crt").string(),
                      "-CAkey", (pki / "issuing.key").string(), "-set_serial", "0x5a5a", "-days", "2", "-sha256",
                      "-extfile", (dir / "node.ext").string(), "-out", (dir / "node.crt").string()})
                    .success());
    // The issuing certificate followed by the root, which gives the node the whole chain for
    // checking client certificates.
    put(dir / "service-ca.pem", read_all(service_.issuing_ca()) + read_all(service_.root_ca()));
  }
};

TEST_F(ExternalGit, GitListsTheRepositoryThroughTheForwarderAndTheNode) {
  const fs::path dir = service_root_->path() / "git";
  using kv::testing::host;
  const std::string node_name = "git-node.kestrelvane.invalid";
  const std::string git_program = real_git_;

  // The Git server with one repository of one commit.
  auto pki = kv::testing::TestPki::create("Kestrelvane Test Git CA");
  ASSERT_TRUE(pki);
  auto server_cert =
      pki->issue_with_new_key({.common_name = host, .dns_names = {host}, .client = false, .server = true});
  ASSERT_TRUE(server_cert);
  put(dir / "gitlab.crt", server_cert->certificate_pem);
  put(dir / "gitlab.key", server_cert->key_pem);
  put(dir / "gitlab-ca.pem", pki->ca_certificate_pem());
  // The path below "repos" is the path in the URL listed later, team/project.git. The commit is
  // made in a second repository and pushed, since a bare one has no working tree.
  const std::string bare = (dir / "repos/team/project.git").string();
  ASSERT_TRUE(tool(git_program, {"init", "-q", "--bare", "-b", "main", bare}).success());
  ASSERT_TRUE(tool(git_program, {"init", "-q", "-b", "main", (dir / "seed").string()}).success());
  put(dir / "seed/README", "first\n");
  ASSERT_TRUE(tool(git_program, {"-C", (dir / "seed").string(), "add", "README"}).success());
  ASSERT_TRUE(tool(git_program, {"-C", (dir / "seed").string(), "commit", "-q", "-m", "first"}).success());
  ASSERT_TRUE(tool(git_program, {"-C", (dir / "seed").string(), "push", "-q", bare, "main"}).success());
  kv::testing::GitServer server;
  auto served = server.start((dir / "repos").string(), (dir / "gitlab.crt").string(), (dir / "gitlab.key").string(),
                             (dir / "state").string());
  ASSERT_TRUE(served) << served.error().message;

  // The Git node: mutual TLS with the access service's CA, relaying to the Git server.
  node_certificate(dir, node_name);
  kv::testing::Stunnel node;
  // Started after the Git server, because it needs the server's port to relay to.
  auto noded = node.start({.cert_file = (dir / "node.crt").string(),
                           .key_file = (dir / "node.key").string(),
                           .ca_file = (dir / "service-ca.pem").string(),
                           .connect_port = server.port()},
                          (dir / "state").string());
  ASSERT_TRUE(noded) << noded.error().message;

  AppState& state = ready(true, true);
  kv::json::Json reply = permissions(true, true, 0);
  reply["device"]["gitEndpoint"] = {{"host", "127.0.0.1"}, {"port", node.port()}, {"serverName", node_name}};
  // Replaces the record scripted by ready(), whose node port is closed. This has to happen before
  // the start, which takes the node's address from the permissions.
  script_permissions(reply);
  auto started = run(state.gitlab.start());
  ASSERT_TRUE(started) << started.error().display();
  std::uint16_t port = 0;
  {
    // The lock is confined to this block: the port is copied out and the session released before
    // the later stop, which needs the session itself.
    auto held = probe(state.gitlab).session.lock();
    ASSERT_TRUE(held && **held);
    port = (**held)->tunnel.port();
  }

  auto listed = tool(git_program,
                     {"-c", git_config::forwarder_proxy_key() + "=http://127.0.0.1:" + std::to_string(port),
                      "ls-remote", "https://" + host + "/team/project.git"},
                     (dir / "gitlab-ca.pem").string());
  EXPECT_TRUE(listed.success()) << listed.err;
  EXPECT_NE(listed.out.find("refs/heads/main"), std::string::npos) << listed.out;

  ASSERT_TRUE(run(state.gitlab.stop()));
  EXPECT_TRUE(values(git_config::forwarder_proxy_key()).empty());
}

// ---- the owner on a context of its own ----------------------------------------------------------

class GitlabAccessOwner : public ContextHarness {};

// Each answer comes before any request or process run and asks for no status record.
TEST_F(GitlabAccessOwner, AnswersBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Returns the error text, or nothing when the call succeeds, so expected successes and
    // refusals fit in one table.
    std::function<std::optional<std::string>(kv::client::GitlabAccess&)> act;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"start before enrolment", [this](kv::client::GitlabAccess& g) { return failure(g.start()); },
       "设备尚未登记，不能开启 GitLab 访问"},
      {"Git start before enrolment", [this](kv::client::GitlabAccess& g) { return failure(g.start_git()); },
       "设备尚未登记，不能开启外网 Git"},
      {"upkeep outside with access off",
       [this](kv::client::GitlabAccess& g) { return failure(g.maintain_if_due(NetworkMode::External)); }, std::nullopt},
      {"leaving the office that was never on",
       [this](kv::client::GitlabAccess& g) { return failure(g.leave_office()); }, std::nullopt},
      {"exit stop with a poisoned session",
       [](kv::client::GitlabAccess& g) -> std::optional<std::string> {
         // A poisoned session can no longer be locked. The exit stop has to report this as an
         // ordinary error, since it cannot tell whether a session is running.
         poison(probe(g).session);
         auto stopped = g.stop_git_sync();
         return stopped ? std::nullopt : std::optional(stopped.error().display());
       },
       "客户端状态锁定失败"},
  };
  for (const Case& c : cases) {
    // A new owner for each case, so the poisoned session stays within its own. The status object
    // is shared instead, and its list of calls must still be empty after every case.
    kv::client::GitlabAccess gitlab(*context_, identity(), updates(), status_);
    EXPECT_EQ(c.act(gitlab), c.text) << c.name;
    EXPECT_TRUE(status_.calls.empty()) << c.name;
    EXPECT_FALSE(probe(gitlab).access.copy().value_or(std::nullopt)) << c.name;
  }
}

}  // namespace
}  // namespace kv::client
