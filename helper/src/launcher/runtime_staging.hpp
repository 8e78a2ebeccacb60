// The launcher's runtime-update checker: downloads runtime releases from the download server,
// proves them with the candidate helper's check modes and stages them for activation; also stages
// the runtime that a signed deployment names. Runs on the checker thread under the runtime-update
// lock; `fetch` and `command_status` run on the caller's thread and leave no child behind.
//
// What a successful attempt leaves under "runtime-update" in the state directory, for activation:
//   pending/                      a staged release, complete or absent (the rename of "download"
//                                 is the commit point); mode 0700
//     release.json                the release envelope as downloaded (or the deployment's
//                                 `runtimeManifest`, written by the private JSON write)
//     cn.kestrelvane.proxy-helper the candidate helper program, mode 0700, signed size and digest
//     sing-box                    the candidate core program, mode 0700, signed size and digest
//     policy.sha256               the policy digest when it was checked: 64 lowercase hex digits,
//                                 no line end
//     deployment.json             only for a deployment's runtime: the signed deployment envelope
//   configuration-ready.json      a deployment on the installed runtime: its envelope
//   status.json                   {"state":"downloading"|"ready","version":N},
//                                 {"state":"current","version":installed}, {"state":"deferred","error":text}
//   download/                     the working directory of one attempt; never survives it
// The checker also reads "transaction.json" (an activation in progress: stage nothing),
// "failed.json" (a version not to stage again) and removes the marker "check".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "deployments/deployment.hpp"
#include "kv/error.hpp"
#include "kv/process.hpp"

namespace kv::helper::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view download_directory = "download";
inline constexpr std::string_view failed_file = "failed.json";

// What an attempt works with besides the configuration. The defaults are the product's; tests
// shorten the check time-outs and point at a stand-in server.
struct StagingSettings {
  // The download server's HTTPS origin; releases lie below its "/public/runtime".
  std::string origin = default_origin();
  // Test builds only: the certificate authority of a stand-in server, given to curl as --cacert.
  // Ignored by a product build.
  std::string test_ca_file;
  std::chrono::seconds upgrade_check_timeout{40};
  std::chrono::seconds deployment_check_timeout{45};
  // The installed helper program; by default the one beside this program (`worker`).
  std::optional<fs::path> worker;
  // Unix seconds; by default the system clock.
  deployments::Clock now;

  static std::string default_origin();
};

// "{origin}/public/runtime/{platform}/latest.json" and ".../{version}/{name}".
std::string release_address(const StagingSettings& settings);
std::string asset_address(const StagingSettings& settings, std::uint64_t version, std::string_view name);

// Downloads `url` with /usr/bin/curl (HTTPS only, no proxy) into `destination`, a new file of mode
// 0600, refusing more than `limit` bytes while they stream in. `test_ca_file` is honoured only by
// test builds.
Result<void> fetch(std::string_view url, const fs::path& destination, std::uint64_t limit,
                   std::string_view test_ca_file = {});

// Runs a check command to its end within `timeout`: success on exit status 0, else an error with
// the command's standard error appended. A command whose environment sets
// ACCESS_RUNTIME_CHECK_SUPERVISED gets the start byte and runs in its own process group, which is
// killed when it ends.
Result<void> command_status(kv::process::Spec command, std::chrono::seconds timeout);

// The first 4,096 bytes of a child's standard error as one line: read to the end, malformed UTF-8
// replaced, line breaks turned into spaces, trimmed.
std::string read_command_error(int fd);

// One staging attempt: the desired deployment's runtime when a deployment is desired, else the
// download server's latest release. Success also when there was nothing to do.
Result<void> stage(const Config& config, const StagingSettings& settings = {});

// The checker thread's body: an attempt at start, then every 600 s, 30 s after a failed one, and
// at once when the marker "check" appears; each attempt holds `lock`. Returns once the shutdown
// flag is seen. The clock, the pause and the attempt can be replaced by tests.
struct CheckerHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<void>()> attempt;
  std::function<bool()> shutdown;
};
void run_checker(const Config& config, const RotatingLogger& logger, std::mutex& lock,
                 const StagingSettings& settings = {}, const CheckerHooks& hooks = {});

}  // namespace kv::helper::launcher
