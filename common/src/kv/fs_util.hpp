// Small file-system helpers for readers and writers of untrusted or private files: the system's
// error as a value, a size-bounded read of a regular file that refuses symbolic links, and the
// write of a new private file. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"

namespace kv::fs_util {

// The error value of an errno value, with the system's text (files::os_error_text).
std::unexpected<Error> errno_failure(int error_number);

// The bytes of the regular file at `path` when it holds at most `limit` bytes. nullopt when the
// path names a symbolic link (never followed), anything but a regular file, or a longer file;
// the system's error when it cannot be opened or read. The checks are made on the opened file, so
// nothing can be swapped in between, and a FIFO never blocks the caller.
Result<std::optional<std::string>> read_regular_bounded(const std::string& path, std::uintmax_t limit);

// Creates `path` as a new file (an existing one, or a symbolic link there, is an error) with mode
// 0600, writes all the bytes, flushes them to disk and closes it.
Result<void> write_new_private_file(const std::string& path, std::string_view bytes);

}  // namespace kv::fs_util
