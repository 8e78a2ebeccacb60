// Verified replacement of the running configuration, readiness, the DNS settings and rollback.
// A replacement renders the new configuration into a pending file beside the live one, optionally
// has sing-box check it, snapshots what runs, stops the old core (keeping the DNS lease), makes the
// pending file live, starts the new core and waits until its controller answers before the DNS
// settings follow it. When a step after the stop fails, the snapshot is put back and started again
// (restore_previous); without a snapshot the engine is left stopped.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/socket_address.hpp"
#include "engine/core_process.hpp"
#include "engine/engine.hpp"
#include "engine/metrics.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "network/network_path.hpp"
#include "rendering/core_config.hpp"
#include "rendering/network_policy.hpp"

namespace kv::helper {
namespace {

using kv::json::Json;

// Writes an absent value as null instead of dropping it, so in the hashed document "not set"
// differs from 0.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string milliseconds_since(std::chrono::steady_clock::time_point started) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

// Hashes the settings that tell one configuration from another. The grant string and its expiry
// are not among them, so two bootstraps that differ only there get the same identity, and
// replace_verified with keep_running leaves the core as it is.
Result<std::string> configuration_identity(const Bootstrap& bootstrap, const GrantClaims& claims) {
  Json credential_id = nullptr;
  if (bootstrap.credential) {
    // The username stands for the credential, with the uuid used when the username is empty.
    // Without a credential the field stays null.
    credential_id =
        bootstrap.credential->username.empty() ? bootstrap.credential->uuid : bootstrap.credential->username;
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
  document["grantPolicy"] = Json{{"deviceVersion", or_null(claims.dv)},
                                 {"proxyPolicyVersion", or_null(claims.pv)},
                                 {"maxConnections", or_null(claims.max_conn)},
                                 {"upMbps", or_null(claims.up_mbps)},
                                 {"downMbps", or_null(claims.down_mbps)}};
  // The canonical form makes equal documents give equal text, which the hash needs in order to be
  // comparable between calls.
  return kv::sha256_hex(kv::json::canonical_json(document));
}

Result<std::string> Engine::render(const Bootstrap& bootstrap) const {
  // The controller address and secret are the ones wait_until_ready and reset_core_sessions use
  // later, so a core started from this text can be reached by them.
  return render_sing_box(bootstrap, state_path(core_cache_file), config_.metricsListenAddress, controller_secret_);
}

// Polls until the controller answers for the managed tag. A core that has exited is returned as a
// successful result with active false, so callers must test active as well as the Result.
Result<EngineStatus> Engine::wait_until_ready(std::chrono::seconds timeout) {
  // The steady clock keeps the deadline in place when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto address = SocketAddress::parse(config_.metricsListenAddress);
  if (!address) return std::unexpected(address.error());
  auto current = status();
  if (!current) return current;
  for (;;) {
    // Looked at before each probe, so a core that died ends the wait at once instead of using up
    // the timeout.
    if (!current->active) return current;
    auto tag = managed_tag_->get();
    if (!tag) return kv::fail("managed proxy tag is unavailable");
    if (fetch_proxy_connections(*address, controller_secret_, *tag)) return current;
    // The deadline is tested after a failed probe, so even a timeout of 0 gives the core one
    // chance to answer. Any fetch error counts as "not ready yet" until then.
    if (std::chrono::steady_clock::now() >= deadline) return kv::fail("sing-box did not become ready before timeout");
    std::this_thread::sleep_for(environment_.readiness_poll);
    current = status();
    if (!current) return current;
  }
}

// Points system DNS at the server named in the given configuration. The text must be that of the
// core now running, since the routes are checked against the system as it stands.
Result<void> Engine::install_network_settings(std::string_view configuration) {
  auto document = kv::json::parse(configuration);
  if (!document) return std::unexpected(document.error());
  auto server = network_policy::dns_server(*document);
  if (!server) return std::unexpected(server.error());
  in_addr gateway{};
  // inet_pton returns 1 only for a valid dotted IPv4 address; 0 means bad syntax and -1 an
  // unsupported family.
  if (::inet_pton(AF_INET, server->c_str(), &gateway) != 1) return kv::fail("invalid IPv4 address syntax");
  if (!environment_.routes) environment_.routes = std::make_shared<platform::route_lookup::IpRouteLookup>();
  // Comes before any change to DNS: when the routes do not match, the method returns with an
  // existing lease as it was.
  if (auto verified = dns_lease::verify_routes(*environment_.routes, gateway, network_policy::captures_ipv6(*document));
      !verified)
    return verified;
  // A lease kept across a core replacement is updated in place; a new one is installed only when
  // none is held.
  if (dns_lease_) {
    if (auto updated = dns_lease_->update(gateway); !updated) return updated;
  } else {
    auto lease = dns_lease::DnsLease::install(store(), gateway);
    if (!lease) return std::unexpected(lease.error());
    dns_lease_.emplace(std::move(*lease));
  }
  logger_.event("network", "system DNS captured by temporary service address=" + dns_lease::dotted(gateway) +
                               "; configured TUN routes verified");
  return {};
}

// Having no lease counts as not intact; the test order also keeps verify from being called on an
// empty optional.
bool Engine::dns_lease_intact() const { return dns_lease_ && dns_lease_->verify(); }

// Puts the snapshot's configuration back and starts it; without a snapshot the engine ends stopped
// with its DNS lease released.
Result<void> Engine::restore_previous(const std::string& path, const std::optional<Snapshot>& snapshot) {
  // The failed core may still be running when readiness or the DNS step failed, so it is stopped
  // before its file is removed. If it cannot be stopped, the file stays.
  if (auto stopped = stop_core_process(); !stopped) return std::unexpected(stopped.error());
  ::unlink(path.c_str());
  // Success here means only that everything is stopped, so callers still report their own first
  // error.
  if (!snapshot) {
    release_dns_lease();
    return {};
  }
  if (auto written = kv::files::create_private_file(path, snapshot->bytes); !written) return written;
  // Set before the start, as in spawn_new_core, so that the secrets held belong to the core being
  // started and not to the failed one.
  core_secrets_ = snapshot->run.secrets;
  if (auto started = start_core(path); !started) return started;
  // The run state carries the managed tag, which wait_until_ready needs, so it is put back before
  // the wait.
  set_run_state(snapshot->run);

  std::optional<kv::Error> failure;
  auto ready = wait_until_ready(environment_.rollback_readiness_timeout);
  if (!ready) {
    failure = ready.error();
  } else if (!ready->active) {
    // wait_until_ready does not treat an exited core as an error, so it is turned into one here.
    failure = kv::Error("sing-box rollback failed after replacement startup error");
  } else if (auto installed = install_network_settings(snapshot->bytes); !installed) {
    failure = installed.error();
  }
  if (!failure) return {};
  // A restored core that cannot be confirmed is not left running. If stopping it fails too, both
  // messages are joined so that neither is lost.
  if (auto cleaned = stop_process(); !cleaned)
    return kv::fail(failure->message + "; rollback cleanup failed (" + cleaned.error().message + ")");
  return std::unexpected(*failure);
}

// Renders the configuration into "sing-box.json.pending-{pid}" and, when asked, has sing-box check
// it. Nothing that runs is touched; a failed check removes the pending file.
Result<Engine::PendingFile> Engine::write_pending(const Bootstrap& bootstrap, std::string_view reason, bool replacing,
                                                  ConfigCheck check) {
  auto rendered = render(bootstrap);
  if (!rendered) return std::unexpected(rendered.error());
  logger_.event("network", "UDP TUN self-route protection enabled after DNS capture");
  logger_.event("engine", "start requested reason=" + std::string(reason) + " node=" + bootstrap.node.id +
                              " replacing=" + (replacing ? "true" : "false"));

  const long pid = environment_.process_id ? environment_.process_id() : static_cast<long>(::getpid());
  // Built with runtime_path like the live file, so that make_pending_live can put it in place with
  // a plain rename.
  PendingFile pending{runtime_path(std::string(runtime_configuration_file) + ".pending-" + std::to_string(pid)),
                      std::move(*rendered)};
  // Clears a leftover of the same name. lstat and unlink both act on the entry itself, so a
  // symbolic link is removed without touching its target.
  if (struct stat st{}; ::lstat(pending.path.c_str(), &st) == 0 && ::unlink(pending.path.c_str()) != 0)
    return kv::files::os_failure(errno);
  if (auto written = kv::files::create_private_file(pending.path, pending.rendered); !written)
    return std::unexpected(written.error());

  if (check == ConfigCheck::run) {
    // Runs on the pending file while the old core still works, so a refused configuration costs no
    // downtime.
    if (auto checked = check_configuration(config_.singBoxPath, pending.path, environment_.check_timeout); !checked) {
      ::unlink(pending.path.c_str());
      return std::unexpected(checked.error());
    }
  }
  return pending;
}

// Must be called before the old core is stopped and the live file replaced, as it copies both the
// file and the run state. An empty optional means nothing was running; an error means the copy
// failed, and the replacement ends with the old core untouched.
Result<std::optional<Engine::Snapshot>> Engine::snapshot_if_running(bool running) {
  if (!running) return std::optional<Snapshot>();
  auto bytes = kv::files::read_file(runtime_path(runtime_configuration_file));
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<Snapshot>(Snapshot{std::move(*bytes), run_state()});
}

// The old core is stopped: the pending file becomes the live one, or the snapshot comes back.
Result<void> Engine::make_pending_live(const PendingFile& pending, const std::string& live,
                                       const std::optional<Snapshot>& snapshot) {
  // rename replaces the live file in one step, so a reader sees either the old text or the new
  // one, not a partial file.
  if (::rename(pending.path.c_str(), live.c_str()) == 0) return {};
  // errno is captured first, because the unlink and the restore below can overwrite it.
  const kv::Error renamed = kv::files::os_error(errno);
  ::unlink(pending.path.c_str());
  if (auto restored = restore_previous(live, snapshot); !restored)
    return kv::fail("configuration replace failed (" + renamed.message + "); rollback failed (" +
                    restored.error().message + ")");
  // The rename error is returned even after a good restore: the old configuration runs again, but
  // the requested one does not.
  return std::unexpected(renamed);
}

Result<void> Engine::spawn_new_core(const std::string& live, const std::optional<Snapshot>& snapshot,
                                    const std::vector<Redaction>& secrets) {
  core_secrets_ = secrets;
  auto spawned = start_core(live);
  if (spawned) return {};
  // start_core may fail with the new file already live, so the restore has to replace that file as
  // well as start the old core.
  if (auto restored = restore_previous(live, snapshot); !restored)
    return kv::fail("sing-box replacement failed (" + spawned.error().message + "); rollback also failed (" +
                    restored.error().message + ")");
  return spawned;
}

// The new core must answer on its controller before the DNS settings follow it; otherwise the
// snapshot comes back.
Result<EngineStatus> Engine::await_ready_and_capture(const std::string& live, const PendingFile& pending,
                                                     const std::optional<Snapshot>& snapshot, std::string_view node_id,
                                                     std::string_view reason,
                                                     std::chrono::steady_clock::time_point started) {
  log_startup_phase("core-readiness", reason, started);
  auto ready = wait_until_ready(environment_.readiness_timeout);
  // Holds the original cause, so that the message after the rollback still names it, whichever of
  // the three steps failed.
  std::string first;
  if (!ready) {
    first = "sing-box startup status failed: " + ready.error().message;
  } else if (!ready->active) {
    first = "sing-box exited during startup";
  } else {
    log_startup_phase("network-capture", reason, started);
    // Uses the text rendered earlier, which is what the renamed live file holds.
    if (auto installed = install_network_settings(pending.rendered); !installed) {
      first = "sing-box startup status failed: " + installed.error().message;
    } else {
      logger_.event("engine", "sing-box process running node=" + std::string(node_id) +
                                  " elapsed_ms=" + milliseconds_since(started));
      return ready;
    }
  }
  if (auto restored = restore_previous(live, snapshot); !restored)
    return kv::fail(first + "; rollback also failed (" + restored.error().message + ")");
  // An error even when the rollback worked, so callers do not save the new envelope as one that
  // started.
  return kv::fail(first);
}

// Stops the core process but does not release the lease, so install_network_settings finds it and
// updates it.
Result<EngineStatus> Engine::stop_for_replacement() {
  if (dns_lease_) logger_.event("network", "preserving temporary macOS DNS service during core replacement");
  return stop_core_process();
}

// The order matters: all that can fail without harm comes first (claims, identity, VPN check,
// render, optional check, snapshot), and the core is stopped only then. The bootstrap must already
// be verified by the caller, as no signature is checked here.
Result<EngineStatus> Engine::replace_verified(const Bootstrap& bootstrap, std::string_view reason, ConfigCheck check,
                                              SameConfiguration same) {
  const auto started = std::chrono::steady_clock::now();
  log_startup_phase("local-status", reason, started);
  auto before = status();
  if (!before) return before;
  // Taken once, before anything changes. It decides the keep_running shortcut, the VPN check, the
  // logged "replacing" value and whether a snapshot is made.
  const bool was_active = before->active;

  auto claims = grant_claims(bootstrap.grant);
  if (!claims) return std::unexpected(claims.error());
  auto identity = kv::helper::configuration_identity(bootstrap, *claims);
  if (!identity) return std::unexpected(identity.error());
  // The identity alone is not enough: it may be that of a core that has since exited, so the core
  // must also be active.
  if (same == SameConfiguration::keep_running && was_active && configuration_identity_ == *identity) return status();

  // Done only for a start from stopped; replacing an active core skips it.
  if (!was_active && config_.blockOtherVpns) {
    log_startup_phase("vpn-conflict-check", reason, started);
    if (auto clear = network_path::ensure_no_connected_vpn(store()); !clear) return std::unexpected(clear.error());
  }

  log_startup_phase("render-policy", reason, started);
  auto pending = write_pending(bootstrap, reason, was_active, check);
  if (!pending) return std::unexpected(pending.error());

  auto snapshot = snapshot_if_running(was_active);
  if (!snapshot) return std::unexpected(snapshot.error());

  // From here the old core is gone; every failure puts the snapshot back.
  if (auto stopped = stop_for_replacement(); !stopped) return stopped;

  const std::string live = runtime_path(runtime_configuration_file);
  if (auto moved = make_pending_live(*pending, live, *snapshot); !moved) return std::unexpected(moved.error());

  log_startup_phase("core-spawn", reason, started);
  if (auto spawned = spawn_new_core(live, *snapshot, bootstrap_secrets(bootstrap)); !spawned)
    return std::unexpected(spawned.error());
  // Set once the new core has been spawned and before the wait, which looks up the managed tag. If
  // the wait fails, restore_previous puts the old state back.
  set_run_state(RunState{bootstrap.node.id, claims->exp, bootstrap.policySha256, *identity,
                         bootstrap.managedOutboundTag, bootstrap_secrets(bootstrap)});

  return await_ready_and_capture(live, *pending, *snapshot, bootstrap.node.id, reason, started);
}

}  // namespace kv::helper
