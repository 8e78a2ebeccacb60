// The real helper worker for the client's tests: kestrelvane-proxy-helper in its worker mode with
// the stand-in core (fake-sing-box), its socket, state and log under a directory of the test, and
// a signing key the test holds. Needs root (the worker secures root-owned directories). Stopped
// with SIGTERM when the object goes away.
#pragma once

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "access_support.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "proxy/proxy.hpp"
#include "signer.hpp"

namespace kv::testing {

class HelperWorker {
 public:
  HelperWorker() = default;
  HelperWorker(const HelperWorker&) = delete;
  HelperWorker& operator=(const HelperWorker&) = delete;
  ~HelperWorker() { stop(); }

  // Starts the worker and waits (the client's launch wait) until it answers a status request.
  // `coordinated`: the worker runs as under a launcher that coordinates signed deployments.
  kv::Result<void> start(const std::filesystem::path& dir, const Signer& signer, bool coordinated = false) {
    dir_ = dir;
    std::filesystem::create_directories(dir);
    if (!signer.write_public_key(dir / "signing.pem")) return kv::fail("cannot write the signing key");
    kv::json::Json config = {
        {"socketPath", socket().string()},           {"allowedUid", 4321},
        {"singBoxPath", bin("fake-sing-box")},       {"signingPublicKeyFile", (dir / "signing.pem").string()},
        {"runtimeDirectory", dir.string()},          {"stateDirectory", (dir / "state").string()},
        {"metricsListenAddress", "127.0.0.1:17998"}, {"logFile", (dir / "helper.log").string()}};
    put(dir / "helper.json", kv::json::dump_compact(config));
    kv::process::Spec spec;
    spec.program = bin("kestrelvane-proxy-helper");
    spec.args = {"--config", (dir / "helper.json").string()};
    if (!launcher.empty()) {
      spec.args.insert(spec.args.begin(), spec.program);
      spec.args.insert(spec.args.begin(), launcher.begin() + 1, launcher.end());
      spec.program = launcher.front();
    }
    spec.environment = {
        {"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt},
        {"ACCESS_RUNTIME_SUPERVISED", std::nullopt},
        {"ACCESS_UPDATE_COORDINATOR_VERSION", coordinated ? std::optional<std::string>("1") : std::nullopt}};
    spec.out = kv::process::Stream::Null;
    spec.err = kv::process::Stream::Null;
    auto child = kv::process::spawn(spec);
    if (!child) return kv::fail(child.error().message);
    child_ = std::move(*child);
    auto first = kv::client::proxy::call_helper_once({"status", std::nullopt, std::nullopt}, true, endpoint());
    if (!first) return kv::fail(first.error().display());
    idle_runtime_update_ = first->runtime_update;
    return {};
  }

  void stop() {
    if (!child_) return;
    (void)child_->kill(SIGTERM);
    (void)child_->wait();
    child_.reset();
  }

  // A program (and its arguments) that starts the worker, e.g. in a network namespace; empty: none.
  std::vector<std::string> launcher;

  std::filesystem::path socket() const { return dir_ / "proxy-helper.sock"; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  // The runtime-update value of the worker's first answer (a fresh state directory).
  const std::optional<kv::json::Json>& idle_runtime_update() const { return idle_runtime_update_; }
  kv::client::proxy::Endpoint endpoint() const {
    kv::client::proxy::Endpoint e;
    e.socket = socket();
    return e;
  }

 private:
  std::filesystem::path dir_;
  std::optional<kv::process::Child> child_;
  std::optional<kv::json::Json> idle_runtime_update_;
};

}  // namespace kv::testing
