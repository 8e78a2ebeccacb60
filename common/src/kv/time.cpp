/*
 * Turns clock readings into unsigned seconds, clamping negatives before the cast, which would
 * otherwise wrap them to huge values.
 */
#include "kv/time.hpp"

namespace kv {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_time() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace kv
