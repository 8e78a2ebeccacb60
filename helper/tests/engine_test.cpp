// The Engine against the stand-in core: starts, the unchanged-configuration shortcut, rollback,
// the check time-out, stop, readiness failure, cached starts and output forwarding. DNS settings
// go to the in-memory store and routes come from a table; time-outs are shortened.
#include "engine/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/secure_fs.hpp"
#include "base/socket_address.hpp"
#include "engine/live_traffic.hpp"
#include "engine/metrics.hpp"
#include "engine_fixture.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/time.hpp"
#include "network/dns_lease.hpp"
#include "platform/fake_dynamic_store.hpp"
#include "platform/fake_route_lookup.hpp"
#include "rendering/core_config.hpp"
#include "rendering/network_policy.hpp"
#include "sample_policy.hpp"
#include "signed_fixture.hpp"
#include "signer.hpp"
#include "test_support.hpp"
#include "unix_client.hpp"
#include "worker/control_socket.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper {
namespace {

using namespace kv::testing;
using namespace std::chrono_literals;
using kv::testing::exists_no_follow;
using kv::testing::read_file;

TEST_F(EngineTest, ValidStartReportsNodeExpiryAndDigestAndWritesState) {
  // The same envelope object is compared with the cached file further down, so the cache must hold
  // what was passed in and not a rebuilt version.
  const auto signed_envelope = envelope("node-a");
  auto started = engine->start_with_validation(signed_envelope, "test-start", ConfigCheck::run);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, (EngineStatus{true, "node-a", expiry}));
  expect_running("node-a", expiry);
  // The generation counts core starts, failed and restored ones included. One plain start gives 1,
  // while a failed replacement with its rollback gives 3, as the rollback test below shows.
  EXPECT_EQ(engine->generation(), 1u);
  EXPECT_FALSE(engine->recovering());

  EXPECT_EQ(read_file(state("proxy-enabled")), "enabled\n");
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a stray
  // extra bit fails the comparison as surely as a wrong owner mode.
  EXPECT_EQ(kv::testing::lstat_of(state("proxy-enabled")).st_mode & 07777, 0600u);
  EXPECT_TRUE(engine->desired_enabled());
  // Both sides are compared as parsed JSON, so spacing and member order in the cache file do not
  // matter here.
  EXPECT_EQ(kv::json::parse(read_file(state("signed-bootstrap.json"))), signed_envelope);
  EXPECT_EQ(kv::testing::lstat_of(state("signed-bootstrap.json")).st_mode & 07777, 0600u);
  EXPECT_TRUE(exists_no_follow(runtime("sing-box.json")));
  // The pending name carries this process's id because the Engine runs inside the test process.
  // Once a start has succeeded, the file under that name must be gone and the final name must
  // exist.
  EXPECT_FALSE(exists_no_follow(runtime(("sing-box.json.pending-" + std::to_string(::getpid())).c_str())));

  // The core serves its controller with the Engine's secret.
  auto connections =
      fetch_proxy_connections(*SocketAddress::parse(config.metricsListenAddress), "controller-secret", "company-proxy");
  EXPECT_TRUE(connections) << connections.error().message;

  // Each phase must be logged exactly once. A second core-spawn line, for example, would mean that
  // the start had gone through a retry or a rollback and still reported success.
  for (const char* phase : {"phase=local-status reason=test-start", "phase=render-policy", "phase=core-spawn",
                            "phase=core-readiness", "phase=network-capture"})
    EXPECT_EQ(count(phase), 1u) << phase;
  EXPECT_NE(log().find("start requested reason=test-start node=node-a replacing=false"), std::string::npos);
  EXPECT_NE(log().find("sing-box process running node=node-a elapsed_ms="), std::string::npos);
}

