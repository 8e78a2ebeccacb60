/*
 * Forwards each command-line mode to the component that does its work, adding only what that call
 * needs beyond the arguments.
 */
#include "program/modes.hpp"

#include <iostream>

#include "deployments/check_deployment.hpp"
#include "launcher/launcher.hpp"
#include "program/check_bootstrap.hpp"
#include "runtime_update/check_upgrade.hpp"

namespace kv::helper {

launcher::LauncherResult supervise_mode(const std::string& config_path) { return launcher::supervise(config_path); }

kv::Result<void> check_bootstrap_mode(const std::string& public_key, const std::string& sing_box,
                                      const std::string& response) {
  // Standard output is chosen here, so the check itself writes to whatever stream it is given.
  return kv::helper::check_bootstrap(public_key, sing_box, response, std::cout);
}

kv::Result<void> check_upgrade_mode(const std::string& public_key, const std::string& sing_box,
                                    const std::string& state_directory) {
  return kv::helper::check_upgrade(public_key, sing_box, state_directory, std::cout);
}

kv::Result<void> check_deployment_mode(const std::string& public_key, const std::string& sing_box,
                                       const std::string& envelope, const std::string& state_directory) {
  // The directory arrives as text and becomes a path here. Unlike the two checks above, this call
  // is handed no output stream.
  return deployments::preflight(public_key, sing_box, envelope, std::filesystem::path(state_directory), true);
}

}  // namespace kv::helper
