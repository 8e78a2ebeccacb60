/*
 * Finds a newer signed client package, downloads it and has it installed with raised rights.
 * Checking and installing both go through find_release, which builds a SignedUpdater from the
 * config and asks the endpoint; an installation asks afresh and does not rely on an earlier check.
 * The package is verified against the minisign key in memory, written into a DownloadDirectory,
 * and its digest is put into a shell script that pkexec runs. HTTP and file work block, so they
 * run on a thread pool, while the coroutine owns the directory until the script has ended.
 */
#include "updater.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

#include "app_updates.hpp"
#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/utf8.hpp"

namespace kv::client::updater {
namespace {

namespace fs = std::filesystem;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. shell_quote needs this: it replaces a quote with a text that holds quotes
// itself. from must not be empty, as an empty text matches at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Four-digit (at least) zero-padded build number.
std::string padded_build(std::uint32_t build) {
  // Sixteen bytes hold the ten digits of the largest 32-bit number and the terminator. Build 7
  // gives "0007", while 12345 keeps its five digits.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04u", build);
  return buffer;
}

// A missing member and one of another type, null included, both read as none, so callers treat
// them alike.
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
  // name is only a fallback, used when version is missing or not a string.
  if (!version) version = string_member(*value, "name");
  if (!version) return kv::fail("invalid release description: missing field `version`");
  // One leading v is dropped, so "v1.4.2" and "1.4.2" give the same version.
  release.version = version->starts_with('v') ? version->substr(1) : *version;
  release.notes = string_member(*value, "notes");
  release.pub_date = string_member(*value, "pub_date");
  // place points into value and copies nothing, so value must live until url and signature have
  // been read. Without a platforms object both are read from the top level; with one, the target's
  // own entry is required and the top level is no fallback.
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

// Returns a copy, so the result does not depend on the text behind the view. A text of nothing but
// white space becomes empty.
std::string trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Of the 16 random bytes, byte 6 gets the version 4 in its high half and byte 8 the bits 10 at its
// top: 0xff becomes 0x4f and 0xbf. The 32 hex digits are then cut into groups of 8, 4, 4, 4 and
// 12.
kv::Result<std::string> uuid_v4() {
  auto bytes = kv::random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0f) | 0x40);
  (*bytes)[8] = static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3f) | 0x80);
  std::string hex = kv::lower_hex(*bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

AppResult<SignedUpdater> build_updater(const UpdaterConfig& config) {
  auto updater = SignedUpdater::build(config);
  if (!updater) return error::fail("无法初始化签名更新器: " + updater.error().message);
  return std::move(*updater);
}

// The updater is left in the caller's optional so that download_and_prepare can fetch the package
// with the same key and options. A success that holds an empty optional means there is nothing
// newer; it is not an error.
AppResult<std::optional<Release>> find_release(const UpdaterConfig& config, std::optional<SignedUpdater>& updater) {
  auto built = build_updater(config);
  if (!built) return std::unexpected(built.error());
  updater.emplace(std::move(*built));
  auto found = updater->check();
  if (!found) return error::fail("检查更新失败: " + found.error().message);
  return std::move(*found);
}

// What the pool prepares for the script: the directory that owns the package, and the script.
struct Prepared {
  // Owns the package on disk. The script names a path inside it, so it must live until the script
  // has ended.
  DownloadDirectory directory;
  std::string script;
};

AppResult<Prepared> download_and_prepare(const UpdaterConfig& config, const fs::path& temp_dir) {
  std::optional<SignedUpdater> updater;
  auto found = find_release(config, updater);
  if (!found) return std::unexpected(found.error());
  // Having nothing newer is an error here, because the caller asked for an installation; check
  // reports the same case as a plain status.
  if (!*found) return error::fail("当前已经是最新版本");
  auto bytes = updater->download(**found);
  if (!bytes) return error::fail("签名更新下载失败: " + bytes.error().message);

  // The directory is made only after the bytes are verified, so a failed download leaves nothing
  // on disk. If the write below fails, leaving this function deletes the directory again.
  auto directory = DownloadDirectory::create(temp_dir);
  if (!directory) return std::unexpected(directory.error());
  const fs::path package = directory->path() / "client.pkg";
  if (auto written = kv::files::write_private_atomic(package.string(), *bytes); !written)
    return std::unexpected(error::io(written.error()));
  // The digest of the verified bytes in memory, not of the file that now lies on disk.
  std::string script = fill_installer(package, kv::sha256_hex(*bytes));
  return Prepared{std::move(*directory), std::move(script)};
}

}  // namespace

