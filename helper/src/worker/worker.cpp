#include "worker/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/launcher_environment.hpp"
#include "base/secure_fs.hpp"
#include "base/shutdown.hpp"
#include "base/threads.hpp"
#include "engine/core_process.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/thread_annotations.hpp"
#include "platform/unix_socket.hpp"
#include "worker/control_socket.hpp"
#include "worker/engine_monitor.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper {
namespace {

constexpr std::chrono::seconds reply_grace{1};
// How long a control-socket thread waits for its next turn (a connection, or the accepting) before it ends.
constexpr std::chrono::milliseconds connection_thread_keep{500};

kv::Result<void> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return kv::files::os_failure(path, error.value());
  return {};
}

// The start failed on `error`; `detail` (when there is one) says what it was working on, on a line
// of its own before main's failure line, so whoever reads the journal or the launcher's log sees
// the file and the key behind a message that names neither.
template <class T>
kv::Result<T> failed_with_detail(kv::Error error, const std::string& detail) {
  if (!detail.empty()) journal::report(Priority::Error, detail);
  return std::unexpected(std::move(error));
}

}  // namespace

kv::Result<void> prepare_socket_path(int directory_fd, const std::string& name, std::string_view refusal) {
  struct stat st {};
  if (::fstatat(directory_fd, name.c_str(), &st, 0) != 0) return {};
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kv::files::os_failure(errno);
  if (!S_ISSOCK(st.st_mode)) return kv::fail(std::string(refusal));
  if (::unlinkat(directory_fd, name.c_str(), 0) != 0) return kv::files::os_failure(errno);
  return {};
}

kv::Result<kv::UniqueFd> bind_listener(const std::string& socket_path) {
  return platform::unix_socket::listen_at(socket_path);
}

