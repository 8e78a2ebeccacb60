// The helper's configuration record and its loader. The file is written by the installation and
// only read here, once per process; copies are independent values, safe to hand to any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "kv/error.hpp"
#include "kv/json_record.hpp"

namespace kv::helper {

struct Config {
  std::string socketPath;
  std::uint32_t allowedUid = 0;
  std::string singBoxPath;
  std::string signingPublicKeyFile;
  std::string runtimeDirectory;
  std::string stateDirectory;
  std::string metricsListenAddress;
  std::string logFile;
  std::uint64_t maxLogBytes = 10'485'760;
  std::uint8_t maxLogFiles = 3;
  bool blockOtherVpns = false;

  static constexpr std::string_view json_name = "Config";
  static constexpr auto json_fields() {
    using kv::json::defaulted;
    using kv::json::required;
    return std::tuple{required("socketPath", &Config::socketPath),
                      required("allowedUid", &Config::allowedUid),
                      required("singBoxPath", &Config::singBoxPath),
                      required("signingPublicKeyFile", &Config::signingPublicKeyFile),
                      required("runtimeDirectory", &Config::runtimeDirectory),
                      required("stateDirectory", &Config::stateDirectory),
                      required("metricsListenAddress", &Config::metricsListenAddress),
                      required("logFile", &Config::logFile),
                      defaulted("maxLogBytes", &Config::maxLogBytes),
                      defaulted("maxLogFiles", &Config::maxLogFiles),
                      defaulted("blockOtherVpns", &Config::blockOtherVpns)};
  }

  // Reads and checks the file at `path`; the first failed check is the error. A system error
  // names the file. When the combined check fails ("invalid helper configuration"), `why` (when
  // given) gets a line naming the file, the key and what is wrong with it.
  static kv::Result<Config> load(const std::string& path, std::string* why = nullptr);

  bool operator==(const Config&) const = default;
};

// Whether `child`'s parent directory is `directory`, compared component by component: repeated
// separators, "." components and a trailing separator make no difference; ".." is compared as
// written. `child` must be absolute and name something below the root.
bool parent_is(std::string_view child, std::string_view directory);

}  // namespace kv::helper
