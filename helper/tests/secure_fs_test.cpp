/*
 * Checks, on real files with real owners, how directories are secured, leftover files deleted, a
 * socket handed to its user, a peer identified and the enabled marker read. The descriptor
 * returned by secure_runtime_directory links the steps: clean-up and socket access take it instead
 * of a path, so securing has to come first, and later changes to the path cannot redirect them.
 * Tests that change owners share a fixture that needs root and makes a fresh run directory; the
 * marker tests use a plain temporary directory.
 */
#include "base/secure_fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "kv/unique_fd.hpp"
#include "platform/unix_socket.hpp"
#include "root_guard.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

using kv::testing::exists_no_follow;
using kv::testing::lstat_of;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;
namespace fs = std::filesystem;

// Neither id needs an account on the machine, since the ownership calls take plain numbers.
constexpr uid_t other_user = 4321;
constexpr gid_t staff = 20;

// A skip raised in SetUp also keeps the test body from running, so the tests can rely on being
// root. The run directory exists from the start; the socket is left for each test to create.
class SecureFs : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_UNLESS_ROOT("changing owners");
    config.runtimeDirectory = dir / "run";
    config.socketPath = dir / "run/proxy-helper.sock";
    config.allowedUid = other_user;
    fs::create_directory(config.runtimeDirectory);
  }
  TempDir dir;
  Config config;
};

