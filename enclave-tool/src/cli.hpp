// The key tool's command line: five sub-commands with fixed argument counts, the device id and
// purpose checks, the usage text and the exit statuses. Output is collected and handed back, so
// nothing reaches standard output unless the whole sub-command succeeded. Single-threaded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "tool.hpp"

namespace kv::enclave {

extern const std::string_view usage_text;  // 375 bytes, no final line feed

struct Outcome {
  int status = 0;   // 0 success, 1 error, 2 misuse
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// The lower-cased id, or "invalid device id".
Result<std::string> validate_device_id(std::string_view text);
// The purpose unchanged, or "purpose must be machine, browser or admin".
Result<std::string> validate_purpose(std::string_view text);

// The argument checks, in the tool's order and before anything else is looked at: the usage
// outcome (status 2) when the list names no sub-command or has the wrong count for it, the check's
// failure (status 1) for a bad device id or purpose; none when the sub-command may run.
std::optional<Outcome> refusal(std::span<const std::string> args);

// Runs one sub-command; `args` is the whole argument list (element 0, the program path, unused).
Outcome run(std::span<const std::string> args, const Tool& tool);

}  // namespace kv::enclave