// The same start, status and stop as a client of the control socket sees them.
TEST_F(EngineTest, StartStatusAndStopThroughTheControlSocket) {
  // The variable has to be set before the start request, since the core takes its environment when
  // it is spawned. The file it names can still change afterwards, and counters() below uses that
  // to alter what the running core reports.
  const std::string cues = dir / "cues";
  ::setenv("FAKE_SING_BOX_CUES", cues.c_str(), 1);
  // The fixture's `engine` is moved from here on, so the rest of this test reaches the Engine
  // through exchange() and must not use `engine` directly.
  SharedEngine shared(std::move(engine));
  SharedLiveTraffic traffic;
  auto hooks = default_worker_hooks();
  // Plays one client for one request over a fresh socket pair: a thread serves the far end through
  // handle_connection while this side sends the JSON, closes its writing half and reads the reply
  // to the end. A reply that is not JSON fails the test with its text and comes back as null.
  auto exchange = [&](const kv::json::Json& request) {
    int pair[2];
    // Close-on-exec matters because a start request spawns the core while the pair is open. A copy
    // of the server's end inherited by that long-lived process would keep the client from ever
    // seeing the end of the reply.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kv::UniqueFd client(pair[0]);
    // The descriptor is captured by value and given to a UniqueFd inside the thread, so the
    // server's end closes when the handler is done. That close is what ends read_to_end on the
    // client's side.
    std::thread server([&, fd = pair[1]] { handle_connection(kv::UniqueFd(fd), shared, traffic, *hooks); });
    const std::string text = kv::json::dump_compact(request);
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send, which the comparison
    // reports, where a SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::shutdown(client.get(), SHUT_WR);
    // The reply is read before the thread is joined. With the order reversed, a reply larger than
    // the socket buffer would leave the server blocked in its write and the test blocked in
    // join().
    std::string reply = kv::testing::read_to_end(client.get());
    server.join();
    auto parsed = kv::json::parse(reply);
    EXPECT_TRUE(parsed) << reply;
    return parsed.value_or(kv::json::Json());
  };

  const auto started = exchange({{"action", "start"}, {"bootstrap", envelope("node-a")}, {"reason", "socket-start"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["active"], true);
  EXPECT_EQ(started["nodeId"], "node-a");
  EXPECT_EQ(started["grantExpiresAt"], expiry);
  EXPECT_EQ(started["policySha256"], policy_of("node-a"));
  EXPECT_EQ(read_file(state("proxy-enabled")), "enabled\n");
  EXPECT_TRUE(exists_no_follow(state("signed-bootstrap.json")));

  // The sampler's rates from two samples of the running core's counters reach every reply; a
  // direct connection does not count.
  auto counters = [&](int up, int down) {
    // The direct connection uploads seven times as much as the managed one. Counting it by mistake
    // would make the upload growth 2,400,000 bytes instead of 300,000 and break the ten-to-one
    // ratio between upload and download checked below.
    kv::testing::write_file(
        cues,
        "GET/connections chunked 64\nGET/connections body {\"connections\":[{\"id\":\"m\",\"chains\":"
        "[\"company-proxy\"],\"upload\":" +
            std::to_string(up) + ",\"download\":" + std::to_string(down) +
            "},{\"id\":\"d\",\"chains\":[\"direct\"],\"upload\":" + std::to_string(up * 7) + ",\"download\":0}]}\n");
  };
  counters(1000, 1000);
  // `traffic` lives on this function's stack, so the shared pointer gets a deleter that does
  // nothing; the default one would delete an object that was never allocated. The same `traffic`
  // is passed to handle_connection, which is how the sampler's rates reach the replies.
  MetricsSampler sampler(tag, std::shared_ptr<SharedLiveTraffic>(&traffic, [](SharedLiveTraffic*) {}),
                         RotatingLogger::from_config(config), [&](const std::string& managed) {
                           return fetch_proxy_connections(*SocketAddress::parse(config.metricsListenAddress),
                                                          "controller-secret", managed);
                         });
  // The samples' own instants lie between `before` and the end of the second cycle, so the
  // rate is at least the counters' growth over that span.
  const auto before = std::chrono::steady_clock::now();
  // A rate needs two samples, so this cycle only supplies the starting point of 1000 bytes in each
  // direction.
  sampler.cycle();
  const auto first = std::chrono::steady_clock::now();
  counters(301'000, 31'000);
  // The first sample was taken before `first` and the second is taken after this sleep, so they
  // lie at least 300 ms apart. The upload grows by 300,000 bytes, hence the upper bound of 300,000
  // / 0.3 = 1,000,000 bytes per second.
  std::this_thread::sleep_until(first + 300ms);  // the interval the rates are measured over
  sampler.cycle();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();

  const auto status = exchange({{"action", "status"}});
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["nodeId"], "node-a");
  const auto up = status["uploadBytesPerSecond"].get<std::uint64_t>();
  EXPECT_LE(up, 1'000'000u);
  // `seconds` spans both cycles and is therefore no shorter than the sampled interval, which makes
  // this a lower bound on any machine, however slow. If it comes to 0.4, the rate must be at least
  // 749,999; the one subtracted allows for rounding down.
  EXPECT_GE(up, static_cast<std::uint64_t>(300'000 / seconds) - 1);
  // The download grows by 30,000 bytes, a tenth of the upload, over the same interval. Rounding to
  // whole bytes is magnified ten times by the multiplication, which the tolerance of 20 covers.
  EXPECT_NEAR(static_cast<double>(status["downloadBytesPerSecond"].get<std::uint64_t>() * 10), static_cast<double>(up),
              20);
  // Both values are whole Unix seconds read at different moments, so a second boundary between
  // them must not fail the test.
  EXPECT_NEAR(static_cast<double>(status["sampledAt"].get<std::uint64_t>()), static_cast<double>(kv::unix_time()), 2);

  const auto stopped = exchange({{"action", "stop"}});
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["active"], false);
  EXPECT_FALSE(exists_no_follow(state("proxy-enabled")));
}

// Starting twice with equal configuration must take the shortcut: the second call answers the
// running status without checking, rendering or spawning anything, yet it still tidies the caches.
TEST_F(EngineTest, SameBootstrapAgainChangesNothingButRefreshesTheCache) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  const std::string running = read_file(runtime("sing-box.json"));
  // The content is no usable bootstrap and need not be one. The file only has to exist, to show
  // that the shortcut also removes a staged configuration left from earlier.
  kv::testing::write_file(state("pending-bootstrap.json"), "{}");

  auto again = engine->start_with_validation(envelope("node-a"), "second", ConfigCheck::run);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, (EngineStatus{true, "node-a", expiry}));
  // An unchanged generation together with a single core-spawn line shows that the first core was
  // kept, not replaced by an identical one.
  EXPECT_EQ(engine->generation(), 1u);
  EXPECT_EQ(count("phase=core-spawn"), 1u);
  EXPECT_EQ(count("reason=second"), 1u);  // only local-status
  EXPECT_EQ(read_file(runtime("sing-box.json")), running);
  EXPECT_FALSE(exists_no_follow(state("pending-bootstrap.json")));
  EXPECT_TRUE(exists_no_follow(state("proxy-enabled")));
}

