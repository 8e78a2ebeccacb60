// The deployment check (`--check-deployment`): run by the launcher's checker with the helper that
// is to serve a signed deployment, before anything of it is activated. In a private scratch
// directory, without touching the running proxy, it proves that the deployment verifies, this
// runtime is recent enough, its session renders into a configuration the given sing-box accepts,
// and a throwaway sing-box built from it reaches the deployment's probe address through the
// managed node. One thread; the probe core is always stopped and the scratch directory removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "kv/error.hpp"

namespace kv::helper::deployments {

// The waits of the check; tests shorten them.
struct ProbeSettings {
  std::chrono::nanoseconds core_check_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds readiness_timeout{5000};
  std::chrono::seconds curl_connect_timeout{5};
  std::chrono::seconds curl_max_time{15};
  // Where the scratch directory is made: by default the system's (TMPDIR, else /tmp).
  std::optional<std::filesystem::path> temporary_directory;
};

// A helper configuration whose paths all lie in a private scratch directory, removed with
// everything in it when the value is discarded. Move-only.
class ConfigForVerification {
 public:
  static Result<ConfigForVerification> create(const std::filesystem::path& public_key,
                                              const std::filesystem::path& sing_box,
                                              const std::optional<std::filesystem::path>& temporary_directory);
  ConfigForVerification(ConfigForVerification&& other) noexcept;
  ConfigForVerification& operator=(ConfigForVerification&&) = delete;
  ConfigForVerification(const ConfigForVerification&) = delete;
  ~ConfigForVerification();

  const Config& config() const { return config_; }
  const std::filesystem::path& scratch() const { return scratch_; }

 private:
  ConfigForVerification(Config config, std::filesystem::path scratch)
      : config_(std::move(config)), scratch_(std::move(scratch)) {}
  Config config_;
  std::filesystem::path scratch_;
};

// The preflight; `state_directory` (when given) proves a deployment without session against the
// sessions cached there. `probe` runs the candidate probe for a deployment with a session.
Result<void> preflight(const std::filesystem::path& public_key, const std::filesystem::path& sing_box,
                       const std::filesystem::path& envelope,
                       const std::optional<std::filesystem::path>& state_directory, bool probe,
                       const ProbeSettings& settings = {});

// Runs the rendered candidate configuration with only a loopback SOCKS5 ("mixed") inbound, every
// route to `managed_outbound_tag`, and fetches `probe_url` through it with /usr/bin/curl.
Result<void> probe_candidate(const std::filesystem::path& sing_box, std::string_view candidate,
                             std::string_view managed_outbound_tag, std::string_view probe_url,
                             const std::filesystem::path& scratch, const ProbeSettings& settings = {});

}  // namespace kv::helper::deployments
