/*
 * Writes or deletes one fixed launchd property list below the user's home. The overload without a
 * home looks it up and passes it to the other, which does the file work.
 */
#include "autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include "config.hpp"
#include "plain_file.hpp"

namespace kv::client::autostart {

namespace {

// The Label here repeats the constant that names the file, so the two must change together.
// RunAtLoad starts the program when the agent is loaded at login; with KeepAlive false, launchd
// does not start it again after the user quits.
constexpr std::string_view plist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>cn.kestrelvane.access</string>\n"
    "  <key>ProgramArguments</key>\n"
    "  <array>\n"
    "    <string>/Applications/Kestrelvane Vevavu.app/Contents/MacOS/kestrelvane-access</string>\n"
    "  </array>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>KeepAlive</key><false/>\n"
    "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
    "  <key>ProcessType</key><string>Interactive</string>\n"
    "  <key>StandardOutPath</key><string>/dev/null</string>\n"
    "  <key>StandardErrorPath</key><string>/dev/null</string>\n"
    "</dict>\n"
    "</plist>\n";

}  // namespace

std::string_view property_list() { return plist; }

std::filesystem::path agent_path(const std::filesystem::path& home) {
  return home / "Library/LaunchAgents" / (std::string(label) + ".plist");
}

AppResult<void> configure(bool enabled) {
  auto home = config::home_directory();
  if (!home) return std::unexpected(home.error());
  return configure(*home, enabled);
}

AppResult<void> configure(const std::filesystem::path& home, bool enabled) {
  auto file = agent_path(home);
  if (!enabled) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(error::io_errno(errno));
    return {};
  }
  std::error_code ec;
  // An existing directory is no failure, so the error code is tested rather than the returned
  // flag, which is false in that case.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(error::io(ec));
  // Written even when a file is already there, so a list with outdated content is replaced.
  return plain_file::write_private_in_place(file, plist);
}

}  // namespace kv::client::autostart