// A replacement that passes its check can still fail once its core runs. By then the old core has
// already been stopped, so the Engine must start the earlier configuration again and still report
// the failure to the caller.
TEST_F(EngineTest, CoreExitingDuringStartupRollsBackToThePreviousConfiguration) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  const std::string previous = read_file(runtime("sing-box.json"));
  ::setenv("FAKE_SING_BOX_RUN", "exit", 1);
  ::setenv("FAKE_SING_BOX_RUN_MATCH", "node-b.example.invalid", 1);

  // The exit is tied to node-b's host name, because the restored node-a core is spawned under the
  // same environment and has to survive. The later expiry lets expect_running notice a rollback
  // that brought back the node but kept the new grant's time.
  auto replaced = engine->start_with_validation(envelope("node-b", expiry + 60), "second", ConfigCheck::run);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "sing-box exited during startup");
  expect_running("node-a", expiry);
  EXPECT_EQ(engine->generation(), 3u);  // first, failed, restored
  // The rendered file must match byte for byte, so the rollback puts back the very configuration
  // that ran before.
  EXPECT_EQ(read_file(runtime("sing-box.json")), previous);
  // The cache still describes what runs.
  EXPECT_EQ(kv::json::parse(read_file(state("signed-bootstrap.json"))), envelope("node-a"));
  EXPECT_NE(log().find("preserving temporary macOS DNS service during core replacement"), std::string::npos);
}

