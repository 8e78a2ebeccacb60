/*
 * Checks how turning start at login on or off changes the desktop entry on disk. The first fixture
 * gives configure_entry a path below a temporary home, so writing, replacing, permissions and
 * removal are tested apart from the environment. The parameterised cases set HOME and
 * XDG_CONFIG_HOME and go through configure, which must find the same path as entry_path. Failures
 * must come back as error values with their display texts.
 */
#include "desktop/autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kv/process.hpp"
#include "kv/search_path.hpp"
#include "test_support.hpp"

namespace kv::client::autostart {
namespace {

using kv::testing::mode_of;
using kv::testing::read_all;
using kv::testing::TempDir;
using kv::testing::write_all;

// The entry as a desktop session reads it at login: the installed program, no arguments.
const std::string expected_entry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Kestrelvane Vevavu\n"
    "Comment=Kestrelvane Git and signed traffic proxy access client\n"
    "Exec=/usr/bin/kestrelvane-access\n"
    "Icon=kestrelvane-access\n"
    "Terminal=false\n";

class Autostart : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return home_ / ".config/autostart/kestrelvane-access.desktop"; }
  TempDir home_;
};

TEST_F(Autostart, EnablingWritesTheEntryByteForByteAndPrivately) {
  ASSERT_TRUE(configure_entry(entry(), true));
  EXPECT_EQ(read_all(entry()), expected_entry);
  EXPECT_EQ(mode_of(entry()), 0600u);
}

TEST_F(Autostart, TheEntryIsAValidDesktopEntry) {
  auto validator = kv::process::find_program("desktop-file-validate");
  if (!validator) GTEST_SKIP() << "desktop-file-validate is not installed";
  ASSERT_TRUE(configure_entry(entry(), true));
  auto checked = kv::process::run({.program = *validator, .args = {entry().string()}});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->success()) << checked->out << checked->err;
  // The validator can print hints and still exit with success, so the exit status alone would let
  // them pass.
  EXPECT_EQ(checked->out + checked->err, "");  // not even a hint
}

TEST_F(Autostart, EnablingTwiceLeavesTheSameFile) {
  ASSERT_TRUE(configure_entry(entry(), true));
  ASSERT_TRUE(configure_entry(entry(), true));
  EXPECT_EQ(read_all(entry()), expected_entry);
  EXPECT_EQ(mode_of(entry()), 0600u);
  // Counts the files in the autostart folder; exactly one means that neither write left a
  // temporary or backup file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);
}

TEST_F(Autostart, EnablingReplacesALongerOpenFileWhole) {
  // 4096 bytes is longer than the entry, so writing over it without truncating would leave a tail
  // of x. The 0644 mode set next shows that the old file's permissions are not kept either.
  write_all(entry(), std::string(4096, 'x'));
  ::chmod(entry().c_str(), 0644);
  ASSERT_TRUE(configure_entry(entry(), true));
  EXPECT_EQ(read_all(entry()), expected_entry);
  EXPECT_EQ(mode_of(entry()), 0600u);
}

TEST_F(Autostart, DisablingRemovesTheEntry) {
  ASSERT_TRUE(configure_entry(entry(), true));
  ASSERT_TRUE(configure_entry(entry(), false));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // Only the file goes; the folder is shared with other programs' entries.
  EXPECT_TRUE(std::filesystem::is_directory(entry().parent_path()));
}

TEST_F(Autostart, DisablingWithoutAFileSucceedsAndCreatesNothing) {
  ASSERT_TRUE(configure_entry(entry(), false));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
}

TEST_F(Autostart, ADirectoryInPlaceOfTheEntryIsAnIoErrorBothWays) {
  // This creates a directory at the path of the entry itself, not just its parents.
  std::filesystem::create_directories(entry());
  // Enabling runs first and must leave the directory in place, or disabling would meet a different
  // state.
  for (bool enabled : {true, false}) {
    auto result = configure_entry(entry(), enabled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(result.error().display().starts_with("文件操作失败: Is a directory")) << result.error().display();
  }
}

// Where configure() puts the entry: the session's configuration folder, or ~/.config when the
// variable is unset, empty or relative.
struct PlaceCase {
  std::string name;
  // A null pointer leaves the variable unset, while "" sets it to empty.
  const char* config_home;  // "HOME" at its start stands for the temporary home
  std::string entry;
  friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }
};

class AutostartPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(AutostartPlace, FollowsTheConfigurationFolder) {
  TempDir home;
  // Only a leading "HOME" is replaced: "HOME/.config" becomes a path in the temporary home, and
  // "rel/config" stays relative.
  const auto in_home = [&](std::string text) {
    if (text.starts_with("HOME")) text.replace(0, 4, home.path().string());
    return text;
  };
  const auto& c = GetParam();
  // Unset and empty both give "" here; the null check two lines down keeps them apart.
  const std::string config_home = c.config_home ? in_home(c.config_home) : "";
  kv::testing::ScopedEnv home_variable("HOME", home.path().c_str());
  kv::testing::ScopedEnv variable("XDG_CONFIG_HOME", c.config_home ? config_home.c_str() : nullptr);
  const std::filesystem::path expected = in_home(c.entry);
  EXPECT_EQ(entry_path(home.path()), expected);
  ASSERT_TRUE(configure(true));
  EXPECT_EQ(read_all(expected), expected_entry);
  ASSERT_TRUE(configure(false));
  EXPECT_FALSE(std::filesystem::exists(expected));
  // Library is where macOS keeps per-user login items, and "rel" would appear in the working
  // directory if the relative value were used.
  EXPECT_FALSE(std::filesystem::exists(home / "Library"));
  EXPECT_FALSE(std::filesystem::exists("rel"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartPlace,
    ::testing::Values(PlaceCase{"Unset", nullptr, "HOME/.config/autostart/kestrelvane-access.desktop"},
                      PlaceCase{"Set", "HOME/session-config",
                                "HOME/session-config/autostart/kestrelvane-access.desktop"},
                      PlaceCase{"Empty", "", "HOME/.config/autostart/kestrelvane-access.desktop"},
                      PlaceCase{"Relative", "rel/config", "HOME/.config/autostart/kestrelvane-access.desktop"}),
    [](const auto& info) { return info.param.name; });

TEST(AutostartHome, AnUnusableHomeIsRefused) {
  kv::testing::ScopedEnv home("HOME", "relative");
  auto result = configure(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "无法确定当前用户目录");
  // The refusal must come before any folder is created from the relative path.
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

}  // namespace
}  // namespace kv::client::autostart
