/*
 * Checks two file helpers against a real temporary directory: a bounded read and a write that must
 * create its file. The read has three outcomes, an error, a refusal without an error, or the
 * content, and the table folds them into one string. The second test also uses the read to look at
 * what the write stored.
 */
#include "kv/fs_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace kv::fs_util {
namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReadRegularBounded, OnlyRegularFilesWithinTheLimit) {
  kv::test::TempDir dir;
  const std::string path = dir / "file";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // "<refused>", an error text, or the content
  } cases[] = {
      {"shorter", [&] { write(path, "abc"); }, "abc"},
      {"exactly the limit", [&] { write(path, "abcd"); }, "abcd"},
      {"empty", [&] { write(path, ""); }, ""},
      {"one over", [&] { write(path, "abcde"); }, "<refused>"},
      {"symbolic link", [&] {
         write(dir / "target", "abc");
         fs::create_symlink(dir / "target", path);
       }, "<refused>"},
      {"directory", [&] { fs::create_directory(path); }, "<refused>"},
      {"FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, "<refused>"},
      {"missing", [] {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so whatever the last one left there must go first; for a link,
    // remove_all takes the link and not its target.
    fs::remove_all(path);
    c.arrange();
    auto read = read_regular_bounded(path, 4);
    // With the limit of 4, "abcd" comes back whole and "abcde" gives an empty optional, shown as
    // "<refused>".
    EXPECT_EQ(!read ? read.error().message : *read ? **read : "<refused>", c.expected);
  }
}

TEST(WriteNewPrivateFile, CreatesOnlyNewFilesOfMode0600) {
  kv::test::TempDir dir;
  const std::string path = dir / "new";
  ASSERT_TRUE(write_new_private_file(path, "content"));
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_regular_bounded(path, 100).value().value_or(""), "content");

  auto again = write_new_private_file(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "File exists (os error 17)");
  // The link dangles on purpose: a create that followed it would succeed and make "elsewhere".
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(write_new_private_file(dir / "link", "x"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a link is never followed";
}

}  // namespace
}  // namespace kv::fs_util
