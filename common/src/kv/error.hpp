// The error value every fallible operation returns: one English (or user-facing) message.
// Plain value type; safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace kv
