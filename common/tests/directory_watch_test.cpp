#include "kv/directory_watch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kv::files {
namespace {

namespace fs = std::filesystem;

struct Change {
  const char* name;
  std::function<void(const fs::path& root)> make;
  friend void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }
};

// Each change to a watched directory, made after the watch was armed on `root` and its "sub" (with
// "sub/kept" and "kept" in place), must show in the next look, and only once the watch is rearmed
// may it say "unchanged" again.
class DirectoryWatchChange : public ::testing::TestWithParam<Change> {};

TEST_P(DirectoryWatchChange, IsSeenByTheNextLook) {
  testing::TempDir dir;
  testing::write_all(dir / "kept", "1");
  testing::write_all(dir / "sub/kept", "1");
  const std::vector<std::string> directories{dir.path().string(), (dir / "sub").string()};
  DirectoryWatch watch;
  ASSERT_TRUE(watch.rearm(directories));
  // Reading is no change.
  EXPECT_EQ(testing::read_all(dir / "sub/kept"), "1");
  EXPECT_TRUE(watch.unchanged());

  GetParam().make(dir.path());

  EXPECT_FALSE(watch.unchanged());
  EXPECT_FALSE(watch.unchanged());  // stays changed until rearmed
  ASSERT_TRUE(watch.rearm(directories));
  EXPECT_TRUE(watch.unchanged());
}

const Change changes[] = {
    {"FileRewrittenInPlace", [](const fs::path& root) { testing::write_all(root / "sub/kept", "2"); }},
    {"FileCreated", [](const fs::path& root) { testing::write_all(root / "new", "1"); }},
    {"FileRenamedOver",
     [](const fs::path& root) {
       testing::write_all(root / "sub/.kept.tmp", "2");
       fs::rename(root / "sub/.kept.tmp", root / "sub/kept");
     }},
    {"FileRemoved", [](const fs::path& root) { fs::remove(root / "kept"); }},
    {"FileModeChanged", [](const fs::path& root) { ::chmod((root / "kept").c_str(), 0600); }},
    {"WatchedDirectoryReplaced",
     [](const fs::path& root) {
       fs::remove_all(root / "sub");
       testing::write_all(root / "sub/kept", "1");
     }},
};

INSTANTIATE_TEST_SUITE_P(Changes, DirectoryWatchChange, ::testing::ValuesIn(changes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectoryWatch, MissingDirectoryIsWatchedThroughItsParentOnly) {
  testing::TempDir dir;
  DirectoryWatch watch;
  // Its coming shows in the parent listed before it.
  ASSERT_TRUE(watch.rearm({dir.path().string(), (dir / "later").string()}));
  EXPECT_TRUE(watch.unchanged());
  fs::create_directory(dir / "later");
  EXPECT_FALSE(watch.unchanged());
  // Rearmed, the new directory is watched itself.
  ASSERT_TRUE(watch.rearm({dir.path().string(), (dir / "later").string()}));
  testing::write_all(dir / "later/file", "1");
  EXPECT_FALSE(watch.unchanged());

  // Without its parent in the list nothing would show its coming: every look says "changed".
  EXPECT_FALSE(watch.rearm({(dir / "absent").string()}));
  EXPECT_FALSE(watch.unchanged());
}

}  // namespace
}  // namespace kv::files