// With no earlier configuration there is nothing to roll back to, so a failed first start must
// undo all its own work: process, DNS lease, runtime file and outbound tag. The proxy is not
// marked as wanted either.
TEST_F(EngineTest, FirstStartWhoseCoreNeverAnswersLeavesNothingBehind) {
  // The argument is the readiness time-out, cut to one second because this core never becomes
  // ready and the test has to wait it out in full.
  make_engine(1s);
  ::setenv("FAKE_SING_BOX_RUN", "never-ready", 1);
  const auto before = std::chrono::steady_clock::now();
  auto started = engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "sing-box startup status failed: sing-box did not become ready before timeout");
  // The limit is far above the one-second time-out so that a slow machine passes, while a start
  // that ignores the shortened time-out has a bound to break.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
  EXPECT_FALSE(core_active());
  EXPECT_FALSE(lease_installed());
  EXPECT_FALSE(exists_no_follow(runtime("sing-box.json")));
  EXPECT_FALSE(exists_no_follow(state("proxy-enabled")));
  EXPECT_EQ(tag->get(), std::nullopt);
}

struct CheckCase {
  const char* outcome;
  const char* error;
};

// EngineTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base and make its members ambiguous.
class EngineCheckTest : public EngineTest, public ::testing::WithParamInterface<CheckCase> {};

// The check runs against the pending file before the old core is touched. A refusal or a time-out
// therefore needs no rollback: the old core keeps running and the generation stays at 1.
TEST_P(EngineCheckTest, RefusedOrHangingCheckLeavesTheOldCoreRunning) {
  // The second argument is the time-out of the configuration check. Readiness keeps a long ten
  // seconds, so the five-second limit below can tell the two apart: a hang ended by the wrong
  // time-out would exceed it.
  make_engine(10s, 800ms);
  // The check is skipped here so that the one made for the replacement is the only check in the
  // test.
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::skip));
  ::setenv("FAKE_SING_BOX_CHECK", GetParam().outcome, 1);
  const auto before = std::chrono::steady_clock::now();
  auto replaced = engine->start_with_validation(envelope("node-b"), "second", ConfigCheck::run);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, GetParam().error);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  expect_running("node-a", expiry);
  EXPECT_EQ(engine->generation(), 1u);
  // The refused configuration must not stay in the runtime directory, even when the check was cut
  // off by its time-out.
  EXPECT_FALSE(exists_no_follow(runtime(("sing-box.json.pending-" + std::to_string(::getpid())).c_str())));
  EXPECT_EQ(kv::json::parse(read_file(state("signed-bootstrap.json"))), envelope("node-a"));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, EngineCheckTest,
                         ::testing::Values(CheckCase{"hang",
                                                     "sing-box configuration check timed out; current proxy preserved"},
                                           CheckCase{"refuse", "sing-box rejected the signed policy"}));

// Here no host name limits the fault, so both the new core and the restored one stay silent. Each
// uses up the two-second time-out, and the error has to name both failures, since the caller is
// left without any proxy.
TEST_F(EngineTest, RollbackWhosePreviousCoreNeverAnswersLeavesTheEngineStopped) {
  make_engine(2s);
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  ::setenv("FAKE_SING_BOX_RUN", "never-ready", 1);
  auto replaced = engine->start_with_validation(envelope("node-b"), "second", ConfigCheck::run);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message,
            "sing-box startup status failed: sing-box did not become ready before timeout; rollback also failed "
            "(sing-box did not become ready before timeout)");
  EXPECT_FALSE(core_active());
  EXPECT_FALSE(lease_installed());
  EXPECT_FALSE(exists_no_follow(runtime("sing-box.json")));
  EXPECT_EQ(tag->get(), std::nullopt);
  // The first start succeeded and marked the proxy as wanted, and the failed rollback leaves that
  // mark alone. Contrast the failed first start above, which never got as far as writing it.
  EXPECT_TRUE(engine->desired_enabled());
}

TEST_F(EngineTest, StopClearsTheMarkerAndKeepsTheCaches) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  // The second round stops an Engine that is already stopped; it must succeed and give the same
  // inactive status.
  for (int round = 0; round < 2; ++round) {
    auto stopped = engine->stop();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, EngineStatus::inactive());
  }
  EXPECT_FALSE(exists_no_follow(state("proxy-enabled")));
  EXPECT_FALSE(engine->desired_enabled());
  // Stopping removes the wish to run and the runtime files but keeps the signed cache, which
  // start_cached needs below to bring the same node back.
  EXPECT_TRUE(exists_no_follow(state("signed-bootstrap.json")));
  EXPECT_FALSE(exists_no_follow(runtime("sing-box.json")));
  EXPECT_FALSE(lease_installed());
  EXPECT_FALSE(core_active());
  EXPECT_EQ(engine->policy_sha256(), std::nullopt);

  // The cache starts it again.
  auto cached = engine->start_cached("helper-launch");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, (EngineStatus{true, "node-a", expiry}));
  EXPECT_TRUE(exists_no_follow(state("proxy-enabled")));
}

