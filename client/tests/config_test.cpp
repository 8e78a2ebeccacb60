#include "config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kv::client::config {
namespace {

using kv::client::testing::mode_of;
using kv::client::testing::TempDir;
using kv::client::testing::write_all;

class HomeRefused : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(HomeRefused, WithTheUsersText) {
  auto home = GetParam();
  auto paths = AppPaths::discover(home ? std::optional<std::string_view>(*home) : std::nullopt);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().display(), "无法确定当前用户目录");
  EXPECT_EQ(paths.error().kind(), AppError::Kind::Message);
  EXPECT_FALSE(std::filesystem::exists("Library"));
}

// An empty or relative home would put the application's keys under the working directory.
INSTANTIATE_TEST_SUITE_P(Cases, HomeRefused,
                         ::testing::Values(std::nullopt, std::string(), std::string("relative/home"),
                                           std::string("./home")));

TEST(AppPaths, DiscoverBuildsEveryPathAndCreatesOnlyThePrivateAppDirectory) {
  TempDir home;
  auto paths = AppPaths::discover(home.path().string());
  ASSERT_TRUE(paths) << paths.error().display();
  const auto app = home.path() / "Library/Application Support/Kestrelvane/AccessApp";
  EXPECT_EQ(paths->app_dir, app);
  EXPECT_EQ(paths->device_dir, home.path() / "Library/Application Support/Kestrelvane/VezIzuror");
  EXPECT_EQ(paths->git_config_recovery, app / "git-config-recovery.json");
  EXPECT_EQ(paths->join_request, app / "join-request.json");
  EXPECT_EQ(paths->join_request_draft_id, app / "join-request-draft-id");
  EXPECT_EQ(paths->legacy_client_migrated, app / "legacy-client-migrated.json");
  EXPECT_EQ(paths->launch_at_login, app / "launch-at-login");
  EXPECT_EQ(paths->proxy_auto_connect, app / "proxy-auto-connect");
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_FALSE(std::filesystem::exists(paths->device_dir));
  EXPECT_TRUE(std::filesystem::is_empty(app));
}

TEST(AppPaths, AnExistingOpenAppDirectoryIsMadePrivateAtEveryStart) {
  TempDir home;
  const auto app = home.path() / "Library/Application Support/Kestrelvane/AccessApp";
  std::filesystem::create_directories(app);
  ::chmod(app.c_str(), 0755);
  ASSERT_TRUE(AppPaths::discover(home.path().string()));
  EXPECT_EQ(mode_of(app), 0700u);
}

TEST(AppPaths, AnAppDirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir home;
  write_all(home / "Library", "a file where a directory belongs");
  auto paths = AppPaths::discover(home.path().string());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(paths.error().display().starts_with("文件操作失败: ")) << paths.error().display();
}

TEST(AppPaths, DiscoverReadsHomeFromTheEnvironment) {
  TempDir home;
  const char* saved = std::getenv("HOME");
  std::string saved_value = saved ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto paths = AppPaths::discover();
  ::setenv("HOME", "", 1);
  auto refused = AppPaths::discover();
  if (saved) ::setenv("HOME", saved_value.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->app_dir.parent_path().parent_path().parent_path().parent_path(), home.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "无法确定当前用户目录");
}

enum class Entry { Regular, Directory, LinkToRegular, DanglingLink, Missing };

struct EnrolledCase {
  std::string name;
  Entry chain, key, conf;
  bool enrolled;
  friend void PrintTo(const EnrolledCase& c, std::ostream* os) { *os << c.name; }
};

class IsEnrolled : public ::testing::TestWithParam<EnrolledCase> {};

void make(const std::filesystem::path& path, Entry entry) {
  switch (entry) {
    case Entry::Regular: write_all(path, "x"); break;
    case Entry::Directory: std::filesystem::create_directories(path); break;
    case Entry::LinkToRegular:
      write_all(path.string() + ".target", "x");
      std::filesystem::create_symlink(path.filename().string() + ".target", path);
      break;
    case Entry::DanglingLink: std::filesystem::create_symlink("nowhere", path); break;
    case Entry::Missing: break;
  }
}

TEST_P(IsEnrolled, NeedsThreeRegularFiles) {
  TempDir home;
  auto paths = AppPaths::discover(home.path().string());
  ASSERT_TRUE(paths);
  std::filesystem::create_directories(paths->device_dir);
  make(paths->device_dir / "device-identity-chain.crt", GetParam().chain);
  make(paths->device_dir / "device-key.pem", GetParam().key);
  make(paths->device_dir / "device.conf", GetParam().conf);
  EXPECT_EQ(paths->is_enrolled(), GetParam().enrolled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsEnrolled,
    ::testing::Values(
        EnrolledCase{"AllRegular", Entry::Regular, Entry::Regular, Entry::Regular, true},
        EnrolledCase{"ChainIsADirectory", Entry::Directory, Entry::Regular, Entry::Regular, false},
        EnrolledCase{"ConfLinksToARegularFile", Entry::Regular, Entry::Regular, Entry::LinkToRegular, true},
        EnrolledCase{"ConfIsADanglingLink", Entry::Regular, Entry::Regular, Entry::DanglingLink, false},
        EnrolledCase{"KeyMissing", Entry::Regular, Entry::Missing, Entry::Regular, false},
        EnrolledCase{"NothingThere", Entry::Missing, Entry::Missing, Entry::Missing, false}),
    [](const auto& info) { return info.param.name; });

TEST(AppPaths, AMissingDeviceDirectoryIsNotEnrolled) {
  TempDir home;
  auto paths = AppPaths::discover(home.path().string());
  ASSERT_TRUE(paths);
  EXPECT_FALSE(paths->is_enrolled());
}

}  // namespace
}  // namespace kv::client::config
