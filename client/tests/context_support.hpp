// One owner of the application's state on its own: a shared context in a temporary home (no HOME
// or XDG variable of the process is read), a runtime for its tasks, a status source that records
// what it was asked and answers a plain record carrying the message, and the owners others reach.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "kv/poisoning_lock.hpp"
#include "state/access_status.hpp"
#include "state/app_context.hpp"
#include "state/device_identity.hpp"
#include "state/intents_updates.hpp"
#include "state_probe.hpp"
#include "test_support.hpp"

namespace kv::testing {

using namespace kv::client;  // the client's test support is written in the client's names

// Makes a plain lock poisoned the way a holder that failed midway would.
template <class T>
void poison(PoisoningLock<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A StatusSource that answers every call with an empty record holding the call's message.
class RecordingStatus final : public StatusSource {
 public:
  struct Call {
    std::optional<std::string> message;
    bool force_permissions = false;
    bool cached_only = false;
  };
  runtime::Task<AccessStatus> status_with_message(std::optional<proxy::ProxyStatus>, std::optional<std::string> message,
                                                  StatusOptions options) override {
    calls.push_back({message, options.force_permissions, options.cached_only});
    AccessStatus record;
    record.message = std::move(message);
    co_return record;
  }
  std::vector<Call> calls;
};

class ContextHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = app_paths::AppPaths::discover(home_.path().string(), kv::user_dirs::XdgVariables{});
    ASSERT_TRUE(paths) << paths.error().display();
    Environment environment;
    environment.helper.socket = home_.path() / "helper-missing.sock";
    environment.monotonic = [] { return fixed_start; };
    context_ = std::make_unique<AppContext>(std::move(*paths), false, rt_.blocking_pool(), std::move(environment));
    context_->mark_started();  // at fixed_start, the clock
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto r = rt_.block_on(std::move(task));
    if (!r) throw std::runtime_error("the task ended without a result");
    return std::move(*r);
  }
  // The error text of a command, or none when it succeeded.
  template <class T>
  std::optional<std::string> failure(runtime::Task<AppResult<T>> task) {
    auto outcome = run(std::move(task));
    if (outcome) return std::nullopt;
    return outcome.error().display();
  }

  // The owners most others reach, made on first use.
  IntentsAndUpdates& updates() {
    if (!updates_) updates_ = std::make_unique<IntentsAndUpdates>(*context_);
    return *updates_;
  }
  DeviceIdentity& identity() {
    if (!identity_) identity_ = std::make_unique<DeviceIdentity>(*context_, updates(), status_);
    return *identity_;
  }

  static inline const state::Instant fixed_start = state::Clock::now();
  TempDir home_;
  runtime::Runtime rt_;
  std::unique_ptr<AppContext> context_;
  RecordingStatus status_;
  std::unique_ptr<IntentsAndUpdates> updates_;
  std::unique_ptr<DeviceIdentity> identity_;
};

}  // namespace kv::testing
