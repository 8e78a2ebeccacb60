// A plain lock of the shared application state: one value behind a blocking mutex, held only to
// read, copy or replace it, never across a wait. A holder that leaves by an exception poisons the
// lock, since the value may be half-changed: from then on every lock() answers none, and each
// caller reports its concern's "…锁定失败" text or passes over the value with a safe default.
// Thread-safe.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kv::client {

template <class T>
class PlainLock {
 public:
  // The held lock; gives access to the value until it is destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PlainLock;
    explicit Held(PlainLock& owner) : owner_(&owner), lock_(owner.mutex_) {}
    PlainLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = std::uncaught_exceptions();
  };

  PlainLock() = default;
  explicit PlainLock(T value) : value_(std::move(value)) {}
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

  // The held lock, or none when an earlier holder poisoned it.
  std::optional<Held> lock() {
    Held held(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Held>(std::move(held));
  }

  // A copy of the value; none when poisoned.
  std::optional<T> copy() {
    auto held = lock();
    if (!held) return std::nullopt;
    return **held;
  }

  // Replaces the value and returns the one it held; none (and nothing stored) when poisoned.
  std::optional<T> replace(T value) {
    auto held = lock();
    if (!held) return std::nullopt;
    return std::exchange(**held, std::move(value));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace kv::client
