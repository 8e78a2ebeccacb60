#include "kv/poisoning_lock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

// Runs `body` while the stack unwinds from another exception, as a destructor would.
void during_unwinding(const std::function<void()>& body) {
  struct AtExit {
    const std::function<void()>& body;
    ~AtExit() { body(); }
  };
  try {
    AtExit at_exit{body};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
}

// How a holder leaves decides whether the lock is poisoned afterwards.
TEST(PoisoningLock, OnlyAHolderThatLeavesByAnExceptionPoisons) {
  struct Case {
    const char* name;
    std::function<void(PoisoningLock<std::string>&)> hold;
    bool poisoned;
  };
  const Case cases[] = {
      {"ordinary_release", [](auto& lock) { **lock.lock() += "!"; }, false},
      {"exception_escapes_the_holder",
       [](auto& lock) {
         try {
           auto held = lock.lock();
           **held += "half";
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"exception_caught_inside_the_holder",
       [](auto& lock) {
         auto held = lock.lock();
         try {
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
         **held += "!";
       },
       false},
      // Taken and released normally inside a destructor while another exception unwinds.
      {"held_during_unwinding", [](auto& lock) { during_unwinding([&] { **lock.lock() += "!"; }); }, false},
      {"moved_holder_released_normally",
       [](auto& lock) {
         auto first = lock.lock();
         auto second = std::move(*first);
         *second += "!";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoisoningLock<std::string> lock("v");
    c.hold(lock);
    EXPECT_EQ(lock.poisoned(), c.poisoned);
    EXPECT_EQ(lock.lock().has_value(), !c.poisoned);
    EXPECT_EQ(lock.copy().has_value(), !c.poisoned);
    EXPECT_EQ(lock.replace("new").has_value(), !c.poisoned);
    // A poisoned lock stores nothing.
    EXPECT_EQ(lock.poisoned() ? std::string("unchanged") : *lock.copy(), c.poisoned ? "unchanged" : "new");
  }
}

TEST(PoisoningLock, ReplaceGivesTheOldValueAndPoisonedIsAskedWithoutTheLock) {
  PoisoningLock<int> lock(1);
  EXPECT_EQ(lock.replace(2), 1);
  EXPECT_EQ(lock.copy(), 2);

  // While one thread holds the lock, another learns at once whether it is poisoned, and waits for
  // the lock itself until the holder lets go.
  std::atomic<bool> taken{false};
  auto held = lock.lock();
  std::thread other([&] {
    EXPECT_FALSE(lock.poisoned());
    auto mine = lock.lock();
    taken = true;
    EXPECT_EQ(**mine, 3);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken.load());
  **held = 3;
  held.reset();
  other.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace kv
