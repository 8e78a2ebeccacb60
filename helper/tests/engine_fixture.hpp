// Shared by the tests that run an Engine in this process with the sing-box stand-in: the
// configuration over a test directory, and the route answers the DNS lease's check expects.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "config.hpp"
#include "core_config.hpp"
#include "envelope.hpp"
#include "kv/json.hpp"
#include "network_policy.hpp"
#include "platform/fake_route_lookup.hpp"
#include "git_service.hpp"
#include "test_support.hpp"

namespace kv::helper::test_support {

// Runtime directory "run" and state directory "state" (both created) in `dir`, the sing-box
// stand-in, the key file "key.pem" (not written) and a free controller port.
inline Config engine_config(const TempDir& dir) {
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "state");
  Config config;
  config.socketPath = dir / "run/proxy-helper.sock";
  config.singBoxPath = std::string(KV_BIN_DIR) + "/fake-sing-box";
  config.signingPublicKeyFile = dir / "key.pem";
  config.runtimeDirectory = dir / "run";
  config.stateDirectory = dir / "state";
  auto port = kv::testing::free_loopback_port();
  EXPECT_TRUE(port) << port.error().message;
  config.metricsListenAddress = "127.0.0.1:" + std::to_string(port.value_or(9));
  config.logFile = dir / "helper.log";
  return config;
}

// The TUN gateway of the sample policy in `envelope` and the public resolvers, routed through one
// TUN interface.
inline void route_through_tun(platform::route_lookup::FakeRouteLookup& routes, const EnvelopeVerifier& verifier,
                              const kv::json::Json& envelope, const Config& config) {
  auto bootstrap = verifier.verify_with_expiry(envelope, GrantExpiry::enforce);
  ASSERT_TRUE(bootstrap) << bootstrap.error().message;
  auto rendered = render_sing_box(*bootstrap, "/tmp/cache.db", config.metricsListenAddress, "secret");
  ASSERT_TRUE(rendered) << rendered.error().message;
  auto gateway = network_policy::dns_server(*kv::json::parse(*rendered));
  ASSERT_TRUE(gateway);
  for (auto target : {std::pair{*gateway, false}, std::pair{std::string("1.1.1.1"), false},
                      std::pair{std::string("2606:4700:4700::1111"), true}})
    routes.answers.emplace(target, std::string("utun7"));
}

}  // namespace kv::helper::test_support
