/*
 * Checks how the helper's command line selects a mode, and how the process then ends. The mode
 * table is tested in this process by calling choose_mode, while exit statuses, messages and the
 * start-byte gates are observed by running the real program through run_helper. The last tests
 * exercise the signal handlers and the parent watch in this process. Those work through atomic
 * flags, one of them shared by the whole process, so it has to be put back after use.
 */
#include "program/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include <gtest/gtest.h>

#include "kv/json.hpp"
#include "kv/process.hpp"
#include "signal_state.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using kv::testing::TempDir;
using kv::testing::write_file;

const std::string program = std::string(KV_BIN_DIR) + "/kestrelvane-proxy-helper";
// Built from the program's own usage text plus the newline it prints, so a change of wording needs
// no change here.
const std::string usage = std::string(usage_text) + "\n";

// Runs the helper to its end, with standard input piped only if input is given. Failure to start
// is reported here with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value; the caller then gets a default Outcome.
kv::process::Outcome run_helper(std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                                std::optional<std::string> input = std::nullopt) {
  kv::process::Spec spec;
  spec.program = program;
  spec.args = std::move(args);
  // Both gate variables go in front without a value, so one set in the surrounding environment
  // cannot close a gate. A row's own entry for the same name comes later and takes effect.
  env.insert(env.begin(),
             {{"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt}, {"ACCESS_RUNTIME_SUPERVISED", std::nullopt}});
  spec.environment = std::move(env);
  if (input) {
    spec.in = kv::process::Stream::Pipe;
    spec.input = *input;
  }
  spec.timeout = 20s;
  auto outcome = kv::process::run(spec);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome ? *outcome : kv::process::Outcome{};
}

// Here argv includes the program name. The count must fit exactly: "--config" with one value is
// the worker mode, with two values it is nothing. Even an empty argv has to be handled.
TEST(ChooseMode, ByArgumentCountAndExactFirstArgument) {
  struct Row {
    std::vector<std::string> argv;
    std::optional<Mode> mode;
  } rows[] = {
      {{"h", "--supervise", "c"}, Mode::Supervise},
      {{"h", "--config", "c"}, Mode::Worker},
      {{"h", "--check-bootstrap", "k", "s", "r"}, Mode::CheckBootstrap},
      {{"h", "--check-upgrade", "k", "s", "d"}, Mode::CheckUpgrade},
      {{"h", "--check-deployment", "k", "s", "e", "d"}, Mode::CheckDeployment},
      {{"h", "--config", "c", "d"}, std::nullopt},
      {{"h", "--check-deployment", "k", "s", "e"}, std::nullopt},
      {{"h", "--CONFIG", "c"}, std::nullopt},
      {{"h", "c", "--config"}, std::nullopt},
      {{"h"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto call = choose_mode(row.argv);
    ASSERT_EQ(call.has_value(), row.mode.has_value()) << ::testing::PrintToString(row.argv);
    // Rows without a mode stop here. For {"h"} or {} the begin() + 2 below would point beyond the
    // end of the vector.
    if (!call) continue;
    EXPECT_EQ(call->mode, *row.mode);
    // The mode keeps what follows the option, so "h --config c" yields just "c".
    EXPECT_EQ(call->arguments, std::vector<std::string>(row.argv.begin() + 2, row.argv.end()));
  }
}

TEST(Program, ArgumentsMatchingNoModePrintTheUsage) {
  const std::vector<std::vector<std::string>> shapes = {{},
                                                        {"--config"},
                                                        {"--config", "a", "b"},
                                                        {"--check-upgrade", "a", "b"},
                                                        {"--supervise"},
                                                        {"--help"},
                                                        {"--check-bootstrap", "a", "b", "c", "d"},
                                                        {"--check-deployment", "a", "b", "c"},
                                                        {"config", "a"}};
  // Wrong usage has its own status 2, apart from the 1 of a failed run, and leaves standard output
  // empty.
  for (const auto& args : shapes) {
    auto outcome = run_helper(args);
    EXPECT_EQ(outcome.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome.err, usage);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Program, ConfigurationThroughALinkIsRefused) {
  TempDir dir;
  // An empty object lacks the required keys, so the message about the file kind shows that the
  // link is refused before its content is judged.
  write_file(dir / "helper.json", "{}");
  std::filesystem::create_symlink(dir / "helper.json", dir / "link.json");
  auto outcome = run_helper({"--config", dir / "link.json"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "proxy helper failed: helper configuration must be a regular file\n");
  EXPECT_EQ(outcome.out, "");
}

// A launcher whose configuration cannot be used ends with the set-up status (the unit leaves it
// failed instead of starting it again); every other mode's error is status 1.
TEST(Program, ModesStillToComeFailPlainly) {
  const std::pair<std::vector<std::string>, int> cases[] = {{{"--supervise", "/c"}, 78},
                                                            {{"--check-bootstrap", "k", "s", "r"}, 1},
                                                            {{"--check-upgrade", "k", "s", "d"}, 1},
                                                            {{"--check-deployment", "k", "s", "e", "d"}, 1}};
  for (const auto& [args, status] : cases) {
    auto outcome = run_helper(args);
    EXPECT_EQ(outcome.exit_code, status) << args[0];
    // The modes fail over different things, so the loop compares just the common beginning; the
    // launcher's message is compared in full below.
    EXPECT_TRUE(outcome.err.starts_with("proxy helper failed: ")) << outcome.err;
  }
  EXPECT_EQ(run_helper({"--supervise", "/c"}).err, "proxy helper failed: /c: No such file or directory (os error 2)\n");
}

// Each row: environment variables present, standard input (nullopt: none), the arguments, and
// the expected exit status and standard error ("" for silence).
TEST(Program, StartByteGates) {
  TempDir dir;
  write_file(dir / "helper.json", "{}");
  std::filesystem::create_symlink(dir / "helper.json", dir / "link.json");
  // The link serves as a probe. If the gates let the program through, it refuses the link with a
  // message; if a gate stops it, standard error stays empty and the configuration was not reached.
  const std::vector<std::string> worker = {"--config", dir / "link.json"};
  const std::string refused_link = "proxy helper failed: helper configuration must be a regular file\n";
  const std::optional<std::string> one = "1";
  // A gate passes on the byte "1", and each active gate takes one byte of its own. With both
  // variables set, "11" reaches the configuration, "1" leaves the second gate without a byte, and
  // "10" fails at it. The check gate comes before argument handling, so "--bogus" ends with status
  // 1 if that gate stays closed and with 2 if it opens.
  struct Row {
    const char* name;
    bool check_var;
    bool supervised_var;
    std::optional<std::string> input;
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {"CheckGateClosedInput", true, false, std::nullopt, worker, 1, ""},
      {"CheckGateClosedInputBeforeUsage", true, false, std::nullopt, {"--bogus"}, 1, ""},
      {"CheckGateWrongByte", true, false, "0", worker, 1, ""},
      {"CheckGatePasses", true, false, one, worker, 1, refused_link},
      {"CheckGatePassesToUsage", true, false, one, {"--bogus"}, 2, usage},
      {"WorkerGateZeroNeverReadsConfig", false, true, "0", worker, 1, ""},
      {"WorkerGatePasses", false, true, one, worker, 1, refused_link},
      {"WorkerGateOnlyInWorkerMode", false, true, std::nullopt, {"--check-upgrade", "a", "b"}, 2, usage},
      {"BothGatesReadTwoBytes", true, true, "11", worker, 1, refused_link},
      {"BothGatesOneByteShort", true, true, one, worker, 1, ""},
      {"BothGatesSecondWrong", true, true, "10", worker, 1, ""},
  };
  for (const auto& row : rows) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // The value is empty on purpose: the presence of the variable turns the gate on, not its
    // content.
    if (row.check_var) env.push_back({"ACCESS_RUNTIME_CHECK_SUPERVISED", ""});
    if (row.supervised_var) env.push_back({"ACCESS_RUNTIME_SUPERVISED", "anything"});
    auto outcome = run_helper(row.args, env, row.input);
    EXPECT_EQ(outcome.exit_code, row.status) << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
    EXPECT_EQ(outcome.out, "") << row.name;
  }
}

// Clears the process-wide flag on every way out, so later tests of this process start as if no
// signal had come.
struct ShutdownFlagCleared {
  ~ShutdownFlagCleared() { SHUTDOWN_REQUESTED.store(false); }
};

TEST(Signals, TermAndIntOnlySetTheShutdownFlag) {
  // Declared before the guard and so destroyed after it: the old signal handling is back before
  // the flag is cleared.
  const ShutdownFlagCleared cleared;
  const kv::testing::SignalStateGuard restored{SIGTERM, SIGINT};
  install_signal_handlers();
  // Installing the handlers must not set the flag by itself.
  EXPECT_FALSE(SHUTDOWN_REQUESTED.load());
  // raise returns after the handler has run in this thread, so the flag can be read at once
  // without waiting.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
  // The flag is set already, so this step is about survival: the default action of SIGINT would
  // end the test program.
  ASSERT_EQ(::raise(SIGINT), 0);  // the process carries on
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());
}

TEST(ParentWatch, SetsTheFlagOnlyWhenTheParentChanges) {
  // Static storage keeps the flags valid for watchers that are still looking after the test body
  // has returned.
  static std::atomic<bool> same{false};
  start_parent_watch(::getppid(), same, 20ms);
  // Watchers of a parent this process never had fire at their first look. Five of them, one
  // after the other, span at least five looks of the same-parent watcher: they are its clock.
  static std::array<std::atomic<bool>, 5> changed{};
  for (auto& flag : changed) {
    // The real parent's id plus one differs from what getppid returns, so this watcher sees a
    // changed parent from the start.
    start_parent_watch(::getppid() + 1, flag, 20ms);
    ASSERT_TRUE(kv::testing::eventually([&] { return flag.load(); }));
  }
  // Checked after the fifth watcher has fired, by which time a false alarm from the first one
  // would have shown.
  EXPECT_FALSE(same.load());
}

}  // namespace
}  // namespace kv::helper
