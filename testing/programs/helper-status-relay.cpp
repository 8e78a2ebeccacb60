// Test stand-in in front of a helper worker: relays each one-request connection from its own Unix
// socket to the worker's and back, and fills the runtime-update value the worker does not report
// yet ("runtimeUpdate" null) from the worker's own state files, through the helper's deployment
// status and its projection onto the live engine, as the worker's status hook will. Never
// installed; serves until it is killed.
//
//   helper-status-relay LISTEN-SOCKET WORKER-SOCKET HELPER-CONFIG
// Started with the environment of the worker it stands before (ACCESS_UPDATE_COORDINATOR_VERSION).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client_update.hpp"
#include "config.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"
#include "runtime_update.hpp"
#include "unix_client.hpp"

namespace {

using kv::json::Json;

std::optional<std::string> optional_text(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string with_runtime_update(const std::string& reply_text, const kv::helper::Config& config) {
  auto reply = kv::json::parse(reply_text);
  if (!reply || !reply->is_object()) return reply_text;
  auto it = reply->find("runtimeUpdate");
  if (it == reply->end() || !it->is_null()) return reply_text;
  Json update = {{"version", kv::helper::runtime_update::current(config)},
                 {"deployment", kv::helper::client_update::status(config)}};
  const bool active = reply->value("active", false);
  const bool recovering = reply->value("recovering", false);
  kv::helper::client_update::project_connection_state(update, active, recovering, optional_text(*reply, "nodeId"),
                                                      optional_text(*reply, "policySha256"));
  (*reply)["runtimeUpdate"] = std::move(update);
  return kv::json::dump_compact(*reply);
}

void send_all(int fd, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: helper-status-relay LISTEN-SOCKET WORKER-SOCKET HELPER-CONFIG\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto config = kv::helper::Config::load(argv[3]);
  if (!config) {
    std::fprintf(stderr, "helper-status-relay: %s\n", config.error().message.c_str());
    return 1;
  }
  kv::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  ::unlink(argv[1]);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    std::fprintf(stderr, "helper-status-relay: cannot listen on %s\n", argv[1]);
    return 1;
  }
  for (;;) {
    kv::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    const std::string request = kv::testing::read_to_end(connection.get());
    const std::string reply = kv::testing::exchange_unix(argv[2], request);
    send_all(connection.get(), with_runtime_update(reply, *config));
  }
}
