/*
 * Builds the text of the desktop entry and writes or deletes it under the user's home. configure()
 * finds the home and its entry path, then leaves the file work to configure_entry(), which takes
 * the path directly.
 */
#include "desktop/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/app_paths.hpp"
#include "base/plain_file.hpp"
#include "desktop/app_config.hpp"
#include "kv/user_dirs.hpp"

namespace kv::client::autostart {

// The text is built once and kept in a static, so the returned view stays valid.
std::string_view desktop_entry() {
  // Started without arguments: a login start carries no deep link.
  static const std::string entry = [] {
    const app_config::Identity identity;
    return "[Desktop Entry]\nType=Application\nName=" + std::string(identity.product_name) +
           "\nComment=" + std::string(identity.description) + "\nExec=" + std::string(installed_program) +
           "\nIcon=" + std::string(identity.package_name) + "\nTerminal=false\n";
  }();
  return entry;
}

std::filesystem::path entry_path(const std::filesystem::path& home) {
  return kv::user_dirs::places(home).autostart_entry;
}

AppResult<void> configure(bool enabled) {
  auto home = app_paths::home_directory();
  if (!home) return std::unexpected(home.error());
  return configure_entry(entry_path(*home), enabled);
}

AppResult<void> configure_entry(const std::filesystem::path& file, bool enabled) {
  if (!enabled) {
    // unlink removes a symbolic link itself, not its target.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(error::io_errno(errno));
    return {};
  }
  std::error_code ec;
  // An existing folder is no error here, so enabling again simply rewrites the entry.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(error::io(ec));
  return plain_file::write_private_in_place(file, desktop_entry());
}

}  // namespace kv::client::autostart
