// The worker's one Engine behind the engine lock, shared by the connection threads, the monitor
// and the shutdown path. A holder that leaves by an exception poisons the lock: the Engine may be
// half-changed, so every later `lock` is refused with "helper state lock is poisoned".
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine.hpp"
#include "kv/error.hpp"

namespace kv::helper {

inline constexpr std::string_view engine_lock_poisoned = "helper state lock is poisoned";

class SharedEngine {
 public:
  explicit SharedEngine(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  // Holds the engine lock for its lifetime.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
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

  // Waits for the engine lock; an error when an earlier holder poisoned it.
  kv::Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return kv::fail(std::string(engine_lock_poisoned));
    return guard;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::unique_ptr<Engine> engine_;
};

}  // namespace kv::helper
