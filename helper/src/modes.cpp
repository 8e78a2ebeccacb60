#include "modes.hpp"

namespace helper {

// These modes are not part of this build yet; each answers with a plain error until its module lands.

kv::Result<void> supervise_mode(const std::string&) {
  return kv::fail("launcher mode is not available in this build");
}

kv::Result<void> check_bootstrap_mode(const std::string&, const std::string&, const std::string&) {
  return kv::fail("bootstrap check is not available in this build");
}

kv::Result<void> check_upgrade_mode(const std::string&, const std::string&, const std::string&) {
  return kv::fail("upgrade check is not available in this build");
}

kv::Result<void> check_deployment_mode(const std::string&, const std::string&, const std::string&,
                                       const std::string&) {
  return kv::fail("deployment check is not available in this build");
}

}  // namespace helper
