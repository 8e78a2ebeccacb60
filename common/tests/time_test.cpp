/*
 * Checks that unix_seconds drops the fraction, so 1900 ms gives 1, and yields 0 instead of a
 * negative or wrapped count before 1970.
 */
#include "kv/time.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(UnixTime, WholeSecondsAndZeroBefore1970) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1900))), 1u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-86'400'000))), 0u);
  auto now = unix_time();
  EXPECT_GT(now, 1'600'000'000u);
}

}  // namespace
}  // namespace kv
