// Enrolment and identity: the device's permissions at the access service (a short-lived cache in
// front of the request), the periodic renewal of the identity certificate, the enrolment commands,
// the confirmation of a GitLab web sign-in intent, and the removal of the local registration.
//
// Its locks are private: permissions_cache_ and last_check_ are plain locks held only to copy or
// replace their value; lock_ (asynchronous) serialises certificate checks, is held across the
// permission request and the renewal and never together with another asynchronous lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async_lock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/poisoning_lock.hpp"
#include "service/device_api_types.hpp"
#include "state/access_status.hpp"
#include "state/app_context.hpp"
#include "state/intents_updates.hpp"

namespace kv::client {

class DeviceIdentity {
 public:
  DeviceIdentity(const AppContext& context, const IntentsAndUpdates& updates, StatusSource& status);
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  // The device permissions: from the cache while younger than 10 s unless forced, else requested;
  // an unforced failed request falls back to a cached record.
  runtime::Task<AppResult<device_api::DevicePermissions>> device_permissions(bool force);
  // The cached record however old, without a request; none when none is cached (or the cache is
  // poisoned).
  std::optional<device_api::DevicePermissions> cached_permissions();
  // Drops the cached record: the next read asks the access service (the registration is gone).
  void forget_permissions();

  // Asks the access service at most every 6 h whether the identity certificate must be renewed,
  // and renews it for the device key when it must.
  runtime::Task<AppResult<void>> maintain_certificate_if_due();

  runtime::Task<AppResult<AccessStatus>> begin_enrollment();
  runtime::Task<AppResult<AccessStatus>> complete_enrollment();
  runtime::Task<AppResult<AccessStatus>> cancel_enrollment();

  // Confirms a GitLab web sign-in intent to the access service.
  runtime::Task<AppResult<AccessStatus>> complete_gitlab_web_intent(std::string intent);

  // Deletes the device directory and the join-request files; the failure texts in that order.
  static std::vector<std::string> remove_registration(const app_paths::AppPaths& paths);

 private:
  friend struct kv::testing::StateProbe;

  const AppContext& context_;
  const IntentsAndUpdates& updates_;
  StatusSource& status_;

  PoisoningLock<std::optional<std::pair<state::Instant, device_api::DevicePermissions>>> permissions_cache_;
  runtime::AsyncLock lock_;
  PoisoningLock<std::optional<state::Instant>> last_check_;  // the last completed certificate check
};

}  // namespace kv::client