// Nothing tells the Engine that its core has died; status() finds out when it is called, collects
// the process and cleans up after it. The proxy stays wanted, because no one asked for a stop.
TEST_F(EngineTest, CoreEndedFromOutsideIsNoticedByStatus) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  const std::string pid_line = "sing-box spawned pid=";
  const std::string all = log();
  const auto at = all.find(pid_line);
  ASSERT_NE(at, std::string::npos);
  // std::stoi stops at the first character that is not a digit, so the rest of the log after the
  // process id does no harm.
  const pid_t pid = std::stoi(all.substr(at + pid_line.size()));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Dead and not yet collected: the kernel shows it as a zombie until status() reaps it.
  ASSERT_TRUE(kv::testing::eventually([&] {
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or parentheses. The search therefore starts from the last one: in `123
    // (sing-box) Z`, `end` is 13 and the letter is at 15.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'Z';
  }));

  // The wait above matters: kill() returns before the process is necessarily dead, and a status()
  // made too early could still find it running.
  auto now = engine->status();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, EngineStatus::inactive());
  EXPECT_NE(log().find("sing-box exited status=signal: 9 node=Some(\"node-a\")"), std::string::npos);
  EXPECT_FALSE(lease_installed());
  EXPECT_FALSE(exists_no_follow(runtime("sing-box.json")));
  EXPECT_EQ(engine->policy_sha256(), std::nullopt);
  EXPECT_TRUE(engine->desired_enabled());
}

// stage() stores a configuration without starting it, and start_cached prefers it to the signed
// cache. After the core has started, the staged envelope becomes the signed cache and the pending
// file goes away.
TEST_F(EngineTest, StagedBootstrapIsPromotedAfterItStarts) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  ASSERT_TRUE(engine->stop());
  const auto staged = envelope("node-b");
  auto result = engine->stage(staged);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->active);
  EXPECT_NE(log().find("configuration cached for next start node=node-b policy=" + policy_of("node-b")),
            std::string::npos);

  auto cached = engine->start_cached("startCached");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->node_id, std::optional<std::string>("node-b"));
  EXPECT_EQ(kv::json::parse(read_file(state("signed-bootstrap.json"))), staged);
  EXPECT_FALSE(exists_no_follow(state("pending-bootstrap.json")));
}

// A grant with 20 seconds left is still valid, so what is tested is the margin start_cached
// demands and not expiry itself. The pending file is written directly, which leaves stage() and
// its own checks out of the matter.
TEST_F(EngineTest, StagedBootstrapTooCloseToExpiryFallsBackToTheSignedCache) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  ASSERT_TRUE(engine->stop());
  ASSERT_TRUE(
      kv::files::persist_private_json(state("pending-bootstrap.json"), envelope("node-b", kv::unix_time() + 20)));

  auto cached = engine->start_cached("startCached");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->node_id, std::optional<std::string>("node-a"));
  EXPECT_NE(log().find("pending configuration could not start; keeping last successful cache: cached proxy grant is "
                       "too close to expiry"),
            std::string::npos);
  // The pending file is removed after a successful start from it, so one that was passed over
  // stays where it is.
  EXPECT_TRUE(exists_no_follow(state("pending-bootstrap.json")));
}

// Even with nothing to start from, the call records that the proxy is wanted before it fails. That
// makes the Engine report recovering, unlike a failed start_with_validation, which leaves no
// marker.
TEST_F(EngineTest, StartCachedWithoutCachesReportsRecoveringAndMarksWanted) {
  auto cached = engine->start_cached("startCached");
  ASSERT_FALSE(cached);
  EXPECT_TRUE(engine->recovering());
  EXPECT_TRUE(exists_no_follow(state("proxy-enabled")));
}

