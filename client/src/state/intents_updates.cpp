/*
 * Passes each kind of sign-in intent through its own one-place slot, where a single replace both
 * reads and empties, so two takers cannot get the same intent.
 */
#include "state/intents_updates.hpp"

#include <utility>

namespace kv::client {

IntentsAndUpdates::IntentsAndUpdates(const AppContext& context)
    : update_policy(context.paths, context.environment.update_policy) {}

void IntentsAndUpdates::queue_admin_intent(std::string intent) { (void)admin_intent_.replace(std::move(intent)); }
void IntentsAndUpdates::queue_gitlab_web_intent(std::string intent) {
  (void)gitlab_web_intent_.replace(std::move(intent));
}

std::optional<std::string> IntentsAndUpdates::take_admin_intent() {
  auto taken = admin_intent_.replace(std::nullopt);
  // The test asks whether the lock was usable, not whether an intent waited: an empty slot passes
  // it and yields its own nullopt.
  return taken ? std::move(*taken) : std::nullopt;
}

std::optional<std::string> IntentsAndUpdates::take_gitlab_web_intent() {
  auto taken = gitlab_web_intent_.replace(std::nullopt);
  return taken ? std::move(*taken) : std::nullopt;
}

}  // namespace kv::client
