/*
 * Brings up the helper's control socket with the values a worker starts from, and holds the loop
 * and closing steps that use that socket. start_worker loads the configuration, readies the
 * directories, clears an old socket file and binds a new one, then gathers logger, secret and
 * saved state into a WorkerStart. accept_loop polls a listener until its stop flag is set and
 * gives each connection its own thread; shut_down stops the core before it removes the socket
 * path.
 */
#include "worker.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "secure_fs.hpp"
#include "threads.hpp"

namespace kv::helper {
namespace {

kv::Error system_error(int error_number) { return kv::Error(kv::files::os_error_text(error_number)); }

// Creates missing parents too; a directory that already exists counts as success, so repeated
// starts pass.
kv::Result<void> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(system_error(error.value()));
  return {};
}

}  // namespace

kv::Result<void> prepare_socket_path(const std::string& socket_path) {
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) != 0) return {};
  // stat followed symbolic links, lstat does not: a link that leads to a socket is seen as a link
  // and refused below, not unlinked.
  if (::lstat(socket_path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISSOCK(st.st_mode)) return kv::fail("refusing to replace a non-socket helper path");
  if (::unlink(socket_path.c_str()) != 0) return std::unexpected(system_error(errno));
  return {};
}

kv::Result<kv::UniqueFd> bind_listener(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for a closing NUL, which the zeroed address supplies: with a 108-byte
  // sun_path, 107 characters fit. An embedded NUL would silently cut the path short.
  if (socket_path.size() >= sizeof address.sun_path || socket_path.find('\0') != std::string::npos)
    return kv::fail("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // Non-blocking, so that accept_loop gets EAGAIN when nobody is connecting and can look at its
  // stop flag.
  kv::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(system_error(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(system_error(errno));
  if (::listen(listener.get(), 128) != 0) return std::unexpected(system_error(errno));
  return listener;
}

// The first failure ends the start. After the bind, the listener then closes with its UniqueFd but
// the socket file stays; prepare_socket_path clears it on the next start.
kv::Result<WorkerStart> start_worker(const std::string& config_path, std::chrono::steady_clock::time_point started) {
  auto config = Config::load(config_path);
  if (!config) return std::unexpected(config.error());
  const Config& c = *config;
  // The sing-box version check belongs here once the core module provides it.

  if (auto r = create_directories(c.runtimeDirectory); !r) return std::unexpected(r.error());
  if (auto r = create_directories(c.stateDirectory); !r) return std::unexpected(r.error());
  if (auto r = secure_runtime_directory(c); !r) return std::unexpected(r.error());
  if (auto r = secure_private_directory(c.stateDirectory); !r) return std::unexpected(r.error());
  if (auto r = remove_stale_runtime_files(c.runtimeDirectory); !r) return std::unexpected(r.error());

  if (auto r = prepare_socket_path(c.socketPath); !r) return std::unexpected(r.error());
  auto listener = bind_listener(c.socketPath);
  if (!listener) return std::unexpected(listener.error());
  if (auto r = set_socket_access(c); !r) return std::unexpected(r.error());
  // Comes after set_socket_access so that the final mode is owner read and write only, whatever
  // was set before.
  if (::chmod(c.socketPath.c_str(), 0600) != 0) return std::unexpected(system_error(errno));
  // The envelope verifier is built from signingPublicKeyFile here once the envelope module lands.

  auto logger = RotatingLogger::from_config(c);
  // Counts from the caller's `started` up to the bound socket and the logger; the steps below are
  // not included.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger.event("helper", "proxy helper started initialization_ms=" + std::to_string(elapsed.count()));

  auto controller_address = SocketAddress::parse(c.metricsListenAddress);
  if (!controller_address) return std::unexpected(controller_address.error());
  auto secret = kv::random_secret();
  if (!secret) return std::unexpected(secret.error());
  // The traffic sampler starts here once its module lands.

  auto enabled = desired_enabled_from_disk(c.stateDirectory);
  if (!enabled) return std::unexpected(enabled.error());

  // `c` refers into `config`, which is moved from here, so nothing may read `c` after this point.
  return WorkerStart{.config = std::move(*config),
                     .logger = std::move(logger),
                     .listener = std::move(*listener),
                     .controller_address = *controller_address,
                     .controller_secret = std::move(*secret),
                     .desired_enabled = *enabled};
}

// Needs a non-blocking listener, which it does not close. With no client waiting, a set `stop` is
// noticed within about 100 ms, or 250 ms after an error. Connection threads may still be running
// when it returns.
void accept_loop(int listener, const std::atomic<bool>& stop, const ConnectionHandler& handler,
                 const RotatingLogger& logger) {
  using namespace std::chrono_literals;
  while (!stop.load()) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      // The thread owns its copy of the handler and the descriptor, since it is detached and may
      // outlive this call. If it cannot be created, the process ends.
      spawn_detached([handler, fd = kv::UniqueFd(connection)]() mutable { handler(std::move(fd)); });
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    logger.event("helper", "proxy helper socket error: " + kv::files::os_error_text(error));
    // A lasting error, such as running out of descriptors, would otherwise spin and flood the log;
    // the pause holds it to about four lines a second.
    std::this_thread::sleep_for(250ms);
  }
}

kv::Result<void> shut_down(kv::UniqueFd listener, const std::string& socket_path,
                           const std::function<kv::Result<void>()>& stop_core) {
  if (stop_core) {
    // If the core does not stop, the socket path is left in place and the error goes to the
    // caller. An empty `stop_core` skips this step.
    if (auto r = stop_core(); !r) return r;
  }
  ::unlink(socket_path.c_str());
  listener.reset();
  return {};
}

kv::Result<void> run(const std::string& config_path) {
  auto started = std::chrono::steady_clock::now();
  auto start = start_worker(config_path, started);
  if (!start) return std::unexpected(start.error());
  // The engine, its cached start, the runtime-update hook, the monitor and the request handler
  // join here; until then the worker cannot serve its socket.
  return kv::fail("control socket request handling is not available in this build");
}

}  // namespace kv::helper
