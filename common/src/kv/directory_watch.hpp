// Tells whether anything in a few directories may have changed, at the cost of one non-blocking
// read, so that what is read from their files can be kept while nothing did. Built on the
// kernel's change notification (inotify): a change is queued before the write, rename or removal
// that made it returns, so a look after it always sees it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kv/unique_fd.hpp"

namespace kv::files {

// Belongs to one thread at a time.
class DirectoryWatch {
 public:
  // Forgets the changes seen so far and watches `directories` (again: one replaced since is watched
  // anew); on first use it opens the kernel's queue. Read what the watch guards only after this
  // returns; a change from then on shows in the next look. A directory that does not exist is fine
  // when its parent comes before it in the list (its coming shows there); any other that cannot be
  // watched makes this false, and every look says "changed" until a rearm succeeds.
  bool rearm(const std::vector<std::string>& directories);

  // True while nothing was added, written, renamed, removed or had its attributes changed in the
  // directories (or to them) since the last successful rearm.
  bool unchanged();

 private:
  kv::UniqueFd fd_;
  bool armed_ = false;
};

// A value read from files, kept while nothing changes in the directories they live in and the
// caller's `key` (what else the value depends on) stays the same. Safe from any thread.
template <class T>
class WatchedValue {
 public:
  // The kept value, or what `read` gives now, read after the watch is set on the directories
  // `directories` names (asked only then: the kept value costs no more than the key and a look).
  template <class Directories, class Read>
  T get(const std::string& key, Directories directories, Read read) {
    std::lock_guard lock(mutex_);
    if (kept_ && key == key_ && watch_.unchanged()) return *kept_;
    const bool watched = watch_.rearm(directories());
    T value = read();
    if (watched) {
      key_ = key;
      kept_ = value;
    } else {
      kept_.reset();
    }
    return value;
  }

 private:
  std::mutex mutex_;
  DirectoryWatch watch_;
  std::string key_;
  std::optional<T> kept_;
};

}  // namespace kv::files
