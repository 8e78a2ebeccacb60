// The administrator key: one presence-guarded P-256 key per device id, kept only as its sealed
// reference in "admin-keys/<device id>.secure-enclave" of the device directory. Prints the public
// key record and signs login challenges. Single-threaded, like the tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "platform/key_store.hpp"
#include "tool.hpp"

namespace kv::enclave {

// The folder of the sealed key files in the device directory (kv/user_dirs.hpp).
inline constexpr std::string_view adminKeyFolder = "admin-keys";
inline constexpr std::string_view adminPromptReason = "登录 Kestrelvane 管理控制台";

// Makes sure the key directory exists with mode 0700 and returns the sealed key file's path.
Result<std::string> adminKeyURL(const Tool& tool, std::string_view deviceId);
// The key, or none when its file does not exist.
Result<std::optional<platform::PrivateKey>> loadAdminKey(const Tool& tool, std::string_view deviceId);
Result<platform::PrivateKey> createOrFindAdminKey(const Tool& tool, std::string_view deviceId);

// The one-line JSON record (line feed included).
Result<std::string> printAdminPublicKey(const Tool& tool, std::string_view deviceId);
// The Base64url signature text (line feed included).
Result<std::string> signAdminChallenge(const Tool& tool, std::string_view deviceId,
                                       const std::string& challengePath);

std::string base64Url(std::string_view bytes);

}  // namespace kv::enclave
