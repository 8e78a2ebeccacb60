#include "platform/sleep_offset.hpp"

#include <limits>

namespace kv::helper::platform::sleep_offset {

std::uint64_t offset_between(const timespec& boot_time, const timespec& monotonic) {
  const __int128 boot = static_cast<__int128>(boot_time.tv_sec) * 1'000'000'000 + boot_time.tv_nsec;
  const __int128 mono = static_cast<__int128>(monotonic.tv_sec) * 1'000'000'000 + monotonic.tv_nsec;
  const __int128 difference = boot - mono;
  if (difference <= 0) return 0;
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  return difference > static_cast<__int128>(largest) ? largest : static_cast<std::uint64_t>(difference);
}

std::uint64_t now() {
  timespec boot{};
  timespec mono{};
  // The boot-time clock first: a delay between the two reads can then only make the offset look
  // smaller, never like a short sleep.
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
  if (::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return 0;
  return offset_between(boot, mono);
}

}  // namespace kv::helper::platform::sleep_offset
