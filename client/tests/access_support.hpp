// Shared pieces of the access-service and enrolment tests: a temporary directory, file helpers,
// and a HOME-shaped application layout under it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "config.hpp"

namespace access_test {

using TempDir = kv::test::TempDir;

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// AppPaths under a home of the test's own.
inline kv::client::config::AppPaths paths_under(const std::filesystem::path& home) {
  auto paths = kv::client::config::AppPaths::discover(home.string());
  if (!paths) throw std::runtime_error(paths.error().display());
  return *paths;
}

inline std::string bin(const char* name) { return std::string(KV_BIN_DIR) + "/" + name; }

}  // namespace access_test
