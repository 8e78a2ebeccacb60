#include "update_installer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/minisign.hpp"
#include "kv/process.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"

namespace kv::update_installer {
namespace {

namespace fs = std::filesystem;
using Refused = std::unexpected<Failure>;
using Step = std::expected<void, Failure>;

Refused refuse(std::string message) { return Refused(Failure{std::move(message), 1}); }

// The signal (SIGINT, SIGTERM or SIGHUP) that asked this run to stop; 0 while none did.
volatile std::sig_atomic_t stop_signal = 0;

void note_stop(int signal_number) { stop_signal = signal_number; }

// Between steps: a run asked to stop starts nothing more.
Step go_on() {
  if (stop_signal != 0) return refuse("安装已中断，更新已取消");
  return {};
}

std::string os_text(int error_number) { return kv::files::os_error_text(error_number); }

Refused signature_refused(const std::string& why) { return refuse("安装包签名验证失败，更新已取消: " + why); }

// The private directory the copy lives in; removed with everything in it, however the run ends.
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

// The parent of the stagings: a directory only root can change.
Step check_parent(const fs::path& parent) {
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return refuse("无法创建安装暂存目录: " + os_text(errno));
  struct stat info {};
  if (::lstat(parent.c_str(), &info) != 0) return refuse("无法创建安装暂存目录: " + os_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
    return refuse("安装暂存目录不安全: " + parent.string());
  return {};
}

constexpr std::string_view staging_prefix = "update-";

// The names mkdtemp gives a staging: the prefix and six letters or digits.
bool is_staging_name(std::string_view name) {
  if (name.size() != staging_prefix.size() + 6 || !name.starts_with(staging_prefix)) return false;
  for (char c : name.substr(staging_prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// What earlier runs left when they could not clean up (a power loss, SIGKILL): directories of
// the stagings' names that this user owns, never what a link points at. Only a run that holds
// the lock stages, so under it no other run's staging is here. Best effort: what cannot be
// removed stays for the next run.
void remove_stale_stagings(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    struct stat info {};
    if (!is_staging_name(entry.filename().string()) || ::lstat(entry.c_str(), &info) != 0) continue;
    std::error_code ignored;
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) fs::remove_all(entry, ignored);
  }
}

// A fresh 0700 directory below the checked parent.
std::expected<fs::path, Failure> make_staging(const fs::path& parent) {
  std::string pattern = (parent / (std::string(staging_prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return refuse("无法创建安装暂存目录: " + os_text(errno));
  return fs::path(pattern);
}

// dpkg's frontend lock, taken as every package manager takes it (a write lock on the whole file)
// and held until the run ends: no other run of this program, and no apt or dpkg, changes the
// installed version between the version check and the installation, nor stages meanwhile. A run
// that finds it held waits for it.
std::expected<kv::UniqueFd, Failure> lock_package_database(const fs::path& path) {
  kv::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) return refuse("无法打开软件包数据库的锁: " + os_text(errno));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(fd.get(), F_SETLKW, &whole) != 0) {
    if (errno != EINTR) return refuse("无法锁定软件包数据库: " + os_text(errno));
    if (auto going = go_on(); !going) return Refused(going.error());
  }
  return fd;
}

Refused refuse_given(kv::files::Refusal refusal, std::string_view what) {
  if (refusal == kv::files::Refusal::NotRegularFile) return refuse(std::string(what) + "不是普通文件，更新已取消");
  return refuse(std::string(what) + "超过大小上限，更新已取消");
}

// A file the caller names, opened as root: a link, a device or a FIFO is never opened as one.
std::expected<kv::UniqueFd, Failure> open_given(const std::string& path, std::size_t limit, std::string_view what) {
  auto opened = kv::files::open_bounded(path, limit, kv::files::Links::Refuse);
  if (!opened) return refuse("无法读取" + std::string(what) + ": " + opened.error().message);
  if (opened->refused) return refuse_given(*opened->refused, what);
  return std::move(opened->fd);
}

std::expected<std::string, Failure> read_given(const std::string& path, std::size_t limit, std::string_view what) {
  auto read = kv::files::read_bounded(path, limit, kv::files::Links::Refuse);
  if (!read) return refuse("无法读取" + std::string(what) + ": " + read.error().message);
  if (read->refused) return refuse_given(*read->refused, what);
  return std::move(read->bytes);
}

// The caller's package from its start, in pieces, never past the package bound (the file may grow
// while it is read); a run asked to stop stops between pieces.
Step each_piece(int fd, const std::function<Step(std::string_view)>& take) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return refuse("无法读取安装包: " + os_text(errno));
  std::vector<char> buffer(std::size_t(64) << 10);
  std::size_t total = 0;
  for (;;) {
    if (auto going = go_on(); !going) return going;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse("无法读取安装包: " + os_text(errno));
    if (got == 0) return {};
    total += static_cast<std::size_t>(got);
    if (total > package_limit) return refuse_given(kv::files::Refusal::TooLarge, "安装包");
    if (auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !taken) return taken;
  }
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

// The signature file judged with the key alone: the key id, the trusted comment's own signature,
// and this product named in it.
std::expected<kv::minisign::Signature, Failure> read_signature(const kv::minisign::PublicKey& key,
                                                               const std::string& path) {
  auto text = read_given(path, signature_limit, "签名文件");
  if (!text) return Refused(text.error());
  auto signature = kv::minisign::Signature::read(key, *text);
  if (!signature) return signature_refused(signature.error().message);
  if (trusted_field(signature->trusted_comment(), "product") != product_package)
    return refuse("签名更新不属于 " + std::string(product_package) + "，更新已取消");
  return std::move(*signature);
}

// The pre-hashed form over the caller's file as it is read, before anything is copied: memory
// stays one piece and a digest, whatever the file's size. The legacy form signs the file itself,
// which Ed25519 takes whole: it is checked on the private copy only (verify_mapped).
Step verify_before_copying(const kv::minisign::Signature& signature, int package) {
  if (!signature.prehashed()) return {};
  auto stream = signature.stream();
  if (!stream) return signature_refused(stream.error().message);
  if (auto read = each_piece(package,
                             [&](std::string_view piece) -> Step {
                               stream->add(piece);
                               return {};
                             });
      !read)
    return read;
  if (auto verified = stream->finish(); !verified) return signature_refused(verified.error().message);
  return {};
}

// The legacy form over the private copy, read through a read-only mapping: its pages are the page
// cache's, which the system can drop, not this process's own memory.
Step verify_mapped(const kv::minisign::Signature& signature, const fs::path& staged) {
  kv::UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return refuse("无法读取安装包副本: " + os_text(errno));
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return refuse("无法读取安装包副本: " + os_text(errno));
  const std::string_view bytes =
      size == 0 ? std::string_view() : std::string_view(static_cast<const char*>(mapped), size);
  auto verified = signature.verify(bytes);
  if (mapped != nullptr) ::munmap(mapped, size);
  if (!verified) return signature_refused(verified.error().message);
  return {};
}

// The private copy, from the descriptor already checked, and checked again as it is written:
// what is installed is what verified, whatever the caller's file does meanwhile.
Step stage_copy(const kv::minisign::Signature& signature, int package, const fs::path& staged) {
  kv::UniqueFd to(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return refuse("无法写入安装包副本: " + os_text(errno));
  std::optional<kv::minisign::Signature::Stream> stream;
  if (signature.prehashed()) {
    auto started = signature.stream();
    if (!started) return signature_refused(started.error().message);
    stream.emplace(std::move(*started));
  }
  if (auto copied = each_piece(package,
                               [&](std::string_view piece) -> Step {
                                 if (stream) stream->add(piece);
                                 if (auto written = kv::files::write_all(to.get(), piece); !written)
                                   return refuse("无法写入安装包副本: " + os_text(written.error()));
                                 return {};
                               });
      !copied)
    return copied;
  if (to.close() != 0) return refuse("无法写入安装包副本: " + os_text(errno));
  if (!stream) return verify_mapped(signature, staged);
  if (auto verified = stream->finish(); !verified) return signature_refused(verified.error().message);
  return {};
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
  std::string architecture;
};

// Name, version and architecture from the package's control data.
std::expected<Control, Failure> read_control(const Settings& settings, const fs::path& package) {
  auto shown = kv::process::run(child(
      settings.dpkg_deb, {"--show", "--showformat=${Package}\\n${Version}\\n${Architecture}\\n", package.string()}));
  if (!shown) return refuse("无法启动 dpkg-deb: " + shown.error().message);
  std::vector<std::string> lines;
  for (std::string_view rest = shown->out; lines.size() < 3 && rest.find('\n') != std::string_view::npos;
       rest.remove_prefix(rest.find('\n') + 1))
    lines.push_back(first_line(rest));
  if (!shown->success() || lines.size() != 3) return refuse("安装包不是有效的 Debian 软件包，更新已取消");
  return Control{lines[0], lines[1], lines[2]};
}

// A package for this system: one for every architecture ("all") or for the one dpkg installs.
Step check_architecture(const Settings& settings, const std::string& architecture) {
  if (architecture == "all") return {};
  auto printed = kv::process::run(child(settings.dpkg, {"--print-architecture"}));
  if (!printed) return refuse("无法启动 dpkg: " + printed.error().message);
  const std::string native = first_line(printed->out);
  if (!printed->success() || native.empty()) return refuse("无法确定本机的架构，更新已取消");
  if (architecture != native)
    return refuse("安装包的架构 " + architecture + " 与本机的架构 " + native + " 不符，更新已取消");
  return {};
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
Step run_visible(kv::process::Spec spec, std::string_view what) {
  spec.out = kv::process::Stream::Inherit;
  spec.err = kv::process::Stream::Inherit;
  auto ran = kv::process::run(spec);
  if (!ran) return refuse("无法启动" + std::string(what) + ": " + ran.error().message);
  if (ran->success()) return {};
  return Refused(Failure{"", ran->exit_code ? *ran->exit_code : 1});
}

// What the staged copy must be before its own helper runs: this product, the version its
// signature names, built for this system, and newer than the installed version (read under the
// lock, so after every other installation has ended).
Step check_package(const Settings& settings, const kv::minisign::Signature& signature, const fs::path& staged) {
  auto control = read_control(settings, staged);
  if (!control) return Refused(control.error());
  if (control->package != product_package)
    return refuse("安装包 " + control->package + " 不是 " + std::string(product_package) + "，更新已取消");
  const auto signed_version = trusted_field(signature.trusted_comment(), "version");
  if (!signed_version || !names_version(*signed_version, control->version))
    return refuse("签名更新的版本 " + std::string(signed_version.value_or("（未注明）")) + " 与安装包的版本 " +
                  control->version + " 不符，更新已取消");
  if (auto fits = check_architecture(settings, control->architecture); !fits) return fits;
  auto installed = installed_version(settings);
  if (!installed) return refuse("无法确定已安装的 " + std::string(product_package) + " 版本，更新已取消");
  if (!newer_than(settings, control->version, *installed))
    return refuse("安装包版本 " + control->version + " 不比已安装的版本 " + *installed + " 新，更新已取消");
  return {};
}

// Everything after the lock: the staging, the copy, its checks, the helper's check and dpkg.
Step install_locked(const Settings& settings, const kv::minisign::Signature& signature, int package) {
  const fs::path parent = settings.root / staging_parent;
  if (auto safe = check_parent(parent); !safe) return safe;
  remove_stale_stagings(parent);
  auto staging_path = make_staging(parent);
  if (!staging_path) return Refused(staging_path.error());
  const Staging staging(std::move(*staging_path));
  // From here on only the private copy is looked at: what is verified is what is installed.
  const fs::path staged = staging.path() / "package.deb";
#if KV_TEST_SEAMS
  if (settings.before_copying) settings.before_copying();
#endif
  if (auto copied = stage_copy(signature, package, staged); !copied) return copied;
  if (auto checked = check_package(settings, signature, staged); !checked) return checked;
  if (auto going = go_on(); !going) return going;

  const fs::path payload = staging.path() / "payload";
  auto extracted = kv::process::run(child(settings.dpkg_deb, {"--extract", staged.string(), payload.string()}));
  if (!extracted) return refuse("无法启动 dpkg-deb: " + extracted.error().message);
  if (!extracted->success())
    return refuse("无法展开安装包: " + std::string(kv::utf8::trim(kv::utf8::decode_lossy(extracted->err))));
  if (auto going = go_on(); !going) return going;

  // The new helper proves it can take over the installed state before anything is replaced.
  auto checked = run_visible(child((payload / payload_helper).string(),
                                   {"--check-upgrade", (payload / payload_signing_key).string(),
                                    (payload / payload_sing_box).string(), (settings.root / state_directory).string()}),
                             "安装包中的代理助手");
  if (!checked) return checked;
  if (auto going = go_on(); !going) return going;

  // dpkg runs to its end once started, whatever signal this run gets: it would leave the package
  // half installed.
  kv::process::Spec dpkg = child(settings.dpkg, on_root(settings, {"--install", staged.string()}));
  dpkg.environment.emplace_back("DPKG_FRONTEND_LOCKED", "1");  // this run holds the lock dpkg would take
  dpkg.umask = 022;  // the installed files get the modes the package gives them
  return run_visible(std::move(dpkg), " dpkg");
}

}  // namespace

std::optional<std::string_view> trusted_field(std::string_view comment, std::string_view name) {
  std::optional<std::string_view> found;
  bool repeated = false;
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      repeated = repeated || found.has_value();
      found = field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  if (repeated) return std::nullopt;
  return found;
}

bool names_version(std::string_view signed_version, std::string_view package_version) {
  if (package_version.empty()) return false;
  if (signed_version == package_version) return true;
  return package_version.find('-') == std::string_view::npos && signed_version.size() > package_version.size() + 1 &&
         signed_version.starts_with(package_version) && signed_version[package_version.size()] == '-';
}

std::expected<void, Failure> install(const Settings& settings, const std::string& package,
                                     const std::string& signature_path) {
  // The cheap refusals first, before anything is copied or locked: the signature (a few KiB), then
  // the package's kind and size, then the pre-hashed signature over the package as it is read.
  auto key = update_key(settings);
  if (!key) return Refused(key.error());
  auto signature = read_signature(*key, signature_path);
  if (!signature) return Refused(signature.error());
  auto opened = open_given(package, package_limit, "安装包");
  if (!opened) return Refused(opened.error());
  if (auto verified = verify_before_copying(*signature, opened->get()); !verified) return verified;

  auto lock = lock_package_database(settings.root / dpkg_frontend_lock);
  if (!lock) return Refused(lock.error());
  if (auto going = go_on(); !going) return going;
  return install_locked(settings, *signature, opened->get());
}

int run(const Settings& settings, std::span<const std::string> arguments) {
  if (arguments.size() != 2) {
    std::fputs("usage: update-installer <package.deb> <package.deb.minisig>\n", stderr);
    return 2;
  }
  ::umask(077);
  // The terminal pkexec runs in can send these (Ctrl-C, closing it), and anyone root can: each
  // only asks the run to stop, so the staging is removed on the way out.
  struct sigaction stop {};
  stop.sa_handler = note_stop;
  sigemptyset(&stop.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &stop, nullptr);

  auto installed = install(settings, arguments[0], arguments[1]);
  if (installed) return 0;
  if (!installed.error().message.empty()) std::fprintf(stderr, "%s\n", installed.error().message.c_str());
  if (const int signal_number = stop_signal; signal_number != 0) {
    // Ends as the signal asked, now that nothing is left behind.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
  return installed.error().status;
}

}  // namespace kv::update_installer
