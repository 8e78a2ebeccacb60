// Links a second start hands to the running program without a session bus: they arrive whole and
// in order, an empty hand-over asks the program to come forward, and nothing from another user
// or beyond the size limit is read.
#include "platform/link_hand_over.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "root_guard.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kv::client::platform::hand_over_links;
using kv::client::platform::open_link_inbox;
using Links = std::vector<std::string>;

class HandOverInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inbox = open_link_inbox(runtime_.executor(), socket(), [this](Links links) {
      std::lock_guard lock(mutex_);
      delivered_.push_back(std::move(links));
    });
    ASSERT_TRUE(inbox) << inbox.error().display();
    inbox_.emplace(std::move(*inbox));
  }
  std::filesystem::path socket() const { return dir_.path() / "instance.sock"; }
  std::vector<Links> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  kv::testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<Links> delivered_;
  kv::client::runtime::Runtime runtime_{1};
  std::optional<kv::client::platform::LinkInbox> inbox_;
};

TEST_F(HandOverInbox, HandedOverLinksArriveInOrderAndAnEmptyHandOverAsksToComeForward) {
  const Links links = {"kestrelvane-access://admin-login?intent=a", "kestrelvane-access://gitlab-web?intent=b"};
  EXPECT_TRUE(hand_over_links(socket(), links));
  EXPECT_TRUE(hand_over_links(socket(), {}));
  // Delivered before the second start was told: no waiting here.
  EXPECT_EQ(delivered(), (std::vector<Links>{links, Links{}}));
  EXPECT_EQ(kv::testing::mode_of(socket()), 0600u);
}

TEST_F(HandOverInbox, AHandOverBeyondTheLimitIsNotRead) {
  const Links huge = {std::string(kv::client::platform::hand_over_limit + 1, 'x')};
  EXPECT_FALSE(hand_over_links(socket(), huge));
  EXPECT_TRUE(hand_over_links(socket(), {"after"}));
  EXPECT_EQ(delivered(), (std::vector<Links>{{"after"}}));
}

TEST_F(HandOverInbox, AnotherUsersHandOverIsNotRead) {
  KV_SKIP_UNLESS_ROOT("connecting as another user");
  // Open to everyone for this test alone, so only the inbox's own check stands in the way.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(socket().c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(hand_over_links(socket(), {"kestrelvane-access://admin-login?intent=foreign"}) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(hand_over_links(socket(), {"own"}));
  EXPECT_EQ(delivered(), (std::vector<Links>{{"own"}}));
}

TEST(LinkHandOver, NoRunningProgramTakesNothingAndALeftOverSocketIsReplaced) {
  kv::testing::TempDir dir;
  const auto socket = dir.path() / "instance.sock";
  EXPECT_FALSE(hand_over_links(socket, {"a"}));  // nothing there
  kv::testing::write_all(socket, "left by a crash");
  EXPECT_FALSE(hand_over_links(socket, {"a"}));
  kv::client::runtime::Runtime runtime{1};
  std::atomic<int> deliveries{0};
  auto inbox = open_link_inbox(runtime.executor(), socket, [&](Links) { ++deliveries; });
  ASSERT_TRUE(inbox) << inbox.error().display();
  EXPECT_TRUE(hand_over_links(socket, {"a"}));
  EXPECT_EQ(deliveries.load(), 1);
}

TEST(LinkHandOver, AnInboxThatCannotBeOpenedSaysWhyInTheSystemsWords) {
  kv::testing::TempDir dir;
  kv::client::runtime::Runtime runtime{1};
  auto inbox = open_link_inbox(runtime.executor(), dir.path() / "missing" / "instance.sock", [](Links) {});
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().display(), "无法接收深度链接: No such file or directory (os error 2)");
}

}  // namespace
