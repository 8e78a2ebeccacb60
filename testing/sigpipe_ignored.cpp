// Linked into every test program: test programs ignore SIGPIPE as the helper and client programs
// do, so a write to a child or peer that has already gone is an error the code under test handles
// (EPIPE), not the end of the whole test program.
#include <csignal>

namespace {
[[maybe_unused]] const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace
