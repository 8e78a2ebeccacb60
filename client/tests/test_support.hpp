// The client's tests use the shared test support under their own namespace.
#pragma once

#include "../../common/tests/temp_dir.hpp"

namespace kv::client::testing {

using kv::test::mode_of;
using kv::test::read_all;
using kv::test::TempDir;
using kv::test::write_all;

}  // namespace kv::client::testing
