// Detached threads for the worker's long-lived and per-connection work. A thread that cannot be
// created ends the process with status 1; an exception never leaves the thread.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kv::helper {

[[noreturn]] void thread_creation_failed(const std::string& reason);

template <class F>
void spawn_detached(F&& work) {
  try {
    std::thread([work = std::forward<F>(work)]() mutable noexcept {
      try {
        work();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& error) {
    thread_creation_failed(error.what());
  }
}

}  // namespace kv::helper
