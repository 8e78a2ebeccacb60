// While a NoNewDescriptors is alive, this process can open no new descriptor (or only `allowed`
// more): its soft limit is lowered to the lowest free descriptor number (plus `allowed`), so every
// accept, open or socket past that fails with EMFILE until the guard ends and the limit is put back.
//
// Tests that use it are named DescriptorStarvation.*: each test program runs them as a CTest entry
// of their own (descriptor_starvation_tests in cmake/kv.cmake), because in the sanitizer build the
// sanitizers' type check needs descriptors of its own meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kv::testing {

class NoNewDescriptors {
 public:
  explicit NoNewDescriptors(int allowed = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // The numbers just above the lowest free one must be free as well, or fewer than `allowed` fit.
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    for (int fd = lowest_free; fd < lowest_free + allowed; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) return;
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + allowed);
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
