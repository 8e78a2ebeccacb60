// The names of the files the helper keeps in its state directory that more than one part of it
// touches: the engine's signed caches and the deployments' records, which a runtime update's
// rollback snapshot also copies. Constants only.
#pragma once

#include <string_view>

namespace kv::helper {

inline constexpr std::string_view signed_bootstrap_file = "signed-bootstrap.json";
inline constexpr std::string_view pending_bootstrap_file = "pending-bootstrap.json";
inline constexpr std::string_view core_cache_file = "sing-box-cache.db";

inline constexpr std::string_view activating_deployment_file = "activating-deployment.json";
inline constexpr std::string_view applied_deployment_file = "applied-deployment.json";

}  // namespace kv::helper
