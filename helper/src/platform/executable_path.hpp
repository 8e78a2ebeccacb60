// The path of the running program's own file (what the launcher's directory is taken from).
// Reads the kernel's record of this process (/proc/self/exe) on Linux. Any thread.
#pragma once

#include <filesystem>

#include "kv/error.hpp"

namespace kv::helper::platform::executable_path {

// The absolute path of this process's executable file, or the system's error.
kv::Result<std::filesystem::path> current();

}  // namespace kv::helper::platform::executable_path
