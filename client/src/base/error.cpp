/*
 * Builds the application's error values and renders them as user text, as a debug form and as a
 * JSON string. The factories in the error namespace wrap a plain text, an errno or a library error
 * into one of three variants, and each rendering switches on the variant. The user text feeds the
 * JSON form, and the debug form also decides equality.
 */
#include "base/error.hpp"

#include <cerrno>

#include "kv/files.hpp"

namespace kv::client {

namespace {
std::string json_quoted(std::string_view text) {
  std::string out;
  kv::json::append_quoted(out, text);
  return out;
}
}  // namespace

// The errno wins when both members are set; the text is then not shown.
std::string IoError::display() const { return os_error ? kv::files::os_error_text(*os_error) : text; }

// An error that carries only a text answers false, whatever the text says.
bool IoError::not_found() const { return os_error && *os_error == ENOENT; }

AppError AppError::from_message(std::string text) { return AppError(std::move(text)); }
AppError AppError::from_io(IoError cause) { return AppError(std::move(cause)); }
AppError AppError::from_json(JsonError cause) { return AppError(std::move(cause)); }

// kind() is the variant's index, so the accessor used in each case is never null; this needs Kind
// and the variant to list their alternatives in the same order.
std::string AppError::display() const {
  switch (kind()) {
    case Kind::Message:
      return *message();
    case Kind::Io:
      return "文件操作失败: " + io()->display();
    case Kind::Json:
      return "配置数据无效: " + json()->text;
  }
  return {};
}

// operator== compares this string, so a detail left out of it does not tell two errors apart: Io
// errors with the same errno are equal even if their texts differ.
std::string AppError::debug() const {
  switch (kind()) {
    case Kind::Message:
      return "Message(" + json_quoted(*message()) + ")";
    case Kind::Io:
      if (io()->os_error)
        return "Io(Os { code: " + std::to_string(*io()->os_error) + ", message: " + json_quoted(io()->display()) +
               " })";
      return "Io(Custom { message: " + json_quoted(io()->text) + " })";
    case Kind::Json:
      return "Json(Error(" + json_quoted(json()->text) + "))";
  }
  return {};
}

std::optional<std::string> AppError::source() const {
  switch (kind()) {
    case Kind::Message:
      return std::nullopt;
    case Kind::Io:
      return io()->display();
    case Kind::Json:
      return json()->text;
  }
  return std::nullopt;
}

std::string AppError::to_json() const { return json_quoted(display()); }

namespace error {

AppError message(std::string_view text) { return AppError::from_message(std::string(text)); }

AppError io_errno(int error_number) { return AppError::from_io(IoError{error_number, {}}); }

// Keeping the number lets not_found() work later: a code carrying ENOENT becomes an IoError with
// that errno, while a code without one keeps only its message.
AppError io(const std::error_code& code) {
  if (auto number = kv::files::errno_value(code)) return io_errno(*number);
  return io_text(code.message());
}

AppError io(const kv::Error& cause) { return io_text(cause.message); }

AppError io_text(std::string text) { return AppError::from_io(IoError{std::nullopt, std::move(text)}); }

AppError json(const kv::Error& cause) { return AppError::from_json(JsonError{cause.message}); }

}  // namespace error
}  // namespace kv::client
