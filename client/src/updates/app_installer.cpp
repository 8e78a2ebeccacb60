/*
 * Looks for a newer signed client package, downloads it and hands it with its signature to a
 * separate installer run through pkexec. judge_release is the gate: a newer release must also
 * carry a signed comment that names this product and the same version. It puts the decoded
 * signature into the Release, where download uses it to verify the package and
 * download_and_prepare writes it beside the package. A Release must therefore pass judge_release
 * before it is given to download. Blocking work runs on a thread pool, and the coroutine owns the
 * download directory until the installer has ended.
 */
#include "updates/app_installer.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/utf8.hpp"
#include "updates/update_policy.hpp"

namespace kv::client::app_installer {
namespace {

namespace fs = std::filesystem;

// Continues behind the inserted value, so it ends even if that value contains the placeholder. An
// empty from would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Four-digit (at least) zero-padded build number.
std::string padded_build(std::uint32_t build) {
  // The longest 32-bit number has ten digits, so it fits with its terminator; build 42 becomes
  // "0042".
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04u", build);
  return buffer;
}

// Gives none for a member that is absent as well as for one that is not a string, so optional
// fields such as notes never fail the release.
std::optional<std::string> string_member(const kv::json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The release description as the endpoint serves it.
kv::Result<Release> read_release(const std::string& body, const std::string& target) {
  auto value = kv::json::parse(body);
  if (!value) return kv::fail("invalid release description: " + value.error().message);
  if (!value->is_object()) return kv::fail("invalid release description: expected an object");
  Release release;
  auto version = string_member(*value, "version");
  // Falls back to name if version is absent or no string; only when both fail is the description
  // refused.
  if (!version) version = string_member(*value, "name");
  if (!version) return kv::fail("invalid release description: missing field `version`");
  // Strips one leading v, which matters later: accept_signed_release compares this text with the
  // signed version.
  release.version = version->starts_with('v') ? version->substr(1) : *version;
  release.notes = string_member(*value, "notes");
  release.pub_date = string_member(*value, "pub_date");
  // Starts at the top level and moves to the target's entry if there is a platforms object. It
  // points into value, which must outlive the reads below.
  const kv::json::Json* place = &*value;
  if (auto platforms = value->find("platforms"); platforms != value->end() && platforms->is_object()) {
    auto entry = platforms->find(target);
    if (entry == platforms->end() || !entry->is_object())
      return kv::fail("the release describes no package for target `" + target + "`");
    place = &*entry;
  }
  auto url = string_member(*place, "url");
  auto signature = string_member(*place, "signature");
  if (!url || !signature) return kv::fail("invalid release description: missing field `url` or `signature`");
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

// The signature's trusted comment must name this product and the release's own version: the
// version that was judged newer is then the one its signer vouched for.
kv::Result<std::string> accept_signed_release(const kv::minisign::PublicKey& key, const Release& release) {
  // The description carries the signature as base64 around the minisign text. The decoded form is
  // what this function returns on success, for verifying the package and for the file given to the
  // installer.
  auto text = kv::base64::decode_standard(release.signature);
  if (!text) return kv::fail("签名更新的签名无法读取: " + text.error().message);
  // The key is passed along because the comment must be verified before its fields are relied on;
  // a comment that fails is refused before any field is read.
  auto comment = kv::minisign::trusted_comment(key, *text);
  if (!comment) return kv::fail("签名更新的受信注释验证失败: " + comment.error().message);
  const std::string_view product = kv::update_installer::product_package;
  // A missing field is an empty optional, which is unequal to any text, so it is refused just like
  // a wrong one.
  if (kv::update_installer::trusted_field(*comment, "product") != product)
    return kv::fail("签名更新不属于 " + std::string(product));
  const auto version = kv::update_installer::trusted_field(*comment, "version");
  // An exact text comparison, not one by version order. release.version has lost its leading v, so
  // a description with "v1.4.2" needs "1.4.2" in the signed comment.
  if (version != release.version)
    return kv::fail("签名更新的版本 " + std::string(version.value_or("（未注明）")) + " 与发布说明的版本 " +
                    release.version + " 不符");
  return std::move(*text);
}

AppResult<SignedUpdater> build_updater(const UpdaterConfig& config) {
  auto updater = SignedUpdater::build(config);
  if (!updater) return error::fail("无法初始化签名更新器: " + updater.error().message);
  return std::move(*updater);
}

// Hands the built updater back through the parameter, because an installation goes on to download
// with it, while check lets it go.
AppResult<std::optional<Release>> find_release(const UpdaterConfig& config, std::optional<SignedUpdater>& updater) {
  auto built = build_updater(config);
  if (!built) return std::unexpected(built.error());
  updater.emplace(std::move(*built));
  auto found = updater->check();
  if (!found) return error::fail("检查更新失败: " + found.error().message);
  return std::move(*found);
}

// What the pool prepares for the installer: the directory that owns the package, the package and
// its signature.
struct Prepared {
  // Both paths below lie inside this directory and are valid only as long as it lives.
  DownloadDirectory directory;
  fs::path package;
  fs::path signature;
};

AppResult<Prepared> download_and_prepare(const UpdaterConfig& config, const fs::path& temp_dir) {
  std::optional<SignedUpdater> updater;
  auto found = find_release(config, updater);
  if (!found) return std::unexpected(found.error());
  // check treats the same empty result as a normal answer, but an installation cannot go on
  // without a release.
  if (!*found) return error::fail("当前已经是最新版本");
  auto bytes = updater->download(**found);
  if (!bytes) return error::fail("签名更新下载失败: " + bytes.error().message);

  auto directory = DownloadDirectory::create(temp_dir);
  if (!directory) return std::unexpected(directory.error());
  const fs::path package = directory->path() / "client.pkg";
  // The suffix is appended to the whole name, giving client.pkg.minisig; replacing the extension
  // would lose the .pkg.
  const fs::path signature = package.string() + ".minisig";
  if (auto written = kv::files::create_private_file(package.string(), *bytes); !written)
    return std::unexpected(error::io(written.error()));
  // Writes the decoded text that judge_release stored, not the base64 form of the description. If
  // this fails, the directory goes out of scope and takes the package with it.
  if (auto written = kv::files::create_private_file(signature.string(), (*found)->signature_text); !written)
    return std::unexpected(error::io(written.error()));
  return Prepared{std::move(*directory), package, signature};
}

}  // namespace

// Compares with the running version after adding one to its patch: 2.0.9 build 31 gives the
// threshold "2.0.10-build0031", and the remote version must be greater, not equal. The cast to 64
// bits keeps the addition from wrapping. Anything that does not parse counts as not newer.
bool remote_build_is_newer(std::string_view remote_version) {
  auto current = update_policy::version_parts(update_policy::current_version);
  if (!current) return false;
  const std::string threshold_text = std::to_string(current->major) + "." + std::to_string(current->minor) + "." +
                                     std::to_string(static_cast<std::uint64_t>(current->patch) + 1) + "-build" +
                                     padded_build(current->build);
  auto threshold = update_policy::version_parts(threshold_text);
  auto remote = update_policy::version_parts(remote_version);
  return threshold && remote && *remote > *threshold;
}

// ---- the signed self-update facility -------------------------------------------------------------

std::string UpdaterConfig::default_endpoint() {
  // Reduces download_base to its host by cutting the scheme and all from the first slash on, then
  // builds an https address on it. The placeholders are filled in by endpoint_url for each check.
  std::string_view base = kv::settings::download_base;
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  base = base.substr(0, base.find('/'));
  return "https://" + std::string(base) + "/public/updates/{{target}}/{{arch}}/{{current_version}}";
}

std::string UpdaterConfig::machine_arch() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

public_http::Options UpdaterConfig::check_options() {
  public_http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  // 1 MiB, which bounds what an endpoint can make the check hold in memory.
  options.body_limit = 1 << 20;
  return options;
}

public_http::Options UpdaterConfig::download_options() {
  public_http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::minutes(15);
  // Taken from the update_installer constant and not repeated as a number, so that the two cannot
  // drift apart.
  options.body_limit = kv::update_installer::package_limit;
  return options;
}

// A SignedUpdater exists only with an https endpoint and a key that parsed, so the other methods
// need not check either again. The key is configured as base64 of the key file and is decoded
// before parsing.
kv::Result<SignedUpdater> SignedUpdater::build(UpdaterConfig config) {
  if (!config.endpoint.starts_with("https://")) return kv::fail("the update endpoint must be an https address");
  if (config.public_key.empty()) return kv::fail("no update public key is configured");
  auto key_file = kv::base64::decode_standard(config.public_key);
  if (!key_file) return kv::fail("invalid update public key: " + key_file.error().message);
  auto key = kv::minisign::parse_public_key(*key_file);
  if (!key) return std::unexpected(key.error());
  return SignedUpdater(std::move(config), *key);
}

std::string SignedUpdater::endpoint_url() const {
  std::string url = config_.endpoint;
  replace_all(url, "{{target}}", config_.target);
  replace_all(url, "{{arch}}", config_.arch);
  replace_all(url, "{{current_version}}", config_.current_version);
  return url;
}

kv::Result<std::optional<Release>> SignedUpdater::check() {
  auto client = public_http::Client::create(config_.check_http);
  if (!client) return kv::fail(client.error().display());
  public_http::Exchange exchange = client->get(endpoint_url());
  using Stage = public_http::Exchange::Stage;
  // Only a request that was not sent or a body that broke off fails at once. An oversized body is
  // judged after the status, so that an error status is what gets reported.
  if (exchange.stage == Stage::NotSent || exchange.stage == Stage::BodyFailed) return kv::fail(exchange.error);
  const long status = exchange.response.status;
  // 204 is the endpoint's way to say there is no update, and it has no body to parse, so it must
  // be handled before judge_release.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299)
    return kv::fail("the update endpoint answered with status: " + public_http::status_text(status));
  if (exchange.stage == Stage::BodyTooLarge) return kv::fail("the release description is too large");
  return judge_release(key_, exchange.response.body, config_.target);
}

// Needs only the key and the text, no network. The version is judged before the signature, so a
// release that is not newer gives an empty optional even if its signature could not be read. A
// newer one with a bad signature is an error, not a missing update.
kv::Result<std::optional<Release>> judge_release(const kv::minisign::PublicKey& key, const std::string& body,
                                                 const std::string& target) {
  auto release = read_release(body, target);
  if (!release) return std::unexpected(release.error());
  if (!remote_build_is_newer(release->version)) return std::optional<Release>();
  auto signature_text = accept_signed_release(key, *release);
  if (!signature_text) return std::unexpected(signature_text.error());
  release->signature_text = std::move(*signature_text);
  return std::optional<Release>(std::move(*release));
}

// Expects signature_text to be filled by judge_release. The status is judged before a broken or
// oversized body, so a refused request is reported by its status.
kv::Result<std::string> SignedUpdater::download(const Release& release) {
  auto client = public_http::Client::create(config_.download_http);
  if (!client) return kv::fail(client.error().display());
  public_http::Exchange exchange = client->get(release.url);
  using Stage = public_http::Exchange::Stage;
  if (exchange.stage == Stage::NotSent) return kv::fail(exchange.error);
  const long status = exchange.response.status;
  if (status < 200 || status > 299)
    return kv::fail("Download request failed with status: " + public_http::status_text(status));
  if (exchange.stage == Stage::BodyFailed) return kv::fail(exchange.error);
  if (exchange.stage == Stage::BodyTooLarge) return kv::fail("the package is too large");
  // This ties the bytes to the signature whose comment was accepted earlier; no unverified body
  // leaves this method.
  if (auto verified = kv::minisign::verify(key_, exchange.response.body, release.signature_text); !verified)
    return std::unexpected(verified.error());
  return std::move(exchange.response.body);
}

// ---- the hand-over to the privileged installer ------------------------------------------------

fs::path InstallEnvironment::default_temp_dir() {
  std::error_code ignored;
  // Does not throw: a failure yields an empty path, replaced below by /tmp.
  fs::path dir = fs::temp_directory_path(ignored);
  return dir.empty() ? fs::path("/tmp") : dir;
}

AppResult<DownloadDirectory> DownloadDirectory::create(const fs::path& parent) {
  auto id = kv::random_uuid();
  if (!id) return std::unexpected(error::io_text(id.error().message));
  fs::path path = parent / ("access-update-" + *id);
  // Fails on an existing name, so the object only ever owns, and later deletes, a directory it has
  // made itself.
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(error::io_errno(errno));
  return DownloadDirectory(std::move(path));
}

DownloadDirectory::~DownloadDirectory() { remove(); }

void DownloadDirectory::remove() noexcept {
  // The path is cleared after the first removal, which makes a later call or the destructor do
  // nothing.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

AppResult<UpdateStatus> check(const UpdaterConfig& config) {
  std::optional<SignedUpdater> updater;
  auto found = find_release(config, updater);
  if (!found) return std::unexpected(found.error());
  UpdateStatus status;
  // Without a release, status keeps the values it was created with.
  if (*found) {
    status.available = true;
    status.version = (*found)->version;
    status.notes = (*found)->notes;
  }
  return status;
}

runtime::Task<AppResult<UpdateStatus>> check_for_update(UpdaterConfig config, asio::thread_pool& pool) {
  // A named job: GCC 12 destroys lambda temporaries inside a co_await expression twice.
  auto job = [config = std::move(config)] { return check(config); };
  // Two results are nested: the outer one for the job as such, the inner one for what check
  // answered.
  auto outcome = co_await runtime::spawn_blocking(pool, std::move(job));
  if (!outcome) co_return error::fail("检查更新失败: the check ended without a result");
  co_return std::move(*outcome);
}

runtime::Task<AppResult<void>> install_update(UpdaterConfig config, InstallEnvironment environment,
                                              asio::thread_pool& pool) {
  // config moves into the job, while environment stays here, since its program paths and restart
  // are used after the download.
  auto job = [config = std::move(config), dir = environment.temp_dir] { return download_and_prepare(config, dir); };
  auto prepared = co_await runtime::spawn_blocking(pool, std::move(job));
  if (!prepared) co_return error::fail("签名更新下载失败: the download ended without a result");
  if (!*prepared) co_return std::unexpected(prepared->error());
  // Takes over the directory while *prepared keeps the two paths used below. From here each return
  // deletes the files, even if the installer cannot be started.
  std::optional<DownloadDirectory> directory(std::move((*prepared)->directory));

  kv::process::Spec spec;
  spec.program = environment.pkexec;
  // The paths are separate arguments with no shell in between, so they need no quoting.
  spec.args = {environment.installer, (*prepared)->package.string(), (*prepared)->signature.string()};
  spec.in = kv::process::Stream::Null;
  auto ran = co_await runtime::run_process(std::move(spec));
  if (!ran) co_return error::fail("无法启动系统安装授权: " + ran.error().message);
  // Covers an authorization that pkexec did not get as well as a failed installation; stderr
  // supplies the detail, trimmed and cut to keep the message short.
  if (!ran->success()) {
    const std::string text = kv::utf8::decode_lossy(ran->err);
    co_return error::fail("更新未完成: " + std::string(kv::utf8::cut(kv::utf8::trim(text), 700)));
  }
  // The installer has ended, so its input files can go. This comes before restart so as not to
  // rely on its return.
  directory.reset();
  if (environment.restart) environment.restart();
  co_return AppResult<void>{};
}

}  // namespace kv::client::app_installer
