// The two short-lived runs of the core program the helper uses as checks: its version against the
// one this build was made for, and its own check of a configuration file. Synchronous, in the
// calling thread; no shared state.
#pragma once

#include <chrono>
#include <string>

#include "kv/error.hpp"

namespace kv::helper {

// `singBoxVersion` of the build information, or the reason it cannot be read.
Result<std::string> expected_core_version();

// Runs "<sing-box> version": passes only on exit status 0 with a first output line of
// "sing-box version " and the expected version. A program that cannot be run fails with its path
// and the system's error. On a mismatch, `found` (when given) gets a line with the path, the exit
// status and the first line the program printed, beside the one expected.
Result<void> verify_core_version(const std::string& sing_box, std::string* found = nullptr);

// Runs "<sing-box> check -c <configuration>" with every stream on the null device; the check leads
// its own process group, and the whole group is killed when it is still going after `timeout`.
Result<void> check_configuration(const std::string& sing_box, const std::string& configuration,
                                 std::chrono::nanoseconds timeout);

}  // namespace kv::helper
