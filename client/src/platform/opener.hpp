// Opening an address or a folder with the desktop's handler: `xdg-open`, found through the search
// path, stands in for the system's `open`. Stateless; any thread.
#pragma once

#include <string>

#include "base/runtime.hpp"
#include "kv/error.hpp"
#include "kv/process.hpp"

namespace kv::client::platform {

struct Opener {
  std::string program = "xdg-open";  // a name looked up in PATH, or a path
};

// Starts the opener with the target as its one argument, standard input on nothing, and waits for
// it. An error only when it could not be started (the system's text).
runtime::Task<kv::Result<kv::process::Outcome>> open_and_wait(std::string target, Opener opener = {});

// Starts the opener and does not wait for it; the child is reaped in the background.
kv::Result<void> open_detached(const std::string& target, const Opener& opener = {});

}  // namespace kv::client::platform
