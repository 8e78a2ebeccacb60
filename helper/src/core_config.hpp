// Rewrites a signed policy written in legacy sing-box forms into the forms the current sing-box
// accepts, refusing every legacy form without an exact equivalent with a message that names it.
// Pure functions over the caller's document, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper::core_config {

// Server tag -> legacy per-server strategy, filled while legacy DNS servers are converted.
using StrategyTable = std::map<std::string, json::Json>;

// Migrates a copy and moves it into `config` only when the whole migration succeeds; on error the
// document is left exactly as it was.
Result<void> migrate_ipv4_compatibility(json::Json& config);

// The migration itself, on the document it is given (which it may leave half changed on error).
Result<void> migrate_inner(json::Json& config);

// Copies a legacy server strategy onto a DNS rule (and its nested rules) that routes to it.
void apply_strategy(json::Json& rule, const StrategyTable& strategies);

// Removes per-rule strategies equal to the global one; refuses one that differs.
Result<void> remove_inherited_dns_strategy(json::Json& rule, const json::Json& global_strategy);

// Whether a DNS rule filters on addresses (`ip_cidr`, `ip_is_private`, `ip_accept_any`), nested
// rules included.
bool has_dns_address_filter(const json::Json& rule);

// True for the members of a DNS rule that say what to do rather than what to match.
bool dns_action_field(std::string_view name);

}  // namespace kv::helper::core_config
