// Detached threads for the worker's long-lived and per-connection work. A thread that cannot be
// created ends the process with status 1; an exception never leaves the thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "kv/error.hpp"

namespace kv::helper {

[[noreturn]] void thread_creation_failed(const std::string& reason);

// Starts `work` on a detached thread. When the thread cannot be created, `work` is destroyed
// without running and the reason is returned.
kv::Result<void> try_spawn_detached(std::move_only_function<void()> work);

// As try_spawn_detached, but a thread that cannot be created ends the process.
template <class F>
void spawn_detached(F&& work) {
  if (auto started = try_spawn_detached(std::move_only_function<void()>(std::forward<F>(work))); !started)
    thread_creation_failed(started.error().message);
}

}  // namespace kv::helper
