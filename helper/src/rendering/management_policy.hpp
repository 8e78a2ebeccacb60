// Keeps the device's traffic to its managing services off the proxy node: a direct outbound, a
// route rule and a DNS rule for the built-in management hosts, resolved through a DNS server of the
// signed policy that is reached directly by IP address. Pure, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper::management_policy {

inline constexpr const char* management_outbound_tag = "access-management-direct";

// The management hosts of this build, in their configured order.
std::vector<std::string> management_hosts();

// Adds the management outbound and rules to a document that has a `dns` member; leaves one without
// it unchanged. On error the document is left exactly as it was. Idempotent.
Result<void> adapt(json::Json& config);

}  // namespace kv::helper::management_policy
