// The file-backed dynamic store of this machine: value ownership across sessions and processes,
// the directory rules, and the read-only network state keys.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "network/dns_lease.hpp"
#include "platform/dynamic_store.hpp"

using namespace kv::helper;

namespace {

namespace ds = kv::helper::platform::dynamic_store;
using ds::Value;

// Each test works in a directory of its own below `dir_`, so values left by one test can't reach
// the next. A test takes a store from `open()` and then as many sessions as it needs; two sessions
// on one store stand for two independent clients.
class LinuxStore : public testing::Test {
 protected:
  // Without an argument the system reports an empty object, so no network state key exists.
  // Calling this twice gives two stores on the same directory, which is how the fork test lets
  // parent and child share values.
  std::unique_ptr<ds::Store> open(std::function<kv::Result<Value>()> state = nullptr) {
    if (!state) state = [] { return kv::Result<Value>(Value::object()); };
    return ds::linux_store({.root = root(), .system_state = std::move(state)});
  }
  std::unique_ptr<ds::Session> session(ds::Store& store, const char* name = "test") {
    auto created = store.create_session(name);
    // EXPECT instead of ASSERT, because an ASSERT can't be used in a function that returns a
    // value. A failure is recorded here and the caller gets null.
    EXPECT_TRUE(created) << created.error().message;
    return created ? std::move(*created) : nullptr;
  }
  // The fixture doesn't create this directory; the first session does, as the directory test
  // shows.
  std::string root() const { return dir_ / "run/dynamic-store"; }

  kv::testing::TempDir dir_;
};

const std::string store_key = dns_lease::lease_key();
const Value dns{{"ServerAddresses", {"198.18.3.2"}}, {"SearchOrder", 1}};

TEST_F(LinuxStore, TemporaryValueLivesExactlyAsLongAsItsSession) {
  auto store = open();
  auto owner = session(*store);
  auto reader = session(*store);
  // The key is new here, so the value is tied to `owner`, yet the other session can read it at
  // once.
  ASSERT_TRUE(owner->add_temporary_value(store_key, dns));
  EXPECT_EQ(reader->copy_value(store_key), dns);

  const Value other{{"ServerAddresses", {"8.8.8.8"}}};
  // An occupied key is refused even though the content differs; adding a temporary value doesn't
  // overwrite.
  auto taken = reader->add_temporary_value(store_key, other);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ds::status::key_exists);

  // A foreign write replaces the value but it stays the owner's temporary value.
  ASSERT_TRUE(reader->set_value(store_key, other));
  EXPECT_EQ(owner->copy_value(store_key), other);
  // Ending the owner's session drops the value although the reader wrote its last content. Had
  // that write moved the ownership or made the value plain, the key would still exist.
  owner.reset();
  auto gone = reader->copy_value(store_key);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ds::status::no_key);
}

TEST_F(LinuxStore, PlainValuesPersistAndRemoveValueDeletes) {
  auto store = open();
  {
    // Setting a key that doesn't exist yet creates a plain value with no owning session. The inner
    // block ends the writer's session before the reader opens, so the read proves that the value
    // outlives it.
    auto writer = session(*store);
    ASSERT_TRUE(writer->set_value("Setup:/Example", dns));
  }
  auto reader = session(*store);
  EXPECT_EQ(reader->copy_value("Setup:/Example"), dns);
  // A plain value blocks a temporary one too, even with identical content.
  auto taken = reader->add_temporary_value("Setup:/Example", dns);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ds::status::key_exists);
  reader->remove_value("Setup:/Example");
  // The second removal meets a key that is already gone and must leave it that way without
  // trouble.
  reader->remove_value("Setup:/Example");
  EXPECT_EQ(reader->copy_value("Setup:/Example").error().code, ds::status::no_key);
}

TEST_F(LinuxStore, DirectoryIsPrivateToItsOwnerAndRefusedWhenOthersMayWrite) {
  auto store = open();
  // Creating a session is what sets up the directories, so it has to succeed before the stat calls
  // below.
  ASSERT_TRUE(session(*store));
  struct stat info {};
  ASSERT_EQ(::stat(root().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // The mask drops the file type bits and leaves the permissions: others may list and enter the
  // root but not write, while `values` is closed to them entirely.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root() + "/values").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(root().c_str(), 0777);
  // The store object was opened before the mode changed, so the refusal shows that the directory
  // is checked again when a session is created.
  auto refused = store->create_session("test");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("others cannot write"), std::string::npos);
}

TEST_F(LinuxStore, DirectoryThatIsALinkIsRefused) {
  ::mkdir((dir_ / "run").c_str(), 0755);
  ::mkdir((dir_ / "elsewhere").c_str(), 0755);
  // The link sits at the last path component and leads to an ordinary directory of the same user,
  // so it is the link itself that gets refused.
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), root().c_str()), 0);
  EXPECT_FALSE(open()->create_session("test"));
}

