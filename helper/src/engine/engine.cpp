// The Engine's core process: spawning with output forwarding, exit detection, stopping, and the
// run state that belongs to the running core.
#include "engine/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/threads.hpp"
#include "kv/files.hpp"
#include "kv/time.hpp"
#include "kv/utf8.hpp"
#include "platform/network_interfaces.hpp"

namespace kv::helper {
namespace {

constexpr std::size_t read_buffer_bytes = 8192;
// A line longer than this is logged in pieces of this size, so a core that never ends its line
// cannot grow the forwarder's memory without bound.
constexpr std::size_t longest_line_bytes = 65536;

using kv::process::exit_text;

std::string node_text(const std::optional<std::string>& node) {
  return node ? "Some(\"" + *node + "\")" : std::string("None");
}

}  // namespace

// The thread works on its own copies and shared pointers, never on the Engine, so it can go on
// draining the pipe after the Engine has moved to another core or is gone.
void forward_process_output(int fd, RotatingLogger logger, std::string component,
                            std::shared_ptr<std::atomic<bool>> rejected, std::shared_ptr<const Redactor> redact,
                            ForwardedLines lines) {
  // Guarantees a redactor, so the loop can apply it to each line without a null test.
  if (!redact) redact = std::make_shared<const Redactor>();
  spawn_detached([fd, logger = std::move(logger), component = std::move(component), rejected = std::move(rejected),
                  redact = std::move(redact), lines] {
    bool reported_invalid = false;
    auto emit = [&](std::string_view raw) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      // Looks at the raw line before redaction and before the early return below, so a passed-on
      // line can raise the flag too. Relaxed order is enough because the flag publishes no other
      // data.
      if (raw.find(authentication_marker) != std::string_view::npos) rejected->store(true, std::memory_order_relaxed);
      // Such a line ends here even when it is not valid UTF-8 or there is no journal; it never
      // falls through to the log file.
      if (lines.pass_on_prefixed && journal::has_priority_prefix(raw)) {
        if (logger.journal() && kv::utf8::is_valid(raw)) logger.journal()->pass_on(raw);
        return;
      }
      std::string text;
      if (kv::utf8::is_valid(raw)) {
        text.assign(raw);
      } else {
        // The core keeps writing whatever it writes: report the first bad line, keep draining.
        if (!reported_invalid) {
          logger.event(component, "log stream failed: stream did not contain valid UTF-8");
          reported_invalid = true;
        }
        text = kv::utf8::decode_lossy(raw);
      }
      logger.event(lines.priority, component, redact->apply(text));
    };
    std::string line;
    char buffer[read_buffer_bytes];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal interrupted the read and no data was lost, so the stream goes on.
        if (errno == EINTR) continue;
        logger.event(component, "log stream failed: " + kv::files::os_error_text(errno));
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      // Splits the chunk at newlines and carries the rest over: reading "ab\ncd" and then "e\n"
      // emits "ab" and "cde".
      while (!chunk.empty()) {
        auto end = chunk.find('\n');
        if (end == std::string_view::npos) {
          line.append(chunk);
          // Tested after a chunk has been added, so a piece can exceed the limit by almost one
          // buffer: at most 65535 + 8192 = 73727 bytes.
          if (line.size() >= longest_line_bytes) {
            emit(line);
            line.clear();
          }
          break;
        }
        line.append(chunk.substr(0, end));
        emit(line);
        line.clear();
        chunk.remove_prefix(end + 1);
      }
    }
    // Logs a last line that the stream ended without a newline.
    if (!line.empty()) emit(line);
    ::close(fd);
  });
}

// managed_tag_ is never null: without a slot from the caller the Engine makes its own, so the run
// state functions use it unchecked.
Engine::Engine(Config config, RotatingLogger logger, EnvelopeVerifier verifier, std::string controller_secret,
               std::shared_ptr<ManagedTagSlot> managed_tag, bool desired_enabled, EngineEnvironment environment)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      verifier_(std::move(verifier)),
      controller_secret_(std::move(controller_secret)),
      managed_tag_(managed_tag ? std::move(managed_tag) : std::make_shared<ManagedTagSlot>()),
      environment_(std::move(environment)),
      authentication_rejected_(std::make_shared<std::atomic<bool>>(false)),
      desired_enabled_(desired_enabled) {}

Engine::~Engine() {
  release_dns_lease();
  (void)shutdown_core();
}

std::string Engine::state_path(std::string_view name) const { return config_.stateDirectory + "/" + std::string(name); }

std::string Engine::runtime_path(std::string_view name) const {
  return config_.runtimeDirectory + "/" + std::string(name);
}

std::uint64_t Engine::now_unix() const { return environment_.unix_now ? environment_.unix_now() : kv::unix_time(); }

// Creates the machine's store on first use and keeps it in environment_, so later calls get the
// same one and an injected store is never replaced.
platform::dynamic_store::Store& Engine::store() {
  if (!environment_.store)
    environment_.store =
        platform::dynamic_store::linux_store({.system_state = platform::network_interfaces::read_state});
  return *environment_.store;
}

void Engine::release_dns_lease() { dns_lease_.reset(); }

