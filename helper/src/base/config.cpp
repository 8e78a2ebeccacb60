/*
 * Loads the helper's settings from a JSON file and refuses them at the first check that fails. The
 * loader looks at the path itself, reads a bounded number of bytes and parses them, then checks
 * paths and log limits, the metrics address, the socket's place and the user id, in that order.
 * Later checks lean on earlier ones, so the order matters.
 */
#include "base/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/socket_address.hpp"
#include "kv/files.hpp"

namespace kv::helper {
namespace {

constexpr std::size_t max_config_bytes = 1024 * 1024;

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The path's components without empty and "." ones; ".." is kept as written.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs once more when `start` equals the size, where substr is still valid and gives an empty
  // part, so a trailing separator adds nothing: "/run/./kv/" yields run and kv.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The first key the combined check refuses, with why ("signingPublicKeyFile /k.pem: No such file
// or directory (os error 2)"); empty when it passes.
std::string combined_check_problem(const Config& c) {
  const std::pair<const char*, const std::string*> paths[] = {{"singBoxPath", &c.singBoxPath},
                                                              {"signingPublicKeyFile", &c.signingPublicKeyFile},
                                                              {"runtimeDirectory", &c.runtimeDirectory},
                                                              {"stateDirectory", &c.stateDirectory},
                                                              {"logFile", &c.logFile}};
  for (const auto& [key, path] : paths)
    if (!is_absolute(*path)) return std::string(key) + " \"" + *path + "\" is not an absolute path";
  struct stat st {};
  // stat follows links, so a link to a regular key file passes, unlike the configuration file
  // itself, which load examines with lstat.
  if (::stat(c.signingPublicKeyFile.c_str(), &st) != 0)
    return "signingPublicKeyFile " + c.signingPublicKeyFile + ": " + kv::files::os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return "signingPublicKeyFile " + c.signingPublicKeyFile + ": not a regular file";
  if (c.maxLogBytes < 1'048'576 || c.maxLogBytes > 104'857'600)
    return "maxLogBytes " + std::to_string(c.maxLogBytes) + " is not from 1048576 to 104857600";
  if (c.maxLogFiles < 1 || c.maxLogFiles > 10)
    return "maxLogFiles " + std::to_string(c.maxLogFiles) + " is not from 1 to 10";
  return {};
}

}  // namespace

bool parent_is(std::string_view child, std::string_view directory) {
  if (!is_absolute(child) || !is_absolute(directory)) return false;
  auto child_parts = components(child);
  // The root has no components; without this return, pop_back would run on an empty vector, which
  // is undefined.
  if (child_parts.empty()) return false;
  child_parts.pop_back();
  // "/run/kv/h.sock" loses its last part and matches "/run/kv/"; a socket one level deeper does
  // not.
  return child_parts == components(directory);
}

kv::Result<Config> Config::load(const std::string& path, std::string* why) {
  // Only failures reported through here fill `why`; the other checks return their own error and
  // leave it untouched.
  const auto invalid = [&](const std::string& problem) {
    if (why) *why = "helper configuration " + path + ": " + problem;
    return kv::fail("invalid helper configuration");
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kv::files::os_failure(path, errno);
  if (!S_ISREG(st.st_mode)) return kv::fail("helper configuration must be a regular file");

  // Read through a descriptor that refuses a link and anything but a regular file, so what is
  // read is what was looked at, and never more than a configuration can be.
  auto read = kv::files::read_bounded(path, max_config_bytes, kv::files::Links::Refuse);
  if (!read) return kv::fail(path + ": " + read.error().message);
  // Checked again because the path may have been replaced between lstat and the open.
  if (read->refused == kv::files::Refusal::NotRegularFile)
    return kv::fail("helper configuration must be a regular file");
  if (read->refused == kv::files::Refusal::TooLarge)
    return invalid("larger than " + std::to_string(max_config_bytes) + " bytes");
  auto config = kv::json::read_text<Config>(read->bytes);
  if (!config) return std::unexpected(config.error());

  if (auto problem = combined_check_problem(*config); !problem.empty()) return invalid(problem);
  auto metrics = SocketAddress::parse(config->metricsListenAddress);
  if (!metrics) return std::unexpected(metrics.error());
  // Port 0 names no fixed port, since binding to it lets the system choose one, so it is refused
  // along with non-loopback addresses.
  if (!metrics->is_loopback() || metrics->port == 0) return kv::fail("metrics controller must use a loopback address");
  // runtimeDirectory is already known to be absolute here; socketPath was not among the paths
  // checked earlier, and parent_is refuses a relative one.
  if (!parent_is(config->socketPath, config->runtimeDirectory)) return kv::fail("invalid helper socket configuration");
  if (config->allowedUid == 0) return kv::fail("invalid helper allowed uid");
  return config;
}

}  // namespace kv::helper
