// The desktop application's one error type. Its display text is exactly what the user reads: the
// IPC layer hands it to the page as a JSON string. Plain movable value; safe to pass between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::client {

// An operating-system or file-system failure: a system error number, or a text the program made.
struct IoError {
  std::optional<int> os_error;  // errno of a failed system call
  std::string text;             // the program's own description when there is no errno
  // "No such file or directory (os error 2)" for a system error; the text otherwise.
  std::string display() const;
  bool not_found() const;
};

// A fault of the JSON reader or writer, worded as the reader words it (with line and column).
struct JsonError {
  std::string text;
};

class AppError {
 public:
  enum class Kind { Message, Io, Json };

  static AppError from_message(std::string text);
  static AppError from_io(IoError cause);
  static AppError from_json(JsonError cause);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The message text of a Message; nullptr for the other variants.
  const std::string* message() const { return std::get_if<std::string>(&value_); }
  const IoError* io() const { return std::get_if<IoError>(&value_); }
  const JsonError* json() const { return std::get_if<JsonError>(&value_); }

  // What the user reads: the text; "文件操作失败: {}"; "配置数据无效: {}".
  std::string display() const;
  // The variant name and the payload, e.g. Message("…"), Io(Os { code: 2, … }).
  std::string debug() const;
  // The wrapped cause's display text; none for a Message.
  std::optional<std::string> source() const;
  // The IPC error value: a JSON string holding the display text, never an object.
  kv::json::Json ipc_value() const { return kv::json::Json(display()); }
  std::string to_json() const;

  bool operator==(const AppError& other) const { return debug() == other.debug(); }

 private:
  explicit AppError(std::variant<std::string, IoError, JsonError> v) : value_(std::move(v)) {}
  std::variant<std::string, IoError, JsonError> value_;
};

template <class T = void>
using AppResult = std::expected<T, AppError>;

namespace error {

// The usual way every part of the application reports a failure.
AppError message(std::string_view text);
inline std::unexpected<AppError> fail(std::string_view text) { return std::unexpected(message(text)); }

// System failures passed upward without a text of their own.
AppError io_errno(int error_number);
// An error code: with its errno value when it carries one (Asio's system category too), else its text.
AppError io(const std::error_code& code);
// A common-library failure of a file or process operation (its text is already the system's text).
AppError io(const kv::Error& cause);
// An I/O failure the program describes itself.
AppError io_text(std::string text);
// A JSON reading or writing failure passed upward without a text of its own.
AppError json(const kv::Error& cause);

}  // namespace error
}  // namespace kv::client
