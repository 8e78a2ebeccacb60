/*
 * Works as root on directories and files, mostly through open descriptors and without following a
 * final link. Both directory functions share one routine that looks at the path, opens it, and
 * then sets owner and mode on what it opened. The runtime variant hands that descriptor back for
 * use as the `directory_fd` of the cleanup and socket functions, while the private variant closes
 * it. The enabled marker is read by path instead. Nothing is rolled back: a failure returns at
 * once and leaves earlier changes in place.
 */
#include "base/secure_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/config.hpp"
#include "kv/files.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"

namespace kv::helper {
namespace {

// Differs only for a directory root already owns: with owner 0 and group 20, AlwaysRoot sets the
// group to 0 and KeepWhenOwnerIsRoot leaves it at 20.
enum class GroupRule { AlwaysRoot, KeepWhenOwnerIsRoot };

// Works through a descriptor opened without following links, so a directory swapped for a link
// after the first look is never changed.
kv::Result<kv::UniqueFd> secure_directory(const std::string& path, std::string_view refusal, GroupRule rule,
                                          mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(kv::Error(kv::files::os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return kv::fail(std::string(refusal));
  kv::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // The path was a directory a moment ago, so either error means it was replaced since, and the
    // caller gets the same refusal as for a link found at first.
    if (errno == ELOOP || errno == ENOTDIR) return kv::fail(std::string(refusal));
    return std::unexpected(kv::Error(kv::files::os_error_text(errno)));
  }
  // Read again from the opened directory, because `st` still describes what the path named before
  // the open.
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(kv::Error(kv::files::os_error_text(errno)));
  bool change_owner = rule == GroupRule::AlwaysRoot ? (st.st_uid != 0 || st.st_gid != 0) : st.st_uid != 0;
  if (change_owner && ::fchown(dir.get(), 0, 0) != 0)
    return std::unexpected(kv::Error(kv::files::os_error_text(errno)));
  if (::fchmod(dir.get(), mode) != 0) return std::unexpected(kv::Error(kv::files::os_error_text(errno)));
  return dir;
}

bool is_stale_runtime_name(std::string_view name) {
  static constexpr std::string_view pending_prefix = "sing-box.json.pending-";
  // The prefix is 22 characters long, so a name that ends right after its dash matches too.
  return name == "sing-box.json" || (name.size() >= 22 && name.starts_with(pending_prefix));
}

}  // namespace

kv::Result<kv::UniqueFd> secure_runtime_directory(const Config& config) {
  return secure_directory(config.runtimeDirectory, "runtime directory must be a real directory", GroupRule::AlwaysRoot,
                          0755);
}

kv::Result<void> secure_private_directory(const std::string& directory) {
  auto secured =
      secure_directory(directory, "state directory must be a real directory", GroupRule::KeepWhenOwnerIsRoot, 0700);
  if (!secured) return std::unexpected(secured.error());
  return {};
}

kv::Result<void> remove_stale_runtime_files(int directory_fd) {
  // The listing gets its own descriptor of the same directory (closedir closes it).
  kv::UniqueFd own(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return kv::files::os_failure(errno);
  DIR* listing = ::fdopendir(own.get());
  if (!listing) return kv::files::os_failure(errno);
  // The listing owns the descriptor only once fdopendir has succeeded; released any earlier it
  // would leak on failure, and kept any longer it would be closed twice.
  own.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  int dir_fd = ::dirfd(listing);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return kv::files::os_failure(errno);
      return {};
    }
    // Matching on the raw bytes equals matching on the lossily decoded name: the patterns are ASCII.
    std::string_view name = entry->d_name;
    if (!is_stale_runtime_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return kv::files::os_failure(errno);
    // A link or directory with a matching name is left in place without an error.
    if (S_ISREG(st.st_mode) && ::unlinkat(dir_fd, entry->d_name, 0) != 0) return kv::files::os_failure(errno);
  }
}

kv::Result<bool> desired_enabled_from_disk(const std::string& state_directory) {
  auto marker = state_directory + "/" + std::string(desired_enabled_marker);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(kv::Error(kv::files::os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return kv::fail("proxy enabled marker must be a regular file");
  auto text = kv::files::read_file(marker);
  if (!text) return std::unexpected(text.error());
  if (!kv::utf8::is_valid(*text)) return kv::fail("stream did not contain valid UTF-8");
  // Trimming lets "enabled\n" count; other valid text, an empty file included, means false rather
  // than an error.
  return kv::utf8::trim(*text) == "enabled";
}

kv::Result<void> set_socket_access(int directory_fd, const std::string& name, std::uint32_t allowed_uid) {
  struct stat st {};
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kv::files::os_failure(errno);
  if (st.st_gid == 0 && st.st_uid == allowed_uid) return {};
  // A uid of 4294967295 is (uid_t)-1, which the call reads as "owner unchanged".
  if (::fchownat(directory_fd, name.c_str(), static_cast<uid_t>(allowed_uid), 0, AT_SYMLINK_NOFOLLOW) != 0)
    return kv::files::os_failure(errno);
  return {};
}

}  // namespace kv::helper
