// The proxy supervision owner on a context of its own: the configuration cursor, and the gates of
// its commands that answer before the helper is asked.
#include "state/proxy_supervision.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context_support.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

class ProxySupervisionOwner : public ContextHarness {
 protected:
  void SetUp() override {
    ContextHarness::SetUp();
    owner_ = std::make_unique<kv::client::ProxySupervision>(*context_, identity(), updates(), status_);
  }
  std::unique_ptr<kv::client::ProxySupervision> owner_;
};

TEST_F(ProxySupervisionOwner, ConfigurationCursorPrefersTheRememberedStart) {
  kv::client::ProxySupervision& owner = *owner_;
  proxy::ProxyStatus started;
  started.active = true;
  started.node_id = "node-a";
  started.grant_expires_at = 1900000000;
  started.policy_sha256 = "policy-a";
  started.configuration_sha256 = "cfg-a";
  proxy::ProxyStatus now_running = started;
  now_running.node_id = "node-b";
  now_running.policy_sha256 = "policy-b";

  EXPECT_EQ(owner.configuration_cursor(now_running), proxy::ProxyConfiguration::from(now_running));
  owner.remember_configuration(started);
  EXPECT_EQ(owner.configuration_cursor(now_running), proxy::ProxyConfiguration::from(started));

  poison(probe(owner).configuration);
  owner.remember_configuration(now_running);  // skipped
  EXPECT_EQ(owner.configuration_cursor(now_running), proxy::ProxyConfiguration::from(now_running));
}

// Each refusal comes before any helper exchange and asks for no status record; a user command
// has taken its generation all the same, a maintenance pass none.
TEST_F(ProxySupervisionOwner, RefusalsBeforeTheHelperAnswerNoRecord) {
  struct Case {
    const char* name;
    std::function<void(kv::client::ProxySupervision&)> arrange;
    std::function<std::optional<std::string>(kv::client::ProxySupervision&)> act;
    std::string text;
    std::uint64_t generations;
  };
  const std::vector<Case> cases = {
      {"start before enrolment", [](kv::client::ProxySupervision&) {},
       [this](kv::client::ProxySupervision& s) { return failure(s.start()); }, "设备尚未登记，不能开启流量代理", 1},
      {"stop with a poisoned stop flag", [](kv::client::ProxySupervision& s) { poison(probe(s).stopped_by_user); },
       [this](kv::client::ProxySupervision& s) { return failure(s.stop()); }, "流量代理自动连接状态锁定失败", 1},
      {"due pass with a poisoned instant", [](kv::client::ProxySupervision& s) { poison(probe(s).last_maintenance); },
       [this](kv::client::ProxySupervision& s) { return failure(s.maintain_if_due()); }, "流量代理维护状态锁定失败", 0},
  };
  for (const Case& c : cases) {
    kv::client::ProxySupervision owner(*context_, identity(), updates(), status_);
    c.arrange(owner);
    EXPECT_EQ(c.act(owner), std::optional(c.text)) << c.name;
    EXPECT_EQ(probe(owner).generation.load(), c.generations) << c.name;
    EXPECT_TRUE(status_.calls.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kv::client
