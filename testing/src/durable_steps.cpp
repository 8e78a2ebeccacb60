/*
 * Keeps one process-wide list of text lines for fsync, rename and link calls, guarded by a single
 * mutex. The extern "C" definitions at the end stand in for the C library's, find the real
 * functions through dlsym, and pass descriptors or paths to the recording functions. Those add a
 * line only while a root is set and the path lies below it. Constructing a DurableSteps sets the
 * root and its destructor clears it.
 */
#include "durable_steps.hpp"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace kv::testing {
namespace {

struct Recording {
  std::mutex mutex;
  std::optional<std::filesystem::path> root;
  std::vector<std::string> steps;
};

Recording& recording() {
  // Built on first use, so a wrapper called during another file's static initialisation still
  // finds a constructed mutex.
  static Recording r;
  return r;
}

// The path relative to the root when it lies below it.
std::optional<std::string> below_root(const Recording& r, const std::filesystem::path& path) {
  if (!r.root) return std::nullopt;
  std::error_code error;
  // Works on the text of the path and resolves no symbolic links, while /proc/self/fd gives
  // resolved paths, so fsync lines match only a root given in resolved form.
  const auto absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return std::nullopt;
  const auto relative = absolute.lexically_relative(*r.root);
  // With root /t/a, the path /t/a/b/f gives "b/f" and /t/a gives ".", but /t/x gives "../x" and is
  // dropped.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.string();
}

void record_fsync(int fd) {
  // The lookups below may change errno, which the program under test must not notice.
  const int saved = errno;
  Recording& r = recording();
  std::lock_guard lock(r.mutex);
  if (r.root) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    struct stat info {};
    if (n > 0 && ::fstat(fd, &info) == 0) {
      if (auto path = below_root(r, std::string(target, static_cast<std::size_t>(n)))) {
        r.steps.push_back(S_ISDIR(info.st_mode) ? "fsync " + *path + "/"
                                                : "fsync " + *path + " " + std::to_string(info.st_size));
      }
    }
  }
  errno = saved;
}

void record_pair(const char* step, const char* from, const char* to) {
  const int saved = errno;
  Recording& r = recording();
  std::lock_guard lock(r.mutex);
  auto a = below_root(r, from);
  auto b = below_root(r, to);
  if (a && b) r.steps.push_back(std::string(step) + " " + *a + " " + *b);
  errno = saved;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

DurableSteps::DurableSteps(const std::filesystem::path& root) {
  Recording& r = recording();
  std::lock_guard lock(r.mutex);
  r.root = std::filesystem::absolute(root).lexically_normal();
  r.steps.clear();
}

DurableSteps::~DurableSteps() {
  Recording& r = recording();
  std::lock_guard lock(r.mutex);
  r.root.reset();
}

std::vector<std::string> DurableSteps::steps() const {
  Recording& r = recording();
  std::lock_guard lock(r.mutex);
  return r.steps;
}

}  // namespace kv::testing

// The wrappers: the state at the moment of the flush is recorded before the call, a rename or link
// only once it succeeded.
extern "C" int fsync(int fd) {
  // RTLD_NEXT skips this definition; a plain call to fsync here would recurse. The static keeps
  // the lookup to one per wrapper.
  static const auto next = kv::testing::real<int (*)(int)>("fsync");
  kv::testing::record_fsync(fd);
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto next = kv::testing::real<int (*)(const char*, const char*)>("rename");
  const int result = next(from, to);
  if (result == 0) kv::testing::record_pair("rename", from, to);
  return result;
}

extern "C" int link(const char* from, const char* to) noexcept {
  static const auto next = kv::testing::real<int (*)(const char*, const char*)>("link");
  const int result = next(from, to);
  if (result == 0) kv::testing::record_pair("link", from, to);
  return result;
}
