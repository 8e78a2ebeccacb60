#include "autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kv::client::autostart {
namespace {

using kv::client::testing::mode_of;
using kv::client::testing::read_all;
using kv::client::testing::TempDir;
using kv::client::testing::write_all;

// The agent as launchd reads it, line by line.
const std::string expected_plist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>cn.kestrelvane.access</string>\n"
    "  <key>ProgramArguments</key>\n"
    "  <array>\n"
    "    <string>/Applications/Kestrelvane Vevavu.app/Contents/MacOS/kestrelvane-access</string>\n"
    "  </array>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>KeepAlive</key><false/>\n"
    "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
    "  <key>ProcessType</key><string>Interactive</string>\n"
    "  <key>StandardOutPath</key><string>/dev/null</string>\n"
    "  <key>StandardErrorPath</key><string>/dev/null</string>\n"
    "</dict>\n"
    "</plist>\n";

class Autostart : public ::testing::Test {
 protected:
  std::filesystem::path agent() const { return home_ / "Library/LaunchAgents/cn.kestrelvane.access.plist"; }
  TempDir home_;
};

TEST_F(Autostart, EnablingWritesTheAgentByteForByteAndPrivately) {
  ASSERT_TRUE(configure(home_.path(), true));
  EXPECT_EQ(read_all(agent()), expected_plist);
  EXPECT_EQ(mode_of(agent()), 0600u);
}

TEST_F(Autostart, EnablingTwiceLeavesTheSameFile) {
  ASSERT_TRUE(configure(home_.path(), true));
  ASSERT_TRUE(configure(home_.path(), true));
  EXPECT_EQ(read_all(agent()), expected_plist);
  EXPECT_EQ(mode_of(agent()), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(agent().parent_path()), {}), 1);
}

TEST_F(Autostart, EnablingReplacesALongerOpenFileWhole) {
  write_all(agent(), std::string(4096, 'x'));
  ::chmod(agent().c_str(), 0644);
  ASSERT_TRUE(configure(home_.path(), true));
  EXPECT_EQ(read_all(agent()), expected_plist);
  EXPECT_EQ(mode_of(agent()), 0600u);
}

TEST_F(Autostart, DisablingRemovesTheAgent) {
  ASSERT_TRUE(configure(home_.path(), true));
  ASSERT_TRUE(configure(home_.path(), false));
  EXPECT_FALSE(std::filesystem::exists(agent()));
  EXPECT_TRUE(std::filesystem::is_directory(agent().parent_path()));
}

TEST_F(Autostart, DisablingWithoutAFileSucceedsAndCreatesNothing) {
  ASSERT_TRUE(configure(home_.path(), false));
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
}

TEST_F(Autostart, ADirectoryInPlaceOfTheAgentIsAnIoErrorBothWays) {
  std::filesystem::create_directories(agent());
  for (bool enabled : {true, false}) {
    auto result = configure(home_.path(), enabled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(result.error().display().starts_with("文件操作失败: Is a directory")) << result.error().display();
  }
}

TEST_F(Autostart, AnUnusableHomeIsRefused) {
  const char* saved = std::getenv("HOME");
  std::string saved_value = saved ? saved : "";
  ::setenv("HOME", "relative", 1);
  auto result = configure(true);
  if (saved) ::setenv("HOME", saved_value.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "无法确定当前用户目录");
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

}  // namespace
}  // namespace kv::client::autostart
