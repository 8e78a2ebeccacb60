// Network recovery of the running core and the data-plane probe it is verified with. A soft
// recovery keeps the core and has it drop every connection through its loopback controller (so
// sessions bound to the old network path go), then points the DNS lease at the running
// configuration again. A hard recovery restarts the core from the staged or the signed cache.
// Both leave the running TUN alone when they cannot do better.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "base/socket_address.hpp"
#include "engine/engine.hpp"
#include "engine/metrics.hpp"
#include "kv/files.hpp"
#include "kv/saturating.hpp"
#include "kv/stream_socket.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t recovery_reply_limit = 4096;

// Decides on the status line alone: a reply starting "HTTP/1.1 204 " or "HTTP/1.0 204 " passes,
// while a 200 or a 401 does not. The size bound lets a 4096-byte reply through and refuses one of
// 4097.
bool accepted_reset(std::string_view reply) {
  return reply.size() <= recovery_reply_limit && reply.size() >= 13 &&
         (reply.starts_with("HTTP/1.1 204 ") || reply.starts_with("HTTP/1.0 204 "));
}

using kv::saturating_add;

// The `password` of the managed outbound of a running configuration (with no tag held, of the
// first outbound without a text tag).
std::optional<std::string> live_password(const kv::json::Json& configuration, const std::optional<std::string>& tag) {
  auto outbounds = configuration.is_object() ? configuration.find("outbounds") : configuration.end();
  if (outbounds == configuration.end() || !outbounds->is_array()) return std::nullopt;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto own = outbound.find("tag");
    const bool text_tag = own != outbound.end() && own->is_string();
    // With a tag held, only an outbound whose string tag equals it matches. With none held, an
    // outbound matches when its tag is missing or is not a string.
    const bool match = tag ? text_tag && own->get_ref<const std::string&>() == *tag : !text_tag;
    if (!match) continue;
    auto password = outbound.find("password");
    if (password != outbound.end() && password->is_string()) return password->get<std::string>();
    // The first match settles the answer: if its password is missing or not a string, later
    // outbounds are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool Engine::live_grant_failed() const {
  if (authentication_rejected()) return true;
  // A grant with no known expiry counts as failed, and so does one with 30 seconds or less to run:
  // at now 1000, an expiry of 1030 fails and 1031 passes. The saturating sum cannot wrap to a
  // small limit.
  return !grant_expires_at_ || *grant_expires_at_ <= saturating_add(now_unix(), 30);
}

Result<void> Engine::reset_core_sessions() {
  auto controller = SocketAddress::parse(config_.metricsListenAddress);
  if (!controller) return std::unexpected(controller.error());
  // Checked before connecting, because the request sent below carries the controller secret and
  // must not leave this machine.
  if (!controller->is_loopback()) return kv::fail("network recovery controller must be local");
  auto fd = connect_controller(*controller, 500ms, 500ms);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = set_read_timeout(fd->get(), 700ms); !r) return r;
  if (auto r = kv::stream_socket::send_all(
          fd->get(), controller_request("DELETE", "/connections", *controller, controller_secret_));
      !r)
    return kv::files::os_failure(r.error());
  std::string reply;
  // Asks for one byte more than accepted_reset allows, so an oversized reply can be told from one
  // that just fits.
  if (auto r = kv::stream_socket::receive(fd->get(), reply, recovery_reply_limit + 1); !r)
    return kv::files::os_failure(r.error());
  if (!accepted_reset(reply)) return kv::fail("local core rejected network recovery");
  // The live file is read again rather than rendered anew, so the DNS settings follow what the
  // core was started with. If this or the install below fails, recovery reports failure although
  // the sessions are already dropped.
  auto running = kv::files::read_file(runtime_path(runtime_configuration_file));
  if (!running) return std::unexpected(running.error());
  return install_network_settings(*running);
}

