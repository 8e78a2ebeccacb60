// While a NoNewDescriptors is alive, this process can open no new descriptor: its soft limit is
// lowered to the lowest free descriptor number, so every accept, open or socket fails with
// EMFILE until the guard ends and the limit is put back.
//
// Tests that use it are named DescriptorStarvation.*: each test program runs them as a CTest entry
// of their own (descriptor_starvation_tests in cmake/kv.cmake), because in the sanitizer build the
// sanitizers' type check needs descriptors of its own meanwhile.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace kv::testing {

class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoNewDescriptors() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace kv::testing
