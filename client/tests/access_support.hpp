// Shared pieces of the access-service and enrolment tests: the client tests' file helpers, a
// temporary directory, and the application layout under a home of the test's own.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/app_paths.hpp"
#include "test_support.hpp"

namespace kv::testing {

inline std::string slurp(const std::filesystem::path& path) { return read_all(path); }
inline void put(const std::filesystem::path& path, const std::string& bytes) { write_all(path, bytes); }

// AppPaths under a home of the test's own (the default folders, whatever the session's XDG
// variables say).
inline kv::client::app_paths::AppPaths paths_under(const std::filesystem::path& home) {
  auto paths = kv::client::app_paths::AppPaths::discover(home.string(), {});
  if (!paths) throw std::runtime_error(paths.error().display());
  return *paths;
}

inline std::string bin(const char* name) { return std::string(KV_BIN_DIR) + "/" + name; }

}  // namespace kv::testing