// A cached start while a core runs answers the running status and changes nothing, not even a
// missing marker.
TEST_F(EngineTest, StartCachedWhileACoreRunsLeavesAMissingMarkerMissing) {
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  ASSERT_EQ(::unlink(state("proxy-enabled").c_str()), 0);
  const auto generation = engine->generation();

  auto cached = engine->start_cached("startCached");

  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, (EngineStatus{true, "node-a", expiry}));
  EXPECT_FALSE(exists_no_follow(state("proxy-enabled")));
  EXPECT_EQ(engine->generation(), generation);
}

// The grant ended a minute ago, so stage() must refuse before it writes the file and before it
// logs that a configuration was cached.
TEST_F(EngineTest, StagingAnExpiredEnvelopeWritesNothing) {
  auto staged = engine->stage(envelope("node-b", kv::unix_time() - 60));
  ASSERT_FALSE(staged);
  EXPECT_FALSE(exists_no_follow(state("pending-bootstrap.json")));
  EXPECT_EQ(log().find("configuration cached for next start"), std::string::npos);
}

// A directory where the marker belongs: wanting the proxy writes nothing and succeeds, not wanting
// it fails and the proxy stays wanted, and the next worker start refuses the marker.
TEST_F(EngineTest, MarkerPathThatIsADirectoryIsNeverWrittenNorTakenForAFile) {
  ASSERT_TRUE(std::filesystem::create_directory(state("proxy-enabled")));

  ASSERT_TRUE(engine->set_desired_enabled(true));
  EXPECT_TRUE(engine->desired_enabled());
  EXPECT_TRUE(std::filesystem::is_directory(state("proxy-enabled")));
  // An empty directory also rules out a marker or a temporary file having been placed inside it.
  EXPECT_TRUE(std::filesystem::is_empty(state("proxy-enabled")));

  EXPECT_FALSE(engine->set_desired_enabled(false));
  EXPECT_TRUE(engine->desired_enabled());
  EXPECT_TRUE(std::filesystem::is_directory(state("proxy-enabled")));
  // The reader gives an error here, not a plain false, so a caller can tell a malformed marker
  // from an absent one.
  auto on_disk = desired_enabled_from_disk(config.stateDirectory);
  ASSERT_FALSE(on_disk);
  EXPECT_EQ(on_disk.error().message, "proxy enabled marker must be a regular file");
}

// The core's output passes through the Engine into its log. One stderr line carries the text that
// signals a refused login, and one stdout line holds bytes that are not UTF-8, with more lines
// after it that must still arrive.
TEST_F(EngineTest, ForwardedOutputSetsTheRejectionFlagRedactsSecretsAndSurvivesBadBytes) {
  const auto value = bootstrap_value("node-a");
  const std::string password = value["credential"]["password"];
  const std::string grant = value["grant"];
  ::setenv("FAKE_SING_BOX_RUN_STDERR",
           ("ERROR outbound: authentication failed, status code: 401 grant=" + grant + "\n").c_str(), 1);
  ::setenv("FAKE_SING_BOX_RUN_STDOUT", ("bad \xff\xfe bytes\nafter password=" + password + "\r\nlast\n").c_str(), 1);
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  // Forwarding runs alongside the test and the two streams have no fixed order, so a late line of
  // each is awaited before the flag and the log are examined.
  ASSERT_TRUE(log_eventually_contains("component=sing-box-stdout last") || log_eventually_contains("last"));
  ASSERT_TRUE(log_eventually_contains("authentication failed, status code: 401"));
  EXPECT_TRUE(engine->authentication_rejected());
  EXPECT_TRUE(engine->recovering());
  // The undecodable line costs one failure message, and the lines after it are still forwarded;
  // the redacted password line below comes from after the bad bytes.
  EXPECT_EQ(count("log stream failed:"), 1u);
  EXPECT_NE(log().find("after password=<redacted-password>"), std::string::npos);
  EXPECT_EQ(log().find(password), std::string::npos);
  EXPECT_EQ(log().find(grant), std::string::npos);

  // The flag belongs to that core: stopping clears it.
  ASSERT_TRUE(engine->stop());
  EXPECT_FALSE(engine->recovering());
}

