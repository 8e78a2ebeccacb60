// The worker's one Engine behind the engine lock, shared by the connection threads, the monitor
// and the shutdown path. A holder that leaves by an exception poisons the lock: the Engine may be
// half-changed, so every later `lock` is refused with "helper state lock is poisoned".
// What never changes after the start (the configuration, the logger, which has its own lock) is
// read without the engine lock, so a request waits for it only to act.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/engine.hpp"
#include "kv/error.hpp"

namespace kv::helper {

inline constexpr std::string_view engine_lock_poisoned = "helper state lock is poisoned";
inline constexpr std::string_view engine_closed = "helper is shutting down";

class SharedEngine {
 public:
  explicit SharedEngine(std::unique_ptr<Engine> engine)
      : config_(engine->config()), logger_(engine->logger().clone()), engine_(std::move(engine)) {}
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  // Holds the engine lock for its lifetime.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    Engine& operator*() const { return *owner_->engine_; }
    Engine* operator->() const { return owner_->engine_.get(); }

   private:
    friend class SharedEngine;
    explicit Guard(SharedEngine& owner) : owner_(&owner), lock_(owner.mutex_) {}
    SharedEngine* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = std::uncaught_exceptions();
  };

  // Waits for the engine lock; an error when an earlier holder poisoned it, or once the worker's
  // shutdown has closed the engine.
  kv::Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load()) return kv::fail(std::string(engine_lock_poisoned));
    if (closed_.load()) return kv::fail(std::string(engine_closed));
    return guard;
  }

  // Closes the engine for good, by the holder of its lock (the shutdown, after stopping the core):
  // a request or monitor pass still waiting for the lock must not act on the stopped engine, for
  // what it starts or changes then nobody would undo.
  void close(const Guard&) { closed_.store(true); }

  // `allowedUid` of the configuration, fixed for the worker's lifetime.
  std::uint32_t allowed_uid() const { return config_.allowedUid; }
  // The engine's configuration, fixed for the worker's lifetime.
  const Config& config() const { return config_; }
  // Whether an earlier holder poisoned the lock; once true it stays true.
  bool poisoned() const { return poisoned_.load(); }
  // Logs through the engine's logger unless the lock is poisoned, without taking the lock.
  void log_unless_poisoned(std::string_view component, std::string_view message) const {
    if (!poisoned()) logger_.event(component, message);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> closed_{false};
  const Config config_;
  const RotatingLogger logger_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace kv::helper
