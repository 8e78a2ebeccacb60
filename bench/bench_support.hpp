// Small helpers the benchmarks share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kv::bench {

// A fresh private directory under the system's temporary directory; the caller removes it.
inline std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace kv::bench
