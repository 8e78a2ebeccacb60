// Enrolment and identity: the device's permissions at the access service (a short-lived cache in
// front of the request), the periodic renewal of the identity certificate, the enrolment commands,
// the confirmation of a GitLab web sign-in intent, and the removal of the local registration.
//
// permissions_cache and last_check are plain locks held only to copy or replace their value.
// `lock` (asynchronous) serialises certificate checks; it is held across the permission request
// and the renewal and never together with another asynchronous lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async_lock.hpp"
#include "app/error.hpp"
#include "kv/poisoning_lock.hpp"
#include "app/runtime.hpp"
#include "commands/access_status.hpp"
#include "service/device_api_types.hpp"
#include "state/app_context.hpp"
#include "state/intents_updates.hpp"

namespace kv::client {

class DeviceIdentity {
 public:
  DeviceIdentity(const AppContext& context, const IntentsAndUpdates& updates, StatusSource& status);
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  PoisoningLock<std::optional<std::pair<state::Instant, device_api::DevicePermissions>>> permissions_cache;
  runtime::AsyncLock lock;
  PoisoningLock<std::optional<state::Instant>> last_check;  // the last completed certificate check

  // The device permissions: from the cache while younger than 10 s unless forced, else requested;
  // an unforced failed request falls back to a cached record.
  runtime::Task<AppResult<device_api::DevicePermissions>> device_permissions(bool force);

  // Asks the access service at most every 6 h whether the identity certificate must be renewed,
  // and renews it for the device key when it must.
  runtime::Task<AppResult<void>> maintain_certificate_if_due();

  runtime::Task<AppResult<AccessStatus>> begin_enrollment();
  runtime::Task<AppResult<AccessStatus>> complete_enrollment();
  runtime::Task<AppResult<AccessStatus>> cancel_enrollment();

  // Confirms a GitLab web sign-in intent to the access service.
  runtime::Task<AppResult<AccessStatus>> complete_gitlab_web_intent(std::string intent);

  // Deletes the device directory and the join-request files; the failure texts in that order.
  static std::vector<std::string> remove_registration(const config::AppPaths& paths);

 private:
  const AppContext& context_;
  const IntentsAndUpdates& updates_;
  StatusSource& status_;
};

}  // namespace kv::client
