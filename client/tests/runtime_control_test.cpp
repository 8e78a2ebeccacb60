// The stop with the launcher fallback: a scripted helper socket and a scripted launcher socket side
// by side, the log line of the fallback, and the exit path that does not wait for the launcher.
#include "proxy/runtime_control.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "scoped_log.hpp"
#include "socket_stand_in.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kv::client;
using kv::testing::SocketStandIn;
using kv::testing::TempDir;

const std::string stop_request = R"({"action":"stop","reason":"user-stop"})";
// The rate of 3 and the node id differ from a default status, so a test can tell the helper's own
// reply from the blank status given after a launcher stop.
const std::string inactive = R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,)"
                             R"("uploadBytesPerSecond":3,"downloadBytesPerSecond":0,"nodeId":"kept"})";
// Here ok is true but the core still runs, so this does not count as stopped and leads to the
// fallback just as the refusal below does.
const std::string still_active = R"({"ok":true,"active":true,"nodeId":"n1"})";
const std::string refused = R"({"ok":false,"active":false,"error":"worker busy"})";
const std::string fallback_line = "graceful stop unavailable; using supervisor: ";

struct FallbackCase {
  const char* name;
  std::optional<SocketStandIn::Answer> helper;
  std::optional<SocketStandIn::Answer> launcher;
  std::string result;  // "inactive", "helper-status" or the error's display text
  std::string logged;  // the cause after the fallback line; empty: nothing logged
  bool launcher_asked;
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {
 protected:
  proxy::Endpoint endpoint() const {
    proxy::Endpoint e;
    e.socket = dir_ / "proxy-helper.sock";
    return e;
  }
  std::string log_text() const { return kv::testing::slurp(dir_ / "logs/access.log"); }
  TempDir dir_;
  // Declared after dir_ because it is built from that path; members are destroyed in reverse
  // order, so the log is closed before the directory goes.
  kv::testing::ScopedLog log_{dir_ / "logs"};
};

TEST_P(Fallback, StopSyncFollowsTheTable) {
  const auto& c = GetParam();
  std::unique_ptr<SocketStandIn> helper, launcher;
  if (c.helper) helper = std::make_unique<SocketStandIn>(dir_ / "proxy-helper.sock", std::vector{*c.helper});
  if (c.launcher) launcher = std::make_unique<SocketStandIn>(dir_ / "runtime-control.sock", std::vector{*c.launcher});
  auto r = proxy::stop_sync(endpoint());

  if (c.result == "inactive") {
    ASSERT_TRUE(r) << r.error().display();
    // A launcher's success carries no status, so the result is the default one, with nothing taken
    // over from the helper's earlier reply.
    EXPECT_EQ(*r, proxy::ProxyStatus{});
  } else if (c.result == "helper-status") {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->node_id, "kept");
    EXPECT_EQ(r->upload_bytes_per_second, 3u);
  } else {
    ASSERT_FALSE(r);
    // An expected text ending in ": " is only a prefix, because the JSON parser's own wording
    // follows it.
    if (c.result.ends_with(": ")) {
      EXPECT_TRUE(r.error().display().starts_with(c.result)) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.result);
    }
  }
  if (helper) {
    // Exactly one request: the helper is not asked a second time after it refuses, stays active or
    // hangs.
    EXPECT_EQ(helper->requests(), std::vector<std::string>{stop_request});
  }
  if (launcher) {
    EXPECT_EQ(launcher->requests(),
              c.launcher_asked ? std::vector<std::string>{stop_request} : std::vector<std::string>{});
  }
  const std::string logged = log_text();
  if (c.logged.empty()) {
    EXPECT_EQ(logged, "");
  } else {
    // The newline in the pattern makes the cause end the line, so extra text after it would fail.
    EXPECT_NE(logged.find(" component=proxy " + fallback_line + c.logged + "\n"), std::string::npos) << logged;
  }
}

SocketStandIn::Answer says(std::string text) { return SocketStandIn::reply(std::move(text)); }

