// Unsigned counters and times that stop at their largest value instead of wrapping around.
#pragma once

#include <cstdint>
#include <limits>

namespace kv {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace kv
