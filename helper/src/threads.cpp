/*
 * Runs work on detached threads, reporting a failed start as a Result, and holds the two ways to
 * end the process at once.
 */
#include "threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

namespace kv::helper {

kv::Result<void> try_spawn_detached(std::move_only_function<void()> work) {
  try {
    std::thread([work = std::move(work)]() mutable noexcept {
      try {
        work();
      } catch (...) {
      }
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return kv::fail(error.what());
  } catch (const std::bad_alloc& error) {
    return kv::fail(error.what());
  }
}

void end_process(int status) {
  std::fflush(nullptr);
  // _Exit runs no static destructors, so detached threads still running never meet destroyed
  // globals.
  std::_Exit(status);
}

void thread_creation_failed() {
  std::fprintf(stderr, "proxy helper failed: failed to spawn thread\n");
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kv::helper
