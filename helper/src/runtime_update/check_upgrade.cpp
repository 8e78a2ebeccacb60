/*
 * Rehearses an upgrade against the installed state: package and core versions are compared first,
 * then each cached bootstrap is verified, rendered into a scratch directory and given to the
 * candidate sing-box to check. The first failure stops the run and is what the caller gets; the
 * success line is printed only when nothing failed.
 */
#include "runtime_update/check_upgrade.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string_view>
#include <system_error>

#include "engine/core_process.hpp"
#include "engine/engine.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "rendering/core_config.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signing/envelope.hpp"

namespace kv::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t max_cached_policy_bytes = 2097152;
constexpr std::string_view migrate_secret = "migrate-probe-mode";
constexpr auto core_check_timeout = std::chrono::seconds(15);

// One cached bootstrap: verified (an expired grant still passes), rendered into the work
// directory under its own name, and checked by the candidate sing-box. A missing file is skipped.
Result<void> check_cached(const EnvelopeVerifier& verifier, const fs::path& sing_box, const fs::path& cached,
                          const fs::path& work) {
  struct stat info {};
  if (::stat(cached.c_str(), &info) != 0) return {};
  // The size limit keeps an oversized cache file from being read whole. A refused file is reported
  // through `refused` rather than as an error, so both need testing.
  auto bytes = kv::files::read_bounded(cached.string(), max_cached_policy_bytes, kv::files::Links::Refuse);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->refused) return fail("invalid cached policy file");
  auto envelope = kv::json::parse(bytes->bytes);
  if (!envelope) return std::unexpected(envelope.error());
  auto bootstrap = verifier.verify_with_expiry(*envelope, GrantExpiry::ignore);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  // The cache path points into the work directory, so the rendered configuration never names the
  // installed runtime's cache file.
  auto rendered = render_sing_box(*bootstrap, (work / "cache.db").string(), check_controller, migrate_secret);
  if (!rendered) return std::unexpected(rendered.error());
  const fs::path configuration = work / cached.filename();
  if (auto written = kv::files::create_private_file(configuration.string(), *rendered); !written) return written;
  return check_configuration(sing_box.string(), configuration.string(), core_check_timeout);
}

}  // namespace

Result<void> check_upgrade(const fs::path& public_key, const fs::path& sing_box, const fs::path& state_directory,
                           std::ostream& out, const std::optional<fs::path>& temporary_directory) {
  // The version and key checks come before the scratch directory is made, so their early returns
  // leave nothing to clean up.
  if (auto newer = runtime_update::check_package_version(state_directory); !newer) return newer;
  if (auto version = verify_core_version(sing_box.string()); !version) return version;
  auto verifier = EnvelopeVerifier::from_pem(public_key.string());
  if (!verifier) return std::unexpected(verifier.error());
  auto work = runtime_update::scratch_directory("access-upgrade-check-", temporary_directory);
  if (!work) return std::unexpected(work.error());

  Result<void> checked;
  for (std::string_view name : {signed_bootstrap_file, pending_bootstrap_file}) {
    checked = check_cached(*verifier, sing_box, state_directory / name, *work);
    // Leaves the loop instead of returning, so that the removal below runs on failure too.
    if (!checked) break;
  }
  std::error_code ignored;
  // The error code overload does not throw on a file system error, and its result is dropped so
  // that a failed cleanup cannot hide or replace the outcome of the check.
  fs::remove_all(*work, ignored);
  if (!checked) return checked;
  out << "cached policy migration and candidate core checks passed\n";
  return {};
}

}  // namespace kv::helper
