/*
 * Looks up the exact pair of target text and IPv6 flag, recording the call first so that failed
 * lookups appear too.
 */
#include "platform/fake_route_lookup.hpp"

namespace kv::helper::platform::route_lookup {

kv::Result<std::string> FakeRouteLookup::interface(std::string_view target, bool ipv6) {
  calls.emplace_back(std::string(target), ipv6);
  const auto found = answers.find({std::string(target), ipv6});
  if (found == answers.end()) return kv::fail("cannot verify captured route to " + std::string(target));
  return found->second;
}

}  // namespace kv::helper::platform::route_lookup