kv::Result<WorkerStart> start_worker(const std::string& config_path, std::chrono::steady_clock::time_point started) {
  std::string detail;
  auto config = Config::load(config_path, &detail);
  if (!config) return failed_with_detail<WorkerStart>(config.error(), detail);
  const Config& c = *config;
  if (auto r = verify_core_version(c.singBoxPath, &detail); !r)
    return failed_with_detail<WorkerStart>(r.error(), detail);

  if (auto r = create_directories(c.runtimeDirectory); !r) return std::unexpected(r.error());
  if (auto r = create_directories(c.stateDirectory); !r) return std::unexpected(r.error());
  auto runtime = secure_runtime_directory(c);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto r = secure_private_directory(c.stateDirectory); !r) return std::unexpected(r.error());
  // From here on the runtime directory is reached only through the descriptor that was secured.
  if (auto r = remove_stale_runtime_files(runtime->get()); !r) return std::unexpected(r.error());

  const std::string socket_name = std::filesystem::path(c.socketPath).filename().string();
  if (auto r = prepare_socket_path(runtime->get(), socket_name); !r) return std::unexpected(r.error());
  auto listener = platform::unix_socket::listen_in(runtime->get(), socket_name);
  if (!listener) return std::unexpected(listener.error());
  if (auto r = set_socket_access(runtime->get(), socket_name, c.allowedUid); !r) return std::unexpected(r.error());
  if (::fchmodat(runtime->get(), socket_name.c_str(), 0600, 0) != 0) return kv::files::os_failure(errno);
  auto verifier = EnvelopeVerifier::from_pem(c.signingPublicKeyFile);
  if (!verifier)
    return failed_with_detail<WorkerStart>(
        verifier.error(), "signingPublicKeyFile " + c.signingPublicKeyFile + ": " + verifier.error().message);

  auto logger = RotatingLogger::from_config(c).with_journal(Journal::for_process(started_by_launcher()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger.event("helper", "proxy helper started initialization_ms=" + std::to_string(elapsed.count()));

  auto controller_address = SocketAddress::parse(c.metricsListenAddress);
  if (!controller_address) return std::unexpected(controller_address.error());
  auto secret = kv::random_secret();
  if (!secret) return std::unexpected(secret.error());
  auto traffic = std::make_shared<SharedLiveTraffic>();
  auto managed_tag = std::make_shared<ManagedTagSlot>();
  start_metrics_sampler(*controller_address, *secret, managed_tag, traffic, logger.clone());

  auto enabled = desired_enabled_from_disk(c.stateDirectory);
  if (!enabled) return std::unexpected(enabled.error());

  return WorkerStart{.config = std::move(*config),
                     .logger = std::move(logger),
                     .runtime_directory = std::move(*runtime),
                     .socket_name = socket_name,
                     .listener = std::move(*listener),
                     .verifier = std::move(*verifier),
                     .controller_address = *controller_address,
                     .controller_secret = std::move(*secret),
                     .traffic = std::move(traffic),
                     .managed_tag = std::move(managed_tag),
                     .desired_enabled = *enabled};
}

namespace {

// The log line of a connection, or of the accepting, left without a thread.
void log_no_thread(const RotatingLogger& logger) {
  logger.event(Priority::Warning, "helper", "proxy helper socket error: failed to spawn thread");
}

// The accept loop, led by one thread at a time: the leader alone accepts, refuses and logs. While
// clients queue it accepts them one after another and hands each to a thread of its own; the last
// of them, or a lone client that came to an idle socket, it serves itself once it has passed the
// lead to a waiting thread, so a lone request never waits for a hand-off between threads.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(int listener, const std::atomic<bool>& stop, ConnectionHandler handler, const RotatingLogger& logger,
           ThreadStarter start, std::shared_ptr<ConnectionSlots> slots)
      : listener_(listener),
        stop_(stop),
        handler_(std::move(handler)),
        logger_(logger),
        start_(std::move(start)),
        slots_(std::move(slots)) {}

  // Starts the lead on another thread; when none can be started, says why.
  kv::Result<void> pass_lead() {
    return start_([self = shared_from_this()] { self->lead(); });
  }

  void wait_until_stopped() KV_EXCLUDES(mutex_) {
    kv::MutexLock lock(mutex_);
    while (!stopped_) lock.wait(stopped_cv_);
  }

 private:
  struct Connection {
    kv::UniqueFd fd;
    std::shared_ptr<void> slot;  // let go once the connection is served and closed
  };

  void lead() {
    for (;;) {
      auto last = accept_while_waiting();
      if (!last || stop_.load()) {
        signal_stopped();
        if (last) handler_(std::move(last->fd));
        return;
      }
      if (pass_lead()) {
        // Another thread leads now: from here on this one touches nothing but its connection.
        handler_(std::move(last->fd));
        return;
      }
      // The connection is closed unserved; this thread keeps the lead.
      log_no_thread(logger_);
    }
  }

  // Accepts until no client waits, handing every connection but the last to a thread of its own;
  // the last is returned. A client that comes to an idle socket is returned at once, without a
  // look for others. Nothing when `stop` is seen before any connection.
  std::optional<Connection> accept_while_waiting() {
    using namespace std::chrono_literals;
    std::optional<Connection> held;
    bool waited = false;  // no client was waiting when this turn began
    while (!stop_.load()) {
      auto accepted = platform::unix_socket::accept_next(listener_, held ? 0ms : 100ms);
      if (accepted.step == platform::unix_socket::AcceptStep::Serve) {
        auto slot = slots_->take();
        if (!slot) {
          // Closed at once: a flood of clients that never finish costs neither threads nor descriptors.
          if (!refusing_)
            logger_.event(Priority::Warning, "helper",
                          "proxy helper socket error: too many open connections (" + std::to_string(slots_->limit()) +
                              "); refusing new ones");
          refusing_ = true;
          continue;
        }
        refusing_ = false;
        if (held) hand_off(std::move(*held));
        held = Connection{std::move(accepted.connection), std::move(*slot)};
        if (waited) break;
        continue;
      }
      if (held) break;
      if (accepted.step == platform::unix_socket::AcceptStep::Idle) {
        waited = true;
        continue;
      }
      if (accepted.step == platform::unix_socket::AcceptStep::Retry) continue;
      logger_.event(Priority::Warning, "helper",
                    "proxy helper socket error: " + kv::files::os_error_text(accepted.error_number));
      std::this_thread::sleep_for(250ms);
    }
    return held;
  }

  void hand_off(Connection connection) {
    auto started = start_([self = shared_from_this(), connection = std::move(connection)]() mutable {
      self->handler_(std::move(connection.fd));
    });
    if (!started) log_no_thread(logger_);
  }

  void signal_stopped() KV_EXCLUDES(mutex_) {
    kv::MutexLock lock(mutex_);
    stopped_ = true;
    stopped_cv_.notify_all();
  }

  const int listener_;
  const std::atomic<bool>& stop_;
  const ConnectionHandler handler_;
  const RotatingLogger& logger_;
  const ThreadStarter start_;
  const std::shared_ptr<ConnectionSlots> slots_;
  bool refusing_ = false;  // within a burst of refused connections; the leader's alone
  kv::Mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ KV_GUARDED_BY(mutex_) = false;
};

}  // namespace

