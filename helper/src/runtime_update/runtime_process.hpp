// A started process tree: a child that leads its own process group, and everything it starts,
// killed together with one signal. The launcher holds its worker's tree this way, and supervised
// check commands run in one. A ProcessTree is a plain value; any thread may signal it.
#pragma once

#include <sys/types.h>

#include "kv/error.hpp"
#include "kv/process.hpp"

namespace kv::helper {

class ProcessTree {
 public:
  // Hands the child its start byte: takes its standard-input pipe out of `child`, writes "1" and
  // closes it. On any failure the child's whole group is killed before the error is returned.
  // A reader that already went away gives EPIPE, as the helper ignores SIGPIPE.
  static Result<ProcessTree> attach(kv::process::Child& child);

  pid_t group() const { return group_; }
  // Sends the signal to every process of the group.
  Result<void> kill(int signal_number) const;

 private:
  explicit ProcessTree(pid_t group) : group_(group) {}
  pid_t group_;
};

}  // namespace kv::helper
