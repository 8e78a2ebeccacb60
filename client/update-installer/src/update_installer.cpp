#include "update_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/minisign.hpp"
#include "kv/process.hpp"
#include "kv/utf8.hpp"

namespace kv::update_installer {
namespace {

namespace fs = std::filesystem;
using Refused = std::unexpected<Failure>;

Refused refuse(std::string message) { return Refused(Failure{std::move(message), 1}); }

// The private directory the copies live in; removed with everything in it, however the run ends.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A fresh 0700 directory below a parent only root can change.
std::expected<fs::path, Failure> make_staging(const fs::path& parent) {
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse("无法创建安装暂存目录: " + kv::files::os_error_text(errno));
  struct stat info {};
  if (::lstat(parent.c_str(), &info) != 0) return refuse("无法创建安装暂存目录: " + kv::files::os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
    return refuse("安装暂存目录不安全: " + parent.string());
  std::string pattern = (parent / "update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return refuse("无法创建安装暂存目录: " + kv::files::os_error_text(errno));
  return fs::path(pattern);
}

// A file the caller names, read as root: a link, a device or a FIFO is never opened as one.
std::expected<std::string, Failure> read_given(const std::string& path, std::size_t limit, std::string_view what) {
  auto read = kv::files::read_bounded(path, limit, kv::files::Links::Refuse);
  if (!read) return refuse("无法读取" + std::string(what) + ": " + read.error().message);
  if (read->refused == kv::files::Refusal::NotRegularFile)
    return refuse(std::string(what) + "不是普通文件，更新已取消");
  if (read->refused == kv::files::Refusal::TooLarge) return refuse(std::string(what) + "超过大小上限，更新已取消");
  return std::move(read->bytes);
}

// The update key built into this program; a build without one installs nothing.
std::expected<kv::minisign::PublicKey, Failure> update_key(const Settings& settings) {
  if (settings.public_key.empty()) return refuse("此版本没有内置更新公钥，更新已取消");
  auto key_file = kv::base64::decode_standard(settings.public_key);
  if (!key_file) return refuse("内置更新公钥无效: " + key_file.error().message);
  auto key = kv::minisign::parse_public_key(*key_file);
  if (!key) return refuse("内置更新公钥无效: " + key.error().message);
  return *key;
}

// Children see a fixed search path and nothing of the caller's environment.
kv::process::Spec child(const std::string& program, std::vector<std::string> args) {
  kv::process::Spec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.clear_environment = true;
  spec.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  return spec;
}

// dpkg and dpkg-query work on the given system's database.
std::vector<std::string> on_root(const Settings& settings, std::vector<std::string> args) {
  if (settings.root != "/") args.insert(args.begin(), "--root=" + settings.root.string());
  return args;
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

struct Control {
  std::string package;
  std::string version;
};

// Name and version from the package's control data.
std::expected<Control, Failure> read_control(const Settings& settings, const fs::path& package) {
  auto shown = kv::process::run(
      child(settings.dpkg_deb, {"--show", "--showformat=${Package}\\n${Version}\\n", package.string()}));
  if (!shown) return refuse("无法启动 dpkg-deb: " + shown.error().message);
  const std::size_t end = shown->out.find('\n');
  if (!shown->success() || end == std::string::npos) return refuse("安装包不是有效的 Debian 软件包，更新已取消");
  return Control{shown->out.substr(0, end), first_line(std::string_view(shown->out).substr(end + 1))};
}

// The version of this product the system has installed; none when it has none.
std::optional<std::string> installed_version(const Settings& settings) {
  auto query = kv::process::run(child(
      settings.dpkg_query,
      on_root(settings, {"--show", "--showformat=${db:Status-Status}\\n${Version}\\n", std::string(product_package)})));
  if (!query || !query->success()) return std::nullopt;
  const std::string_view out = query->out;
  const std::size_t end = out.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view status = out.substr(0, end);
  std::string version = first_line(out.substr(end + 1));
  if (status == "not-installed" || status == "config-files" || version.empty()) return std::nullopt;
  return version;
}

// Debian's version ordering, as dpkg itself decides it; a version it cannot read is never newer.
bool newer_than(const Settings& settings, const std::string& candidate, const std::string& installed) {
  kv::process::Spec spec = child(settings.dpkg, {"--compare-versions", candidate, "gt", installed});
  spec.out = kv::process::Stream::Null;
  auto compared = kv::process::run(spec);
  return compared && compared->success();
}

// A child whose output the user reads as it is: its failure ends the run with its own status.
std::expected<void, Failure> run_visible(kv::process::Spec spec, std::string_view what) {
  spec.out = kv::process::Stream::Inherit;
  spec.err = kv::process::Stream::Inherit;
  auto ran = kv::process::run(spec);
  if (!ran) return refuse("无法启动" + std::string(what) + ": " + ran.error().message);
  if (ran->success()) return {};
  return Refused(Failure{"", ran->exit_code ? *ran->exit_code : 1});
}

}  // namespace

std::expected<void, Failure> install(const Settings& settings, const std::string& package,
                                     const std::string& signature) {
  auto key = update_key(settings);
  if (!key) return Refused(key.error());
  auto bytes = read_given(package, package_limit, "安装包");
  if (!bytes) return Refused(bytes.error());
  auto signature_text = read_given(signature, signature_limit, "签名文件");
  if (!signature_text) return Refused(signature_text.error());

  auto staging_path = make_staging(settings.root / staging_parent);
  if (!staging_path) return Refused(staging_path.error());
  const Staging staging(std::move(*staging_path));
  // From here on only the private copy is looked at: what is verified is what is installed.
  const fs::path staged = staging.path() / "package.deb";
  if (auto written = kv::files::create_private_file(staged.string(), *bytes); !written)
    return refuse("无法写入安装包副本: " + written.error().message);
  if (auto verified = kv::minisign::verify(*key, *bytes, *signature_text); !verified)
    return refuse("安装包签名验证失败，更新已取消: " + verified.error().message);
  bytes->clear();
  bytes->shrink_to_fit();

  auto control = read_control(settings, staged);
  if (!control) return Refused(control.error());
  if (control->package != product_package)
    return refuse("安装包 " + control->package + " 不是 " + std::string(product_package) + "，更新已取消");
  auto installed = installed_version(settings);
  if (!installed) return refuse("无法确定已安装的 " + std::string(product_package) + " 版本，更新已取消");
  if (!newer_than(settings, control->version, *installed))
    return refuse("安装包版本 " + control->version + " 不比已安装的版本 " + *installed + " 新，更新已取消");

  const fs::path payload = staging.path() / "payload";
  auto extracted = kv::process::run(child(settings.dpkg_deb, {"--extract", staged.string(), payload.string()}));
  if (!extracted) return refuse("无法启动 dpkg-deb: " + extracted.error().message);
  if (!extracted->success())
    return refuse("无法展开安装包: " + std::string(kv::utf8::trim_ascii(kv::utf8::decode_lossy(extracted->err))));

  // The new helper proves it can take over the installed state before anything is replaced.
  auto checked = run_visible(child((payload / payload_helper).string(),
                                   {"--check-upgrade", (payload / payload_signing_key).string(),
                                    (payload / payload_sing_box).string(), (settings.root / state_directory).string()}),
                             "安装包中的代理助手");
  if (!checked) return checked;

  kv::process::Spec dpkg = child(settings.dpkg, on_root(settings, {"--install", staged.string()}));
  dpkg.umask = 022;  // the installed files get the modes the package gives them
  return run_visible(std::move(dpkg), " dpkg");
}

int run(const Settings& settings, std::span<const std::string> arguments) {
  if (arguments.size() != 2) {
    std::fputs("usage: update-installer <package.deb> <package.deb.minisig>\n", stderr);
    return 2;
  }
  ::umask(077);
  auto installed = install(settings, arguments[0], arguments[1]);
  if (installed) return 0;
  if (!installed.error().message.empty()) std::fprintf(stderr, "%s\n", installed.error().message.c_str());
  return installed.error().status;
}

}  // namespace kv::update_installer