// The remote version must be strictly above a threshold made from the running one with its patch
// raised by one. Version 1.4.2 build 7 gives "1.4.3-build0007", and a remote version equal to that
// is still refused. The sum is made in 64 bits, so the largest 32-bit patch does not wrap to 0. A
// version that cannot be parsed, on either side, gives false.
bool remote_build_is_newer(std::string_view remote_version) {
  auto current = app_updates::version_parts(app_updates::current_version);
  if (!current) return false;
  const std::string threshold_text = std::to_string(current->major) + "." + std::to_string(current->minor) + "." +
                                     std::to_string(static_cast<std::uint64_t>(current->patch) + 1) + "-build" +
                                     padded_build(current->build);
  auto threshold = app_updates::version_parts(threshold_text);
  auto remote = app_updates::version_parts(remote_version);
  return threshold && remote && *remote > *threshold;
}

// ---- the signed self-update facility -------------------------------------------------------------

std::string UpdaterConfig::default_endpoint() {
  // Only the host part of download_base is kept, with its port if there is one: the scheme in
  // front and the path behind are cut off. The result starts with https whatever the scheme was,
  // as SignedUpdater::build demands. The names in double braces stay in the text until
  // endpoint_url fills them in.
  std::string_view base = kv::settings::download_base;
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  base = base.substr(0, base.find('/'));
  return "https://" + std::string(base) + "/public/updates/{{target}}/{{arch}}/{{current_version}}";
}

