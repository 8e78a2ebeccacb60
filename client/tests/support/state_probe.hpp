// Test access to the private state of the desktop application's owners: set up a cache, poison a
// lock, hold a lock, read a flag, without an operation of the product for each. probe(owner) gives
// references to the owner's members under their names without the trailing underscore.
#pragma once

#include "state/state.hpp"

namespace kv::testing {

struct StateProbe {
  struct Proxy {
    decltype(client::ProxySupervision::operation_lock_)& operation_lock;
    decltype(client::ProxySupervision::maintenance_lock_)& maintenance_lock;
    decltype(client::ProxySupervision::generation_)& generation;
    decltype(client::ProxySupervision::configuration_)& configuration;
    decltype(client::ProxySupervision::last_maintenance_)& last_maintenance;
    decltype(client::ProxySupervision::stopped_by_user_)& stopped_by_user;
    decltype(client::ProxySupervision::revoked_)& revoked;
  };
  struct Gitlab {
    decltype(client::GitlabAccess::session_)& session;
    decltype(client::GitlabAccess::access_)& access;
    decltype(client::GitlabAccess::lock_)& lock;
    decltype(client::GitlabAccess::last_check_)& last_check;
  };
  struct Identity {
    decltype(client::DeviceIdentity::permissions_cache_)& permissions_cache;
    decltype(client::DeviceIdentity::lock_)& lock;
    decltype(client::DeviceIdentity::last_check_)& last_check;
  };
  struct Intents {
    decltype(client::IntentsAndUpdates::admin_intent_)& admin_intent;
    decltype(client::IntentsAndUpdates::gitlab_web_intent_)& gitlab_web_intent;
  };
  struct Builder {
    decltype(client::StatusBuilder::network_mode_)& network_mode;
  };
  struct App {
    decltype(client::AppState::last_status_report_)& last_status_report;
  };

  static Proxy of(client::ProxySupervision& o) {
    return {o.operation_lock_,   o.maintenance_lock_, o.generation_, o.configuration_,
            o.last_maintenance_, o.stopped_by_user_,  o.revoked_};
  }
  static Gitlab of(client::GitlabAccess& o) { return {o.session_, o.access_, o.lock_, o.last_check_}; }
  static Identity of(client::DeviceIdentity& o) { return {o.permissions_cache_, o.lock_, o.last_check_}; }
  static Intents of(client::IntentsAndUpdates& o) { return {o.admin_intent_, o.gitlab_web_intent_}; }
  static Builder of(client::StatusBuilder& o) { return {o.network_mode_}; }
  static App of(client::AppState& o) { return {o.last_status_report_}; }
};

template <class Owner>
auto probe(Owner& owner) {
  return StateProbe::of(owner);
}

}  // namespace kv::testing