TEST_F(LinuxStore, NetworkStateKeysComeFromTheSystemAndAreReadOnly) {
  const Value state = Value::parse(R"({
    "State:/Network/Global/IPv4": {"PrimaryInterface": "eth0"},
    "State:/Network/Service/eth0/IPv4": {"InterfaceName": "eth0", "Addresses": ["10.0.0.2"]}})");
  // The lambda refers to `state`, which therefore has to be declared before the store and outlive
  // it.
  auto store = open([&] { return kv::Result<Value>(state); });
  auto s = session(*store);
  EXPECT_EQ(s->copy_value("State:/Network/Global/IPv4"), state["State:/Network/Global/IPv4"]);
  EXPECT_EQ(s->copy_value("State:/Network/Global/IPv6").error().code, ds::status::no_key);
  EXPECT_EQ(s->set_value("State:/Network/Service/eth0/IPv4", dns).error().code, ds::status::access_error);
  // This key is absent from the system state and still can't be written: the rule depends on the
  // key's name, not on whether the system reports a value.
  EXPECT_EQ(s->add_temporary_value("State:/Network/Global/IPv6", dns).error().code, ds::status::access_error);

  ASSERT_TRUE(s->add_temporary_value(store_key, dns));
  // Sharing the service prefix doesn't make a key read-only; this one is stored like any plain
  // value.
  ASSERT_TRUE(s->set_value("State:/Network/Service/vpn/Other", dns));
  auto all = s->copy_multiple("State:/Network/Service/[^/]+/.*");
  ASSERT_TRUE(all);
  // One listing merges a temporary value, a plain value and a system key. The Global key is left
  // out because the pattern asks for `Service/`.
  EXPECT_EQ(*all, (Value{{store_key, dns},
                         {"State:/Network/Service/vpn/Other", dns},
                         {"State:/Network/Service/eth0/IPv4", state["State:/Network/Service/eth0/IPv4"]}}));
  EXPECT_EQ(s->copy_multiple("State:/Network/Service/[^/]+/IPv[46]"),
            (Value{{"State:/Network/Service/eth0/IPv4", state["State:/Network/Service/eth0/IPv4"]}}));
  // An unclosed group is no valid regular expression; it has to come back as an error code, not as
  // an exception.
  EXPECT_EQ(s->copy_multiple("(").error().code, ds::status::invalid_argument);
}

TEST_F(LinuxStore, SystemStateFailureIsAStoreFailure) {
  auto store = open([] { return kv::Result<Value>(kv::fail("netlink down")); });
  auto s = session(*store);
  const auto copied = s->copy_value("State:/Network/Global/IPv4");
  ASSERT_FALSE(copied);
  // The system's message is passed on unchanged with `failed`, so a reader can tell a broken
  // source from a missing key.
  EXPECT_EQ(copied.error(), (ds::StoreError{ds::status::failed, "netlink down"}));
}

TEST_F(LinuxStore, CorruptValueIsAFailureNotACrash) {
  auto store = open();
  auto s = session(*store);
  ASSERT_TRUE(s->set_value("Setup:/Example", dns));
  // The test doesn't know the file name used for a key, so it overwrites whatever is in `values`
  // with JSON that stops halfway.
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/values")) {
    std::ofstream(entry.path()) << "{\"key\": 5";
  }
  EXPECT_EQ(s->copy_value("Setup:/Example").error().code, ds::status::failed);
  // One unreadable value fails the whole listing instead of being skipped silently.
  EXPECT_EQ(s->copy_multiple(".*").error().code, ds::status::failed);
}

// A lease held by a process that is killed must vanish for every reader: the dead session's
// lock is free, so its value no longer counts, and the next session sweeps it away.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    // In the forked child the guard holds 0, and after the reaping it holds -1. Passing either to
    // kill would signal a whole group of processes, so both are left alone.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(LinuxStore, KilledLeaseHolderLeavesNoLeaseBehind) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  KillOnExit guard{child};
  if (child == 0) {
    ::close(ready[0]);
    auto store = open();
    in_addr gateway{};
    ::inet_pton(AF_INET, "198.18.3.2", &gateway);
    auto lease = dns_lease::DnsLease::install(*store, gateway);
    const char status = lease ? 'y' : 'n';
    (void)::write(ready[1], &status, 1);
    // The child must not return into the test runner, and staying here keeps the lease and its
    // session alive until the kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  // Blocks until the child reports. With the parent's write end closed, a child that dies early
  // makes this return 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, 'y');

  auto store = open();
  auto reader = session(*store, "reader");
  in_addr gateway{};
  ::inet_pton(AF_INET, "198.18.3.2", &gateway);
  EXPECT_EQ(reader->copy_value(store_key), dns_lease::DnsLease::settings(gateway, ""));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wait_status = 0;
  // Waits until the process is really gone, because its lock is held until then.
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  // A reaped pid may be given to another process, so the guard must forget it.
  guard.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(wait_status));

  // This session was opened while the lease was alive; it has to notice the death without being
  // reopened.
  EXPECT_EQ(reader->copy_value(store_key).error().code, ds::status::no_key);
  EXPECT_EQ(reader->copy_multiple(".*"), Value::object());
  auto again = dns_lease::DnsLease::install(*store, gateway);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->verify());
  // Only the live sessions' lock files and the new lease's value remain.
  std::size_t values = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root() + "/values")) {
    ++values;
  }
  EXPECT_EQ(values, 1u);
}

}  // namespace