std::string UpdaterConfig::machine_arch() {
  struct utsname names {};
  // A failed uname gives a fixed word instead of an error, so a request can still be formed.
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

public_http::Options UpdaterConfig::check_options() {
  public_http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  // 1 << 20 is 1048576 bytes, or 1 MiB, for a description that is a small JSON text.
  options.body_limit = 1 << 20;
  return options;
}

public_http::Options UpdaterConfig::download_options() {
  public_http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::minutes(15);
  // 512 shifted by 20 bits is 536870912 bytes, or 512 MiB. The body is held in memory as a whole,
  // so this also bounds the memory one download takes.
  options.body_limit = std::size_t(512) << 20;
  return options;
}

// Faults in the configuration show up here, before any request is sent. The configured key is
// base64 around the text of a minisign key file, so it is decoded once before parse_public_key
// sees it.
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

// An empty optional means no update, either because the endpoint answered 204 or because its
// release is not newer than this build.
kv::Result<std::optional<Release>> SignedUpdater::check() {
  auto client = public_http::Client::create(config_.check_http);
  if (!client) return kv::fail(client.error().display());
  public_http::Exchange exchange = client->get(endpoint_url());
  using Stage = public_http::Exchange::Stage;
  // An oversized body is not rejected yet: the status is looked at first, so a long error page is
  // reported by its status and not by its size.
  if (exchange.stage == Stage::NotSent || exchange.stage == Stage::BodyFailed) return kv::fail(exchange.error);
  const long status = exchange.response.status;
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299)
    return kv::fail("the update endpoint answered with status: " + public_http::status_text(status));
  if (exchange.stage == Stage::BodyTooLarge) return kv::fail("the release description is too large");
  auto release = read_release(exchange.response.body, config_.target);
  if (!release) return std::unexpected(release.error());
  if (!remote_build_is_newer(release->version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

kv::Result<std::string> SignedUpdater::download(const Release& release) {
  auto client = public_http::Client::create(config_.download_http);
  if (!client) return kv::fail(client.error().display());
  public_http::Exchange exchange = client->get(release.url);
  using Stage = public_http::Exchange::Stage;
  // Here even a body that broke off waits until the status has been judged, so a 404 with a broken
  // body is reported as a 404.
  if (exchange.stage == Stage::NotSent) return kv::fail(exchange.error);
  const long status = exchange.response.status;
  if (status < 200 || status > 299)
    return kv::fail("Download request failed with status: " + public_http::status_text(status));
  if (exchange.stage == Stage::BodyFailed) return kv::fail(exchange.error);
  if (exchange.stage == Stage::BodyTooLarge) return kv::fail("the package is too large");
  auto signature = kv::base64::decode_standard(release.signature);
  if (!signature) return kv::fail("invalid signature encoding: " + signature.error().message);
  // The signature is verified over the complete body in memory, and the bytes are returned only if
  // that succeeds.
  if (auto verified = kv::minisign::verify(key_, exchange.response.body, *signature); !verified)
    return std::unexpected(verified.error());
  return std::move(exchange.response.body);
}

// ---- the installer ------------------------------------------------------------------------------

const std::string_view installer_template =
    "set -eu\n"
    "umask 077\n"
    "work=$(/usr/bin/mktemp -d /tmp/access-update-root.XXXXXX)\n"
    "trap '/bin/rm -rf \"$work\"' EXIT\n"
    "/bin/cp __SOURCE__ \"$work/client.pkg\"\n"
    "actual=$(/usr/bin/sha256sum \"$work/client.pkg\" | /usr/bin/awk '{print $1}')\n"
    "[ \"$actual\" = '__DIGEST__' ] || { echo '安装包摘要发生变化，更新已取消' >&2; exit 1; }\n"
    "/usr/bin/dpkg-deb --extract \"$work/client.pkg\" \"$work/expanded\"\n"
    "payload=\"$work/expanded\"\n"
    "\"$payload/usr/libexec/kestrelvane/cn.kestrelvane.proxy-helper\" --check-upgrade \\\n"
    "  \"$payload/usr/share/kestrelvane/proxy-signing-public.pem\" \\\n"
    "  \"$payload/usr/libexec/kestrelvane/sing-box\" \\\n"
    "  '/var/lib/kestrelvane/State'\n"
    "/usr/bin/dpkg --install \"$work/client.pkg\"\n";

// Inside single quotes the shell takes each character literally, except the quote itself. That one
// closes the string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string shell_quote(const fs::path& path) {
  std::string text = kv::utf8::decode_lossy(path.native());
  replace_all(text, "'", "'\\''");
  return "'" + text + "'";
}

// The template has no quotes around __SOURCE__, because shell_quote brings them, but it has them
// around __DIGEST__. The digest is therefore put in bare and must contain no quote; hex digits
// meet that.
std::string fill_installer(const fs::path& package, std::string_view digest) {
  std::string script(installer_template);
  replace_all(script, "__SOURCE__", shell_quote(package));
  replace_all(script, "__DIGEST__", digest);
  return script;
}

fs::path InstallEnvironment::default_temp_dir() {
  std::error_code ignored;
  // This overload returns an empty path on failure and does not throw, which leads to the fallback
  // below.
  fs::path dir = fs::temp_directory_path(ignored);
  return dir.empty() ? fs::path("/tmp") : dir;
}

// mkdir fails if the name already exists, so an object is built only for a directory made here,
// and its destructor never deletes someone else's. Mode 0700 keeps other users out from the start.
AppResult<DownloadDirectory> DownloadDirectory::create(const fs::path& parent) {
  auto id = uuid_v4();
  if (!id) return std::unexpected(error::io_text(id.error().message));
  fs::path path = parent / ("access-update-" + *id);
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(error::io_errno(errno));
  return DownloadDirectory(std::move(path));
}

DownloadDirectory::~DownloadDirectory() { remove(); }

// An empty path means there is nothing to delete, so a second call does nothing. The error_code
// overload keeps a file system error from throwing out of a noexcept function, which would end the
// process.
void DownloadDirectory::remove() noexcept {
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
  auto outcome = co_await runtime::spawn_blocking(pool, std::move(job));
  // The outer result only tells whether the job ended with a value; an error from check itself
  // travels in the inner one, returned below.
  if (!outcome) co_return error::fail("检查更新失败: the check ended without a result");
  co_return std::move(*outcome);
}

runtime::Task<AppResult<void>> install_update(UpdaterConfig config, InstallEnvironment environment,
                                              asio::thread_pool& pool) {
  // Only temp_dir is copied into the job, because the rest of environment is still needed after
  // the download.
  auto job = [config = std::move(config), dir = environment.temp_dir] { return download_and_prepare(config, dir); };
  auto prepared = co_await runtime::spawn_blocking(pool, std::move(job));
  if (!prepared) co_return error::fail("签名更新下载失败: the download ended without a result");
  if (!*prepared) co_return std::unexpected(prepared->error());
  // Held in an optional so that it can be emptied by hand before the restart. On each earlier
  // return the destructor deletes the package.
  std::optional<DownloadDirectory> directory(std::move((*prepared)->directory));

  kv::process::Spec spec;
  spec.program = environment.pkexec;
  // The script is handed over as the text of an argument and is not written to disk.
  spec.args = {environment.script_runner, std::move((*prepared)->script)};
  spec.in = kv::process::Stream::Null;
  auto ran = co_await runtime::run_process(std::move(spec));
  if (!ran) co_return error::fail("无法启动系统安装授权: " + ran.error().message);
  // With pkexec a refused or dismissed authorization is a non-zero exit too, so it ends here and
  // not in the branch above.
  if (!ran->success()) {
    const std::string text = trim(kv::utf8::decode_lossy(ran->err));
    co_return error::fail("更新未完成: " + std::string(kv::utf8::cut(text, 700)));
  }
  // Deleted before the restart, so that the clean-up does not depend on whether restart returns.
  directory.reset();
  if (environment.restart) environment.restart();
  co_return AppResult<void>{};
}

}  // namespace kv::client::updater
