// Test fixtures for Git over HTTPS: a Git smart-HTTP server (testing/git-server/server.js running
// `git http-backend` behind HTTPS) and stunnel relays (a mutual-TLS Git node in server mode, or a
// client-mode peer for benchmarks). Each owns its child process and ends it when destroyed.
// One instance per test; not thread-safe.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"

namespace kv::testing {

// The socket address of 127.0.0.1:port.
sockaddr_in loopback_address(int port);
// A TCP port on 127.0.0.1 that nothing listens on right now.
Result<int> free_loopback_port();
// Polls until something accepts connections on 127.0.0.1:port, within the limit.
bool wait_for_listener(int port, std::chrono::milliseconds limit);

// A started program that is killed (SIGTERM, then reaped) when its owner goes away.
class OwnedChild {
 public:
  OwnedChild() = default;
  OwnedChild(OwnedChild&&) = default;
  OwnedChild& operator=(OwnedChild&&) = default;
  ~OwnedChild() { stop(); }
  Result<void> start(const process::Spec& spec);
  bool running();
  void stop();
  // The running child's process id, -1 when none was started.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::optional<process::Child> child_;
};

// Starts one of the Node.js stand-ins (`script` relative to testing/, then `args`) in `child` and
// waits until it has written `info_file`, a JSON document naming its ports; returns that document.
// `name` says which stand-in failed in the error texts.
Result<json::Json> start_node_server(OwnedChild& child, const std::string& script, std::vector<std::string> args,
                                     const std::string& info_file, const std::string& name);

class GitServer {
 public:
  // Serves the bare repositories under `root` over HTTPS with the given certificate chain and key
  // files; waits until it listens.
  Result<void> start(const std::string& root, const std::string& cert_file, const std::string& key_file,
                     const std::string& state_dir);
  int port() const { return port_; }

 private:
  OwnedChild child_;
  int port_ = 0;
};

// stunnel with one service. Server mode: accepts TLS on a free port, demands a client certificate
// issued by `ca_file` (when given) and relays plain TCP to `connect_port`. Client mode: accepts
// plain TCP and connects with TLS, verifying the server against `ca_file` for `server_name`.
struct StunnelService {
  bool client = false;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  std::string server_name;  // client mode: SNI and checked host name
  int connect_port = 0;
  bool tls12_only = false;  // refuse TLS 1.3, so a client certificate is judged inside the handshake
};

class Stunnel {
 public:
  Result<void> start(const StunnelService& service, const std::string& state_dir);
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  OwnedChild child_;
  int port_ = 0;
};

// "/usr/bin/stunnel4" or "/usr/bin/stunnel", whichever exists, or "".
std::string stunnel_program();

}  // namespace kv::testing
