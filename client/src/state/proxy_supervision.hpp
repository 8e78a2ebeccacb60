// Proxy supervision: the background maintenance that keeps the system traffic proxy on a current
// signed session of the access service, the user's start and stop, and the bookkeeping both share
// (the generation, the remembered configuration, the user's stop and the authority's withdrawal).
//
// Locks: operation_lock (asynchronous) is held while anyone talks to the helper about the proxy;
// maintenance_lock (asynchronous, only ever tried) is held for a whole maintenance pass and taken
// before operation_lock. Elsewhere GitLab access's lock is taken before operation_lock (the
// revocation). Nothing holds operation_lock while it builds a status record: the record's helper
// read (locked_helper_status) takes it itself. The plain locks are held only to copy or replace
// their value. A user start or stop advances `generation` on arrival, before it waits for
// operation_lock; a maintenance pass that sees it move drops its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "app/async_lock.hpp"
#include "app/error.hpp"
#include "kv/poisoning_lock.hpp"
#include "app/runtime.hpp"
#include "commands/access_status.hpp"
#include "proxy/proxy.hpp"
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

  runtime::AsyncLock operation_lock;
  runtime::AsyncLock maintenance_lock;  // only ever tried
  std::atomic<std::uint64_t> generation{0};
  // The configuration the helper runs or has staged, as this application last learned it.
  PoisoningLock<std::optional<proxy::ProxyConfiguration>> configuration;
  PoisoningLock<std::optional<state::Instant>> last_maintenance;  // when the last pass began
  PoisoningLock<bool> stopped_by_user{false};
  std::atomic<bool> revoked{false};  // the authority withdrew the proxy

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

  // proxy::status under operation_lock, held only for the exchange.
  runtime::Task<AppResult<proxy::ProxyStatus>> locked_helper_status();

 private:
  runtime::Task<AppResult<void>> maintain_inner(std::uint64_t noted_generation);
  // Auto-connect: the user did not stop the proxy (a poisoned flag counts as stopped), the device
  // is enrolled and the preference is on, read in this order.
  bool auto_connect();

  const AppContext& context_;
  DeviceIdentity& identity_;
  const IntentsAndUpdates& updates_;
  StatusSource& status_;
};

}  // namespace kv::client
