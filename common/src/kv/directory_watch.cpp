/*
 * Answers whether anything may have changed from an inotify queue, without looking at what the
 * events say. A rearm empties the queue and then sets the watches; finding any event later drops
 * the armed mark until a rearm succeeds. Doubt counts as change.
 */
#include "kv/directory_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace kv::files {
namespace {

constexpr std::uint32_t change_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

enum class Queue { Empty, Events, Unreadable };

// Takes one batch of queued events off the queue.
Queue take_events(int fd) {
  // Holds at least one event with the longest file name; a read into a buffer too small for the
  // next event fails.
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = ::read(fd, events, sizeof events);
    if (got > 0) return Queue::Events;
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN ? Queue::Empty : Queue::Unreadable;
  }
}

}  // namespace

bool DirectoryWatch::rearm(const std::vector<std::string>& directories) {
  armed_ = false;
  if (!fd_) fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return false;
  // Drained before the watches are set and the caller reads: what changes from here on stays queued.
  Queue queue;
  while ((queue = take_events(fd_.get())) == Queue::Events) {
  }
  if (queue == Queue::Unreadable) return false;
  std::vector<std::string> watched;
  for (const auto& directory : directories) {
    // Adding a directory that is already watched updates its watch, so repeated rearms do not pile
    // up.
    if (::inotify_add_watch(fd_.get(), directory.c_str(), change_mask) >= 0) {
      watched.push_back(directory);
      continue;
    }
    const std::string parent = std::filesystem::path(directory).parent_path().string();
    if (errno != ENOENT || std::find(watched.begin(), watched.end(), parent) == watched.end()) return false;
  }
  armed_ = true;
  return true;
}

bool DirectoryWatch::unchanged() {
  // The look consumes the events it finds, so the cleared mark is what remembers them for later
  // calls.
  if (armed_ && take_events(fd_.get()) != Queue::Empty) armed_ = false;
  return armed_;
}

}  // namespace kv::files
