// The worker mode (`--config`): secures its directories, binds the control socket, serves one
// connection per thread until SHUTDOWN_REQUESTED, then stops the core and removes the socket.
// The start runs on the main thread; the accept loop hands each connection to a thread of its
// own: one that served an earlier connection and waits for the next, else a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "base/socket_address.hpp"
#include "base/threads.hpp"
#include "engine/engine.hpp"
#include "engine/live_traffic.hpp"
#include "kv/error.hpp"
#include "kv/unique_fd.hpp"
#include "signing/envelope.hpp"

namespace kv::helper {

// What the start leaves for the worker's lifetime.
struct WorkerStart {
  Config config;
  RotatingLogger logger;
  kv::UniqueFd runtime_directory;  // secured, opened without following links
  std::string socket_name;         // the socket's entry in it
  kv::UniqueFd listener;
  EnvelopeVerifier verifier;
  SocketAddress controller_address;
  std::string controller_secret;
  std::shared_ptr<SharedLiveTraffic> traffic;
  std::shared_ptr<ManagedTagSlot> managed_tag;
  bool desired_enabled = false;
};

// The start after the gate: configuration, core version, directories, socket, envelope verifier,
// logger, controller secret, the shared traffic record and managed-tag slot, and the
// desired-enabled marker. Earlier steps are not undone when a later one fails.
kv::Result<WorkerStart> start_worker(const std::string& config_path, std::chrono::steady_clock::time_point started);

// Clears the way for binding `name` in the secured directory: nothing there (links followed), or an
// old socket (deleted); anything else is refused with `refusal`.
kv::Result<void> prepare_socket_path(int directory_fd, const std::string& name,
                                     std::string_view refusal = "refusing to replace a non-socket helper path");
// A non-blocking, close-on-exec Unix stream socket listening at `socket_path`.
kv::Result<kv::UniqueFd> bind_listener(const std::string& socket_path);

// Serves one accepted connection; runs on its own detached thread, so it must be thread-safe.
using ConnectionHandler = std::function<void(kv::UniqueFd connection)>;
// Starts work on a detached thread of its own, or says why it could not (tests inject failures).
using ThreadStarter = std::function<kv::Result<void>(std::move_only_function<void()> work)>;

// Accepts until `stop` is set (checked before every accept): while idle it waits at most 100 ms
// for the next client; interrupted and abandoned accepts are retried, other accept errors are
// logged with a 250 ms pause. The thread that accepts a connection serves it, once it has passed
// the accepting on to another thread (`start_thread`; none: a ThreadCache, whose threads wait half
// a second for the next turn); the calling thread only starts the accepting and waits for the
// stop. A connection accepted when no thread can be started to go on accepting is closed unserved
// and logged, and its thread goes on accepting. At most `slots->limit()` are served at once (no
// slots: the platform's limit); one more is closed at once, unserved, and each burst of such
// refusals is logged once. A connection holds its slot until its work ends.
void accept_loop(int listener, const std::atomic<bool>& stop, const ConnectionHandler& handler,
                 const RotatingLogger& logger, const ThreadStarter& start_thread = {},
                 std::shared_ptr<ConnectionSlots> slots = {});

// The end of the worker: `stop_core` first (its error is returned and the socket file stays),
// then the socket file `name` of the secured directory is deleted and the listener closed.
kv::Result<void> shut_down(kv::UniqueFd listener, int directory_fd, const std::string& name,
                           const std::function<kv::Result<void>()>& stop_core);

// The worker after its start-byte gate.
kv::Result<void> run(const std::string& config_path);

}  // namespace kv::helper
