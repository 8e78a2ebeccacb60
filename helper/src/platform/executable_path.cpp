/*
 * Reads the link with the `error_code` overload, so a failure comes back as an error result
 * instead of an exception.
 */
#include "platform/executable_path.hpp"

#include <system_error>

#include "kv/files.hpp"

namespace kv::helper::platform::executable_path {

kv::Result<std::filesystem::path> current() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return kv::files::os_failure(error.value());
  return path;
}

}  // namespace kv::helper::platform::executable_path
