/*
 * Checks a saved bootstrap response from end to end: reads the file within a size limit, verifies
 * its signed envelope, renders a sing-box configuration from it and has sing-box check that. The
 * steps run in order and the first failure is returned, so nothing is written to disk until the
 * envelope has been verified. The configuration lives in a private directory whose destructor
 * cleans up on each way out. If sing-box rejects it, its error output is stripped of the grant and
 * credentials before it becomes part of the returned message.
 */
#include "check_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include "core_config.hpp"
#include "envelope.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"

namespace kv::helper {
namespace {

namespace fs = std::filesystem;

// Rendering needs a controller address and secret, but sing-box is only asked to check the result,
// so no controller is started with them.
constexpr std::string_view check_controller = "127.0.0.1:17446";
constexpr std::string_view check_secret = "preflight-probe-mode";
// Counted in characters rather than bytes, so a multi-byte character is not cut in half.
constexpr std::size_t shown_stderr_characters = 500;

std::unexpected<Error> os_failure(int error_number) { return fail(files::os_error_text(error_number)); }

// Follows links, unlike the reading of the response, so a link to the binary is accepted. A failed
// stat counts as "no".
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The response file's bytes. A symbolic link is refused rather than followed, and the checks are
// made on the opened file itself so nothing can be swapped in between.
Result<std::string> read_response(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the type check below then refuses both.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return fail("bootstrap response file is invalid");
    return os_failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > max_response_bytes) {
    return fail("bootstrap response file is invalid");
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // The size seen by fstat can be outdated if the file is still growing, so the limit is applied
    // again to what was really read. Exactly `max_response_bytes` is accepted.
    if (bytes.size() > max_response_bytes) return fail("bootstrap response file is invalid");
  }
  return bytes;
}

// A new directory only this process's user can enter, removed with its contents on destruction.
class PrivateDirectory {
 public:
  static Result<PrivateDirectory> create(const fs::path& parent) {
    std::string pattern = (parent / "kestrelvane-bootstrap-check-XXXXXX").string();
    // mkdtemp creates the directory with mode 0700 and writes the chosen name over the X's, so
    // `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return os_failure(errno);
    return PrivateDirectory(fs::path(pattern));
  }
  // The source is left with an empty path, which its destructor skips. Otherwise moving the object
  // into the Result would delete the directory still in use.
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<void> write_new_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails when anything has this name already, a link included, so an existing file is
  // neither overwritten nor reused with looser permissions.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_failure(errno);
  while (!bytes.empty()) {
    ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return os_failure(errno);
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  // Closed by hand because an error from close would be lost in the destructor.
  if (fd.close() != 0) return os_failure(errno);
  return {};
}

// Newline is the one control character kept; tab, carriage return, DEL and the C1 range go. Of a
// terminal colour sequence, the escape character is dropped and the printable "[31m" stays.
bool is_dropped_control(char32_t c) { return (c < 0x20 && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

// Splits valid UTF-8 text into its characters (as byte ranges).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    // The ranges point into `text`, which must outlive them. The caller decodes lossily first, so
    // each step meets a valid character.
    const std::size_t n = utf8::step(p + at, text.size() - at).length;
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

void replace_all(std::string& text, std::string_view secret, std::string_view replacement) {
  if (secret.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the secret is not
  // matched again and the loop ends.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + replacement.size())) {
    text.replace(at, secret.size(), replacement);
  }
}

}  // namespace

std::string clean_core_stderr(std::string_view raw, const std::vector<Redaction>& redactions) {
  std::string text = utf8::decode_lossy(raw);
  // Secrets are replaced before the text is shortened; otherwise one that straddles the
  // 500-character limit would no longer match and its first part would be shown.
  for (const Redaction& r : redactions) replace_all(text, r.secret, r.replacement);

  std::vector<std::string_view> kept;
  for (std::string_view c : characters(text)) {
    // Only kept characters count towards the limit. Trimming comes later, so the result may be
    // shorter than 500.
    if (kept.size() == shown_stderr_characters) break;
    if (!is_dropped_control(utf8::code_point(c))) kept.push_back(c);
  }
  auto first = std::find_if(kept.begin(), kept.end(), [](std::string_view c) { return !utf8::is_white_space(utf8::code_point(c)); });
  // The backward search stops at `first`, so text of nothing but white space gives an empty range,
  // and " bad \n" gives "bad".
  auto last = std::find_if(kept.rbegin(), std::make_reverse_iterator(first),
                           [](std::string_view c) { return !utf8::is_white_space(utf8::code_point(c)); }).base();
  std::string out;
  for (auto it = first; it < last; ++it) out.append(*it);
  return out;
}

Result<void> check_bootstrap(const std::string& public_key, const std::string& sing_box, const std::string& response,
                             std::ostream& out, const std::optional<fs::path>& temporary_directory) {
  if (!is_regular_file(sing_box)) return fail("sing-box check binary is unavailable");
  auto bytes = read_response(response);
  if (!bytes) return std::unexpected(bytes.error());
  auto document = json::parse(*bytes);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object() || !document->contains("bootstrap")) {
    return fail("bootstrap response is missing its envelope");
  }
  auto verifier = EnvelopeVerifier::from_pem(public_key);
  if (!verifier) return std::unexpected(verifier.error());
  auto bootstrap = verifier->verify_with_expiry((*document)["bootstrap"], GrantExpiry::enforce);
  if (!bootstrap) return std::unexpected(bootstrap.error());

  // Stays clear when the caller names a directory, so the test below concerns only the system's
  // lookup.
  std::error_code no_temporary;
  const fs::path parent = temporary_directory ? *temporary_directory : fs::temp_directory_path(no_temporary);
  if (no_temporary) return fail(no_temporary.message());
  auto work = PrivateDirectory::create(parent);
  if (!work) return std::unexpected(work.error());
  auto rendered = render_sing_box(*bootstrap, (work->path() / "kestrelvane-check-cache.db").string(), check_controller,
                                  check_secret);
  if (!rendered) return std::unexpected(rendered.error());

  const fs::path config = work->path() / ("kestrelvane-bootstrap-check-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(unix_time()) + ".json");
  if (auto written = write_new_private_file(config, *rendered); !written) return written;

  process::Spec spec;
  spec.program = sing_box;
  spec.args = {"check", "-c", config.string()};
  spec.in = process::Stream::Null;
  spec.out = process::Stream::Null;
  spec.err = process::Stream::Pipe;
  auto outcome = process::run(spec);
  std::error_code ignored;
  // Removed before the outcome is looked at, so the file, which may hold credentials, goes whether
  // or not sing-box could be run.
  fs::remove(config, ignored);
  if (!outcome) return std::unexpected(outcome.error());

  // An error in `outcome` above means the run itself failed; here the program ran and reported a
  // problem through its exit.
  if (!outcome->success()) {
    std::vector<Redaction> redactions = {{bootstrap->grant, "<redacted-grant>"}};
    if (bootstrap->credential) {
      redactions.push_back({bootstrap->credential->password, "<redacted-password>"});
      redactions.push_back({bootstrap->credential->uuid, "<redacted-uuid>"});
    }
    return fail("sing-box rejected the authority-signed policy: " + clean_core_stderr(outcome->err, redactions));
  }
  out << "authority-signed policy is valid for node " << bootstrap->node.id << "\n";
  return {};
}

}  // namespace kv::helper
