// Wake detection: how long the machine has been suspended since boot, taken as CLOCK_BOOTTIME minus
// CLOCK_MONOTONIC (the boot-time clock keeps counting while the machine sleeps, the monotonic one
// does not). Any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace kv::helper::platform::sleep_offset {

// Nanoseconds between two readings (boot time, monotonic); 0 when negative, limited to 64 bits.
std::uint64_t offset_between(const timespec& boot_time, const timespec& monotonic);

// The machine's sleep offset now; 0 when either clock cannot be read.
std::uint64_t now();

}  // namespace kv::helper::platform::sleep_offset
