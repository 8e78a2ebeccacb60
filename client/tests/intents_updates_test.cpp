// The intent slots of the intents-and-updates owner, on a context of its own.
#include "state/intents_updates.hpp"

#include <string>

#include <gtest/gtest.h>

#include "context_support.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

class IntentSlots : public ContextHarness {};

TEST_F(IntentSlots, KeepTheLatestAndAreIndependent) {
  IntentsAndUpdates& slots = updates();
  const std::string first(43, 'a'), second(43, 'b'), web(43, 'c');
  slots.queue_admin_intent(first);
  slots.queue_admin_intent(second);
  slots.queue_gitlab_web_intent(web);
  EXPECT_EQ(slots.take_admin_intent(), second);
  EXPECT_EQ(slots.take_admin_intent(), std::nullopt);
  EXPECT_EQ(slots.take_gitlab_web_intent(), web);
  EXPECT_EQ(slots.take_gitlab_web_intent(), std::nullopt);

  // A poisoned slot drops what is queued and yields nothing; the other slot works on.
  poison(probe(slots).admin_intent);
  slots.queue_admin_intent(first);
  EXPECT_EQ(slots.take_admin_intent(), std::nullopt);
  slots.queue_gitlab_web_intent(web);
  EXPECT_EQ(slots.take_gitlab_web_intent(), web);
}

TEST_F(IntentSlots, ATakenIntentIsGoneAndTheNewestWins) {
  IntentsAndUpdates& slots = updates();
  const std::string good_intent = "Ab3-_" + std::string(38, 'x');
  EXPECT_FALSE(slots.take_gitlab_web_intent());
  slots.queue_gitlab_web_intent("first");
  slots.queue_gitlab_web_intent(good_intent);
  EXPECT_EQ(slots.take_gitlab_web_intent(), good_intent);
  EXPECT_FALSE(slots.take_gitlab_web_intent());
}

}  // namespace
}  // namespace kv::client
