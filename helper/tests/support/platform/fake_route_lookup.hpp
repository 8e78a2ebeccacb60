// A route lookup for tests that answers from a table and records every call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/route_lookup.hpp"

namespace kv::helper::platform::route_lookup {

class FakeRouteLookup final : public RouteLookup {
 public:
  // Answers by (target, ipv6 flag); an unknown target fails with "cannot verify captured route to".
  std::map<std::pair<std::string, bool>, kv::Result<std::string>> answers;
  std::vector<std::pair<std::string, bool>> calls;

  kv::Result<std::string> interface(std::string_view target, bool ipv6) override;
};

}  // namespace kv::helper::platform::route_lookup
