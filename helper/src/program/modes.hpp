// One entry per mode of the program, each returning success or the one error that main prints as
// "proxy helper failed: {}". The worker mode is in worker/worker.hpp.
#pragma once

#include <string>

#include "kv/error.hpp"
#include "launcher/launcher.hpp"

namespace kv::helper {

// --supervise <config>: the launcher; its error says whether the set-up cannot work.
launcher::LauncherResult supervise_mode(const std::string& config_path);
// --check-bootstrap <public-key> <sing-box> <response.json>
kv::Result<void> check_bootstrap_mode(const std::string& public_key, const std::string& sing_box,
                                      const std::string& response);
// --check-upgrade <public-key> <sing-box> <state-directory>
kv::Result<void> check_upgrade_mode(const std::string& public_key, const std::string& sing_box,
                                    const std::string& state_directory);
// --check-deployment <public-key> <sing-box> <envelope> <state-directory>
kv::Result<void> check_deployment_mode(const std::string& public_key, const std::string& sing_box,
                                       const std::string& envelope, const std::string& state_directory);

}  // namespace kv::helper
