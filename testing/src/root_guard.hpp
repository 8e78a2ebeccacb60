// The one way a test that needs root skips when run as an ordinary user: with the reason, so the
// run says why. scripts/test counts skips whose reason starts with "needs root: " as expected when
// it does not run as root, and fails on them (and on any skip outside its short list) as root.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

// Skips the current test unless the process runs as root; `why` says what needs root.
#define KV_SKIP_UNLESS_ROOT(why)                                 \
  do {                                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << why; \
  } while (false)
