// Puts back, when a test ends on any path, the dispositions of the given signals and the calling
// thread's signal mask as they were when the guard was made, so a test that installs handlers or
// blocks signals leaves the next test of the same process as it found it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace kv::testing {

class SignalStateGuard {
 public:
  explicit SignalStateGuard(std::initializer_list<int> signals) {
    for (int number : signals) {
      struct sigaction saved {};
      ::sigaction(number, nullptr, &saved);
      dispositions_.emplace_back(number, saved);
    }
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~SignalStateGuard() {
    for (const auto& [number, saved] : dispositions_) ::sigaction(number, &saved, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  SignalStateGuard(const SignalStateGuard&) = delete;
  SignalStateGuard& operator=(const SignalStateGuard&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> dispositions_;
  sigset_t mask_{};
};

}  // namespace kv::testing
