// The client's own test support beside the shared one (common/tests/temp_dir.hpp).
#pragma once

#include <string>

#include "../../common/tests/temp_dir.hpp"
#include "kv/settings.hpp"

namespace kv::testing {

// The GitLab host name the client is built for.
inline const std::string host(kv::settings::gitlab_host);

}  // namespace kv::testing
