// The sing-box configuration the helper runs, rendered from a verified bootstrap
// (`render_sing_box`), and the rewriting of a signed policy written in legacy sing-box forms into
// the forms the current sing-box accepts, refusing every legacy form without an exact equivalent
// with a message that names it. Pure functions over their inputs, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/json.hpp"
#include "signing/bootstrap.hpp"

namespace kv::helper {

// The controller address of a core started only to check a configuration, never one that serves.
inline constexpr std::string_view check_controller = "127.0.0.1:17446";

// The configuration file's bytes for a verified bootstrap: the managed outbound filled from the
// node, credential and grant, the helper's local settings (cache file, controller address and
// secret) set, then migrated and adapted. Compact JSON with sorted keys; the same inputs always
// give the same bytes. Reads and writes no file.
Result<std::string> render_sing_box(const Bootstrap& bootstrap, const std::string& cache_file,
                                    std::string_view controller_address, std::string_view controller_secret);

// Whether a Naive `udp_over_tcp` member (nullptr when absent) switches UDP over TCP on in a form
// whose meaning is fixed: true, or an object with `enabled` true and a `version` of 0 to 2.
bool udp_over_tcp_enabled(const json::Json* value);

}  // namespace kv::helper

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