void accept_loop(int listener, const std::atomic<bool>& stop, const ConnectionHandler& handler,
                 const RotatingLogger& logger, const ThreadStarter& start_thread,
                 std::shared_ptr<ConnectionSlots> slots) {
  using namespace std::chrono_literals;
  if (!slots) slots = std::make_shared<ConnectionSlots>(platform::unix_socket::connection_limit());
  ThreadStarter start = start_thread;
  if (!start) {
    start = [threads = std::make_shared<ThreadCache>(connection_thread_keep)](std::move_only_function<void()> work) {
      return threads->run(std::move(work));
    };
  }
  auto acceptor = std::make_shared<Acceptor>(listener, stop, handler, logger, std::move(start), std::move(slots));
  while (!acceptor->pass_lead()) {
    log_no_thread(logger);
    if (stop.load()) return;
    std::this_thread::sleep_for(250ms);
  }
  acceptor->wait_until_stopped();
}

kv::Result<void> shut_down(kv::UniqueFd listener, int directory_fd, const std::string& name,
                           const std::function<kv::Result<void>()>& stop_core) {
  if (stop_core) {
    if (auto r = stop_core(); !r) return r;
  }
  ::unlinkat(directory_fd, name.c_str(), 0);
  listener.reset();
  return {};
}

namespace {

// What the connection threads share with the main thread. Threads hold it by shared pointer, so
// a connection still running when the worker returns never sees it freed.
struct Serving {
  Serving(std::unique_ptr<Engine> e, std::shared_ptr<SharedLiveTraffic> t, std::shared_ptr<WorkerHooks> h)
      : engine(std::move(e)), traffic(std::move(t)), hooks(std::move(h)) {}
  SharedEngine engine;
  std::shared_ptr<SharedLiveTraffic> traffic;
  std::shared_ptr<WorkerHooks> hooks;
};

// Stops the core under the engine lock and closes the engine; a poisoned lock skips the stop.
kv::Result<void> stop_engine(SharedEngine& shared) {
  auto engine = shared.lock();
  if (!engine) return {};
  auto stopped = (*engine)->stop_process();
  shared.close(*engine);
  if (!stopped) return std::unexpected(stopped.error());
  return {};
}

}  // namespace

kv::Result<void> run(const std::string& config_path) {
  auto started = std::chrono::steady_clock::now();
  auto start = start_worker(config_path, started);
  if (!start) return std::unexpected(start.error());
  WorkerStart& s = *start;

  auto engine = std::make_unique<Engine>(s.config, s.logger.clone(), std::move(s.verifier), s.controller_secret,
                                         s.managed_tag, s.desired_enabled);
  if (s.desired_enabled) {
    if (auto cached = engine->start_cached("helper-launch"); !cached)
      s.logger.event(Priority::Warning, "monitor",
                     "cached startup deferred for automatic recovery: " + cached.error().message);
  }
  auto hooks = default_worker_hooks();
  hooks->ready(*engine);

  auto serving = std::make_shared<Serving>(std::move(engine), s.traffic, std::move(hooks));
  start_engine_monitor(std::shared_ptr<SharedEngine>(serving, &serving->engine), serving->hooks);
  install_signal_handlers();

  ConnectionHandler handler = [serving](kv::UniqueFd connection) {
    handle_connection(std::move(connection), serving->engine, *serving->traffic, *serving->hooks);
  };
  auto connections = std::make_shared<ConnectionSlots>(platform::unix_socket::connection_limit());
  accept_loop(s.listener.get(), SHUTDOWN_REQUESTED, handler, s.logger, {}, connections);
  auto ended = shut_down(std::move(s.listener), s.runtime_directory.get(), s.socket_name,
                         [&] { return stop_engine(serving->engine); });
  // The process ends right after: requests being answered get up to a second to write their
  // replies (one that still waited for the engine is refused at once now, as it is closed).
  const auto waited_from = std::chrono::steady_clock::now();
  while (connections->open() > 0 && std::chrono::steady_clock::now() - waited_from < reply_grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ended;
}

}  // namespace kv::helper
