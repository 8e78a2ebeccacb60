// Verified replacement of the running configuration, readiness, the DNS settings and rollback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core_config.hpp"
#include "core_process.hpp"
#include "engine.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "macos_network.hpp"
#include "metrics.hpp"
#include "network_policy.hpp"
#include "socket_address.hpp"

namespace kv::helper {
namespace {

using kv::json::Json;

kv::Error system_error(int error_number) { return kv::Error(kv::files::os_error_text(error_number)); }

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string milliseconds_since(std::chrono::steady_clock::time_point started) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

// Hashes the settings that decide whether a running core can stay, for replace_verified to
// compare. The grant's expiry is left out, so a renewed grant with otherwise equal values gives
// the same identity. Canonical JSON keeps equal content from hashing differently because of its
// layout.
Result<std::string> configuration_identity(const Bootstrap& bootstrap, const GrantClaims& claims) {
  Json credential_id = nullptr;
  if (bootstrap.credential) {
    // The user name identifies the credential if there is one, otherwise the uuid; without a
    // credential the null remains.
    credential_id = bootstrap.credential->username.empty() ? bootstrap.credential->uuid : bootstrap.credential->username;
  }
  Json document = Json::object();
  document["managedOutboundTag"] = bootstrap.managedOutboundTag;
  document["node"] = Json{{"id", bootstrap.node.id},
                          {"host", bootstrap.node.host},
                          {"serverName", bootstrap.node.serverName},
                          {"port", bootstrap.node.port},
                          {"reality", bootstrap.node.reality ? *bootstrap.node.reality : Json(nullptr)}};
  document["credentialId"] = credential_id;
  document["policySha256"] = bootstrap.policySha256;
  // Absent claims are written as null, so a missing limit and a limit of 0 give different
  // identities.
  document["grantPolicy"] = Json{{"deviceVersion", or_null(claims.dv)},
                                 {"proxyPolicyVersion", or_null(claims.pv)},
                                 {"maxConnections", or_null(claims.max_conn)},
                                 {"upMbps", or_null(claims.up_mbps)},
                                 {"downMbps", or_null(claims.down_mbps)}};
  return kv::sha256_hex(kv::json::canonical_json(document));
}

// The controller address and secret rendered here are the ones wait_until_ready later uses to
// reach the core, so they must not change in between.
Result<std::string> Engine::render(const Bootstrap& bootstrap) const {
  return render_sing_box(bootstrap, state_path(core_cache_file), config_.metricsListenAddress, controller_secret_);
}

// The path must not exist yet: O_EXCL refuses to reuse a file, so callers remove an old one first.
// Mode 0600 limits access to the owner.
Result<void> Engine::write_new_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return std::unexpected(system_error(error));
    }
    // write may accept only part of the bytes; the loop carries on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Brings out late write errors here, which for a pending file is before the running core has
  // been stopped.
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error));
  }
  ::close(fd);
  return {};
}

// Leaves dns_lease_ in place, so install_network_settings finds it afterwards and updates it
// instead of installing a new one.
Result<EngineStatus> Engine::stop_for_replacement() {
  if (dns_lease_) logger_.event("network", "preserving temporary macOS DNS service during core replacement");
  return stop_core_process();
}

// Polls until the controller answers. A core that has exited is returned as a success with
// `active` false, so callers must test that flag too; running out of time is an error.
Result<EngineStatus> Engine::wait_until_ready(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto address = SocketAddress::parse(config_.metricsListenAddress);
  if (!address) return std::unexpected(address.error());
  auto current = status();
  if (!current) return current;
  for (;;) {
    // Tested ahead of the fetch, so a core that dies ends the wait at the next pass instead of at
    // the deadline.
    if (!current->active) return current;
    auto tag = managed_tag_->get();
    if (!tag) return kv::fail("managed proxy tag is unavailable");
    // Any reply that parses is enough, even one without connections, which is normal for a core
    // that has just started.
    if (fetch_proxy_connections(*address, controller_secret_, *tag)) return current;
    // Comes after the attempt, so even a zero time-out tries the controller once.
    if (std::chrono::steady_clock::now() >= deadline) return kv::fail("sing-box did not become ready before timeout");
    std::this_thread::sleep_for(environment_.readiness_poll);
    current = status();
    if (!current) return current;
  }
}

