// The signed application update: the version comparator, the signed self-update facility (release
// description over HTTPS whose signed comment must name this product and the described, newer
// version; package download verified with minisign against the built-in update key), and the hand-over
// to the privileged update installer through polkit, which checks the package again itself. No state
// between calls; every install uses a private directory of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"
#include "kv/minisign.hpp"
#include "kv/settings.hpp"
#include "service/public_http.hpp"
#include "update_installer.hpp"

namespace kv::client::app_installer {

// True when the remote release's version text lies above the patch after the built-in version.
bool remote_build_is_newer(std::string_view remote_version);

struct UpdateStatus {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::string install_mode = "inApp";

  static constexpr std::string_view json_name = "UpdateStatus";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("available", &UpdateStatus::available),
                      kv::json::required("version", &UpdateStatus::version),
                      kv::json::required("notes", &UpdateStatus::notes),
                      kv::json::required("installMode", &UpdateStatus::install_mode)};
  }
  std::string to_json() const { return kv::json::to_compact(*this); }
};

// A release the endpoint describes, already judged newer.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;       // standard Base64 of the ".minisig" text
  std::string signature_text;  // that text, once its trusted comment was accepted
};

// Settings of the signed self-update facility; the defaults are the product's.
struct UpdaterConfig {
  // "https://" + download host + "/public/updates/{{target}}/{{arch}}/{{current_version}}"
  std::string endpoint = default_endpoint();
  std::string public_key = std::string(kv::settings::update_public_key);  // Base64 of a ".pub" file
  std::string target = std::string(kv::settings::update_target);
  std::string arch = machine_arch();
  std::string current_version = std::string(kv::settings::app_version);
  public_http::Options check_http = check_options();
  public_http::Options download_http = download_options();

  static std::string default_endpoint();
  static std::string machine_arch();
  static public_http::Options check_options();     // 10 s to connect, 30 s in all, 1 MiB body
  static public_http::Options download_options();  // 10 s to connect, 15 min in all, the package limit
};

// The facility once built: the endpoint and the key it trusts.
class SignedUpdater {
 public:
  // Refuses a key that is no minisign public key and an endpoint that is not HTTPS.
  static kv::Result<SignedUpdater> build(UpdaterConfig config);
  // The newer release, none (status 204, or not newer), or the failure's text. A newer release is
  // offered only when its signature's trusted comment names this product and the same version.
  kv::Result<std::optional<Release>> check();
  // The package's bytes, only once their signature verified.
  kv::Result<std::string> download(const Release& release);
  std::string endpoint_url() const;

 private:
  SignedUpdater(UpdaterConfig config, kv::minisign::PublicKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  kv::minisign::PublicKey key_;
};

// What check() makes of a release description the endpoint answered: read for `target`, none
// when it is not newer, else refused unless its signature's trusted comment verifies with `key`
// and names this product and the same version.
kv::Result<std::optional<Release>> judge_release(const kv::minisign::PublicKey& key, const std::string& body,
                                                 const std::string& target);

// Paths of the installed system's programs and where downloads go.
struct InstallEnvironment {
  std::string pkexec = "/usr/bin/pkexec";
  // Installed by the package beside its polkit action: given the package and its signature.
  std::string installer = std::string(kv::update_installer::installed_path);
  std::filesystem::path temp_dir = default_temp_dir();
  std::function<void()> restart;  // the shell's restart; called after a successful install

  static std::filesystem::path default_temp_dir();
};

// Owns the directory that holds a downloaded package: removed with everything in it when it goes,
// errors ignored.
class DownloadDirectory {
 public:
  // "access-update-<uuid4>" inside `parent`, mode 0700; the parent must exist, the directory must not.
  static AppResult<DownloadDirectory> create(const std::filesystem::path& parent);
  DownloadDirectory(DownloadDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadDirectory& operator=(DownloadDirectory&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~DownloadDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DownloadDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

// The IPC command bodies.
AppResult<UpdateStatus> check(const UpdaterConfig& config);
runtime::Task<AppResult<UpdateStatus>> check_for_update(UpdaterConfig config, asio::thread_pool& pool);
// On success the package is installed and environment.restart has been called.
runtime::Task<AppResult<void>> install_update(UpdaterConfig config, InstallEnvironment environment,
                                              asio::thread_pool& pool);

}  // namespace kv::client::app_installer
