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
inline constexpr std::string_view admin_key_folder = "admin-keys";
inline constexpr std::string_view admin_prompt_reason = "登录 Kestrelvane 管理控制台";

// Makes sure the key directory exists with mode 0700 and returns the sealed key file's path.
Result<std::string> admin_key_path(const Tool& tool, std::string_view device_id);
// The key, or none when its file does not exist.
Result<std::optional<platform::PrivateKey>> load_admin_key(const Tool& tool, std::string_view device_id);
Result<platform::PrivateKey> create_or_find_admin_key(const Tool& tool, std::string_view device_id);

// The one-line JSON record (line feed included).
Result<std::string> print_admin_public_key(const Tool& tool, std::string_view device_id);
// The Base64url signature text (line feed included).
Result<std::string> sign_admin_challenge(const Tool& tool, std::string_view device_id,
                                         const std::string& challenge_path);

}  // namespace kv::enclave
