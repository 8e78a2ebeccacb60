/*
 * Checks how user presence is confirmed through an external pkcheck program, without needing a
 * running polkit. The polkit tests put a small shell script in a temporary directory, pass its
 * path to the class under test, then examine the arguments the script saved or the error returned.
 * Another test compares the packaged policy text with the constants the code uses, and builds with
 * KV_TEST_SEAMS also test an answer taken from the environment.
 */
#include "platform/user_presence.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin_key.hpp"
#include "support.hpp"

namespace kv::enclave::platform {
namespace {

using testing::TempDir;

// A stand-in pkcheck that records its arguments and answers with the given exit status.
std::string stand_in_pkcheck(const TempDir& dir, int status) {
  const std::string path = dir / "pkcheck";
  // The script writes one argument per line to a file named args beside itself, so the directory
  // must still exist when it runs.
  testing::write_file(
      path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit " + std::to_string(status) + "\n");
  // The file is created without execute permission, and the script could not be started without
  // it.
  chmod(path.c_str(), 0755);
  return path;
}

TEST(PolkitUserPresenceTest, AsksPolkitAboutThisProcessWithInteraction) {
  TempDir dir;
  PolkitUserPresence presence(stand_in_pkcheck(dir, 0));
  ASSERT_TRUE(presence.confirm("reason"));
  const std::string args = testing::read_file(dir / "args");
  const std::string expected_head =
      "--action-id\n" + std::string(presence_action) + "\n--process\n" + std::to_string(getpid()) + ",";
  // Only the start and end are compared: the process argument begins with the pid and ends with
  // the uid, and what lies between them is left open.
  EXPECT_TRUE(args.starts_with(expected_head)) << args;
  EXPECT_TRUE(args.ends_with("," + std::to_string(getuid()) + "\n--allow-user-interaction\n")) << args;
}

TEST(PolkitUserPresenceTest, RefusesWhenPolkitSaysNoOrCannotAsk) {
  TempDir dir;
  // These three exit statuses must all give the same refusal message.
  for (int status : {1, 2, 3}) {
    auto refused = PolkitUserPresence(stand_in_pkcheck(dir, status)).confirm("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, presence_not_confirmed);
  }
  // A missing program and exit status 126, the shell's status for a command that cannot be
  // executed, must both be reported as being unable to ask, not as a refusal.
  for (const std::string& pkcheck : {(dir / "no-such-pkcheck").string(), stand_in_pkcheck(dir, 126)}) {
    auto unreachable = PolkitUserPresence(pkcheck).confirm("");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with("no way to confirm the user's presence: "))
        << unreachable.error().message;
  }
}

// The package's policy is what polkit shows and enforces: it must name the action asked about,
// carry the prompt's reason, and ask for the user's own password each time (an administrator's
// password would lock out every user who is not one).
TEST(PolkitUserPresenceTest, ShippedPolicyAsksTheUserForTheAdminKeyReason) {
  const std::string policy =
      testing::read_file(KV_SOURCE_DIR "/enclave-tool/packaging/" + std::string(presence_action) + ".policy");
  for (const std::string& expected :
       {"<action id=\"" + std::string(presence_action) + "\">",
        "<message>" + std::string(admin_prompt_reason) + "</message>", std::string("<allow_any>no</allow_any>"),
        std::string("<allow_inactive>no</allow_inactive>"), std::string("<allow_active>auth_self</allow_active>")}) {
    // A plain substring search, so spacing inside these elements must match exactly, though their
    // order is free.
    EXPECT_NE(policy.find(expected), std::string::npos) << expected;
  }
}

#if KV_TEST_SEAMS
TEST(TestBuildPresenceTest, AnswersFromTheEnvironmentAndRefusesByDefault) {
  auto presence = make_user_presence();
  struct Case {
    const char* value;
    bool allowed;
  };
  // ALLOW in capitals must be refused, so the match is case-sensitive; nullptr stands for an unset
  // variable.
  for (const Case& c : {Case{"allow", true}, Case{"deny", false}, Case{"ALLOW", false}, Case{nullptr, false}}) {
    if (c.value != nullptr) {
      setenv("KV_TEST_PRESENCE", c.value, 1);
    } else {
      unsetenv("KV_TEST_PRESENCE");
    }
    EXPECT_EQ(presence->confirm("").has_value(), c.allowed) << (c.value ? c.value : "(unset)");
  }
  // Clears the variable so that later tests in this process do not inherit it.
  unsetenv("KV_TEST_PRESENCE");
}
#endif

}  // namespace
}  // namespace kv::enclave::platform
