// The Engine's request operations and its files in the state directory: the signed cache
// ("signed-bootstrap.json", the last configuration that started), the staged bootstrap
// ("pending-bootstrap.json", tried first by the next cached start) and the desired-enabled marker
// (present while the user wants the proxy). Replacement itself is in engine_replace.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/secure_fs.hpp"
#include "engine/engine.hpp"
#include "kv/files.hpp"
#include "rendering/core_config.hpp"

namespace kv::helper {
namespace {

// lstat does not follow links, so a dangling symbolic link counts as present. Any lstat failure,
// not only a missing entry, counts as absent.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Something that is not a regular file is left in place and reported as success. ENOENT is
// accepted because the file may vanish between the check and the unlink.
Result<void> remove_if_regular(const std::string& path) {
  if (kv::files::is_regular_file(path, kv::files::Links::Refuse) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return kv::files::os_failure(errno);
  return {};
}

Result<kv::json::Json> read_json_file(const std::string& path) {
  auto bytes = kv::files::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return kv::json::parse(*bytes);
}

}  // namespace

// The marker is changed before the flag, so when the file operation fails desired_enabled_ keeps
// its old value. Repeated calls are harmless: an existing marker is not rewritten and a missing
// one is not an error.
Result<void> Engine::set_desired_enabled(bool wanted) {
  const std::string path = state_path(desired_enabled_marker);
  if (wanted) {
    if (!entry_exists(path)) {
      if (auto created = kv::files::create_private_file(path, "enabled\n"); !created) return created;
    }
    desired_enabled_ = true;
    return {};
  }
  if (entry_exists(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) return kv::files::os_failure(errno);
  desired_enabled_ = false;
  return {};
}

// Starts a freshly delivered envelope. An error can also come after the core is running, when one
// of the saves below fails, so failure does not prove that the core is stopped.
Result<EngineStatus> Engine::start_with_validation(const Json& envelope, std::string_view reason, ConfigCheck check) {
  auto bootstrap = verifier_.verify_with_expiry(envelope, GrantExpiry::enforce, now_unix());
  if (!bootstrap) return std::unexpected(bootstrap.error());
  auto started = replace_verified(*bootstrap, reason, check, SameConfiguration::keep_running);
  if (!started) return started;
  // Saved only after a successful start, which keeps the signed cache a configuration that is
  // known to have started.
  if (auto saved = kv::files::persist_private_json(state_path(signed_bootstrap_file), envelope); !saved)
    return std::unexpected(saved.error());
  // An older staged file would be tried first by the next cached start and displace the envelope
  // just saved.
  if (auto removed = remove_if_regular(state_path(pending_bootstrap_file)); !removed)
    return std::unexpected(removed.error());
  if (auto marked = set_desired_enabled(true); !marked) return std::unexpected(marked.error());
  return started;
}

Result<EngineStatus> Engine::start_cached(std::string_view reason) {
  auto current = status();
  if (!current) return current;
  if (current->active) return status();
  // Set before any attempt, so the wish to run survives even when both files fail to start.
  if (auto marked = set_desired_enabled(true); !marked) return std::unexpected(marked.error());

  const std::string pending = state_path(pending_bootstrap_file);
  if (kv::files::is_regular_file(pending, kv::files::Links::Refuse)) {
    auto started = start_cached_file(pending, reason);
    if (started) {
      // start_cached_file returns only a status, so the envelope is read again to be copied into
      // the signed cache.
      auto value = read_json_file(pending);
      if (!value) return std::unexpected(value.error());
      if (auto saved = kv::files::persist_private_json(state_path(signed_bootstrap_file), *value); !saved)
        return std::unexpected(saved.error());
      // Removed after the save, so a failed save leaves the staged copy for another try.
      if (::unlink(pending.c_str()) != 0) return kv::files::os_failure(errno);
      return started;
    }
    logger_.event("engine",
                  "pending configuration could not start; keeping last successful cache: " + started.error().message);
    // Clears away what the failed attempt may have left, so the signed cache starts from a stopped
    // core with no lease.
    release_dns_lease();
    if (auto stopped = stop_core_process(); !stopped) return stopped;
  }

  auto started = start_cached_file(state_path(signed_bootstrap_file), reason);
  // Reached only when the signed cache fails as well; the early returns above leave recovering_ as
  // it was.
  if (!started) recovering_ = true;
  return started;
}

Result<EngineStatus> Engine::start_cached_file(const std::string& path, std::string_view reason) {
  const auto started = std::chrono::steady_clock::now();
  log_startup_phase("verify-cache", reason, started);
  auto envelope = read_json_file(path);
  if (!envelope) return std::unexpected(envelope.error());
  const std::uint64_t now = now_unix();
  auto bootstrap = verifier_.verify_with_expiry(*envelope, GrantExpiry::enforce, now);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  auto claims = grant_claims(bootstrap->grant);
  if (!claims) return std::unexpected(claims.error());
  const auto margin = static_cast<std::uint64_t>(environment_.cache_expiry_margin.count());
  // The sum is capped, because a wrapped one would give a small limit that nearly any expiry
  // passes. With a margin of 60 and now 1000 the limit is 1060: an expiry of 1060 is refused below
  // and 1061 accepted.
  const std::uint64_t limit = now > std::numeric_limits<std::uint64_t>::max() - margin
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + margin;
  if (claims->exp <= limit) return kv::fail("cached proxy grant is too close to expiry");
  log_startup_phase("cache-ready", reason, started);
  auto replaced = replace_verified(*bootstrap, reason, ConfigCheck::skip, SameConfiguration::keep_running);
  if (!replaced) return replaced;
  if (auto marked = set_desired_enabled(true); !marked) return std::unexpected(marked.error());
  return replaced;
}

// Leaves the running core alone. The envelope is verified and rendered as a trial, with the text
// discarded, so that one that cannot be rendered is refused now and not at the next start.
Result<EngineStatus> Engine::stage(const Json& envelope) {
  auto bootstrap = verifier_.verify_with_expiry(envelope, GrantExpiry::enforce, now_unix());
  if (!bootstrap) return std::unexpected(bootstrap.error());
  if (auto rendered = render(*bootstrap); !rendered) return std::unexpected(rendered.error());
  if (auto saved = kv::files::persist_private_json(state_path(pending_bootstrap_file), envelope); !saved)
    return std::unexpected(saved.error());
  logger_.event("engine", "configuration cached for next start node=" + bootstrap->node.id +
                              " policy=" + bootstrap->policySha256);
  return status();
}

// The marker goes first: if it cannot be removed, nothing is stopped and the stored wish still
// matches what runs. The lease is released before the core stops, so system DNS is not left
// pointing at a core that is gone.
Result<EngineStatus> Engine::stop() {
  if (auto cleared = set_desired_enabled(false); !cleared) return std::unexpected(cleared.error());
  release_dns_lease();
  return stop_core_process();
}

}  // namespace kv::helper
