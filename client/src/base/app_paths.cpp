/*
 * Derives the application's paths from the home directory and the XDG variables, and tells whether
 * the device is enrolled. discover checks the home first, then creates the application directory
 * and names the files inside it; is_enrolled later looks into the device directory of that result.
 */
#include "base/app_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kv::client::app_paths {

AppResult<std::filesystem::path> home_directory(std::optional<std::string_view> home_value) {
  // The empty test has to precede front(), which is undefined on an empty view.
  if (!home_value || home_value->empty() || home_value->front() != '/') return error::fail("无法确定当前用户目录");
  return std::filesystem::path(*home_value);
}

AppResult<std::filesystem::path> home_directory() {
  const char* value = std::getenv("HOME");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return home_directory(value ? std::optional<std::string_view>(value) : std::nullopt);
}

AppResult<AppPaths> AppPaths::discover() {
  const char* value = std::getenv("HOME");
  return discover(value ? std::optional<std::string_view>(value) : std::nullopt);
}

AppResult<AppPaths> AppPaths::discover(std::optional<std::string_view> home_value,
                                       const kv::user_dirs::XdgVariables& variables) {
  auto home = home_directory(home_value);
  if (!home) return std::unexpected(home.error());
  const auto places = kv::user_dirs::places(*home, variables);
  AppPaths paths;
  paths.app_dir = places.app_dir;
  paths.device_dir = places.device_dir;
  paths.log_dir = places.log_dir;

  std::error_code ec;
  // Missing parents are created too. The device and log directories are only named, not created.
  std::filesystem::create_directories(paths.app_dir, ec);
  if (ec) return std::unexpected(error::io(ec));
  // Applied on every start, so a directory that already existed with wider permissions is narrowed
  // to its owner as well.
  if (::chmod(paths.app_dir.c_str(), 0700) != 0) return std::unexpected(error::io_errno(errno));

  paths.git_config_recovery = paths.app_dir / "git-config-recovery.json";
  paths.join_request = paths.app_dir / "join-request.json";
  paths.join_request_draft_id = paths.app_dir / "join-request-draft-id";
  paths.legacy_client_migrated = paths.app_dir / "legacy-client-migrated.json";
  paths.launch_at_login = paths.app_dir / "launch-at-login";
  paths.proxy_auto_connect = paths.app_dir / "proxy-auto-connect";
  return paths;
}

bool AppPaths::is_enrolled() const {
  // Asked by every status record: the names are joined as text, which costs far less than a path.
  std::string file = device_dir.native();
  if (!file.empty() && file.back() != '/') file.push_back('/');
  // Marks where the names begin: "/a/dev" becomes "/a/dev/" with length 7, and each round cuts
  // back to 7 before appending the next name.
  const std::size_t dir_length = file.size();
  for (std::string_view name : {"device-identity-chain.crt", "device-key.pem", "device.conf"}) {
    file.resize(dir_length);
    file.append(name);
    struct stat st {};
    // Any stat failure, even a denied search of the directory, counts as not enrolled.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

}  // namespace kv::client::app_paths
