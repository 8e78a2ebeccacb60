// Stands in for the fingerprint prompt: before a protected key signs, the person at the computer
// must confirm they are present. The product asks polkit (`pkcheck` with user interaction) about
// this project's own action, which lets the session's agent ask for the user's own password;
// where no way to ask exists the check refuses. Instances are used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kv/error.hpp"

namespace kv::enclave::platform {

inline constexpr std::string_view presence_not_confirmed = "user presence was not confirmed";

// The polkit action asked about. Its policy file (shipped in the package) holds the prompt's
// reason as its message, since polkit shows only what the policy says.
inline constexpr std::string_view presence_action = "cn.kestrelvane.access.admin-sign";

class UserPresence {
 public:
  virtual ~UserPresence() = default;
  // Succeeds only after the user confirmed; `reason` says why the prompt is shown.
  virtual Result<void> confirm(std::string_view reason) = 0;
};

// Asks polkit whether this process may act, letting the session's authentication agent prompt.
class PolkitUserPresence final : public UserPresence {
 public:
  explicit PolkitUserPresence(std::string pkcheck_path = "/usr/bin/pkcheck");
  Result<void> confirm(std::string_view reason) override;

 private:
  std::string pkcheck_path_;
};

// The presence check of this build: polkit in the product; the test build answers from the
// environment (see user_presence.cpp).
std::unique_ptr<UserPresence> make_user_presence();

}  // namespace kv::enclave::platform