// Copies all that describes the running configuration. set_run_state() is its mirror: a field
// added to RunState must go into both, or a rollback would lose it.
Engine::RunState Engine::run_state() const {
  return RunState{node_id_,     grant_expires_at_, policy_sha256_, configuration_identity_, managed_tag_->get(),
                  core_secrets_};
}

void Engine::set_run_state(const RunState& run) {
  node_id_ = run.node_id;
  grant_expires_at_ = run.grant_expires_at;
  policy_sha256_ = run.policy_sha256;
  configuration_identity_ = run.configuration_identity;
  managed_tag_->set(run.managed_tag);
  core_secrets_ = run.secrets;
}

// Also drops the secrets kept for the next core; forwarding threads already running hold their own
// redactor.
void Engine::clear_run_state() { set_run_state(RunState{}); }

// Only a regular file is removed; a missing path or another kind of entry counts as done. ENOENT
// is tolerated because the file can vanish between the two calls.
Result<void> Engine::remove_runtime_file() {
  const std::string path = runtime_path(runtime_configuration_file);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kv::files::os_failure(errno);
  return {};
}

// More than a query: try_wait collects a core that has exited, and this call then clears its
// traces. A failed wait returns early and changes nothing.
Result<EngineStatus> Engine::status() {
  bool exited = false;
  if (core_) {
    auto outcome = core_->try_wait();
    if (!outcome) return std::unexpected(outcome.error());
    if (!*outcome) return EngineStatus{true, node_id_, grant_expires_at_};
    logger_.event(Priority::Warning, "engine",
                  "sing-box exited status=" + exit_text(**outcome) + " node=" + node_text(node_id_));
    exited = true;
  }
  // Runs even when no core was held, so a lease never outlives the answer that the engine is
  // inactive.
  release_dns_lease();
  if (exited) {
    // The exit was logged above while node_id_ was still set. Emptying core_ before the removal,
    // which can fail, keeps the next call from reporting the same exit again.
    core_.reset();
    clear_run_state();
    if (auto removed = remove_runtime_file(); !removed) return std::unexpected(removed.error());
  }
  return EngineStatus::inactive();
}

// core_secrets_ must already hold the new configuration's secrets, because the output redactor is
// built from them here. If the spawn fails, flags, generation and the held core stay as they were.
Result<void> Engine::start_core(const std::string& configuration_path) {
  kv::process::Spec spec;
  spec.program = config_.singBoxPath;
  spec.args = {"run", "-c", configuration_path};
  spec.in = kv::process::Stream::Null;
  spec.out = kv::process::Stream::Pipe;
  spec.err = kv::process::Stream::Pipe;
  spec.die_with_parent = true;
  auto child = kv::process::spawn(spec);
  if (!child) return std::unexpected(child.error());

  // Each core gets a new flag instead of a reset one: threads still draining the previous core
  // hold the old pointer and cannot mark the new core as rejected.
  authentication_rejected_ = std::make_shared<std::atomic<bool>>(false);
  recovering_ = false;
  logger_.event("engine", "sing-box spawned pid=" + std::to_string(child->pid()));
  auto secrets = std::make_shared<const Redactor>(core_secrets_);
  // Releasing the descriptor hands it to the forwarding thread, which closes it; the Child moved
  // into core_ below no longer owns it.
  forward_process_output(child->release_stdout(), logger_.clone(), "sing-box-stdout", authentication_rejected_,
                         secrets);
  forward_process_output(child->release_stderr(), logger_.clone(), "sing-box-stderr", authentication_rejected_,
                         secrets);
  core_ = std::move(*child);
  ++generation_;
  return {};
}

// The child is taken out of core_ first, so the Engine holds no core afterwards even if killing or
// waiting fails.
Result<void> Engine::shutdown_core() {
  if (!core_) return {};
  kv::process::Child child = std::move(*core_);
  core_.reset();
  auto outcome = child.try_wait();
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome) return {};  // already exited; try_wait collected it
  if (auto killed = child.kill(SIGKILL); !killed) return killed;
  // SIGKILL only ends the process; the wait collects it, so no zombie remains and the core is
  // really gone on return.
  if (auto waited = child.wait(); !waited) return std::unexpected(waited.error());
  return {};
}

// Clears both sources of recovering() before the core goes. Run state and file are cleared only
// after a successful shutdown, so an error there leaves them in place.
Result<EngineStatus> Engine::stop_core_process() {
  recovering_ = false;
  authentication_rejected_->store(false, std::memory_order_relaxed);
  if (auto stopped = shutdown_core(); !stopped) return std::unexpected(stopped.error());
  clear_run_state();
  if (auto removed = remove_runtime_file(); !removed) return std::unexpected(removed.error());
  return EngineStatus::inactive();
}

// The lease goes first and stays released even if stopping the core then fails.
Result<EngineStatus> Engine::stop_process() {
  release_dns_lease();
  return stop_core_process();
}

// The steady clock keeps the duration right when the system time is changed. Fractions are
// dropped: 1.9 ms is logged as 1.
void Engine::log_startup_phase(std::string_view phase, std::string_view reason,
                               std::chrono::steady_clock::time_point started) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger_.event("startup", "phase=" + std::string(phase) + " reason=" + std::string(reason) +
                               " elapsed_ms=" + std::to_string(elapsed.count()));
}

}  // namespace kv::helper
