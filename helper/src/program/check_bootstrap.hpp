// The offline check of a saved signed bootstrap (`--check-bootstrap`): verify it with the given key,
// render it, and let the given sing-box check the result. Runs once in its own short-lived process;
// its temporary files live in a private directory of its own and are gone when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/redaction.hpp"
#include "kv/error.hpp"

namespace kv::helper {

// Response files larger than this are refused.
inline constexpr std::uintmax_t max_response_bytes = 2097152;

// Prints "authority-signed policy is valid for node <id>" and a line feed to `out` on success.
// The private work directory is made inside `temporary_directory`, by default the system's
// (TMPDIR, else /tmp).
Result<void> check_bootstrap(const std::string& public_key, const std::string& sing_box, const std::string& response,
                             std::ostream& out,
                             const std::optional<std::filesystem::path>& temporary_directory = std::nullopt);

// sing-box's standard error as the refusal shows it: lossy UTF-8, every secret replaced (raw or
// JSON-escaped),
// control characters other than line feed dropped, cut to 500 characters, white space trimmed.
std::string clean_core_stderr(std::string_view raw, const std::vector<Redaction>& redactions);

}  // namespace kv::helper
