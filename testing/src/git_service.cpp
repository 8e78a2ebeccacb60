#include "git_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "access_service.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"

#ifndef KV_SOURCE_DIR_TESTING
#define KV_SOURCE_DIR_TESTING ""
#endif

namespace kv::testing {
sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Result<int> free_loopback_port() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads the choice back.
  // The socket closes on return, which leaves the port for the child to bind.
  kv::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(0);
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("bind: " + files::os_error_text(errno));
  socklen_t length = sizeof address;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool wait_for_listener(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed is not portably reusable.
    // Attempts are 20 ms apart, and a limit of zero returns false without trying.
    kv::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Result<void> OwnedChild::start(const process::Spec& spec) {
  // Ends an earlier child first, so that calling start again does not lose track of it. If the
  // spawn then fails, no child is held.
  stop();
  auto child = process::spawn(spec);
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  return {};
}

bool OwnedChild::running() {
  if (!child_) return false;
  auto ended = child_->try_wait();
  // A failed status query counts as not running, as does a child that has ended.
  return ended && !*ended;
}

// Blocks until the child has exited, so a program that ignores SIGTERM holds up the caller.
// Resetting child_ makes a second call, such as the destructor's, do nothing.
void OwnedChild::stop() {
  if (!child_) return;
  (void)child_->kill(SIGTERM);
  (void)child_->wait();
  child_.reset();
}

Result<json::Json> start_node_server(OwnedChild& child, const std::string& script, std::vector<std::string> args,
                                     const std::string& info_file, const std::string& name) {
  const std::string node = node_program();
  if (node.empty()) return fail("Node.js is not installed");
  // A file left by an earlier run would satisfy the first read below and hand back old ports.
  std::filesystem::remove(info_file);
  process::Spec spec;
  spec.program = node;
  spec.args = {std::string(KV_SOURCE_DIR_TESTING) + "/" + script};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.out = process::Stream::Null;
  spec.err = process::Stream::Inherit;
  spec.die_with_parent = true;  // a test that crashes leaves no server behind
  if (auto started = child.start(spec); !started) return std::unexpected(started.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The first successful read is parsed at once with no second try, so the script has to make
    // the file appear with its full content. On a timeout the process stays in the caller's child
    // and ends when that is stopped.
    if (auto text = files::read_file(info_file)) return json::parse(*text);
    if (!child.running()) return fail("the " + name + " stand-in ended before it listened");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the " + name + " stand-in did not start");
}

Result<void> GitServer::start(const std::string& root, const std::string& cert_file, const std::string& key_file,
                              const std::string& state_dir) {
  std::filesystem::create_directories(state_dir);
  // The script writes this path and start_node_server polls it, so both must be given the same
  // one.
  const std::string ready = state_dir + "/git-server.json";
  auto info = start_node_server(child_, "git-server/server.js",
                                {"--root", root, "--cert", cert_file, "--key", key_file, "--ready", ready}, ready,
                                "Git server");
  if (!info) return std::unexpected(info.error());
  port_ = (*info)["port"].get<int>();
  return {};
}

std::string stunnel_program() {
  for (const char* p : {"/usr/bin/stunnel4", "/usr/bin/stunnel"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

Result<void> Stunnel::start(const StunnelService& service, const std::string& state_dir) {
  const std::string program = stunnel_program();
  if (program.empty()) return fail("stunnel is not installed");
  std::filesystem::create_directories(state_dir);
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  // Staying in the foreground keeps stunnel the very process that was spawned, so OwnedChild can
  // signal and reap it. The empty pid setting turns the pid file off. Options before [git] are
  // global; the lines added below belong to that service.
  std::string config = "foreground = yes\npid =\ndebug = 3\n[git]\n";
  config += "accept = 127.0.0.1:" + std::to_string(port_) + "\n";
  config += "connect = 127.0.0.1:" + std::to_string(service.connect_port) + "\n";
  if (service.client) {
    config += "client = yes\n";
    if (!service.server_name.empty())
      config += "sni = " + service.server_name + "\ncheckHost = " + service.server_name + "\n";
  }
  if (!service.cert_file.empty()) config += "cert = " + service.cert_file + "\n";
  if (!service.key_file.empty()) config += "key = " + service.key_file + "\n";
  if (!service.ca_file.empty()) config += "CAfile = " + service.ca_file + "\nverifyChain = yes\nrequireCert = yes\n";
  if (service.tls12_only) config += "sslVersionMax = TLSv1.2\n";
  // The port in the name keeps relays that share a state directory apart: port 40001 gives
  // stunnel-40001.conf.
  const std::string file = state_dir + "/stunnel-" + std::to_string(port_) + ".conf";
  // The temporary stream closes at the end of this statement, so the file is flushed before
  // stunnel is started to read it.
  std::ofstream(file) << config;
  process::Spec spec;
  spec.program = program;
  spec.args = {file};
  spec.out = process::Stream::Null;
  spec.err = process::Stream::Null;
  if (auto started = child_.start(spec); !started) return started;
  // The probe is a real connection to the accept port, so stunnel sees one short-lived client
  // before the test's own.
  if (!wait_for_listener(port_, std::chrono::seconds(10))) return fail("stunnel did not start");
  return {};
}

}  // namespace kv::testing
