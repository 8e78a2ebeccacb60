// The intents and updates the application keeps for later: the admin sign-in and GitLab web
// sign-in intents a deep link queued for the page, the application-update monitor, and the cursor
// of the signed-deployment long poll.
//
// Each slot is a plain lock held only to replace, take or copy its value; none is ever held with
// another lock. The monitor guards itself.
#pragma once

#include <optional>
#include <string>

#include "kv/poisoning_lock.hpp"
#include "proxy/deployment_poll.hpp"
#include "state/app_context.hpp"
#include "updates/update_policy.hpp"

namespace kv::client {

class IntentsAndUpdates {
 public:
  explicit IntentsAndUpdates(const AppContext& context);
  IntentsAndUpdates(const IntentsAndUpdates&) = delete;
  IntentsAndUpdates& operator=(const IntentsAndUpdates&) = delete;

  update_policy::Monitor update_policy;
  PoisoningLock<std::optional<std::string>> admin_intent;
  PoisoningLock<std::optional<std::string>> gitlab_web_intent;
  PoisoningLock<deployment_poll::Cursor> deployment_cursor;

  // A later intent replaces one not yet taken; taking empties the slot (none from a poisoned one).
  void queue_admin_intent(std::string intent);
  void queue_gitlab_web_intent(std::string intent);
  std::optional<std::string> take_admin_intent();
  std::optional<std::string> take_gitlab_web_intent();
};

}  // namespace kv::client
