// Records the steps that make a file write durable, as this process makes them: every fsync (of a
// file, with its size at that moment, or of a directory), rename and hard link under one
// directory, in order. Tests compare the sequence with the one a crash-safe write needs.
//
// Linking this file into a program replaces the C library's fsync, rename and link in that
// program with recording wrappers that forward to the real calls; nothing is recorded while no
// DurableSteps is alive. One recorder at a time; the wrappers may run on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::testing {

class DurableSteps {
 public:
  // Records the steps on paths below `root` (itself included), written relative to it: a file as
  // "fsync <path> <size>", a directory as "fsync <path>/" ("./" for `root`), then "rename <from>
  // <to>" and "link <from> <to>".
  explicit DurableSteps(const std::filesystem::path& root);
  ~DurableSteps();
  DurableSteps(const DurableSteps&) = delete;
  DurableSteps& operator=(const DurableSteps&) = delete;

  std::vector<std::string> steps() const;
};

}  // namespace kv::testing
