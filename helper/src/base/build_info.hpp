// The build information built into the helper: one JSON document recording what this build was made
// with. The helper reads `singBoxVersion` and `runtimeVersion` from it. Constant; thread-safe.
#pragma once

#include <string_view>

namespace kv::helper {

std::string_view build_information();

}  // namespace kv::helper
