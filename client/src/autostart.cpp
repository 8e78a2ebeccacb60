#include "autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config.hpp"
#include "kv/files.hpp"

namespace kv::client::autostart {

namespace {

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

AppResult<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error::io_errno(errno));
  if (auto written = kv::files::write_all(fd, bytes); !written) {
    ::close(fd);
    return std::unexpected(error::io_errno(written.error()));
  }
  if (::close(fd) != 0) return std::unexpected(error::io_errno(errno));
  return {};
}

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
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(error::io(ec));
  if (auto written = write_whole(file, plist); !written) return written;
  if (::chmod(file.c_str(), 0600) != 0) return std::unexpected(error::io_errno(errno));
  return {};
}

}  // namespace kv::client::autostart
