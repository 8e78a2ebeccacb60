// The client's tests use the shared test support under their own namespace.
#pragma once

#include <string>

#include "../../common/tests/temp_dir.hpp"
#include "kv/settings.hpp"

namespace kv::client::testing {

using kv::test::mode_of;
using kv::test::read_all;
using kv::test::TempDir;
using kv::test::write_all;

// The GitLab host name the client is built for.
inline const std::string host(kv::settings::gitlab_host);

}  // namespace kv::client::testing
