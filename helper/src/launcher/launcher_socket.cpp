/*
 * Turns a client's stop request into a durable intent file plus a counter, and holds the reply
 * until another thread has acted on it. start opens the socket and runs serve on a detached
 * thread; serve passes each connection through answer to handle, which records the intent and
 * polls. The other side calls pending to find a stop and acknowledge to erase the intent and
 * publish the count, which releases the waiting handlers. File and counters change under the lock
 * in StopRequests, but handlers poll the applied count without it, so a waiting client does not
 * hold up an acknowledgement.
 */
#include "launcher/launcher_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/secure_fs.hpp"
#include "base/shutdown.hpp"
#include "base/threads.hpp"
#include "kv/files.hpp"
#include "kv/time.hpp"
#include "platform/unix_socket.hpp"
#include "runtime_update/runtime_update.hpp"
#include "worker/control_socket.hpp"
#include "worker/worker.hpp"

namespace kv::helper::launcher_socket {
namespace {

using Clock = std::chrono::steady_clock;

bool stopping(const Settings& settings) { return settings.stop ? settings.stop() : SHUTDOWN_REQUESTED.load(); }

// The request as the reader sees it, limited to the one action this socket serves.
Result<void> read_stop_request(int connection, const Settings& settings) {
  auto input = read_request(connection, Clock::now() + settings.read_timeout, max_request_bytes);
  if (!input) return std::unexpected(input.error());
  if (input->too_large) return fail("lifecycle request too large");
  auto request = kv::helper_protocol::parse_request(input->bytes);
  if (!request) return std::unexpected(request.error());
  // A "stop" that also carries bootstrap data is refused rather than served with the extra part
  // ignored.
  if (request->action != "stop" || request->bootstrap) return fail("unsupported lifecycle action");
  return {};
}

// Writes the intent and counts the request; the ticket is the count that answers it.
Result<std::uint64_t> record_intent(const Config& config, StopRequests& requests) {
  // Held over both the file and the count: an acknowledge running between them would delete the
  // file of a request that has no number yet.
  const std::lock_guard hold(requests.lock);
  const fs::path path = journal(config.stateDirectory);
  const kv::json::Json intent = {{"requestedAt", kv::unix_time()}};
  if (auto written = kv::files::persist_private_json(path.string(), intent); !written)
    return std::unexpected(written.error());
  // The count grows only after this sync. On failure the client gets the error and no ticket, yet
  // the file may already exist, and pending then still reports a stop.
  if (auto synced = runtime_update::sync_directory(path.parent_path()); !synced) return std::unexpected(synced.error());
  // fetch_add returns the old value: with 4 requests so far the ticket is 5, and handle waits
  // until applied reaches 5.
  return requests.requested.fetch_add(1) + 1;
}

}  // namespace

StopRequests& process_requests() {
  static StopRequests* requests = new StopRequests();  // never destroyed: the accept thread outlives main
  return *requests;
}

fs::path journal(const fs::path& state_directory) {
  return runtime_update::directory_of(state_directory) / stop_intent_file;
}

Pending pending(const Config& config, StopRequests& requests) {
  const std::lock_guard hold(requests.lock);
  Pending answer{.count = requests.requested.load()};
  // With requested 3 and applied 2 the counters alone say yes. After a launcher restart both are
  // 0, and the file is what brings an unfinished stop back.
  answer.pending = answer.count > requests.applied.load() || runtime_update::present(journal(config.stateDirectory));
  return answer;
}

Result<void> acknowledge(const Config& config, std::uint64_t count, StopRequests& requests) {
  const std::lock_guard hold(requests.lock);
  const fs::path state(config.stateDirectory);
  // The marker goes before the intent: a crash between the two leaves the intent file, so the next
  // launcher repeats the stop.
  if (auto removed = runtime_update::remove_tree(state / desired_enabled_marker); !removed) return removed;
  if (auto synced = runtime_update::sync_directory(state); !synced) return synced;
  const fs::path intent = journal(state);
  if (auto removed = runtime_update::remove_tree(intent); !removed) return removed;
  if (auto synced = runtime_update::sync_directory(intent.parent_path()); !synced) return synced;
  // Stored last, so no client hears success before both removals are synced. A request recorded
  // after pending returned 3 has ticket 4; its file is gone too, but 4 > 3 keeps it pending.
  requests.applied.store(count);
  return {};
}

Result<void> handle(int connection, const Config& config, StopRequests& requests, const Settings& settings) {
  if (auto request = read_stop_request(connection, settings); !request) return request;
  auto ticket = record_intent(config, requests);
  if (!ticket) return std::unexpected(ticket.error());
  const auto deadline = Clock::now() + settings.answer_within;
  while (requests.applied.load() < *ticket) {
    // Giving up withdraws nothing: the file and the count stay, so the stop is still applied
    // later.
    if (Clock::now() >= deadline) return fail("stop queued; runtime shutdown is still pending");
    std::this_thread::sleep_for(settings.check_every);
  }
  return {};
}

std::string reply_text(const Result<void>& outcome) {
  if (outcome) return kv::json::dump_compact(kv::json::Json{{"ok", true}});
  return kv::json::dump_compact(kv::json::Json{{"error", outcome.error().message}, {"ok", false}});
}

Result<kv::UniqueFd> open_socket(const Config& config, int runtime_directory) {
  const std::string name(kv::helper_protocol::runtime_control_socket_name);
  if (auto cleared = prepare_socket_path(runtime_directory, name, "unsafe lifecycle socket path"); !cleared)
    return std::unexpected(cleared.error());
  auto listener = platform::unix_socket::listen_in(runtime_directory, name);
  if (!listener) return std::unexpected(listener.error());
  if (auto given = set_socket_access(runtime_directory, name, config.allowedUid); !given)
    return std::unexpected(given.error());
  // Runs after set_socket_access so that 0600 is the mode that remains.
  if (::fchmodat(runtime_directory, name.c_str(), 0600, 0) != 0) return kv::files::os_failure(errno);
  return listener;
}

namespace {

// One connection, from the peer check to the end of its reply.
void answer(int connection, const Config& config, StopRequests& requests, const Settings& settings) {
  auto outcome = check_peer(connection, config.allowedUid, "lifecycle user is not authorized");
  // A refused peer's request is not read; it skips straight to the reply, which carries the
  // check's error text.
  if (outcome) outcome = handle(connection, config, requests, settings);
  write_reply_text(connection, reply_text(outcome), settings.read_timeout);
  finish_reply(connection, settings.linger, max_request_bytes);
}

}  // namespace

void serve(kv::UniqueFd listener, kv::UniqueFd runtime_directory, const Config& config, const RotatingLogger& logger,
           StopRequests& requests, const Settings& settings, const std::function<void()>& closed) {
  using platform::unix_socket::AcceptStep;
  auto slots = std::make_shared<ConnectionSlots>(max_connections);
  while (!stopping(settings)) {
    auto slot = slots->take();
    if (!slot) {
      // Every place is taken: the next client waits in the listen queue until one is free.
      std::this_thread::sleep_for(settings.check_every);
      continue;
    }
    auto accepted = platform::unix_socket::accept_next(listener.get(), settings.check_every);
    if (accepted.step == AcceptStep::Idle || accepted.step == AcceptStep::Retry) continue;
    if (accepted.step == AcceptStep::Pause) {
      logger.event(Priority::Warning, "lifecycle", kv::files::os_error_text(accepted.error_number));
      // A waiting client would make the next accept fail at once, so without this pause the loop
      // would spin and flood the log.
      std::this_thread::sleep_for(settings.exhausted_pause);
      continue;
    }
    if (accepted.step == AcceptStep::Fail) {
      logger.event(Priority::Warning, "lifecycle", kv::files::os_error_text(accepted.error_number));
      break;
    }
    auto connection = std::make_shared<kv::UniqueFd>(std::move(accepted.connection));
    // The descriptor is shared because the fallback below still needs it when the thread, and with
    // it this closure, fails to start. config and requests are taken by reference, which holds
    // because serve waits for the open slots before it returns.
    auto started = try_spawn_detached([connection, slot = std::move(*slot), &config, &requests, settings] {
      answer(connection->get(), config, requests, settings);
    });
    // Without a thread of its own the connection is answered here: slower for the others, never lost.
    if (!started) answer(connection->get(), config, requests, settings);
  }
  ::unlinkat(runtime_directory.get(), std::string(kv::helper_protocol::runtime_control_socket_name).c_str(), 0);
  listener.reset();
  // Called before the wait for open connections, so whoever holds the future is not delayed by a
  // client whose answer may take 15 seconds.
  if (closed) closed();
  while (slots->open() > 0) std::this_thread::sleep_for(settings.check_every);
}

Result<std::shared_future<void>> start(const Config& config, int runtime_directory, const RotatingLogger& logger,
                                       StopRequests& requests, const Settings& settings) {
  auto listener = open_socket(config, runtime_directory);
  if (!listener) return std::unexpected(listener.error());
  // The thread gets a descriptor of its own, so the caller may close runtime_directory as soon as
  // start returns.
  kv::UniqueFd directory(::fcntl(runtime_directory, F_DUPFD_CLOEXEC, 0));
  if (!directory) return kv::files::os_failure(errno);
  std::promise<void> closed;
  std::shared_future<void> ended = closed.get_future().share();
  // config is copied and the logger cloned, but requests stays a reference and must outlive this
  // detached thread.
  spawn_detached([listener = std::move(*listener), directory = std::move(directory), config, logger = logger.clone(),
                  &requests, settings, closed = std::move(closed)]() mutable {
    serve(std::move(listener), std::move(directory), config, logger, requests, settings,
          [&closed] { closed.set_value(); });
  });
  return ended;
}

}  // namespace kv::helper::launcher_socket
