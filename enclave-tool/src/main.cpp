// kestrelvane-secure-enclave: creates and uses the device and administrator keys of this user.
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "admin_key.hpp"
#include "cli.hpp"
#include "kv/files.hpp"
#include "kv/user_dirs.hpp"
#include "platform/key_store.hpp"
#include "platform/user_presence.hpp"

namespace {

kv::enclave::Outcome run_tool(const std::vector<std::string>& args) {
  using namespace kv::enclave;
  // The arguments are judged before the home is looked for, so a bad one is reported as such.
  if (auto refused = refusal(args)) return *refused;
  auto home = platform::home_directory();
  if (!home) return Outcome{1, "", "Error: " + home.error().message + "\n"};
  // The same folders the desktop program uses, so both find the device directory.
  const auto places = kv::user_dirs::places(*home);
  auto presence = platform::make_user_presence();
  platform::FileKeyStore store(places.key_store_dir.string(), getuid(), *presence);
  return run(args, Tool{store, (places.device_dir / admin_key_folder).string()});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kv::enclave::Outcome outcome;
  try {
    outcome = run_tool(args);
  } catch (const std::exception& error) {
    outcome = {1, "", std::string("Error: ") + error.what() + "\n"};
  }
  if (!kv::files::write_all(STDOUT_FILENO, outcome.out)) return 1;
  (void)kv::files::write_all(STDERR_FILENO, outcome.err);
  return outcome.status;
}
