/*
 * Reads and writes files through raw descriptors and reports system failures as English text with
 * the errno number. The atomic writers fill and flush a temporary file beside the target, then
 * rename or link it into place and flush the directory, so the final name never shows half a file.
 * The other writers work directly under the final name. The bounded readers check type and size on
 * the open descriptor, so the file checked is the file read. Interrupted reads and writes are
 * retried.
 */
#include "kv/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kv/crypto.hpp"
#include "kv/unique_fd.hpp"

namespace kv::files {
namespace {

// Steps after the temporary file exists; the caller removes it when one fails.
Result<void> fill_and_move(int raw_fd, const std::string& temporary, const std::string& target,
                           std::string_view bytes) {
  UniqueFd fd(raw_fd);
  // The creation mode passes through the umask; set the exact mode on the open file as well.
  if (::fchmod(fd.get(), 0600) != 0) return os_failure(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return os_failure(written.error());
  // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
  // bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  // Closed explicitly because a write error may show only here, and must then stop the rename.
  if (fd.close() != 0) return os_failure(errno);
  // Replaces an existing target in one step: whoever opens the name gets the old file or the new
  // one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_failure(errno);
  return {};
}

}  // namespace

// A write may take only part of the bytes: if 4 of 10 go out, the next round offers the other 6.
// On failure some bytes may already be written. The error is the bare errno value, which callers
// word themselves.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Error os_error(int error_number) { return Error(os_error_text(error_number)); }

std::unexpected<Error> os_failure(int error_number) { return std::unexpected(os_error(error_number)); }

std::unexpected<Error> os_failure(std::string_view what, int error_number) {
  return fail(std::string(what) + ": " + os_error_text(error_number));
}

// O_EXCL makes this fail when the name exists, even as a dangling link, and that entry is left
// alone. The unlink is reached only for a file created here.
Result<void> create_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return os_failure(errno);
  // Holds the first failure. Later steps are then skipped except the close, whose own error counts
  // only if nothing failed before; errno itself could be overwritten by the close or the unlink.
  int error_number = 0;
  if (::fchmod(fd.get(), 0600) != 0) error_number = errno;
  if (error_number == 0) {
    if (auto written = write_all(fd.get(), bytes); !written) error_number = written.error();
  }
  if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
  if (fd.close() != 0 && error_number == 0) error_number = errno;
  if (error_number == 0) return {};
  ::unlink(path.c_str());
  return os_failure(error_number);
}

// Overwrites in place without a flush, so a failure midway leaves a truncated or partial file. The
// mode applies only when the file is created, and less the umask; an existing file keeps its own.
Result<void> write_plain(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return os_failure(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return os_failure(written.error());
  if (fd.close() != 0) return os_failure(errno);
  return {};
}

namespace {

// The copy's steps after both files are open; the caller removes the destination on failure.
Result<void> copy_open(int from, int to, std::optional<mode_t> mode) {
  struct stat info {};
  if (::fstat(from, &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return os_failure(EINVAL);
  // Without a given mode the source's bits are carried over, setuid, setgid and sticky included.
  // The mask drops the file type: 0100644 becomes 0644.
  if (::fchmod(to, mode ? *mode : (info.st_mode & 07777)) != 0) return os_failure(errno);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) break;
    if (auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))); !written)
      return os_failure(written.error());
  }
  if (::fsync(to) != 0) return os_failure(errno);
  return {};
}

}  // namespace

Result<void> copy_flushed(const std::string& source, const std::string& destination, std::optional<mode_t> mode,
                          Links source_links) {
  const int follow = source_links == Links::Refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; copy_open then refuses it
  // as not regular.
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | follow));
  if (!from) return os_failure(errno);
  // An existing destination is refused here, before the unlink below can be reached, so only a
  // file this call created is removed. It starts as 0600 until copy_open sets the final mode.
  UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!to) return os_failure(errno);
  auto copied = copy_open(from.get(), to.get(), mode);
  if (copied && to.close() != 0) copied = os_failure(errno);
  if (!copied) ::unlink(destination.c_str());
  return copied;
}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  // The English description whatever the process locale, as logs and replies are English.
  const char* text = ::strerrordesc_np(error_number);
  std::string out = text ? text : "Unknown error " + std::to_string(error_number);
  return out + " (os error " + std::to_string(error_number) + ")";
}

// Gives the number only when the category's values are errno values; the same number in another
// category means something else.
std::optional<int> errno_value(const std::error_code& code) {
  const std::error_category& category = code.category();
  // Standalone Asio keeps the system's errno values in a category of its own, which this library
  // (built without Asio) knows by its name; its message() is the process locale's strerror text.
  if (category == std::system_category() || category == std::generic_category() ||
      std::string_view(category.name()) == "asio.system")
    return code.value();
  return std::nullopt;
}

std::string os_error_text(const std::error_code& code) {
  if (auto number = errno_value(code)) return os_error_text(*number);
  return code.message();
}

// Until the rename succeeds, a failure leaves the old target untouched. If only the directory
// flush at the end fails, the caller gets an error although the new content is already in place.
Result<void> write_private_atomic(const std::string& target, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path path(target);
  // A bare name lies in the current directory; only the root and the empty path have no parent.
  if (target.empty() || !path.has_relative_path()) return fail("cache file has no parent");
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Directories that already exist are no error; missing ones get the default mode less the
    // umask, not a private one.
    fs::create_directories(parent, ec);
    if (ec) return os_failure(ec.value());
  }
  auto secret = random_secret();
  if (!secret) return std::unexpected(secret.error());
  // The process id and 64 random digits keep concurrent writers apart. The file lies in the
  // target's own directory because rename cannot cross filesystems.
  const std::string name = ".signed-bootstrap-" + std::to_string(::getpid()) + "-" + *secret + ".tmp";
  const std::string temporary = (parent / name).string();

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_failure(errno);
  auto moved = fill_and_move(fd, temporary, target, bytes);
  if (!moved) {
    ::unlink(temporary.c_str());
    return moved;
  }
  // The rename itself survives a crash only once the directory is flushed. A bare name has an
  // empty parent, which cannot be opened, hence ".".
  return sync_directory(parent.empty() ? std::string(".") : parent.string());
}