// Looks at the entry itself and does not follow a link. The mask keeps the set-id and sticky bits,
// so those have to match as well.
void expect_owner_mode(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  auto st = lstat_of(path);
  EXPECT_EQ(st.st_uid, uid) << path;
  EXPECT_EQ(st.st_gid, gid) << path;
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

TEST_F(SecureFs, RuntimeDirectoryBecomesRootWheel0755) {
  ASSERT_EQ(::chown(config.runtimeDirectory.c_str(), other_user, staff), 0);
  ASSERT_EQ(::chmod(config.runtimeDirectory.c_str(), 0777), 0);
  ASSERT_TRUE(secure_runtime_directory(config));
  expect_owner_mode(config.runtimeDirectory, 0, 0, 0755);

  // Root already owns it here, yet the group must still be reset to 0. The private state directory
  // behaves differently, as the next test shows.
  ASSERT_EQ(::chown(config.runtimeDirectory.c_str(), 0, staff), 0);  // root's, group staff
  ASSERT_TRUE(secure_runtime_directory(config));
  expect_owner_mode(config.runtimeDirectory, 0, 0, 0755);
}

// The group survives only when root already owns the directory. With a foreign owner, both owner
// and group become 0. The mode ends as 0700 in either case.
TEST_F(SecureFs, StateDirectoryKeepsItsGroupWhenRootOwnsIt) {
  std::string state = dir / "state";
  fs::create_directory(state);
  ASSERT_EQ(::chown(state.c_str(), 0, staff), 0);
  ASSERT_TRUE(secure_private_directory(state));
  expect_owner_mode(state, 0, staff, 0700);

  ASSERT_EQ(::chown(state.c_str(), other_user, staff), 0);
  ASSERT_TRUE(secure_private_directory(state));
  expect_owner_mode(state, 0, 0, 0700);
}

TEST_F(SecureFs, LinksAndNonDirectoriesAreRefusedUnchanged) {
  std::string target = dir / "target";
  fs::create_directory(target);
  // Wide open on purpose: if a call followed the link and changed the mode, the check on the
  // target below would show it.
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  // The fixture has already made this directory, and a link cannot be created over an existing
  // name.
  fs::remove(config.runtimeDirectory);
  fs::create_directory_symlink(target, config.runtimeDirectory);
  EXPECT_EQ(secure_runtime_directory(config).error().message, "runtime directory must be a real directory");
  EXPECT_EQ(secure_private_directory(config.runtimeDirectory).error().message,
            "state directory must be a real directory");
  expect_owner_mode(target, 0, 0, 0777);

  write_file(dir / "file", "");
  EXPECT_EQ(secure_private_directory(dir / "file").error().message, "state directory must be a real directory");
  EXPECT_EQ(secure_private_directory(dir / "missing").error().message, "No such file or directory (os error 2)");
}

// A file goes when it is named sing-box.json, or when its name starts with sing-box.json.pending-,
// even with nothing after the dash. "sing-box.json.pendin" stops short of that prefix and stays.
TEST_F(SecureFs, RemovesOnlyStaleRegularRuntimeFiles) {
  const std::string run = config.runtimeDirectory;
  for (const char* name : {"sing-box.json", "sing-box.json.pending-3", "sing-box.json.pending-", "sing-box.json.bak",
                           "proxy-helper.sock", "sing-box.json.pendin"})
    write_file(run + "/" + name, "{}");
  // The directory and the link below both carry the prefix, so only their type can save them.
  fs::create_directory(run + "/sing-box.json.pending-x");
  write_file(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", run + "/sing-box.json.pending-link");

  kv::UniqueFd run_fd(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(remove_stale_runtime_files(run_fd.get()));
  for (const char* gone : {"sing-box.json", "sing-box.json.pending-3", "sing-box.json.pending-"})
    EXPECT_FALSE(exists_no_follow(run + "/" + gone)) << gone;
  for (const char* kept : {"sing-box.json.bak", "proxy-helper.sock", "sing-box.json.pendin", "sing-box.json.pending-x",
                           "sing-box.json.pending-link"})
    EXPECT_TRUE(exists_no_follow(run + "/" + kept)) << kept;
  EXPECT_TRUE(exists_no_follow(dir / "elsewhere"));
  // An unusable descriptor is reported as an error, not taken for an empty directory.
  EXPECT_FALSE(remove_stale_runtime_files(-1));
}

// Swapping the runtime directory for a link after it was secured sends no later step elsewhere.
TEST_F(SecureFs, LaterStepsStayInTheDirectoryThatWasSecured) {
  const std::string run = config.runtimeDirectory;
  write_file(run + "/sing-box.json", "{}");
  auto secured = secure_runtime_directory(config);
  ASSERT_TRUE(secured) << secured.error().message;

  const std::string elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere + "/sing-box.json", "root's other file");
  // An open descriptor stays with the directory through a rename, so it now refers to "moved",
  // while the old path leads to "elsewhere".
  fs::rename(run, dir / "moved");
  fs::create_directory_symlink(elsewhere, run);

  // Had the path been looked up again, the file in "elsewhere" would have been deleted and the one
  // in "moved" kept.
  ASSERT_TRUE(remove_stale_runtime_files(secured->get()));
  EXPECT_EQ(read_file(elsewhere + "/sing-box.json"), "root's other file");
  EXPECT_FALSE(exists_no_follow(dir / "moved/sing-box.json"));

  auto listener = platform::unix_socket::listen_at(dir / "moved/helper.sock");
  ASSERT_TRUE(listener);
  ASSERT_EQ(::lchown((dir / "moved/helper.sock").c_str(), 0, staff), 0);
  // Gives the link's side an entry of the same name, so a wrong lookup would succeed and change
  // this owner instead of failing.
  write_file(elsewhere + "/helper.sock", "");
  ASSERT_TRUE(set_socket_access(secured->get(), "helper.sock", other_user));
  EXPECT_EQ(lstat_of(dir / "moved/helper.sock").st_uid, other_user);
  EXPECT_EQ(lstat_of(elsewhere + "/helper.sock").st_uid, 0u);
}

struct MarkerCase {
  const char* name;
  const char* text;  // nullptr: no marker file
  bool enabled;
};

// GoogleTest finds this by argument type and prints the row's name; without it, a failure would
// show the raw bytes of the struct.
void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

class Marker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Marker, IsEnabledOnlyForTheTrimmedWordEnabled) {
  TempDir dir;
  // A null text leaves the file out, which is a different case from the empty file, although both
  // mean not enabled.
  if (GetParam().text) write_file(dir / "proxy-enabled", GetParam().text);
  auto enabled = desired_enabled_from_disk(dir.path());
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(*enabled, GetParam().enabled);
}

// The trimming also covers Unicode spaces: the bytes around the word are U+00A0 and U+3000 in
// UTF-8. That literal is split because a hex escape takes every hex digit that follows, and would
// swallow the "e" of "enabled".
INSTANTIATE_TEST_SUITE_P(Table, Marker,
                         ::testing::Values(MarkerCase{"Missing", nullptr, false},
                                           MarkerCase{"WithLineFeed", "enabled\n", true},
                                           MarkerCase{"SurroundedBySpaces", "  enabled \t", true},
                                           MarkerCase{"UnicodeSpaces",
                                                      "\xC2\xA0"
                                                      "enabled\xE3\x80\x80",
                                                      true},
                                           MarkerCase{"Capital", "Enabled", false},
                                           MarkerCase{"Suffix", "enabled1", false}, MarkerCase{"Empty", "", false},
                                           MarkerCase{"Disabled", "disabled\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing marker means disabled, but one that exists and cannot be used is an error, so a caller
// can tell the two apart.
TEST(MarkerErrors, LinksDirectoriesAndBadTextAreErrors) {
  TempDir dir;
  write_file(dir / "real", "enabled\n");
  // The link's target holds the right word, so only the link itself can be the reason for the
  // refusal.
  fs::create_symlink(dir / "real", dir / "proxy-enabled");
  EXPECT_EQ(desired_enabled_from_disk(dir.path()).error().message, "proxy enabled marker must be a regular file");
  fs::remove(dir / "proxy-enabled");
  fs::create_directory(dir / "proxy-enabled");
  EXPECT_EQ(desired_enabled_from_disk(dir.path()).error().message, "proxy enabled marker must be a regular file");
  fs::remove(dir / "proxy-enabled");
  // The byte FF never occurs in UTF-8, so the content is refused as text before the word matters.
  write_file(dir / "proxy-enabled", "enabled\xFF");
  EXPECT_FALSE(desired_enabled_from_disk(dir.path()));
  write_file(dir / "file", "");
  EXPECT_FALSE(desired_enabled_from_disk(dir / "file"));  // "Not a directory"
}

kv::UniqueFd listen_at(const std::string& path) {
  kv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST_F(SecureFs, SocketGoesToTheAllowedUserAndGroupZero) {
  auto listener = listen_at(config.socketPath);
  kv::UniqueFd run(::open(config.runtimeDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = fs::path(config.socketPath).filename();
  ASSERT_EQ(::lchown(config.socketPath.c_str(), 0, staff), 0);
  ASSERT_TRUE(set_socket_access(run.get(), name, other_user));
  // The expected mode is read from the socket itself, so this line tests the owner and the group
  // only.
  expect_owner_mode(config.socketPath, other_user, 0, lstat_of(config.socketPath).st_mode & 07777);

  ASSERT_EQ(::lchown(config.socketPath.c_str(), 77, staff), 0);
  // 4294967295 is -1 as a user id, which the chown calls take as "leave the owner as it is".
  ASSERT_TRUE(set_socket_access(run.get(), name, 4294967295u));  // owner kept, group set
  EXPECT_EQ(lstat_of(config.socketPath).st_uid, 77u);
  EXPECT_EQ(lstat_of(config.socketPath).st_gid, 0u);

  EXPECT_EQ(set_socket_access(run.get(), "missing.sock", other_user).error().message,
            "No such file or directory (os error 2)");
}

// The peer's user id is the one it had when it connected.
TEST_F(SecureFs, PeerUidIsTheConnectingUser) {
  // The child gives up root before it connects, so it needs search permission on both directories
  // and, further down, write permission on the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(config.runtimeDirectory.c_str(), 0755), 0);
  auto listener = listen_at(config.socketPath);
  ASSERT_EQ(::chmod(config.socketPath.c_str(), 0777), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because after setuid the process may no longer change it. The
    // different exit codes tell a failed switch from a failed connect.
    if (::setgid(staff) != 0 || ::setuid(other_user) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, config.socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    char byte;
    (void)::read(fd, &byte, 1);  // wait until the parent has looked
    ::_exit(0);
  }
  pollfd ready{listener.get(), POLLIN, 0};
  // Waits at most 5 seconds, so a child that fails early makes the test fail instead of blocking
  // it in accept.
  ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the child never connected";
  kv::UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
  auto uid = platform::unix_socket::peer_uid(connection.get());
  // Must come before waitpid: the child is blocked in read until this end closes, and the two
  // would otherwise wait for each other.
  connection.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(uid) << uid.error().message;
  EXPECT_EQ(*uid, other_user);

  // A pipe has no peer credentials, so asking for them must give an error and not some user id.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(platform::unix_socket::peer_uid(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace kv::helper
