// The intents and updates the application keeps for later: the admin sign-in and GitLab web
// sign-in intents a deep link queued for the page, the application-update monitor, and the cursor
// of the signed-deployment long poll.
//
// Each slot is a private plain lock held only to replace, take or copy its value; none is ever held
// with another lock. The monitor guards itself.
#pragma once

#include <optional>
#include <string>

#include "kv/poisoning_lock.hpp"
#include "state/app_context.hpp"
#include "state/deployment_poll.hpp"
#include "updates/update_policy.hpp"

namespace kv::client {

class IntentsAndUpdates {
 public:
  explicit IntentsAndUpdates(const AppContext& context);
  IntentsAndUpdates(const IntentsAndUpdates&) = delete;
  IntentsAndUpdates& operator=(const IntentsAndUpdates&) = delete;

  update_policy::Monitor update_policy;  // guards itself

  // A later intent replaces one not yet taken; taking empties the slot (none from a poisoned one).
  void queue_admin_intent(std::string intent);
  void queue_gitlab_web_intent(std::string intent);
  std::optional<std::string> take_admin_intent();
  std::optional<std::string> take_gitlab_web_intent();

  // The deployment long poll's cursor, handed to the one module that reads and advances it
  // (deployment_poll::wait_for_client_update, from the configuration-push watcher).
  PoisoningLock<deployment_poll::Cursor>& deployment_cursor() { return deployment_cursor_; }

 private:
  friend struct kv::testing::StateProbe;

  PoisoningLock<std::optional<std::string>> admin_intent_;
  PoisoningLock<std::optional<std::string>> gitlab_web_intent_;
  PoisoningLock<deployment_poll::Cursor> deployment_cursor_;
};

}  // namespace kv::client
