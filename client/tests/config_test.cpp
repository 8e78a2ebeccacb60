/*
 * Checks where the application's directories and files land for a given home and set of XDG
 * values, and when a device counts as enrolled. Cases pass a home and variables to
 * AppPaths::discover, which returns either the paths or an AppError, and the tests then compare
 * both the returned values and what appeared on disk. Tests that need a real home build one in a
 * TempDir, so discovery has to run before anything can be placed under the paths it reports. One
 * test leaves the arguments out and goes through the process environment instead.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/app_paths.hpp"
#include "test_support.hpp"

namespace kv::client::app_paths {
namespace {

using kv::testing::mode_of;
using kv::testing::TempDir;
using kv::testing::write_all;

// A parameter of nullopt means no home was given at all, which is kept apart from a home given as
// an empty text.
class HomeRefused : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(HomeRefused, WithTheUsersText) {
  auto home = GetParam();
  // The view points into the local home string, which has to stay alive for the whole call.
  auto paths = AppPaths::discover(home ? std::optional<std::string_view>(*home) : std::nullopt);
  // The check is fatal because the next lines read error(), which exists only on a failed result.
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().display(), "无法确定当前用户目录");
  EXPECT_EQ(paths.error().kind(), AppError::Kind::Message);
  // This looks in the working directory, where an empty home would have left a .local folder.
  EXPECT_FALSE(std::filesystem::exists(".local"));
}

// An empty or relative home would put the application's keys under the working directory.
INSTANTIATE_TEST_SUITE_P(Cases, HomeRefused,
                         ::testing::Values(std::nullopt, std::string(), std::string("relative/home"),
                                           std::string("./home")));

struct PlacesCase {
  // Becomes the test's name through the lambda at the instantiation, so it must be unique and made
  // of letters, digits or underscores.
  std::string name;
  kv::user_dirs::XdgVariables variables;  // "HOME" in a value stands for the temporary home
  std::string app_dir, log_dir, device_dir;
  // GoogleTest finds this friend through argument-dependent lookup and prints the case name in
  // place of the raw bytes of the struct.
  friend void PrintTo(const PlacesCase& c, std::ostream* os) { *os << c.name; }
};

class DiscoverInAHome : public ::testing::TestWithParam<PlacesCase> {};

// Replaces a leading HOME and nothing further in: with home /tmp/a, "HOME/data" becomes
// "/tmp/a/data". Texts such as "data" or "" pass through unchanged, which keeps the relative and
// empty cases intact.
std::string in_home(std::string text, const std::filesystem::path& home) {
  if (text.starts_with("HOME")) text.replace(0, 4, home.string());
  return text;
}

// Keeps an absent variable absent, so that it is not turned into an empty one on the way to
// discover.
std::optional<std::string> in_home(const std::optional<std::string>& text, const std::filesystem::path& home) {
  return text ? std::optional<std::string>(in_home(*text, home)) : std::nullopt;
}

TEST_P(DiscoverInAHome, BuildsEveryPathAndCreatesOnlyThePrivateAppDirectory) {
  const auto& c = GetParam();
  TempDir home;
  const kv::user_dirs::XdgVariables variables{in_home(c.variables.data_home, home.path()),
                                              in_home(c.variables.state_home, home.path()),
                                              in_home(c.variables.config_home, home.path())};
  auto paths = AppPaths::discover(home.path().string(), variables);
  // The streamed error text is evaluated only when the assertion fails, so error() is not read on
  // a successful result.
  ASSERT_TRUE(paths) << paths.error().display();
  const std::filesystem::path app = in_home(c.app_dir, home.path());
  EXPECT_EQ(paths->app_dir, app);
  EXPECT_EQ(paths->device_dir, in_home(c.device_dir, home.path()));
  EXPECT_EQ(paths->log_dir, in_home(c.log_dir, home.path()));
  // The remaining paths are plain files directly inside the app directory, so they follow it when
  // XDG_DATA_HOME moves it.
  EXPECT_EQ(paths->git_config_recovery, app / "git-config-recovery.json");
  EXPECT_EQ(paths->join_request, app / "join-request.json");
  EXPECT_EQ(paths->join_request_draft_id, app / "join-request-draft-id");
  EXPECT_EQ(paths->legacy_client_migrated, app / "legacy-client-migrated.json");
  EXPECT_EQ(paths->launch_at_login, app / "launch-at-login");
  EXPECT_EQ(paths->proxy_auto_connect, app / "proxy-auto-connect");
  EXPECT_EQ(mode_of(app), 0700u);
  // The file paths checked above are only computed; discovery creates none of the files they name.
  EXPECT_TRUE(std::filesystem::is_empty(app));
  // The device and log directories are reported but left for later code to create, so a caller
  // must not assume they exist.
  EXPECT_FALSE(std::filesystem::exists(paths->device_dir));
  EXPECT_FALSE(std::filesystem::exists(paths->log_dir));
  // Library is where macOS keeps application data, so its absence shows that the XDG layout alone
  // was used.
  EXPECT_FALSE(std::filesystem::exists(home / "Library"));
}

// The data variable moves both the app and device directories, and the state variable moves the
// logs. The config variable is set to HOME/conf in the second case, yet no expected path starts
// there. In the third case a relative, an empty and an absent value lead to the same places as no
// variables.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoverInAHome,
    ::testing::Values(PlacesCase{"WithoutVariables",
                                 {},
                                 "HOME/.local/share/Kestrelvane/AccessApp",
                                 "HOME/.local/state/Kestrelvane/AccessApp/logs",
                                 "HOME/.local/share/Kestrelvane/VezIzuror"},
                      PlacesCase{"WithVariables",
                                 {"HOME/data", "HOME/state", "HOME/conf"},
                                 "HOME/data/Kestrelvane/AccessApp",
                                 "HOME/state/Kestrelvane/AccessApp/logs",
                                 "HOME/data/Kestrelvane/VezIzuror"},
                      // A relative value would put the keys under whatever directory the program started in.
                      PlacesCase{"RelativeAndEmptyIgnored",
                                 {"data", "", std::nullopt},
                                 "HOME/.local/share/Kestrelvane/AccessApp",
                                 "HOME/.local/state/Kestrelvane/AccessApp/logs",
                                 "HOME/.local/share/Kestrelvane/VezIzuror"}),
    [](const auto& info) { return info.param.name; });

TEST(AppPaths, AnExistingOpenAppDirectoryIsMadePrivateAtEveryStart) {
  TempDir home;
  const auto app = home.path() / ".local/share/Kestrelvane/AccessApp";
  // The mode is set by a separate chmod because the one create_directories gives depends on the
  // umask of the process.
  std::filesystem::create_directories(app);
  ::chmod(app.c_str(), 0755);
  ASSERT_TRUE(AppPaths::discover(home.path().string(), {}));
  EXPECT_EQ(mode_of(app), 0700u);
}

TEST(AppPaths, AnAppDirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir home;
  // A regular file in the middle of the path blocks directory creation even for root, which a
  // permission bit would not do.
  write_all(home / ".local/share", "a file where a directory belongs");
  auto paths = AppPaths::discover(home.path().string(), {});
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind(), AppError::Kind::Io);
  // Only the prefix is compared, which leaves the detail after it free to differ.
  EXPECT_TRUE(paths.error().display().starts_with("文件操作失败: ")) << paths.error().display();
}

TEST(AppPaths, DiscoverReadsHomeAndTheXdgVariablesFromTheEnvironment) {
  TempDir home;
  kv::testing::ScopedEnv home_variable("HOME", home.path().c_str());
  kv::testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
  // With no value for the state variable, the log path below falls back to .local/state under the
  // home while the data path follows its own variable.
  kv::testing::ScopedEnv state("XDG_STATE_HOME", nullptr);
  auto paths = AppPaths::discover();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->app_dir, home / "data/Kestrelvane/AccessApp");
  EXPECT_EQ(paths->log_dir, home / ".local/state/Kestrelvane/AccessApp/logs");
  // XDG_DATA_HOME still holds an absolute path here, so the refusal shows that it does not make up
  // for an empty HOME.
  home_variable.set("");
  auto refused = AppPaths::discover();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "无法确定当前用户目录");
}

// What can stand at the place of an enrolment file; the two link kinds separate following a link
// from merely finding one.
enum class Entry { Regular, Directory, LinkToRegular, DanglingLink, Missing };

struct EnrolledCase {
  std::string name;
  Entry chain, key, conf;
  bool enrolled;
  friend void PrintTo(const EnrolledCase& c, std::ostream* os) { *os << c.name; }
};

class IsEnrolled : public ::testing::TestWithParam<EnrolledCase> {};

// Puts one kind of entry at the path. The parent directory must already exist for the link kinds,
// since creating a symlink does not create it.
void make(const std::filesystem::path& path, Entry entry) {
  switch (entry) {
    case Entry::Regular:
      write_all(path, "x");
      break;
    case Entry::Directory:
      std::filesystem::create_directories(path);
      break;
    case Entry::LinkToRegular:
      write_all(path.string() + ".target", "x");
      // The link text is a bare file name, resolved from the link's own directory: device.conf
      // points to device.conf.target beside it.
      std::filesystem::create_symlink(path.filename().string() + ".target", path);
      break;
    case Entry::DanglingLink:
      std::filesystem::create_symlink("nowhere", path);
      break;
    case Entry::Missing:
      break;
  }
}

TEST_P(IsEnrolled, NeedsThreeRegularFiles) {
  TempDir home;
  auto paths = AppPaths::discover(home.path().string(), {});
  ASSERT_TRUE(paths);
  // Discovery does not create the device directory, so the test does it before placing entries
  // there.
  std::filesystem::create_directories(paths->device_dir);
  make(paths->device_dir / "device-identity-chain.crt", GetParam().chain);
  make(paths->device_dir / "device-key.pem", GetParam().key);
  make(paths->device_dir / "device.conf", GetParam().conf);
  EXPECT_EQ(paths->is_enrolled(), GetParam().enrolled);
}

// A link counts as what it leads to, so a link to a regular file is accepted and a dangling one is
// not. One unsuitable entry among the three is enough to make the answer false.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsEnrolled,
    ::testing::Values(EnrolledCase{"AllRegular", Entry::Regular, Entry::Regular, Entry::Regular, true},
                      EnrolledCase{"ChainIsADirectory", Entry::Directory, Entry::Regular, Entry::Regular, false},
                      EnrolledCase{"ConfLinksToARegularFile", Entry::Regular, Entry::Regular, Entry::LinkToRegular,
                                   true},
                      EnrolledCase{"ConfIsADanglingLink", Entry::Regular, Entry::Regular, Entry::DanglingLink, false},
                      EnrolledCase{"KeyMissing", Entry::Regular, Entry::Missing, Entry::Regular, false},
                      EnrolledCase{"NothingThere", Entry::Missing, Entry::Missing, Entry::Missing, false}),
    [](const auto& info) { return info.param.name; });

// Unlike the NothingThere case, the directory itself is absent here, and the answer is still a
// plain false.
TEST(AppPaths, AMissingDeviceDirectoryIsNotEnrolled) {
  TempDir home;
  auto paths = AppPaths::discover(home.path().string(), {});
  ASSERT_TRUE(paths);
  EXPECT_FALSE(paths->is_enrolled());
}

}  // namespace
}  // namespace kv::client::app_paths
