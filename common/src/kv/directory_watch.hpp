// Tells whether anything in a few directories may have changed, at the cost of one non-blocking
// read, so that what is read from their files can be kept while nothing did. Built on the
// kernel's change notification (inotify): a change is queued before the write, rename or removal
// that made it returns, so a look after it always sees it. Belongs to one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "kv/unique_fd.hpp"

namespace kv::files {

class DirectoryWatch {
 public:
  // Forgets the changes seen so far (on first use, opens the kernel's queue) and watches `directories` (again: one replaced since is
  // watched anew). Read what the watch guards only after this returns; a change from then on shows
  // in the next look. A directory that does not exist is fine when its parent comes before it in
  // the list (its coming shows there); any other that cannot be watched makes this false, and
  // every look says "changed" until a rearm succeeds.
  bool rearm(const std::vector<std::string>& directories);

  // True while nothing was added, written, renamed, removed or had its attributes changed in the
  // directories (or to them) since the last successful rearm.
  bool unchanged();

 private:
  kv::UniqueFd fd_;
  bool armed_ = false;
};

}  // namespace kv::files
