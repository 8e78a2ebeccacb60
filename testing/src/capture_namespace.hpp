// A network namespace for the real helper worker in tests: the worker only goes active when the
// default traffic is routed through a TUN, which the stand-in core does not create. Root and
// "ip netns" are needed; the namespace is deleted with the object.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kv/process.hpp"

namespace kv::testing {

// Runs "ip" with the arguments; true on success.
inline bool ip(std::vector<std::string> args) {
  kv::process::Spec spec;
  spec.program = "/usr/sbin/ip";
  spec.args = std::move(args);
  spec.out = kv::process::Stream::Null;
  spec.err = kv::process::Stream::Null;
  spec.timeout = std::chrono::seconds(20);
  auto outcome = kv::process::run(spec);
  return outcome && outcome->success();
}

// A network namespace in which the stand-in core's traffic is captured as a real TUN would
// capture it: a physical path over a veth pair, and the routes to everything over a TUN device
// without an address (one with an address would count as another VPN).
class CaptureNamespace {
 public:
  CaptureNamespace() : name_("kv-sup-" + std::to_string(::getpid())) {
    ip({"netns", "delete", name_});  // a leftover of an earlier, killed run
    ready_ = ip({"netns", "add", name_});
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
        {"link", "set", "veth0", "addrgenmode", "none"},
        {"link", "set", "veth1", "addrgenmode", "none"},
        {"addr", "add", "10.200.0.2/24", "dev", "veth0"},
        {"link", "set", "veth0", "up"},
        {"link", "set", "veth1", "up"},
        {"route", "add", "default", "via", "10.200.0.1", "dev", "veth0"},
        {"tuntap", "add", "dev", "tun0", "mode", "tun"},
        {"link", "set", "tun0", "up"},
        {"route", "add", "0.0.0.0/1", "dev", "tun0"},
        {"route", "add", "128.0.0.0/1", "dev", "tun0"}};
    for (const auto& step : steps) {
      if (!ready_) break;
      std::vector<std::string> args = {"-n", name_};
      args.insert(args.end(), step.begin(), step.end());
      ready_ = ip(args);
    }
  }
  ~CaptureNamespace() { ip({"netns", "delete", name_}); }
  bool ready() const { return ready_; }
  // The worker also gets a private, empty /run/kestrelvane-access: the machine's dynamic store lives
  // there, and workers of tests running side by side would otherwise meet on its fixed keys.
  std::vector<std::string> launcher() const {
    return {
        "/usr/bin/unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "/bin/mkdir -p /run/kestrelvane-access && /bin/mount -t tmpfs -o mode=0755 kv-test /run/kestrelvane-access && "
        "exec /usr/sbin/ip netns exec \"$0\" \"$@\"",
        name_};
  }

 private:
  std::string name_;
  bool ready_ = false;
};

}  // namespace kv::testing
