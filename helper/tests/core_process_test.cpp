/*
 * Checks the version test and the configuration check that run a sing-box program as a child
 * process, comparing their error texts, their timing and what they leave behind. Tests steer the
 * fake program through FAKE_SING_BOX_* environment variables held by a StandIn, so the guard must
 * be alive while the call runs. outcome() turns a result into one string, which lets success and
 * failure share a single comparison. The deadline tests also read process ids from files in the
 * temporary directory to prove that the processes have ended.
 */
#include "engine/core_process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;

using kv::testing::fake_sing_box;

// Sets environment variables for the stand-in for one test and restores them afterwards.
class StandIn {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returned
  // may not survive the change. An unset variable is saved as nullopt, which keeps it apart from
  // one set to "". Names in one guard must be distinct, since the destructor restores them in the
  // order they were saved.
  StandIn(std::vector<std::pair<const char*, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~StandIn() {
    // A variable that was unset before is removed again, not left empty. The casts to void give
    // both branches the same type.
    for (auto& [name, value] : saved_) value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
  }

 private:
  // Names are kept as bare pointers, so they must outlive the guard; the tests pass string
  // literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().message; }

// The whole text is compared, version included, so a new core version has to be changed here, in
// `wanted`, in the table rows and in the ExpectedCoreVersion test together.
const std::string mismatch = "核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4";

// Each row also gives what a mismatch reports beside the error: the program, its exit status and
// the first line it printed ("" when the check passes).
TEST(VerifyCoreVersion, AcceptsOnlyTheBuiltVersionOnTheFirstLine) {
  struct Case {
    const char* name;
    std::string stdout_text;
    std::string stderr_text;
    std::string exit_status;
    std::string expected;
    std::string found;
  };
  const std::string wanted = ", expected \"sing-box version 1.14.4\"";
  // The first line must match as a whole once its line ending is gone: "\r\n" passes, while
  // 1.14.40 fails although it begins with 1.14.4. A matching line is still refused when the exit
  // status is 1. Long output is cut in the report: 300 characters come back as 200 followed by
  // "...".
  const std::vector<Case> cases = {
      {"plain", "sing-box version 1.14.4\n", "", "0", "ok", ""},
      {"crlf_and_more_lines", "sing-box version 1.14.4\r\nEnvironment: go1.24\r\n", "", "0", "ok", ""},
      {"no_line_feed", "sing-box version 1.14.4", "", "0", "ok", ""},
      {"longer_version", "sing-box version 1.14.40\n", "", "0", mismatch,
       "exit status: 0, first line \"sing-box version 1.14.40\"" + wanted},
      {"second_line", "banner\nsing-box version 1.14.4\n", "", "0", mismatch,
       "exit status: 0, first line \"banner\"" + wanted},
      {"only_on_stderr", "", "sing-box version 1.14.4\n", "0", mismatch, "exit status: 0, first line \"\"" + wanted},
      {"exit_status_1", "sing-box version 1.14.4\n", "", "1", mismatch,
       "exit status: 1, first line \"sing-box version 1.14.4\"" + wanted},
      {"empty", "", "", "0", mismatch, "exit status: 0, first line \"\"" + wanted},
      {"endless_line", std::string(300, 'x'), "", "0", mismatch,
       "exit status: 0, first line \"" + std::string(200, 'x') + "...\"" + wanted},
  };
  for (const Case& c : cases) {
    // Built inside the loop so that each row's variables are restored before the next row sets its
    // own.
    StandIn env({{"FAKE_SING_BOX_VERSION_STDOUT", c.stdout_text},
                 {"FAKE_SING_BOX_VERSION_STDERR", c.stderr_text},
                 {"FAKE_SING_BOX_VERSION_EXIT", c.exit_status}});
    std::string found;
    EXPECT_EQ(outcome(verify_core_version(fake_sing_box, &found)), c.expected) << c.name;
    EXPECT_EQ(found, c.found.empty() ? "" : fake_sing_box + " version: " + c.found) << c.name;
  }
}

// A core that is not there, or cannot be run, is named with the system's error.
TEST(VerifyCoreVersion, ProgramThatCannotRunIsNamedWithTheSystemError) {
  kv::testing::TempDir dir;
  // The file is given no execute bit, unlike the script in DeadlineEndsWhatTheCheckStartedToo, so
  // running it fails with error 13 and not with error 2 for a missing file.
  kv::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  const std::string not_executable = dir / "not-executable";
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/sing-box", "/nonexistent/sing-box: No such file or directory (os error 2)"},
      {not_executable, not_executable + ": Permission denied (os error 13)"},
  };
  for (const auto& [path, error] : cases) {
    std::string found;
    EXPECT_EQ(outcome(verify_core_version(path, &found)), error);
    EXPECT_EQ(found, "") << "nothing ran, so nothing was found";
  }
}

// value_or turns a missing version into "", which fails the comparison instead of reading an empty
// result.
TEST(ExpectedCoreVersion, ComesFromTheBuildInformation) { EXPECT_EQ(expected_core_version().value_or(""), "1.14.4"); }

class CheckConfiguration : public ::testing::Test {
 protected:
  // Must stay declared before `config`, whose initializer uses it.
  kv::testing::TempDir dir;
  std::string config = dir / "sing-box.json";
  void SetUp() override { kv::testing::write_file(config, R"({"log":{}})"); }
};

TEST_F(CheckConfiguration, AcceptedFileIsTheOneGiven) {
  StandIn env({{"FAKE_SING_BOX_CHECK", "accept"}, {"FAKE_SING_BOX_CHECK_COPY", dir / "seen"}});
  EXPECT_EQ(outcome(check_configuration(fake_sing_box, config, 10s)), "ok");
  EXPECT_EQ(kv::testing::read_file(dir / "seen"), R"({"log":{}})");
  EXPECT_EQ(kv::testing::read_file(dir / "seen.path"), config);
}

TEST_F(CheckConfiguration, RefusalAfterADelayIsReportedWhenItComes) {
  // The 300 ms delay is far below the 10 s deadline, so the refusal has to come from the program's
  // own exit and not from a timeout.
  StandIn env({{"FAKE_SING_BOX_CHECK", "refuse"}, {"FAKE_SING_BOX_CHECK_DELAY_MS", "300"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(check_configuration(fake_sing_box, config, 10s)), "sing-box rejected the signed policy");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(CheckConfiguration, HangingCheckIsKilledAtTheDeadline) {
  StandIn env({{"FAKE_SING_BOX_CHECK", "hang"}, {"FAKE_SING_BOX_PID_FILE", dir / "pid"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(check_configuration(fake_sing_box, config, 400ms)),
            "sing-box configuration check timed out; current proxy preserved");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the check was given its full 400 ms; the upper one leaves room for a
  // slow machine yet still catches a wait that ignores the deadline.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  const pid_t pid = std::stoi(kv::testing::read_file(dir / "pid"));
  // Signal 0 only asks whether the process exists. A killed child that was never waited for would
  // still be found as a zombie, so ESRCH proves both steps.
  EXPECT_EQ(::kill(pid, 0), -1) << "the check process is gone (killed and collected)";
  EXPECT_EQ(errno, ESRCH);
}

// Gone, or a zombie nobody has collected yet (an orphan's new parent reaps it in its own time).
bool process_ended(pid_t pid) {
  const std::string stat = kv::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself contain spaces or ')', so the state letter is found
  // from the last ')'. In "123 (sleep) Z 1" that is index 10, and the four characters from there
  // are ") Z ".
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

TEST_F(CheckConfiguration, DeadlineEndsWhatTheCheckStartedToo) {
  const std::string script = dir / "spawning-sing-box";
  // The shell records the id of its background sleep and then waits for it. Without the wait it
  // would exit at once and the deadline would never be reached.
  kv::testing::write_file(script, "#!/bin/sh\nsleep 60 &\necho $! > '" + (dir / "grandchild").string() + "'\nwait\n");
  ::chmod(script.c_str(), 0700);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(check_configuration(script, config, 500ms)),
            "sing-box configuration check timed out; current proxy preserved");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t grandchild = std::stoi(kv::testing::read_file(dir / "grandchild"));
  bool ended = false;
  // Polls for about 2 s at most (200 times 10 ms), as the orphan is collected by another process
  // at an unknown moment.
  for (int k = 0; k < 200 && !ended; ++k) {
    ended = process_ended(grandchild);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the check's own child survived the deadline";
  // Keeps a failed run from leaving the 60 s sleep behind.
  if (!ended) ::kill(grandchild, SIGKILL);
}

TEST_F(CheckConfiguration, MissingProgramGivesTheSystemError) {
  auto result = check_configuration(dir / "no-sing-box", config, 1s);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace kv::helper
