// One value behind a blocking mutex that poisons itself: a holder that leaves by an exception may
// have left the value half-changed, so from then on every lock() answers none, and each caller
// reports its own text or passes over the value with a safe default. The lock is held only while
// a Held lives, to read, copy or replace the value; whether it is poisoned can be asked without
// taking it. Thread-safe.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "kv/thread_annotations.hpp"

namespace kv {

template <class T>
class PoisoningLock {
 public:
  // The held lock; gives access to the value until it is destroyed or moved from.
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    T& operator*() const {
      owner_->mutex_.assert_held();
      return owner_->value_;
    }
    T* operator->() const {
      owner_->mutex_.assert_held();
      return &owner_->value_;
    }

   private:
    friend class PoisoningLock;
    // The analysis cannot follow a lock that moves with its holder: a Held owns the mutex from
    // here to release(), and the accessors assert it.
    explicit Held(PoisoningLock& owner) KV_NO_THREAD_SAFETY_ANALYSIS : owner_(&owner) { owner.mutex_.lock(); }
    void release() KV_NO_THREAD_SAFETY_ANALYSIS {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      std::exchange(owner_, nullptr)->mutex_.unlock();
    }

    PoisoningLock* owner_;
    int exceptions_ = std::uncaught_exceptions();
  };

  PoisoningLock() = default;
  explicit PoisoningLock(T value) : value_(std::move(value)) {}
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

  // The held lock, or none when an earlier holder poisoned it.
  std::optional<Held> lock() KV_EXCLUDES(mutex_) {
    Held held(*this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Held>(std::move(held));
  }

  // A copy of the value; none when poisoned.
  std::optional<T> copy() KV_EXCLUDES(mutex_) {
    auto held = lock();
    if (!held) return std::nullopt;
    return **held;
  }

  // Replaces the value and returns the one it held; none (and nothing stored) when poisoned.
  std::optional<T> replace(T value) KV_EXCLUDES(mutex_) {
    auto held = lock();
    if (!held) return std::nullopt;
    return std::exchange(**held, std::move(value));
  }

  // Whether an earlier holder poisoned the lock; once true it stays true.
  bool poisoned() const { return poisoned_.load(); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_ KV_GUARDED_BY(mutex_){};
};

}  // namespace kv
