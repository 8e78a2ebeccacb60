// The supervision loop: one endless background task that runs the proxy, identity and GitLab
// maintenance steps in turn, logs their failures and pauses between passes (10 s after the first
// proxy step only; then 60 s, or 5 s after a failed pass in the start-up window); and the same
// steps on demand for the status command (unforced: poll; forced: reconcile).
// The steps run one after the other and protect themselves with their owners' locks. Nothing here
// holds a lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "state/access_status.hpp"

namespace kv::client {

class AppState;

namespace supervision {

inline constexpr std::chrono::seconds first_pause{10};
inline constexpr std::chrono::seconds pause{60};
inline constexpr std::chrono::seconds retry_pause{5};

// One step: its log component and what it runs.
struct Step {
  std::string_view component;
  std::function<runtime::Task<AppResult<void>>()> run;
};

// What the loop runs and how it waits; loop_for gives the product's.
struct Loop {
  std::array<Step, 3> steps;  // proxy, identity, GitLab
  std::function<runtime::Task<void>(runtime::Duration)> sleep;
  std::function<bool()> in_startup_window;
};

// The steps and pauses of the shared state.
Loop loop_for(const std::shared_ptr<AppState>& state);

// Runs passes until the process ends (or a pause throws, which only tests do).
runtime::Task<void> run(Loop loop);

// The background task the setup hook starts.
runtime::Task<void> supervision_loop(std::shared_ptr<AppState> state);

// Runs the proxy (forced: at once, else when due), identity and GitLab steps; the warnings of the
// steps that failed, in that order. Never fails.
runtime::Task<std::vector<std::string>> maintenance_warnings(AppState& state, bool force);
// The unforced status command: the due maintenance (only the proxy's in the start-up window),
// then the record with the warnings as its message.
runtime::Task<AccessStatus> poll(AppState& state);
// The forced status command: every maintenance step at once and the legacy clean-up, then the
// record with the permissions read afresh and a message that always says what was done.
runtime::Task<AccessStatus> reconcile(AppState& state);

}  // namespace supervision
}  // namespace kv::client
