/*
 * Pins down how an AppError becomes the text shown to the user, a debug form and a JSON string. A
 * table of errors built by hand runs through one parameterised test that compares all of these
 * forms. The remaining tests start from real failures, a missing file and malformed JSON, and
 * follow them through the same conversions. Plain messages are shown as they are, while file and
 * JSON errors get a prefix before their cause.
 */
#include "base/error.hpp"

#include <cerrno>
#include <filesystem>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "kv/files.hpp"
#include "kv/json.hpp"

namespace kv::client {
namespace {

struct DisplayCase {
  std::string name;
  AppError error;
  std::string display;
  std::string debug;
  // GoogleTest finds this function by argument-dependent lookup when it prints a parameter;
  // without it, the raw bytes of the struct would appear in the output.
  friend void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }
};

// Errors with a system number show it in both forms and are "Os" in the debug text. Errors without
// one, such as Asio's end of file, are "Custom" and carry only their message.
std::vector<DisplayCase> display_cases() {
  return {
      {"EmptyMessage", error::message(""), "", "Message(\"\")"},
      {"ChineseMessage", error::message("无法确定当前用户目录"), "无法确定当前用户目录",
       "Message(\"无法确定当前用户目录\")"},
      {"SystemError", error::io_errno(ENOENT), "文件操作失败: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })"},
      {"ProgramMadeIo", error::io_text("cache file has no parent"), "文件操作失败: cache file has no parent",
       "Io(Custom { message: \"cache file has no parent\" })"},
      {"ErrorCode", error::io(std::make_error_code(std::errc::permission_denied)),
       "文件操作失败: Permission denied (os error 13)",
       "Io(Os { code: 13, message: \"Permission denied (os error 13)\" })"},
      // Asio's sockets report the system's errors in a category of Asio's own.
      {"AsioSystemError", error::io(asio::error_code(ECONNREFUSED, asio::system_category())),
       "文件操作失败: Connection refused (os error 111)",
       "Io(Os { code: 111, message: \"Connection refused (os error 111)\" })"},
      {"AsioOwnError", error::io(asio::error::eof), "文件操作失败: End of file",
       "Io(Custom { message: \"End of file\" })"},
      {"Json", error::json(kv::Error("trailing comma at line 1 column 5")),
       "配置数据无效: trailing comma at line 1 column 5", "Json(Error(\"trailing comma at line 1 column 5\"))"},
  };
}

class ErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ErrorDisplay, ShowsTheUsersTextAndCrossesIpcAsAJsonString) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
  const auto value = c.error.ipc_value();
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.get<std::string>(), c.display);
  // Parsing the output again checks that quotes and non-ASCII text survive the escaping.
  auto reread = kv::json::parse(c.error.to_json());
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, value);
}

INSTANTIATE_TEST_SUITE_P(Variants, ErrorDisplay, ::testing::ValuesIn(display_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AppError, MissingFileReadReachesThePageWithTheSystemTextAndNumber) {
  auto read = kv::files::read_file("/nonexistent-kv-client/file.json");
  ASSERT_FALSE(read);
  AppError e = error::io(read.error());
  EXPECT_EQ(e.kind(), AppError::Kind::Io);
  EXPECT_EQ(e.display(), "文件操作失败: No such file or directory (os error 2)");
  EXPECT_EQ(e.to_json(), "\"文件操作失败: No such file or directory (os error 2)\"");

  // The same failure arrives here as a standard error code instead of the file helper's error, and
  // both routes must give the same text.
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent-kv-client/file.json", ec);
  AppError from_code = error::io(ec);
  EXPECT_TRUE(from_code.io()->not_found());
  EXPECT_EQ(from_code.display(), e.display());
}

TEST(OsErrorText, AsioCodesTakeTheFormOfEveryOtherSystemText) {
  EXPECT_EQ(kv::files::os_error_text(asio::error_code(EADDRINUSE, asio::system_category())),
            "Address already in use (os error 98)");
  // End of file is Asio's own condition, so no system number is appended.
  EXPECT_EQ(kv::files::os_error_text(asio::error::make_error_code(asio::error::eof)), "End of file");
}

TEST(AppError, MalformedJsonNamesTheFaultWithLineAndColumn) {
  auto parsed = kv::json::parse("{\n  \"a\": 1,\n}");
  ASSERT_FALSE(parsed);
  AppError e = error::json(parsed.error());
  EXPECT_EQ(e.kind(), AppError::Kind::Json);
  EXPECT_TRUE(e.display().starts_with("配置数据无效: ")) << e.display();
  EXPECT_NE(e.display().find(" at line 3 column "), std::string::npos) << e.display();
}

TEST(AppError, SourceIsTheWrappedCauseAndEmptyForMessages) {
  EXPECT_FALSE(error::message("x").source());
  EXPECT_EQ(error::io_errno(EACCES).source(), "Permission denied (os error 13)");
  EXPECT_EQ(error::json(kv::Error("bad")).source(), "bad");
  // The message accessor is dereferenced because it yields a value only where there is one to
  // give.
  EXPECT_EQ(*error::message("失败").message(), "失败");
}

}  // namespace
}  // namespace kv::client