// identity_of signs a bootstrap value, verifies it as the Engine's input would be and derives the
// identity from the result and its grant. Equal values built separately must agree, and a change
// of node or grant must show.
TEST_F(EngineTest, IdentityFollowsTheGrantPolicyAndTheNode) {
  auto identity_of = [&](const kv::json::Json& value) {
    auto bootstrap = kv::testing::verifier().verify_with_expiry(kv::testing::signer().envelope(kind_bootstrap, value),
                                                                GrantExpiry::enforce);
    EXPECT_TRUE(bootstrap) << bootstrap.error().message;
    return configuration_identity(*bootstrap, *grant_claims(bootstrap->grant)).value();
  };
  const auto base = bootstrap_value("node-a");
  auto same = bootstrap_value("node-a");
  auto other_node = bootstrap_value("node-b");
  auto claims = kv::json::Json{{"did", std::string(36, 'd')}, {"exp", expiry}, {"nid", "node-a"}, {"max_conn", 9}};
  auto other_grant = bootstrap_value("node-a");
  // Only the token is exchanged while the node and everything else stay as in `base`, so the
  // difference in identity can come from the grant alone.
  other_grant["grant"] = kv::testing::grant_token(claims);
  EXPECT_EQ(identity_of(base).size(), 64u);
  EXPECT_EQ(identity_of(base), identity_of(same));
  EXPECT_NE(identity_of(base), identity_of(other_node));
  EXPECT_NE(identity_of(base), identity_of(other_grant));
}

TEST(DecodeChunkedBody, DecodesOrNamesTheFault) {
  struct Case {
    std::string body;
    kv::Result<std::string> expected;
  };
  // An extension after `;` and a trailer are ignored, and a plus sign is allowed, so `+A`
  // announces ten bytes. `XY` where the line end belongs counts as truncation, and seventeen hex
  // digits exceed 64 bits. The literal is split before `0` because a hex escape takes every hex
  // digit that follows and would swallow it.
  const Case cases[] = {
      {"4\r\nabcd\r\n0\r\nTrailer: x\r\n\r\n", std::string("abcd")},
      {"2;ext=1\r\nab\r\n+A\r\n0123456789\r\n0\r\n\r\n", std::string("ab0123456789")},
      {"4\r\nabcdXY0\r\n\r\n", kv::fail("truncated chunked metrics response")},
      {"zz\r\nab\r\n", kv::fail("invalid digit found in string")},
      {" \r\nab\r\n", kv::fail("cannot parse integer from empty string")},
      // The size is trimmed of Unicode white space: a no-break space, an ideographic space.
      {"4\xC2\xA0\r\nabcd\r\n\xE3\x80\x80"
       "0\t;x\r\n\r\n",
       std::string("abcd")},
      {"\xC2\xA0\r\nab\r\n", kv::fail("cannot parse integer from empty string")},
      {"11111111111111111\r\n", kv::fail("number too large to fit in target type")},
      {"4", kv::fail("invalid chunked metrics response")},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_chunked_body(c.body), c.expected) << c.body;
}

TEST_F(EngineTest, ControllerConnectionsCountOnlyTheManagedOutbound) {
  ::setenv("FAKE_SING_BOX_CONNECTIONS",
           R"({"connections":[{"id":"a","chains":["company-proxy"],"upload":5,"download":7},)"
           R"({"id":"b","chains":["direct"],"upload":1,"download":1},)"
           R"({"id":"c","chains":["x","company-proxy"],"upload":-1},{"chains":["company-proxy"]}]})",
           1);
  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "first", ConfigCheck::run));
  ::unsetenv("FAKE_SING_BOX_CONNECTIONS");
  // The running core keeps the environment it was spawned with, so clearing the variable after the
  // start spares later cores without changing this one's answers.
  auto connections =
      fetch_proxy_connections(*SocketAddress::parse(config.metricsListenAddress), "controller-secret", "company-proxy");
  ASSERT_TRUE(connections) << connections.error().message;
  // `b` is dropped for its chain and the last entry for its missing id. `c` counts because the
  // managed tag may stand anywhere in the chain; its negative upload and absent download both
  // become 0.
  EXPECT_EQ(*connections, (ConnectionCounters{{"a", {5, 7}}, {"c", {0, 0}}}));
  auto refused = fetch_proxy_connections(*SocketAddress::parse(config.metricsListenAddress), "wrong", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "metrics controller rejected the request");
}

