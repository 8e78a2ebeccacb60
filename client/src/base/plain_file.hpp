// Files written whole in place rather than through the private atomic write: the login item's
// autostart entry, the preference switches and files that live for one operation only. Blocking;
// no lock (callers serialise writes to one path).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace kv::client::plain_file {

// Creates the file or cuts it to zero length, writes all bytes, sets its permission to 0600 (also
// when it existed before with another one) and closes it. A symbolic link at the path is refused.
// Failures are Io errors.
AppResult<void> write_private_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kv::client::plain_file
