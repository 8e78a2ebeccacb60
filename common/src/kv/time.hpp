// Wall-clock time as whole seconds since 1970-01-01 UTC, the form every signed record, state file
// and log line carries. Pure apart from reading the system clock; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv {

// Whole seconds since 1970-01-01 UTC now; 0 when the clock reads earlier.
std::uint64_t unix_time();
// The same for a given instant (a time before 1970 counts as 0).
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

}  // namespace kv
