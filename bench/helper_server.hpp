// The helper's side of the control socket in the benchmark's own process: the worker's accept
// loop and request handler over an idle Engine (fake dynamic store, no core), on a socket in a
// private temporary directory. Thread-safe as the worker is: any number of clients at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "engine/live_traffic.hpp"
#include "platform/fake_dynamic_store.hpp"
#include "signer.hpp"
#include "worker/control_socket.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::bench {

// The helper's side: the worker's accept loop and handle_connection over an idle Engine.
class HelperServer {
 public:
  HelperServer() : dir_(make_temp_dir()) {
    config_.socketPath = dir_ + "/proxy-helper.sock";
    config_.singBoxPath = "/nonexistent/sing-box";
    config_.runtimeDirectory = dir_;
    config_.stateDirectory = dir_;
    config_.metricsListenAddress = "127.0.0.1:9";
    config_.logFile = dir_ + "/helper.log";
    auto signer = kv::testing::Signer::generate();
    auto verifier = kv::helper::EnvelopeVerifier::from_pem_text(signer.public_key_pem());
    kv::helper::EngineEnvironment environment;
    environment.store = std::make_shared<kv::helper::platform::dynamic_store::FakeStore>();
    engine_ = std::make_unique<kv::helper::SharedEngine>(std::make_unique<kv::helper::Engine>(
        config_, kv::helper::RotatingLogger::from_config(config_), *verifier, std::string(64, 'f'),
        std::make_shared<kv::helper::ManagedTagSlot>(), false, environment));
    hooks_ = kv::helper::default_worker_hooks();
    auto listener = kv::helper::bind_listener(config_.socketPath);
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    logger_ = std::make_unique<kv::helper::RotatingLogger>(kv::helper::RotatingLogger::from_config(config_));
    loop_ = std::thread([this] {
      kv::helper::accept_loop(
          listener_.get(), stop_,
          [this](kv::UniqueFd c) { kv::helper::handle_connection(std::move(c), *engine_, traffic_, *hooks_); },
          *logger_);
    });
  }
  ~HelperServer() {
    stop_ = true;
    loop_.join();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100));  // let the last connection threads finish with the engine
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return config_.socketPath; }

 private:
  std::string dir_;
  kv::helper::Config config_;
  std::unique_ptr<kv::helper::SharedEngine> engine_;
  kv::helper::SharedLiveTraffic traffic_;
  std::shared_ptr<kv::helper::WorkerHooks> hooks_;
  std::unique_ptr<kv::helper::RotatingLogger> logger_;
  kv::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace kv::bench
