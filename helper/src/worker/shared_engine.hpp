// The worker's one Engine behind the engine lock (a kv::PoisoningLock), shared by the connection
// threads, the monitor and the shutdown path. A holder that leaves by an exception poisons the
// lock: the Engine may be half-changed, so every later `lock` is refused with "helper state lock is
// poisoned".
// What never changes after the start (the configuration, the logger, which has its own lock) is
// read without the engine lock, so a request waits for it only to act.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/engine.hpp"
#include "kv/error.hpp"
#include "kv/poisoning_lock.hpp"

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
    Engine& operator*() const { return **held_; }
    Engine* operator->() const { return held_->get(); }

   private:
    friend class SharedEngine;
    explicit Guard(kv::PoisoningLock<std::unique_ptr<Engine>>::Held held) : held_(std::move(held)) {}
    kv::PoisoningLock<std::unique_ptr<Engine>>::Held held_;
  };

  // Waits for the engine lock; an error when an earlier holder poisoned it, or once the worker's
  // shutdown has closed the engine.
  kv::Result<Guard> lock() {
    auto held = engine_.lock();
    if (!held) return kv::fail(std::string(engine_lock_poisoned));
    if (closed_.load()) return kv::fail(std::string(engine_closed));
    return Guard(std::move(*held));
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
  bool poisoned() const { return engine_.poisoned(); }
  // Logs through the engine's logger unless the lock is poisoned, without taking the lock.
  void log_unless_poisoned(std::string_view component, std::string_view message) const {
    if (!poisoned()) logger_.event(component, message);
  }

 private:
  std::atomic<bool> closed_{false};
  const Config config_;
  const RotatingLogger logger_;
  kv::PoisoningLock<std::unique_ptr<Engine>> engine_;
};

}  // namespace kv::helper
