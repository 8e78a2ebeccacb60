// The stand-in core serving only its loopback controller, for tests of the controller calls: a
// free port, a bearer secret, and a cue file the test rewrites between requests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/socket_address.hpp"
#include "git_service.hpp"
#include "kv/json.hpp"
#include "test_support.hpp"

namespace kv::testing {

class StandInController {
 public:
  explicit StandInController(std::string secret = "controller-secret") : secret_(std::move(secret)) {
    auto port = free_loopback_port();
    EXPECT_TRUE(port);
    port_ = port ? *port : 0;
    const std::string config = dir_ / "config.json";
    kv::json::Json document = {
        {"experimental",
         {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port_)}, {"secret", secret_}}}}}};
    write_file(config, document.dump());
    cue("");
    kv::process::Spec spec;
    spec.program = std::string(KV_BIN_DIR) + "/fake-sing-box";
    spec.args = {"run", "-c", config};
    spec.out = kv::process::Stream::Null;
    spec.err = kv::process::Stream::Null;
    spec.environment = {{"FAKE_SING_BOX_CUES", cues()},
                        {"FAKE_SING_BOX_CONNECTIONS", std::nullopt},
                        {"FAKE_SING_BOX_RUN", std::nullopt}};
    spec.die_with_parent = true;
    EXPECT_TRUE(child_.start(spec));
    EXPECT_TRUE(wait_for_listener(port_, std::chrono::seconds(5)));
  }

  // Replaces the cue lines (see the stand-in core's header).
  void cue(const std::string& lines) { write_file(cues(), lines); }
  std::string cues() const { return dir_ / "cues"; }
  kv::helper::SocketAddress address() const {
    return *kv::helper::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
  }
  const std::string& secret() const { return secret_; }

 private:
  TempDir dir_;
  std::string secret_;
  int port_ = 0;
  OwnedChild child_;
};

}  // namespace kv::testing