Result<void> Engine::install_network_settings(std::string_view configuration) {
  auto document = kv::json::parse(configuration);
  if (!document) return std::unexpected(document.error());
  auto server = network_policy::dns_server(*document);
  if (!server) return std::unexpected(server.error());
  in_addr gateway{};
  if (::inet_pton(AF_INET, server->c_str(), &gateway) != 1) return kv::fail("invalid IPv4 address syntax");
  // Created on first use and then kept; a lookup already present in the environment is used as it
  // is.
  if (!environment_.routes) environment_.routes = std::make_shared<platform::route_lookup::IpRouteLookup>();
  // Routes are verified before the lease is touched, so a failure here neither installs nor moves
  // the DNS setting.
  if (auto verified = macos_dns::verify_routes(*environment_.routes, gateway, network_policy::captures_ipv6(*document));
      !verified)
    return verified;
  if (dns_lease_) {
    if (auto updated = dns_lease_->update(gateway); !updated) return updated;
  } else {
    auto lease = macos_dns::DnsLease::install(store(), gateway);
    if (!lease) return std::unexpected(lease.error());
    dns_lease_.emplace(std::move(*lease));
  }
  logger_.event("network", "system DNS captured by temporary service address=" + macos_dns::dotted(gateway) +
                               "; configured TUN routes verified");
  return {};
}

// Undoes a failed replacement. It stops whatever core is running and starts the one from the
// snapshot again; an empty snapshot means none was active before, so the core stays stopped and
// the DNS lease is released.
Result<void> Engine::restore_previous(const std::string& path, const std::optional<Snapshot>& snapshot) {
  if (auto stopped = stop_core_process(); !stopped) return std::unexpected(stopped.error());
  ::unlink(path.c_str());
  if (!snapshot) {
    release_dns_lease();
    return {};
  }
  // write_new_file insists on a free path, which is why the file was unlinked above.
  if (auto written = write_new_file(path, snapshot->bytes); !written) return written;
  // Follows the order of a normal start: the secrets before the spawn, the run state only once the
  // spawn has succeeded.
  core_secrets_ = snapshot->run.secrets;
  if (auto started = start_core(path); !started) return started;
  set_run_state(snapshot->run);

  std::optional<kv::Error> failure;
  auto ready = wait_until_ready(environment_.rollback_readiness_timeout);
  if (!ready) {
    failure = ready.error();
  } else if (!ready->active) {
    failure = kv::Error("sing-box rollback failed after replacement startup error");
  } else if (auto installed = install_network_settings(snapshot->bytes); !installed) {
    failure = installed.error();
  }
  if (!failure) return {};
  // A restored core that is not ready, or whose network settings fail, is not left running. The
  // first failure stays the reported cause, with a cleanup error added to it.
  if (auto cleaned = stop_process(); !cleaned)
    return kv::fail(failure->message + "; rollback cleanup failed (" + cleaned.error().message + ")");
  return std::unexpected(*failure);
}

