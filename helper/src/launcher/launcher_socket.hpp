// The launcher's control socket "runtime-control.sock": one request, "stop", that stops the proxy
// even when the worker cannot. The request thread only records the stop intent durably and waits;
// the supervision loop stops the worker tree, acknowledges the intent and starts a worker with the
// proxy off. The accept thread hands each connection to a thread of its own, a few at once, so a
// client that never sends its request delays no other; the stop-request counters are shared with
// the supervision loop under the lifecycle lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper::launcher_socket {

namespace fs = std::filesystem;

inline constexpr std::string_view stop_intent_file = "user-stop.json";
inline constexpr std::size_t max_request_bytes = 4096;
// Connections served at once; more wait in the listen queue for a free place.
inline constexpr std::size_t max_connections = 8;

// The stop requests accepted since the launcher started and the count at the last acknowledgement;
// `lock` orders recording a request against finding and acknowledging one.
struct StopRequests {
  std::mutex lock;
  std::atomic<std::uint64_t> requested{0};
  std::atomic<std::uint64_t> applied{0};
};
// The launcher's one set of counters.
StopRequests& process_requests();

struct Settings {
  std::chrono::milliseconds read_timeout{3000};    // also the reply's write time-out
  std::chrono::milliseconds linger{1000};          // reading what a client still sends after its reply
  std::chrono::milliseconds answer_within{15000};  // then "stop queued; runtime shutdown is still pending"
  std::chrono::milliseconds check_every{50};       // the wait's pace, and the idle accept's
  std::chrono::milliseconds exhausted_pause{250};  // after an accept that ran out of descriptors
  std::function<bool()> stop;                      // default: SHUTDOWN_REQUESTED
};

// "user-stop.json" in the runtime-update directory of `state_directory`.
fs::path journal(const fs::path& state_directory);

struct Pending {
  bool pending = false;
  std::uint64_t count = 0;  // the stop-request count when this was looked at
};
// Whether a stop intent waits: a request not yet acknowledged, or the file an earlier launcher left.
Pending pending(const Config& config, StopRequests& requests = process_requests());
// Applies a stop intent once no worker runs: the desired-enabled marker and the intent file go (each
// directory synced), and every request counted up to `count` is answered.
Result<void> acknowledge(const Config& config, std::uint64_t count, StopRequests& requests = process_requests());

// Serves one request on an accepted connection from an allowed peer; success means the stop has
// been applied. The error's text becomes the reply.
Result<void> handle(int connection, const Config& config, StopRequests& requests, const Settings& settings = {});
// The reply text: {"ok":true}, or {"error":…,"ok":false}.
std::string reply_text(const Result<void>& outcome);

// The socket in the secured runtime directory `runtime_directory`: an old socket there is replaced,
// anything else refused with "unsafe lifecycle socket path"; owned by the allowed user and group 0,
// mode 0600, non-blocking.
Result<kv::UniqueFd> open_socket(const Config& config, int runtime_directory);
// The accept loop until `settings.stop` says so or an accept fails; then the socket file is
// removed and `closed` called, and the call returns once the connections still being answered
// have ended (each within its read time-out, the wait for its stop and its reply). Errors are
// logged under "lifecycle".
void serve(kv::UniqueFd listener, kv::UniqueFd runtime_directory, const Config& config, const RotatingLogger& logger,
           StopRequests& requests, const Settings& settings = {}, const std::function<void()>& closed = {});
// open_socket, then serve on a thread of its own; a thread that cannot be started ends the
// launcher ("failed to spawn thread"). The future is ready once the socket file is gone.
Result<std::shared_future<void>> start(const Config& config, int runtime_directory, const RotatingLogger& logger,
                                       StopRequests& requests = process_requests(), const Settings& settings = {});

}  // namespace kv::helper::launcher_socket