Result<void> persist_private_json(const std::string& target, const json::Json& value) {
  return write_private_atomic(target, json::dump_compact(value));
}

Result<void> sync_directory(const std::string& directory) {
  int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return os_failure(errno);
  UniqueFd fd(raw);
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  return {};
}

// True means this call made the file, false that the name was already taken, whatever it holds. Of
// several callers racing for one name, a single one gets true.
Result<bool> create_private_exclusive(const std::string& path, std::string_view bytes) {
  auto suffix = random_secret();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temporary = path + "." + suffix->substr(0, 16) + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return os_failure(errno);
  // Gathers the steps so that a failure in any of them still reaches the unlink below.
  auto filled = [&]() -> Result<void> {
    if (::fchmod(fd.get(), 0600) != 0) return os_failure(errno);
    if (auto written = write_all(fd.get(), bytes); !written) return os_failure(written.error());
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    if (fd.close() != 0) return os_failure(errno);
    return {};
  }();
  bool created = false;
  if (filled) {
    // Unlike rename, link refuses an existing name, which makes the creation exclusive. Both names
    // then lead to the same complete file, and the unlink drops just the temporary one.
    if (::link(temporary.c_str(), path.c_str()) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      filled = os_failure(errno);
    }
  }
  ::unlink(temporary.c_str());
  if (!filled) return std::unexpected(filled.error());
  // The new name reaches stable storage with its directory.
  if (created) {
    // A failure here is reported although the file already stands under its name.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (auto synced = sync_directory(parent.empty() ? std::string(".") : parent); !synced)
      return std::unexpected(synced.error());
  }
  return created;
}

// A look that fails, for a missing file say, gives false. When links are refused, lstat sees the
// link itself, which is not a regular file.
bool is_regular_file(const std::string& path, Links links) {
  struct stat st {};
  const int looked = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return looked == 0 && S_ISREG(st.st_mode);
}

// A refusal comes back as a value without a descriptor, and a system failure as an error, so
// callers must check both.
Result<BoundedOpen> open_bounded(const std::string& path, std::size_t limit, Links links) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // O_NOFOLLOW turns a link in the last place of the path into ELOOP, reported as a refusal
    // instead of an error.
    if (errno == ELOOP && links == Links::Refuse) return BoundedOpen{{}, Refusal::NotRegularFile};
    return os_failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return BoundedOpen{{}, Refusal::NotRegularFile};
  // The limit is inclusive: with a limit of 100, a file of 100 bytes passes and one of 101 does
  // not.
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return BoundedOpen{{}, Refusal::TooLarge};
  return BoundedOpen{std::move(fd), std::nullopt, static_cast<std::size_t>(info.st_size)};
}

Result<BoundedRead> read_bounded(const std::string& path, std::size_t limit, Links links) {
  auto opened = open_bounded(path, limit, links);
  if (!opened) return std::unexpected(opened.error());
  if (opened->refused) return BoundedRead{{}, opened->refused};
  const UniqueFd fd = std::move(opened->fd);
  // The size may change while reading: the bound holds whatever the file does meanwhile.
  std::string bytes(opened->size + 1, '\0');
  // The spare byte lets the end show without growing the buffer: for 10 bytes it holds 11, and the
  // second read returns 0.
  std::size_t filled = 0;
  // Reads at most one byte past the limit, and that byte proves the file too large. With a limit
  // of 100 and a size of 60, a growing file takes the buffer from 61 to 101 bytes and no further.
  while (filled <= limit) {
    if (filled == bytes.size()) bytes.resize(std::min(limit + 1, bytes.size() * 2));
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return BoundedRead{{}, Refusal::TooLarge};
  bytes.resize(filled);
  return BoundedRead{std::move(bytes), std::nullopt};
}

// Turns refusals into errors that name the path; system failures pass through without it.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit, Links links) {
  auto read = read_bounded(path, limit, links);
  if (!read) return std::unexpected(read.error());
  if (read->refused == Refusal::NotRegularFile) return fail(path + ": not a regular file");
  if (read->refused == Refusal::TooLarge) return fail(path + ": file is too large");
  return std::move(read->bytes);
}

// Each piece views a buffer the next read overwrites, so `take` must use or copy it before
// returning. An empty file gives no call, and pieces handed over before a failure are not taken
// back.
Result<void> read_chunks(const std::string& path, const std::function<void(std::string_view)>& take) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return os_failure(errno);
  UniqueFd fd(raw);
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) return {};
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

Result<std::string> sha256_file_hex(const std::string& path) {
  auto digest = Sha256Stream::start();
  if (!digest) return std::unexpected(digest.error());
  // Only one buffer is in memory at a time, however large the file; a failed read discards the
  // unfinished digest.
  if (auto read = read_chunks(path, [&](std::string_view piece) { digest->add(piece); }); !read)
    return std::unexpected(read.error());
  return lower_hex(digest->finish());
}

// Sets no size bound and does not check the file's type, unlike read_regular_file.
Result<std::string> read_file(const std::string& path) {
  std::string out;
  auto done = read_chunks(path, [&](std::string_view piece) { out.append(piece); });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace kv::files
