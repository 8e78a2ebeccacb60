// The package's systemd unit and example configuration against the helper they run: the example
// must load, and every place it writes to must be one the unit's sandbox leaves writable.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "kv/json.hpp"
#include "launcher/launcher.hpp"
#include "platform/dynamic_store.hpp"
#include "runtime_update/runtime_update.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

namespace fs = std::filesystem;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;

const std::string packaging = KV_SOURCE_DIR "/helper/packaging/";

// The unit's settings, the last assignment of each key winning (as systemd reads them).
std::map<std::string, std::string> unit_settings() {
  std::map<std::string, std::string> settings;
  std::istringstream lines(read_file(packaging + "kestrelvane-proxy-helper.service"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

bool below(const fs::path& path, const fs::path& directory) {
  const auto [end, rest] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
  return end == directory.end();
}

TEST(ServiceUnit, ExampleConfigurationLoadsAndEverythingItWritesIsWritableInTheSandbox) {
  // The signing key is the installation's; the example is loaded with a stand-in for it.
  TempDir dir;
  auto example = kv::json::parse(read_file(packaging + "helper.json"));
  ASSERT_TRUE(example) << example.error().message;
  write_file(dir / "signing.pem", "key");
  (*example)["signingPublicKeyFile"] = (dir / "signing.pem").string();
  write_file(dir / "helper.json", kv::json::dump_compact(*example));
  auto config = Config::load(dir / "helper.json");
  ASSERT_TRUE(config) << config.error().message;

  auto unit = unit_settings();
  EXPECT_EQ(unit["ConditionPathExists"], "/etc/kestrelvane/helper.json");
  // The launcher starts its workers as "cn.kestrelvane.proxy-helper" beside its own program.
  const std::string launcher = "/usr/libexec/kestrelvane/" + std::string(runtime_update::helper_asset);
  EXPECT_EQ(unit["ExecStart"], launcher + " --supervise " + unit["ConditionPathExists"]);
  EXPECT_EQ(unit["ProtectSystem"], "strict");
  // A set-up that cannot work is left failed; any other failure is restarted.
  EXPECT_EQ(unit["Restart"], "on-failure");
  EXPECT_EQ(unit["RestartPreventExitStatus"], std::to_string(launcher::setup_failure_status));

  // With ProtectSystem=strict only these are writable.
  const fs::path runtime = "/run/" + unit["RuntimeDirectory"];
  const fs::path state = "/var/lib/" + unit["StateDirectory"];
  const fs::path logs = "/var/log/" + unit["LogsDirectory"];
  const fs::path programs = unit["ReadWritePaths"];
  EXPECT_EQ(fs::path(config->runtimeDirectory), runtime);
  EXPECT_TRUE(below(config->stateDirectory, state)) << config->stateDirectory;
  EXPECT_TRUE(below(config->logFile, logs)) << config->logFile;
  EXPECT_TRUE(below(platform::dynamic_store::default_root, runtime));
  // A signed runtime release replaces both programs in place.
  EXPECT_EQ(fs::path(config->singBoxPath).parent_path(), programs);
  EXPECT_EQ(fs::path(launcher).parent_path(), programs);
}

}  // namespace
}  // namespace kv::helper
