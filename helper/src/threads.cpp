#include "threads.hpp"

#include <cstdio>
#include <cstdlib>

namespace kv::helper {

void thread_creation_failed(const std::string& reason) {
  std::fprintf(stderr, "proxy helper failed: failed to spawn thread: %s\n", reason.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kv::helper