// Swaps the running configuration for a new one and falls back if that fails. Everything up to
// stop_for_replacement leaves the old core running; later failures go through restore_previous.
// The result is an error even after a successful rollback, since the requested configuration is
// not the one running.
Result<EngineStatus> Engine::replace_verified(const Bootstrap& bootstrap, std::string_view reason, bool check,
                                              bool force) {
  const auto started = std::chrono::steady_clock::now();
  log_startup_phase("local-status", reason, started);
  auto before = status();
  if (!before) return before;
  const bool was_active = before->active;

  auto claims = grant_claims(bootstrap.grant);
  if (!claims) return std::unexpected(claims.error());
  auto identity = kv::helper::configuration_identity(bootstrap, *claims);
  if (!identity) return std::unexpected(identity.error());

  // An active core with the same identity is kept, unless `force` asks for a restart.
  if (!force && was_active && configuration_identity_ && *configuration_identity_ == *identity) return status();

  // Done only when no core is active; a replacement goes ahead without this test.
  if (!was_active && config_.blockOtherVpns) {
    log_startup_phase("vpn-conflict-check", reason, started);
    if (auto clear = macos_network::ensure_no_connected_vpn(store()); !clear) return std::unexpected(clear.error());
  }

  log_startup_phase("render-policy", reason, started);
  auto rendered = render(bootstrap);
  if (!rendered) return std::unexpected(rendered.error());
  logger_.event("network", "UDP TUN self-route protection enabled after DNS capture");
  logger_.event("engine", "start requested reason=" + std::string(reason) + " node=" + bootstrap.node.id +
                              " replacing=" + (was_active ? "true" : "false"));

  const long pid = environment_.process_id ? environment_.process_id() : static_cast<long>(::getpid());
  // The process id keeps the name apart from other processes: pid 412 gives a name ending in
  // ".pending-412".
  const std::string pending = runtime_path(std::string(runtime_configuration_file) + ".pending-" + std::to_string(pid));
  // lstat looks at the entry itself, so even a dangling symbolic link is found and removed;
  // otherwise the exclusive create below would fail.
  if (struct stat st {}; ::lstat(pending.c_str(), &st) == 0 && ::unlink(pending.c_str()) != 0)
    return std::unexpected(system_error(errno));
  if (auto written = write_new_file(pending, *rendered); !written) return std::unexpected(written.error());

  // The check runs on the pending file while the old core still works, so a rejected configuration
  // causes no interruption.
  if (check) {
    if (auto checked = check_configuration(config_.singBoxPath, pending, environment_.check_timeout); !checked) {
      ::unlink(pending.c_str());
      return std::unexpected(checked.error());
    }
  }

  const std::string live = runtime_path(runtime_configuration_file);
  std::optional<Snapshot> snapshot;
  // Both halves must be saved now: the rename replaces the live file and set_run_state replaces
  // the state. No snapshot is taken if nothing was running.
  if (was_active) {
    auto bytes = kv::files::read_file(live);
    if (!bytes) return std::unexpected(bytes.error());
    snapshot = Snapshot{std::move(*bytes), run_state()};
  }

  if (auto stopped = stop_for_replacement(); !stopped) return stopped;

  // rename swaps the file in one step, so the live path holds either the old or the new
  // configuration in full. If it fails, the old core is already stopped and has to be brought
  // back.
  if (::rename(pending.c_str(), live.c_str()) != 0) {
    kv::Error renamed = system_error(errno);
    ::unlink(pending.c_str());
    if (auto restored = restore_previous(live, snapshot); !restored)
      return kv::fail("configuration replace failed (" + renamed.message + "); rollback failed (" +
                      restored.error().message + ")");
    return std::unexpected(renamed);
  }

  log_startup_phase("core-spawn", reason, started);
  core_secrets_ = bootstrap_secrets(bootstrap);
  if (auto spawned = start_core(live); !spawned) {
    if (auto restored = restore_previous(live, snapshot); !restored)
      return kv::fail("sing-box replacement failed (" + spawned.error().message + "); rollback also failed (" +
                      restored.error().message + ")");
    return std::unexpected(spawned.error());
  }

  // Recorded only after the spawn, so a core that could not be started never leaves its identity
  // behind to match a later request.
  set_run_state(RunState{bootstrap.node.id, claims->exp, bootstrap.policySha256, *identity,
                         bootstrap.managedOutboundTag, bootstrap_secrets(bootstrap)});

  log_startup_phase("core-readiness", reason, started);
  auto ready = wait_until_ready(environment_.readiness_timeout);
  // Holds the original cause until the rollback is done, so the final message can name both
  // failures.
  std::string first;
  if (!ready) {
    first = "sing-box startup status failed: " + ready.error().message;
  } else if (!ready->active) {
    first = "sing-box exited during startup";
  } else {
    log_startup_phase("network-capture", reason, started);
    // DNS and routes are dealt with only after the controller has answered, and a failure here is
    // rolled back just like a failed start.
    if (auto installed = install_network_settings(*rendered); !installed) {
      first = "sing-box startup status failed: " + installed.error().message;
    } else {
      logger_.event("engine", "sing-box process running node=" + bootstrap.node.id +
                                  " elapsed_ms=" + milliseconds_since(started));
      return ready;
    }
  }
  if (auto restored = restore_previous(live, snapshot); !restored)
    return kv::fail(first + "; rollback also failed (" + restored.error().message + ")");
  return kv::fail(first);
}

}  // namespace kv::helper
