#include "platform/executable_path.hpp"

#include <system_error>

#include "kv/fs_util.hpp"

namespace kv::helper::platform::executable_path {

kv::Result<std::filesystem::path> current() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return kv::fs_util::errno_failure(error.value());
  return path;
}

}  // namespace kv::helper::platform::executable_path
