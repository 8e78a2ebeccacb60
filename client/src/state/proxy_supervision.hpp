// Proxy supervision: the background maintenance that keeps the system traffic proxy on a current
// signed session of the access service, the user's start and stop, and the bookkeeping both share
// (the generation, the remembered configuration, the user's stop and the authority's withdrawal).
//
// Locks, all private: operation_lock_ (asynchronous) is held while anyone talks to the helper about
// the proxy; maintenance_lock_ (asynchronous, only ever tried) is held for a whole maintenance pass
// and taken before operation_lock_. Elsewhere GitLab access's lock is taken before operation_lock_
// (the revocation, through hold_operations). Nothing holds operation_lock_ while it builds a status
// record: the record's helper read (locked_helper_status) takes it itself. The plain locks are held
// only to copy or replace their value. A user start or stop advances the generation on arrival,
// before it waits for operation_lock_; a maintenance pass or an authority's stop that sees it move
// drops its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/async_lock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/poisoning_lock.hpp"
#include "proxy/proxy.hpp"
#include "state/access_status.hpp"
#include "state/app_context.hpp"
#include "state/device_identity.hpp"
#include "state/intents_updates.hpp"

namespace kv::client {

class ProxySupervision {
 public:
  ProxySupervision(const AppContext& context, DeviceIdentity& identity, const IntentsAndUpdates& updates,
                   StatusSource& status);
  ProxySupervision(const ProxySupervision&) = delete;
  ProxySupervision& operator=(const ProxySupervision&) = delete;

  // One maintenance pass: keeps the proxy on a current signed session of the access service when
  // the user wants it on automatically, and stops it when the authority withdrew it. Returns at
  // once when another pass runs. Never overrides a user start or stop that came in between.
  runtime::Task<AppResult<void>> maintain();
  // A pass when the last one began at least 5 s ago in the start-up window, 60 s after it.
  runtime::Task<AppResult<void>> maintain_if_due();
  // The user's start: from the helper's cached bootstrap, else with a fresh session (unless
  // signed deployments manage the proxy). The user's stop: the helper, then its launcher.
  runtime::Task<AppResult<AccessStatus>> start();
  runtime::Task<AppResult<AccessStatus>> stop();

  // The remembered configuration, or the identity of the helper's current one.
  proxy::ProxyConfiguration configuration_cursor(const proxy::ProxyStatus& status);
  void remember_configuration(const proxy::ProxyStatus& status);

  // proxy::status under operation_lock_, held only for the exchange.
  runtime::Task<AppResult<proxy::ProxyStatus>> locked_helper_status();

  // The helper's status and the generation it was read in, both under operation_lock_: what a
  // later stop_for_authority checks against.
  struct NotedStatus {
    proxy::ProxyStatus status;
    std::uint64_t generation = 0;
  };
  runtime::Task<AppResult<NotedStatus>> noted_helper_status();
  // The access service withdrew the proxy or its node: the withdrawal is remembered and the proxy
  // stopped, unless the user or a new configuration changed it since `noted` was read (then
  // nothing is done). Holds operation_lock_ for the check and the stop.
  runtime::Task<AppResult<void>> stop_for_authority(const NotedStatus& noted);
  // The access service said whether this device may use the proxy (a deployment notice): a
  // withdrawal keeps starts from the helper's cached bootstrap off until it allows it again.
  void note_authority(bool can_proxy);

  // The user's stop, kept while no start came: a poisoned flag counts as stopped.
  bool stopped_by_user();
  // The proxy stays off until the user starts it (the registration is gone).
  void mark_stopped_by_user();
  // operation_lock_ for a change that crosses owners (the revocation), held until the guard goes.
  runtime::Task<runtime::AsyncLock::Guard> hold_operations();

 private:
  friend struct kv::testing::StateProbe;

  runtime::Task<AppResult<void>> maintain_inner(std::uint64_t noted_generation);
  // Auto-connect: the user did not stop the proxy (a poisoned flag counts as stopped), the device
  // is enrolled and the preference is on, read in this order.
  bool auto_connect();
  // The helper's stop (it may wait for the launcher for up to 20 s) on the blocking pool, so the
  // one event thread stays free while the operation lock is held.
  runtime::Task<AppResult<proxy::ProxyStatus>> stop_helper() const;

  const AppContext& context_;
  DeviceIdentity& identity_;
  const IntentsAndUpdates& updates_;
  StatusSource& status_;

  runtime::AsyncLock operation_lock_;
  runtime::AsyncLock maintenance_lock_;  // only ever tried
  std::atomic<std::uint64_t> generation_{0};
  // The configuration the helper runs or has staged, as this application last learned it.
  PoisoningLock<std::optional<proxy::ProxyConfiguration>> configuration_;
  PoisoningLock<std::optional<state::Instant>> last_maintenance_;  // when the last pass began
  PoisoningLock<bool> stopped_by_user_{false};
  std::atomic<bool> revoked_{false};  // the authority withdrew the proxy
};

}  // namespace kv::client
