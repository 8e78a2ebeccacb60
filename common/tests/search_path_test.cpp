/*
 * Builds small directory trees and checks which entry of a colon-separated search path
 * find_program picks, which entries it passes over and which system text a failed search gives.
 */
#include "kv/search_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kv::process {
namespace {

void make_file(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(FindProgram, FirstExecutableFileInTheSearchPathOrTheSystemsText) {
  kv::testing::TempDir dir;
  for (const char* sub : {"a", "b", "c", "c/tool"}) std::filesystem::create_directories(dir / sub);
  make_file(dir / "a/tool", 0644);  // not executable: passed over
  make_file(dir / "b/tool", 0755);
  make_file(dir / "b/plain", 0644);
  const std::string a = dir / "a", b = dir / "b", c = dir / "c";

  EXPECT_EQ(find_program("tool", a + ":" + c + ":" + b), dir / "b/tool");  // a directory is no program
  EXPECT_EQ(find_program("tool", a + "/:" + b + "/"), dir / "b/tool");
  // A file that is found but not executable gives a different error from a name found nowhere.
  EXPECT_EQ(find_program("plain", b).error().message, "Permission denied (os error 13)");
  EXPECT_EQ(find_program("absent", a + ":" + b).error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(find_program("", b).error().message, "No such file or directory (os error 2)");
  // A name containing a slash comes back unchanged, even though no such file exists.
  EXPECT_EQ(find_program("./given/as/is", "").value(), "./given/as/is");
}

TEST(FindProgram, EmptyAndRelativeEntriesAreSkipped) {
  kv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "rel");
  make_file(dir / "rel/tool", 0755);
  make_file(dir / "tool", 0755);
  auto old = std::filesystem::current_path();
  // From here the empty entry, "rel" and "." would each lead to an executable tool, so only
  // skipping them makes the search fail.
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(find_program("tool", ":rel:."));
  EXPECT_FALSE(find_program("tool", ""));
  std::filesystem::current_path(old);
}

TEST(FindProgram, UnsetSearchPathMeansTheSystemDirectories) {
  EXPECT_EQ(find_program("sh", std::nullopt).value(), "/usr/bin/sh");
}

}  // namespace
}  // namespace kv::process
