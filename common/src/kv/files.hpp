// File helpers for state that must never be half-written, and small readers.
// None of these lock; callers that read-modify-write serialise themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"

namespace kv::files {

// Whether a path's final symbolic link is followed.
enum class Links { Follow, Refuse };

// Private atomic write: the bytes go to a new (O_EXCL) temporary file beside the target named
// ".signed-bootstrap-{pid}-{64 hex}.tmp", mode 0600, fsync'd, closed, renamed over the target.
// Missing parent directories are created first (0777 before umask). On failure the temporary file
// is removed and the first error returned; "cache file has no parent" when the path has none.
// The directory is synced after the rename, so the replacement survives a power loss.
Result<void> write_private_atomic(const std::string& target, std::string_view bytes);

// A new file (O_EXCL, symbolic links refused) of mode 0600 holding `bytes`, fsync'd and closed.
// An existing entry at `path` is an error ("File exists"); on any later failure the half-written
// file is removed.
Result<void> create_private_file(const std::string& path, std::string_view bytes);

// Every byte to `fd`, past short writes and interrupted calls. The error is the errno of the
// write that failed, for callers that keep the number (see os_failure for the text).
std::expected<void, int> write_all(int fd, std::string_view bytes);

// A plain write: the file is created (with `mode`, before the umask) or truncated and gets the
// bytes, without a flush; a symbolic link at the path is refused. For markers whose presence or
// content another process polls.
Result<void> write_plain(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// A new file (O_EXCL, symbolic links refused) at `destination` with the bytes of `source` and
// its permission bits, or `mode` when given, fsync'd and closed. With Links::Refuse a symbolic
// link at `source` is refused too. On failure the partial copy is removed.
Result<void> copy_flushed(const std::string& source, const std::string& destination,
                          std::optional<mode_t> mode = std::nullopt, Links source_links = Links::Follow);

// The compact sorted JSON text of a value, written as above.
Result<void> persist_private_json(const std::string& target, const json::Json& value);

// fsync of a directory, so renames inside it reach stable storage.
Result<void> sync_directory(const std::string& directory);

// Creates a file that must not exist yet, complete or not at all: the bytes go to a private
// (0600) temporary file beside it, which is then hard-linked to the name (a link never replaces)
// before the directory is flushed.
// True when this call created the file, false when one was already there (it is left as it is).
Result<bool> create_private_exclusive(const std::string& path, std::string_view bytes);

// Reading a file whose path someone else can name: opened without blocking (a FIFO or a device
// cannot hang the reader), only a regular file is read, and never more than limit + 1 bytes.
enum class Refusal { NotRegularFile, TooLarge };
struct BoundedRead {
  std::string bytes;               // empty when refused
  std::optional<Refusal> refused;  // the caller turns this into its own message
};
// A system error (a missing file, no permission) is the system's text. With Links::Refuse a
// symbolic link at the path itself counts as NotRegularFile.
Result<BoundedRead> read_bounded(const std::string& path, std::size_t limit, Links links = Links::Follow);
// read_bounded's opening step alone, for a reader that goes through the file itself (and keeps
// its own bound, as the file may grow): the open descriptor of a regular file that had at most
// `limit` bytes when opened, or the refusal (the descriptor then closed).
struct BoundedOpen {
  UniqueFd fd;
  std::optional<Refusal> refused;
  std::size_t size = 0;  // when opened
};
Result<BoundedOpen> open_bounded(const std::string& path, std::size_t limit, Links links = Links::Follow);
// The same with the refusals as errors: "<path>: not a regular file", "<path>: file is too large".
Result<std::string> read_regular_file(const std::string& path, std::size_t limit, Links links = Links::Follow);

// Whether a regular file is at the path (never throws; any failure to look is "no"). With
// Links::Refuse a symbolic link at the path itself is not one.
bool is_regular_file(const std::string& path, Links links = Links::Follow);

// Whole file content as bytes; the system's error text on failure.
Result<std::string> read_file(const std::string& path);
// The file's content handed over piece by piece, for readers that need not hold it whole.
Result<void> read_chunks(const std::string& path, const std::function<void(std::string_view)>& take);
// 64 lowercase hexadecimal digits of the SHA-256 of a file's content, streamed; the file's error
// text on failure.
Result<std::string> sha256_file_hex(const std::string& path);

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
// The errno value an error code carries: one of the system or generic category (as std::filesystem
// reports them) or of Asio's own system category; none for a code of any other category.
std::optional<int> errno_value(const std::error_code& code);
// The text above for an error code that carries an errno value; any other code's own message
// (those of Asio's other categories and of OpenSSL are fixed English texts).
std::string os_error_text(const std::error_code& code);
// That text as an error value, and as a failure to return: `return os_failure(errno);`.
Error os_error(int error_number);
std::unexpected<Error> os_failure(int error_number);
// "{what}: {system text}", for failures that say which step failed.
std::unexpected<Error> os_failure(std::string_view what, int error_number);

}  // namespace kv::files
