// Detached threads for the worker's long-lived and per-connection work. A thread that cannot be
// created ends the process with status 1; an exception never leaves the thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "kv/error.hpp"

namespace kv::helper {

// Ends the process with status 1 and "proxy helper failed: failed to spawn thread".
[[noreturn]] void thread_creation_failed();

// Starts `work` on a detached thread. When the thread cannot be created, `work` is destroyed
// without running and the reason is returned.
kv::Result<void> try_spawn_detached(std::move_only_function<void()> work);

// As try_spawn_detached, but a thread that cannot be created ends the process.
template <class F>
void spawn_detached(F&& work) {
  if (!try_spawn_detached(std::move_only_function<void()>(std::forward<F>(work)))) thread_creation_failed();
}

}  // namespace kv::helper
