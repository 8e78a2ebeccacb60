// Small file helpers shared by the helper's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../common/tests/temp_dir.hpp"

namespace kv::helper::test_support {

using kv::test::TempDir;

// The control socket's reply to "status" while no core runs and nothing was sampled.
inline const std::string idle_status_reply =
    R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,)"
    R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";

inline void write_file(const std::string& path, const std::string& text) { kv::test::write_all(path, text); }

inline std::string read_file(const std::string& path) { return kv::test::read_all(path); }

inline struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kv::helper::test_support
