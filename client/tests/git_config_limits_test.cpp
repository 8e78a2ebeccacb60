// The git configuration guard when git does not come back: a FIFO at ~/.gitconfig blocks every
// git run until something writes to it. Each run ends at the time limit with the guard's own
// error, and the guard's lock is free again for the exit step.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "git_support.hpp"
#include "gitlab/git_config.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kv::client;
using Clock = std::chrono::steady_clock;

// Runs `body` in a child process leading a group of its own and returns what it answered; none
// when it has not answered within `limit` (the group, with any git it started, is killed then).
std::optional<std::string> answered_within(std::chrono::milliseconds limit, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::close(channel[0]);
    const std::string answer = body();
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  bool ended = false;
  const auto deadline = Clock::now() + limit;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{channel[0], POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) break;
    char buffer[512];
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ended = n <= 0;
  }
  ::close(channel[0]);
  if (!ended) ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended) return std::nullopt;
  return answer;
}

class GitGuardLimits : public kv::testing::GitHome {
 protected:
  void global_configuration_is_a_fifo() {
    std::filesystem::remove(home() / ".gitconfig");
    ASSERT_EQ(::mkfifo((home() / ".gitconfig").c_str(), 0600), 0);
  }
  // Long enough for the runs under test, short of a hang.
  const std::chrono::milliseconds limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(git_config::git_time_limit * 3);
};

TEST_F(GitGuardLimits, ABlockedActivationTimesOutAndTheExitStepGetsTheLockAfterIt) {
  global_configuration_is_a_fifo();
  const auto recovery = paths_.git_config_recovery;
  auto answer = answered_within(limit, [&] {
    std::string activation;
    std::thread activating([&] {
      auto guard = git_config::GitConfigGuard::activate(recovery);
      activation = guard ? "active" : guard.error().display();
    });
    std::this_thread::sleep_for(300ms);
    // What the exit step does when no session was recorded: it waits for the lock first.
    const auto begun = Clock::now();
    (void)git_config::restore(home() / "no-recovery-file.json");
    const auto waited = Clock::now() - begun;
    activating.join();
    return activation + (waited < git_config::git_time_limit + 2s ? " / lock free" : " / lock held");
  });
  ASSERT_TRUE(answer) << "activation and exit step still blocked after " << limit.count() << " ms";
  EXPECT_EQ(*answer, "读取 Git 全局配置超时 / lock free");
  EXPECT_FALSE(std::filesystem::exists(recovery)) << "nothing was recorded, nothing to repair";
}

TEST_F(GitGuardLimits, ABlockedRestoreTimesOutAndKeepsTheRecoveryFileForTheNextStart) {
  const auto recovery = paths_.git_config_recovery;
  const std::string key = git_config::proxy_keys().front();
  kv::testing::write_all(recovery, R"({"version":1,"values":{")" + key + R"(":["http://user.example:3128"]}})");
  global_configuration_is_a_fifo();
  const auto begun = Clock::now();
  auto answer = answered_within(limit, [&] {
    auto restored = git_config::restore(recovery);
    return restored ? std::string("restored") : restored.error().display();
  });
  ASSERT_TRUE(answer) << "restore still blocked after " << limit.count() << " ms";
  EXPECT_EQ(*answer, "清理 Git 配置 " + key + " 超时");
  EXPECT_LT(Clock::now() - begun, git_config::git_time_limit + 2s);
  EXPECT_TRUE(std::filesystem::exists(recovery));
}

}  // namespace
