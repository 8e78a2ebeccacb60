/*
 * Resolves a program name to a path by walking the PATH entries from left to right and stopping at
 * the first match.
 */
#include "kv/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kv/files.hpp"

namespace kv::process {

Result<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? std::optional<std::string_view>(path) : std::nullopt);
}

Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_value) {
  if (name.empty()) return fail(kv::files::os_error_text(ENOENT));
  // Returned without looking at the disk, so a missing file shows up only when the path is used.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::string_view rest = path_value.value_or("/usr/bin:/bin");
  // Once a non-executable match sets this to EACCES it stays so, though later directories are
  // still tried.
  int failure = ENOENT;
  while (true) {
    std::size_t colon = rest.find(':');
    // For the last entry `colon` is npos and substr takes all that is left. "/usr/bin::bin" yields
    // "/usr/bin", "" and "bin", of which only the first is searched.
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        failure = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(kv::files::os_error_text(failure));
}

}  // namespace kv::process