// The log keeps the helper's cause, while the result gives the launcher's error once a launcher
// was asked; with no launcher the helper's error is returned. The two size cases pin the limit:
// {"ok":true} is 11 characters, so 4096 - 11 spaces make 4096 in all, which is accepted, and 4096
// - 10 make 4097, which is refused. The value of ok must be a JSON true, not the text "true".
INSTANTIATE_TEST_SUITE_P(
    Cases, Fallback,
    ::testing::Values(
        FallbackCase{"helper_stopped_launcher_untouched", says(inactive), says(R"({"ok":true})"), "helper-status", "",
                     false},
        FallbackCase{"helper_refuses_launcher_stops", says(refused), says(R"({"ok":true})"), "inactive", "worker busy",
                     true},
        FallbackCase{"helper_still_active_launcher_stops", says(still_active), says(R"({"ok":true})"), "inactive",
                     "核心尚未关闭", true},
        FallbackCase{"helper_hangs_launcher_stops", SocketStandIn::hang(), says(R"({"ok":true})"), "inactive",
                     std::string(proxy::timeout_text), true},
        FallbackCase{"helper_refuses_no_launcher", says(refused), std::nullopt, "worker busy", "worker busy", false},
        FallbackCase{"helper_active_no_launcher", says(still_active), std::nullopt, "核心尚未关闭", "核心尚未关闭",
                     false},
        FallbackCase{"neither_listens", std::nullopt, std::nullopt, std::string(proxy::not_running_text),
                     std::string(proxy::not_running_text), false},
        FallbackCase{"launcher_still_pending", says(refused),
                     says(R"({"error":"stop queued; runtime shutdown is still pending","ok":false})"),
                     "stop queued; runtime shutdown is still pending", "worker busy", true},
        FallbackCase{"launcher_ok_as_text", says(refused), says(R"({"ok":"true"})"), "代理关闭请求尚未完成",
                     "worker busy", true},
        FallbackCase{"launcher_reply_not_an_object", says(refused), says("[true]"), "代理关闭请求尚未完成",
                     "worker busy", true},
        FallbackCase{"launcher_reply_not_json", says(refused), says("{\"ok\":"), "配置数据无效: ", "worker busy", true},
        FallbackCase{"launcher_reply_of_the_limit", says(refused), says(R"({"ok":true})" + std::string(4096 - 11, ' ')),
                     "inactive", "worker busy", true},
        FallbackCase{"launcher_reply_too_large", says(refused), says(R"({"ok":true})" + std::string(4096 - 10, ' ')),
                     "代理启动器响应过大", "worker busy", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeControl, SocketIsTheHelperSocketsSibling) {
  proxy::Endpoint e;
  EXPECT_EQ(proxy::runtime_control::socket_path(e), "/var/run/kestrelvane-access/runtime-control.sock");
}

TEST(RuntimeControl, OtherConnectFailuresNameTheSystemError) {
  TempDir dir;
  proxy::Endpoint e;
  // The directory name, a slash and the 20 characters of runtime-control.sock come to 121 already,
  // more than the 108 bytes Linux has for a socket path.
  e.socket = dir.path() / std::string(100, 'd') / "proxy-helper.sock";  // too long for a socket address
  auto outcome = proxy::runtime_control::stop(true, e);
  ASSERT_TRUE(std::holds_alternative<AppError>(outcome));
  EXPECT_EQ(std::get<AppError>(outcome).display(), "无法连接代理启动器：File name too long (os error 36)");
}

TEST(ExitStop, DeliversTheLauncherRequestWithoutWaitingForItsAnswer) {
  TempDir dir;
  proxy::Endpoint e;
  e.socket = dir.path() / "proxy-helper.sock";
  // The refusal is what sends the exit stop on to the launcher.
  SocketStandIn helper(e.socket, {SocketStandIn::reply(refused)});
  SocketStandIn launcher(dir.path() / "runtime-control.sock", {SocketStandIn::hang()});
  auto started = std::chrono::steady_clock::now();
  auto r = proxy::stop_for_exit_sync(e);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(r) << r.error().display();
  // Success is reported once the request is delivered, although this launcher never answers.
  EXPECT_FALSE(r->active);
  // The stand-in records the request once it has read it to its end.
  for (int k = 0; k < 200 && launcher.requests().empty(); ++k) std::this_thread::sleep_for(10ms);
  // The stop may return before the launcher has read the request, hence the polling above, for
  // about 200 × 10 ms = 2 s at most.
  EXPECT_EQ(launcher.requests(), std::vector<std::string>{stop_request});
}

TEST(ExitStop, WithoutALauncherReturnsTheHelpersError) {
  TempDir dir;
  proxy::Endpoint e;
  e.socket = dir.path() / "proxy-helper.sock";
  // No launcher listens beside this helper, so there is nobody to hand the stop to and the
  // helper's failure stands.
  SocketStandIn helper(e.socket, {SocketStandIn::reply(still_active)});
  auto r = proxy::stop_for_exit_sync(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "核心尚未关闭");
}

}  // namespace