TEST(ForwardProcessOutput, MarkerIsCaseSensitiveAndTheStreamIsDrainedToItsEnd) {
  TempDir dir;
  RotatingLogger logger(dir / "log", 1 << 20, 3);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The flag is shared because forwarding goes on after forward_process_output has returned and
  // may still set it then.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  forward_process_output(fds[0], logger, "sing-box-stderr", flag);
  std::string lines = "AUTHENTICATION FAILED, STATUS CODE: 401\n\xc3\n";
  // With the two lines before them these come to about 33 KB, below the usual 64 KiB capacity of a
  // Linux pipe, so the single write completes even if the reader has not begun.
  for (int i = 0; i < 2000; ++i) lines += "filler line " + std::to_string(i) + "\n";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  // Forwarding is asynchronous, so the last line is polled for, up to 500 times 10 ms. Once it has
  // arrived, the first line has been handled too, and the flag below can be read without a race.
  for (int i = 0; i < 500 && read_file(dir / "log").find("filler line 1999") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string text = read_file(dir / "log");
  EXPECT_NE(text.find("filler line 1999"), std::string::npos);
  EXPECT_NE(text.find("AUTHENTICATION FAILED"), std::string::npos);
  EXPECT_FALSE(flag->load());
}

// The launcher's forwarding of its worker's standard error: a line the worker already logged
// (with its journal priority) goes on to the journal alone; every other line is logged at the
// priority given, so the journal gets it too.
TEST(ForwardProcessOutput, PrefixedLinesGoOnToTheJournalAloneAndTheRestAtTheirPriority) {
  TempDir dir;
  // The journal's sink may be called from the forwarding thread while the test reads the collected
  // lines, so both sides take this lock.
  std::mutex collected_lock;
  std::vector<std::string> collected;
  auto journal = std::make_shared<Journal>(
      [&](std::string_view bytes) {
        const std::lock_guard hold(collected_lock);
        collected.emplace_back(bytes);
      },
      [] { return std::chrono::steady_clock::now(); });
  // Sends the lines through a fresh pipe and waits until `last` is in the file. An ASSERT inside a
  // lambda leaves only the lambda, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
  const auto forward = [&](const RotatingLogger& logger, const std::string& lines) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    forward_process_output(fds[0], logger, "runtime-helper", std::make_shared<std::atomic<bool>>(false), {},
                           ForwardedLines{.priority = Priority::Warning, .pass_on_prefixed = true});
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fds[1]);
    ASSERT_TRUE(kv::testing::eventually([&] { return read_file(dir / "log").find("last") != std::string::npos; }));
  };
  RotatingLogger logger(dir / "log", 1 << 20, 3);
  ASSERT_NO_FATAL_FAILURE(forward(logger.with_journal(journal),
                                  "<4>component=monitor cached startup deferred for automatic recovery: x\n"
                                  "proxy helper failed: /x/sing-box: No such file or directory (os error 2)\n"
                                  "last\n"));
  const std::string text = read_file(dir / "log");
  EXPECT_EQ(text.find("cached startup deferred"), std::string::npos) << text;
  EXPECT_NE(text.find(" component=runtime-helper proxy helper failed: /x/sing-box"), std::string::npos) << text;
  {
    const std::lock_guard hold(collected_lock);
    // The prefixed line passes through unchanged, without a second component. The others gain
    // `<4>`, the journal's number for a warning, and the component given to
    // forward_process_output.
    EXPECT_EQ(
        collected,
        (std::vector<std::string>{
            "<4>component=monitor cached startup deferred for automatic recovery: x\n",
            "<4>component=runtime-helper proxy helper failed: /x/sing-box: No such file or directory (os error 2)\n",
            "<4>component=runtime-helper last\n"}));
  }
  // A launcher without a journal drops the worker's copies: its file already has them.
  std::filesystem::remove(dir / "log");
  // The log was removed first because forward() waits for the word `last`, and the copy left by
  // the first round would end that wait before the new lines had arrived.
  ASSERT_NO_FATAL_FAILURE(forward(logger, "<4>component=engine sing-box exited status=signal: 9 node=None\nlast\n"));
  EXPECT_EQ(read_file(dir / "log").find("sing-box exited"), std::string::npos);
}

}  // namespace
}  // namespace kv::helper
