// Unsigned counters and times that stop at their largest value instead of wrapping around.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kv {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// `first` doubled `times` times, at most `limit`: the pause of a back-off after failures in a row.
// Stops doubling at the limit, so it never overflows.
template <class Duration>
constexpr Duration doubled_up_to(Duration first, std::uint64_t times, Duration limit) {
  for (std::uint64_t k = 0; k < times && first < limit; ++k) first *= 2;
  return std::min(first, limit);
}

}  // namespace kv
