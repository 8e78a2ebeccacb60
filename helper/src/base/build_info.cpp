/*
 * Builds one JSON text from literal fields and three values out of the settings, and hands out a
 * view of it.
 */
#include "base/build_info.hpp"

#include <string>

#include "kv/settings.hpp"

namespace kv::helper {

std::string_view build_information() {
  // Joined once, on the first call; being static, it outlives the views returned. The settings
  // values go in unescaped, so they must hold no quote or backslash.
  static const std::string document = std::string(R"({
  "appVersion": ")") + std::string(settings::app_version) +
                                      R"(",
  "buildLabel": ")" + std::string(settings::client_version_text) +
                                      R"(",
  "clientIdentifier": "cn.kestrelvane.access",
  "helperIdentifier": "cn.kestrelvane.proxy-helper",
  "proxyBackend": "sing-box",
  "singBoxVersion": "1.14.4",
  "singBoxCommit": "v1.14.4",
  "proxySigningKeyId": ")" + std::string(settings::proxy_signing_key_id) +
                                      R"(",
  "runtimeVersion": 2026111601,
  "runtimeInterfaceVersion": 2,
  "services": ["access", "device", "download"]
})";
  return document;
}

}  // namespace kv::helper