// Tries the staged file, then the signed cache. A file that cannot be read, verified or rendered
// is passed over, but once replace_verified has been called its result is final and the next file
// is not tried.
Result<void> Engine::restart_from_signed_cache(bool grant_failed) {
  auto running = kv::files::read_file(runtime_path(runtime_configuration_file));
  if (!running) return std::unexpected(running.error());
  auto configuration = kv::json::parse(*running);
  if (!configuration) return std::unexpected(configuration.error());
  // The running grant is taken from the outbound's password, so that it can be compared with the
  // grant of each cached bootstrap below.
  const auto password = live_password(*configuration, managed_tag_->get());

  for (std::string_view name : {pending_bootstrap_file, signed_bootstrap_file}) {
    const std::string path = state_path(name);
    auto bytes = kv::files::read_file(path);
    if (!bytes) continue;
    auto envelope = kv::json::parse(*bytes);
    if (!envelope) continue;
    const std::uint64_t now = now_unix();
    auto bootstrap = verifier_.verify_with_expiry(*envelope, GrantExpiry::enforce, now);
    if (!bootstrap) continue;
    auto claims = grant_claims(bootstrap->grant);
    if (!claims || claims->exp <= saturating_add(now, 30)) continue;
    // Restarting with the very grant that just failed would change nothing, so such a cache is
    // passed over. If no live password was found, the comparison is left out.
    if (grant_failed && password && bootstrap->grant == *password) continue;
    // A trial render whose text is discarded. replace_verified renders again, but a failure there
    // would end the recovery instead of moving on to the next file.
    if (!render(*bootstrap)) continue;

    // SameConfiguration::restart is needed because the cache often matches what runs, and
    // keep_running would then return without restarting anything.
    auto replaced = replace_verified(*bootstrap, "network-recovery", ConfigCheck::skip, SameConfiguration::restart);
    if (!replaced) return std::unexpected(replaced.error());
    if (auto saved = kv::files::persist_private_json(state_path(signed_bootstrap_file), *envelope); !saved)
      return std::unexpected(saved.error());
    // The staged file goes only after its envelope is in the signed cache, so a failed save does
    // not lose it.
    if (name == pending_bootstrap_file && ::unlink(path.c_str()) != 0) return kv::files::os_failure(errno);
    logger_.event("network",
                  "network recovery restarted core with a verified signed cache; awaiting data-plane verification");
    return {};
  }
  return kv::fail("network recovery waiting for a usable signed grant; current TUN preserved");
}

// Does nothing, successfully, when the proxy is not wanted or the core is not active. Success
// after a reset or restart means the step was carried out, not that traffic flows again.
Result<void> Engine::recover_network(RecoveryRequest recovery) {
  if (!desired_enabled_) return {};
  auto current = status();
  if (!current) return std::unexpected(current.error());
  if (!current->active) return {};
  bool grant_failed = live_grant_failed();
  // The soft path is skipped when the grant has failed, since the core would reconnect with the
  // same grant.
  if (!recovery.restart_requested && !grant_failed) {
    auto reset = reset_core_sessions();
    if (reset) {
      logger_.event("network", "network recovery reset outbound sessions; awaiting data-plane verification");
      return {};
    }
    logger_.event("network", "soft recovery failed; checking signed restart cache: " + reset.error().message);
    grant_failed = false;
  }
  // Tested only after the soft path, so a reset of sessions is still possible while restarts are
  // held back.
  if (!recovery.restart_allowed) return kv::fail("network recovery restart cooldown; current TUN preserved");
  return restart_from_signed_cache(grant_failed);
}

Result<Probe> Engine::health_probe() {
  auto tag = managed_tag_->get();
  if (!tag) return kv::fail("managed outbound is missing");
  auto running = kv::files::read_file(runtime_path(runtime_configuration_file));
  if (!running) return std::unexpected(running.error());
  auto configuration = kv::json::parse(*running);
  if (!configuration) return std::unexpected(configuration.error());
  bool found = false;
  auto outbounds = configuration->is_object() ? configuration->find("outbounds") : configuration->end();
  if (outbounds != configuration->end() && outbounds->is_array()) {
    for (const auto& outbound : *outbounds) {
      if (!outbound.is_object()) continue;
      auto own = outbound.find("tag");
      auto type = outbound.find("type");
      // The checks run left to right: the missing tag is ruled out before the iterator is
      // dereferenced.
      if (own == outbound.end() || !own->is_string() || *own != *tag) continue;
      // The tag alone is not enough. An outbound of another type under the same tag is passed over
      // and the search goes on, so the probe is not built for something that is no proxy.
      if (type != outbound.end() && type->is_string() &&
          (*type == "vless" || *type == "naive" || *type == "hysteria2")) {
        found = true;
        break;
      }
    }
  }
  if (!found) return kv::fail("health probe requires the actual managed proxy outbound");
  auto controller = SocketAddress::parse(config_.metricsListenAddress);
  if (!controller) return std::unexpected(controller.error());
  return Probe::create(generation_, *controller, controller_secret_, *tag);
}

}  // namespace kv::helper
