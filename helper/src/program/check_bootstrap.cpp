/*
 * Verifies a saved bootstrap response, renders it as a sing-box configuration and runs the given
 * sing-box over it, reporting either the node's id or a cleaned error text. Nothing is written to
 * disk until the envelope has been verified. From then on the work directory's owner removes the
 * files on every return, while a signal guard with static copies of the paths does so when SIGINT
 * or SIGTERM ends the process. The static state allows one guard at a time, which suits a process
 * that runs a single check.
 */
#include "program/check_bootstrap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <system_error>

#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/time.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"
#include "rendering/core_config.hpp"
#include "signing/envelope.hpp"

namespace kv::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view preflight_secret = "preflight-probe-mode";
constexpr std::size_t shown_stderr_characters = 500;

using kv::files::os_failure;

using kv::files::is_regular_file;

// The response file's bytes. A symbolic link is refused rather than followed, and the checks are
// made on the opened file itself so nothing can be swapped in between.
Result<std::string> read_response(const std::string& path) {
  auto read = files::read_bounded(path, max_response_bytes, files::Links::Refuse);
  if (!read) return std::unexpected(read.error());
  if (read->refused) return fail("bootstrap response file is invalid");
  return std::move(read->bytes);
}

// A new directory only this process's user can enter, removed with its contents on destruction.
class PrivateDirectory {
 public:
  static Result<PrivateDirectory> create(const fs::path& parent) {
    std::string pattern = (parent / "kestrelvane-bootstrap-check-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so afterwards the pattern holds the real
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) return os_failure(errno);
    return PrivateDirectory(fs::path(pattern));
  }
  // The source is left with an empty path, which its destructor skips; otherwise moving the object
  // into a Result would delete the directory still in use.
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

// SIGINT and SIGTERM end the check at once, as they would without a handler, but the rendered
// configuration (it holds the grant) and its private directory go first. The handler uses only
// unlink, rmdir and raise; the paths are copied into static storage before it is armed.
namespace interrupted {

char file[4096];
char directory[4096];
volatile sig_atomic_t armed = 0;

// The file goes first, as rmdir removes only an empty directory. Both signals are blocked while
// this runs, so the raised one takes its default effect once the handler returns, and the parent
// sees a process ended by that signal.
extern "C" void clean_up_and_end(int signal_number) {
  if (armed) {
    ::unlink(file);
    ::rmdir(directory);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Armed for its lifetime; the previous handlers come back when it ends.
class Guard {
 public:
  Guard(const fs::path& work, const fs::path& config) {
    const std::string d = work.string(), f = config.string();
    if (d.size() >= sizeof directory || f.size() >= sizeof file) return;
    std::memcpy(directory, d.c_str(), d.size() + 1);
    std::memcpy(file, f.c_str(), f.size() + 1);
    struct sigaction action {};
    action.sa_handler = clean_up_and_end;
    ::sigemptyset(&action.sa_mask);
    ::sigaddset(&action.sa_mask, SIGINT);
    ::sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
    // Set only after both paths are complete, because the handler reads them whenever this is
    // nonzero.
    armed = 1;
    installed_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    // Without an installation there are no saved handlers, and restoring the zeroed structures
    // would replace the current ones.
    if (!installed_) return;
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    armed = 0;
  }

 private:
  bool installed_ = false;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace interrupted

// Covers the control characters below the space, delete, and the range U+0080 to U+009F. A tab is
// dropped too, and a colour sequence loses its escape character but keeps the rest, such as
// "[31m".
bool is_dropped_control(char32_t c) { return (c < 0x20 && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

// Splits valid UTF-8 text into its characters (as byte ranges).
std::vector<std::string_view> characters(std::string_view text) {
  // The pieces point into the given text, which must outlive them.
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8::step(p + at, text.size() - at).length;
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace

std::string clean_core_stderr(std::string_view raw, const std::vector<Redaction>& redactions) {
  // Secrets are replaced in the whole text before it is cut: one split by the 500-character limit
  // would no longer match, and its first part would be shown.
  const std::string text = Redactor(redactions).apply(utf8::decode_lossy(raw));

  std::vector<std::string_view> kept;
  for (std::string_view c : characters(text)) {
    // The limit counts kept characters, not bytes or dropped ones. Trimming comes later, so three
    // spaces followed by 600 letters end up as 497 letters.
    if (kept.size() == shown_stderr_characters) break;
    if (!is_dropped_control(utf8::code_point(c))) kept.push_back(c);
  }
  auto first = std::find_if(kept.begin(), kept.end(),
                            [](std::string_view c) { return !utf8::is_white_space(utf8::code_point(c)); });
  // The backward search stops at the first visible character. When there is none, both ends meet
  // and the result is empty.
  auto last = std::find_if(kept.rbegin(), std::make_reverse_iterator(first), [](std::string_view c) {
                return !utf8::is_white_space(utf8::code_point(c));
              }).base();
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

  std::error_code no_temporary;
  const fs::path parent = temporary_directory ? *temporary_directory : fs::temp_directory_path(no_temporary);
  // The code stays clear when the caller named a directory, so this fails only if the system's own
  // could not be found.
  if (no_temporary) return fail(kv::files::os_error_text(no_temporary));
  auto work = PrivateDirectory::create(parent);
  if (!work) return std::unexpected(work.error());
  // The cache path lies inside the work directory, so whatever is created there is removed along
  // with it.
  auto rendered = render_sing_box(*bootstrap, (work->path() / "kestrelvane-check-cache.db").string(), check_controller,
                                  preflight_secret);
  if (!rendered) return std::unexpected(rendered.error());

  const fs::path config = work->path() / ("kestrelvane-bootstrap-check-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(unix_time()) + ".json");
  // Armed before the file is created, so a signal during the write still finds its name; unlinking
  // a file that does not exist yet does no harm.
  interrupted::Guard cleanup_on_signal(work->path(), config);
  if (auto written = kv::files::create_private_file(config.string(), *rendered); !written) return written;

  process::Spec spec;
  spec.program = sing_box;
  spec.args = {"check", "-c", config.string()};
  spec.in = process::Stream::Null;
  spec.out = process::Stream::Null;
  spec.err = process::Stream::Pipe;
  spec.die_with_parent = true;
  auto outcome = process::run(spec);
  std::error_code ignored;
  // Removed before the outcome is looked at, so the grant leaves the disk on success and failure
  // alike. An error here can be ignored because the directory's destructor tries again.
  fs::remove(config, ignored);
  if (!outcome) return std::unexpected(outcome.error());

  // The program ran but refused the configuration. Its message may quote parts of that
  // configuration, so the secrets to hide are taken from the same bootstrap.
  if (!outcome->success()) {
    return fail("sing-box rejected the authority-signed policy: " +
                clean_core_stderr(outcome->err, bootstrap_secrets(*bootstrap)));
  }
  out << "authority-signed policy is valid for node " << bootstrap->node.id << "\n";
  return {};
}

}  // namespace kv::helper
