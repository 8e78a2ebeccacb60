/*
 * Takes a device from no identity to an enrolled one: it drafts an id and token, makes two private
 * keys and their CSRs, submits them, and after approval claims the certificates and writes them
 * beside device.conf. begin, complete and cancel are the entry points that take the enrolment
 * lock; load, remote_status and create do not take it. Progress between calls lives on disk, first
 * as the draft, then as the pending request, then as the identity files. On the way forward the
 * draft or pending request is dropped only after what follows it is stored, so a failed write does
 * not lose the id and token.
 */
#include "service/enrollment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "base/async_lock.hpp"
#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"

namespace kv::client::enrollment {
namespace fs = std::filesystem;
namespace {

// ---- the enrolment lock -------------------------------------------------------------------------
using runtime::AsyncLock;

// A function-local static is built once, on first use, even with several threads arriving
// together. All callers thus share one lock for the life of the process.
AsyncLock& enrolment_lock() {
  static AsyncLock lock;
  return lock;
}

// ---- small helpers ------------------------------------------------------------------------------

std::unexpected<AppError> io_failure(int error_number) { return std::unexpected(error::io_errno(error_number)); }

AppResult<std::string> read_text_file(const fs::path& path) {
  auto text = kv::files::read_file(path.string());
  if (!text) return std::unexpected(error::io(text.error()));
  return std::move(*text);
}

using kv::files::is_regular_file;

// Removes a file; a missing one is no failure.
AppResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  return {};
}

// Despite the name this is text, not raw bytes: a random UUID without its hyphens, 32 hexadecimal
// digits. new_request_id and new_token both count on that length.
AppResult<std::string> random_uuid_bytes() {
  auto id = kv::random_uuid();
  if (!id) return error::fail(id.error().message);
  std::erase(*id, '-');
  return std::move(*id);
}

// ---- the public endpoint ------------------------------------------------------------------------
struct CreateRequest {
  // Echo of the id that was sent. submit compares it with the draft before anything is saved.
  std::string id;
  std::string verification_code;
  // Kept as the text received and copied into the pending request; no code here parses it as a
  // time.
  std::string expires_at;
  static constexpr std::string_view json_name = "CreateRequest";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("id", &CreateRequest::id),
                      kv::json::required("verification_code", &CreateRequest::verification_code),
                      kv::json::required("expires_at", &CreateRequest::expires_at)};
  }
};

// The reply to a submitted request. Its token must equal the one the draft sent, which shows that
// the answer belongs to this submission.
struct CreateResponse {
  CreateRequest request;
  std::string token;
  static constexpr std::string_view json_name = "CreateResponse";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("request", &CreateResponse::request),
                      kv::json::required("token", &CreateResponse::token)};
  }
};

// The service wraps the status in an outer "request" object; remote_status unwraps it and returns
// the inner record.
struct StatusResponse {
  RemoteStatus request;
  static constexpr std::string_view json_name = "StatusResponse";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() { return std::tuple{kv::json::required("request", &StatusResponse::request)}; }
};

// One exchange with the public endpoint on the blocking pool. The outer error is the client's
// creation failure; the inner one the exchange's.
using Exchange = kv::Result<public_http::Response>;

// Callers unpack two layers: first the outer error, returned as it stands, then the inner one, to
// which they add their own wording. service is taken by reference and must stay alive until the
// task has finished.
runtime::Task<AppResult<Exchange>> exchange(const Service& service, std::string method, std::string url,
                                            std::optional<std::string> bearer, std::optional<std::string> body,
                                            public_http::ErrorBody error_body = public_http::ErrorBody::read) {
  // The job owns copies of all it needs, the options included, because it may run on another
  // thread and must not reach back into this coroutine's arguments.
  auto job = [options = service.http, method = std::move(method), url = std::move(url), bearer = std::move(bearer),
              body = std::move(body), error_body]() -> AppResult<Exchange> {
    auto client = http_client(options);
    if (!client) return std::unexpected(std::move(client.error()));
    return client->send(method, url, bearer, body, error_body);
  };
  // Without a pool the exchange runs right here and blocks the calling thread until it ends.
  if (!service.blocking) co_return job();
  auto result = co_await runtime::spawn_blocking(*service.blocking, std::move(job));
  // A job that produced no result is reported as an inner failure, so the caller words it like any
  // other failed exchange.
  if (!result) co_return Exchange(kv::fail("the HTTP exchange ended without a result"));
  co_return std::move(*result);
}

// The text under "error" of a JSON object body, else "服务器返回 {}" with the status.
std::string refusal_text(const public_http::Response& response) {
  // An unreadable body, a non-object, or an "error" that is not a string all fall through to the
  // status text. {"error":"x"} yields "x".
  auto value = kv::json::parse(response.body);
  if (value && value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return "服务器返回 " + public_http::status_text(response.status);
}

// The parts are joined without adding or dropping a slash, so public_base must not end in one.
// With the suffix "/cancel" the path ends in "/public/join-requests/<id>/cancel".
std::string join_request_url(const Service& service, const std::string& request_id, std::string_view suffix = {}) {
  return service.public_base + "/public/join-requests/" + request_id + std::string(suffix);
}

// A POST with the bearer token and no body (claim, cancel); `what` prefixes every failure.
runtime::Task<AppResult<public_http::Response>> bearer_post(const Service& service, const JoinState& state,
                                                            std::string_view suffix, std::string what) {
  // Leaves the error-body mode at its default, read, because refusal_text needs the body of a
  // refused request. submit and remote_status pass skip and report just the status.
  auto sent_task =
      exchange(service, "POST", join_request_url(service, state.request_id, suffix), state.token, std::nullopt);
  auto sent = co_await std::move(sent_task);
  // A client that could not be created is returned with its own message; `what` is added from the
  // next check on.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!*sent) co_return error::fail(what + sent->error().message);
  if (!(*sent)->success()) co_return error::fail(what + refusal_text(**sent));
  co_return std::move(**sent);
}

const platform::PlatformIdentity& identity_of(const Service& service) {
  return service.identity ? *service.identity : platform::system_platform_identity();
}

// ---- steps of the join flow ---------------------------------------------------------------------
AppResult<JoinDraft> draft_identity(const app_paths::AppPaths& paths) {
  // A stored draft is reused, so a retry after a failed or unanswered submission sends the same id
  // and token instead of opening a second request.
  if (is_regular_file(paths.join_request_draft_id)) {
    auto text = read_text_file(paths.join_request_draft_id);
    if (!text) return std::unexpected(std::move(text.error()));
    auto draft = kv::json::read_text<JoinDraft>(*text);
    // A damaged draft stops the flow and stays on disk. It is not silently replaced, since its id
    // may already have been sent.
    if (!draft || !is_uuid(draft->request_id) || !is_token(draft->token)) return error::fail("本地设备申请草稿无效");
    return std::move(*draft);
  }
  JoinDraft draft;
  auto token = new_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto id = new_request_id();
  if (!id) return std::unexpected(std::move(id.error()));
  draft.token = std::move(*token);
  draft.request_id = std::move(*id);
  // Saved before it is returned, so no CSR is made and nothing is sent for an id that is not yet
  // on disk.
  if (auto w = write_private(paths.join_request_draft_id, kv::json::to_compact(draft)); !w)
    return std::unexpected(std::move(w.error()));
  return draft;
}

// Makes the device and browser keys as a pair: both present means reuse, both absent means create,
// and one alone is an error, because a new partner for an old key would mix two identities.
runtime::Task<AppResult<void>> prepare_keys(const app_paths::AppPaths& paths) {
  const fs::path device_key = paths.device_dir / "device-key.pem";
  const fs::path browser_key = paths.device_dir / "browser-key.pem";
  std::error_code ec;
  bool device_exists = fs::exists(device_key, ec);
  bool browser_exists = fs::exists(browser_key, ec);
  if (device_exists && browser_exists) co_return AppResult<void>{};
  if (device_exists != browser_exists) co_return error::fail("设备目录中只有一把私钥，已停止登记以避免身份错配");
  // (named arrays: g++ 12 miscompiles braced lists inside coroutines)
  const std::array<fs::path, 2> keys = {device_key, browser_key};
  for (const fs::path& key : keys) {
    std::vector<std::string> args = {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out"};
    auto made_task = security_tools::openssl(std::move(args), key.string(), security_tools::Environment());
    auto made = co_await std::move(made_task);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  // Narrows both key files to their owner, whatever mode they were created with; failure here
  // fails the whole step.
  for (const fs::path& key : keys)
    if (::chmod(key.c_str(), 0600) != 0) co_return io_failure(errno);
  co_return AppResult<void>{};
}

// Sends the request and turns the draft into a pending request. It needs both CSR files in place,
// so create calls it last. The platform identity is read first, so a device without one fails
// before anything is sent.
runtime::Task<AppResult<JoinState>> submit(const app_paths::AppPaths& paths, const JoinDraft& draft,
                                           const std::string& display_name, const Service& service) {
  auto registry = identity_of(service).expert_device_properties();
  if (!registry) co_return error::fail(registry.error().message);
  auto hash = identifier_hash_from_registry(*registry);
  if (!hash) co_return std::unexpected(std::move(hash.error()));

  auto device_csr = read_text_file(paths.device_dir / "device-request.csr");
  if (!device_csr) co_return std::unexpected(std::move(device_csr.error()));
  auto browser_csr = read_text_file(paths.device_dir / "browser-request.csr");
  if (!browser_csr) co_return std::unexpected(std::move(browser_csr.error()));
  // The browser CSR goes before the device CSR. All parameters are plain strings, so the compiler
  // would not notice a swap.
  std::string body = create_body(*browser_csr, *device_csr, draft.request_id, display_name, draft.token, *hash);

  auto sent_task = exchange(service, "POST", service.public_base + "/public/join-requests", std::nullopt,
                            std::move(body), public_http::ErrorBody::skip);
  auto sent = co_await std::move(sent_task);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!*sent) co_return error::fail("提交设备申请失败: " + sent->error().message);
  const public_http::Response& response = **sent;
  // The status is judged before the body: the exchange skips error bodies, so body_error and the
  // reply are looked at only for a successful status.
  if (!response.success())
    co_return error::fail("提交设备申请失败 (" + public_http::status_text(response.status) + ")");
  if (response.body_error) co_return error::fail("设备申请响应无效: " + *response.body_error);
  auto reply = kv::json::read_text<CreateResponse>(response.body);
  if (!reply) co_return error::fail("设备申请响应无效: " + reply.error().message);
  if (reply->request.id != draft.request_id || reply->token != draft.token)
    co_return error::fail("设备申请响应中的设备标识不匹配");

  // Initialised by position: id, token, verification code, expiry. Reordering the members of
  // JoinState would misplace these strings without a compile error.
  JoinState state{reply->request.id, draft.token, reply->request.verification_code, reply->request.expires_at};
  // The pending request is stored before the draft is removed. If the write fails, the draft still
  // holds the id and token and the submission can be repeated with them.
  if (auto w = write_private(paths.join_request, kv::json::to_compact(state)); !w)
    co_return std::unexpected(std::move(w.error()));
  if (auto r = remove_file(paths.join_request_draft_id); !r) co_return std::unexpected(std::move(r.error()));
  co_return state;
}

// Must pass before write_identity runs, so a reply meant for another request leaves no file
// behind.
AppResult<void> check_claim(const EnrollmentClaim& claim, const JoinState& state) {
  // The count is tested before the loop below indexes entries 0 and 1; with fewer than two entries
  // those accesses would be out of range.
  if (claim.device_id != state.request_id || claim.ca_certificates.size() != 2)
    return error::fail("设备证书响应中的 CA 链无效");
  if (claim.binding_assurance != binding_assurance) return error::fail("设备证书响应中的硬件绑定等级不匹配");
  // Pointers let one loop visit the four strings without copying them, as an initializer list
  // cannot hold references.
  for (const std::string* pem :
       {&claim.certificate, &claim.browser_certificate, &claim.ca_certificates[0], &claim.ca_certificates[1]}) {
    if (auto v = validate_certificate_pem(*pem); !v) return v;
  }
  return {};
}

AppResult<void> write_identity(const app_paths::AppPaths& paths, const EnrollmentClaim& claim, const JoinState& state,
                               const Service& service) {
  const fs::path& dir = paths.device_dir;
  // Order matters: device.conf comes last, and cleanup_unfinished takes its presence as a sign to
  // delete nothing. A write failing earlier leaves no new device.conf, so cancelling can still
  // clear the rest. The chain file runs from the device certificate through CA 0 to CA 1.
  const std::pair<const char*, std::string> files[] = {
      {"device-identity.crt", claim.certificate},
      {"browser-identity.crt", claim.browser_certificate},
      {"device-issuing-ca.crt", claim.ca_certificates[0]},
      {"device-root-ca.crt", claim.ca_certificates[1]},
      {"device-identity-chain.crt", join_pem(claim.certificate, claim.ca_certificates[0], claim.ca_certificates[1])},
      {"device.conf", device_conf(service.public_base, service.mtls_base, state.request_id, claim.binding_assurance)},
  };
  for (const auto& [name, bytes] : files)
    if (auto w = write_private(dir / name, bytes); !w) return w;
  return {};
}

// Fetches, reads and checks the whole claim before writing any of it, so a failure up to that
// point leaves the identity files as they were.
runtime::Task<AppResult<void>> claim_issued_certificate(const app_paths::AppPaths& paths, const JoinState& state,
                                                        const Service& service) {
  auto response_task = bearer_post(service, state, "/certificate", "领取已签发设备证书失败: ");
  auto response = co_await std::move(response_task);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->body_error) co_return error::fail("设备证书响应无效: " + *response->body_error);
  auto claim = kv::json::read_text<EnrollmentClaim>(response->body);
  if (!claim) co_return error::fail("设备证书响应无效: " + claim.error().message);
  if (auto c = check_claim(*claim, state); !c) co_return c;
  co_return write_identity(paths, *claim, state, service);
}

// The caller must hold the enrolment lock. The pending request is deleted as the last step, so a
// failure before that leaves it on disk and complete can be called again.
runtime::Task<AppResult<std::string>> complete_locked(const app_paths::AppPaths& paths, const Service& service) {
  auto state = load(paths);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (!*state) co_return error::fail("没有待完成的设备申请");
  auto status = co_await remote_status(**state, service);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Any status other than exactly "approved" ends here, before the certificate is asked for.
  if (status->status != "approved") co_return error::fail("设备申请尚未得到管理员批准");

  if (auto claimed = co_await claim_issued_certificate(paths, **state, service); !claimed)
    co_return std::unexpected(std::move(claimed.error()));
  const std::array<const char*, 3> leftovers = {"device-request.csr", "browser-request.csr", "device.conf.pending"};
  // Failures are ignored on purpose with the void cast: these files are not needed once the
  // certificates are written, and a stray one should not fail the enrolment.
  for (const char* name : leftovers) (void)remove_file(paths.device_dir / name);
  // Judges the result from disk through the same test begin uses, so success is not reported for a
  // device that begin would still see as unenrolled.
  if (!paths.is_enrolled()) co_return error::fail("设备证书生成后完整性检查失败");
  if (auto r = remove_file(paths.join_request); !r) co_return std::unexpected(std::move(r.error()));
  co_return std::string(completed_message);
}

// The caller must hold the enrolment lock. The service is told first: if it refuses or cannot be
// reached, no local file is touched and the request stays pending. The pending record goes last,
// after the cleanup succeeded.
runtime::Task<AppResult<std::string>> cancel_locked(const app_paths::AppPaths& paths, const Service& service) {
  auto state = load(paths);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (!*state) co_return error::fail("没有可取消的设备申请");
  auto response_task = bearer_post(service, **state, "/cancel", "取消设备申请失败: ");
  auto response = co_await std::move(response_task);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (auto c = cleanup_unfinished(paths); !c) co_return std::unexpected(std::move(c.error()));
  if (auto r = remove_file(paths.join_request); !r) co_return std::unexpected(std::move(r.error()));
  co_return std::string(cancelled_message);
}

}  // namespace

// ---- files and shared helpers -------------------------------------------------------------------
fs::path temporary_path(const fs::path& target) {
  // Swaps the extension: "device-identity.crt" becomes "device-identity.tmp" in the same
  // directory, which lets rename replace the target in one step. Targets that differ only by
  // extension share a temporary name and must not be written at the same time.
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

AppResult<void> write_private(const fs::path& target, std::string_view bytes) {
  return write_private(target, temporary_path(target), bytes);
}

// Writes the bytes to tmp, flushes them and then renames, so a reader sees the old target or the
// complete new one. Until the rename succeeds the target is unchanged. Both paths must lie on one
// file system, or rename fails.
AppResult<void> write_private(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_failure(errno);
  // An existing temporary file keeps its old mode on open: tighten it before any byte is written.
  if (::fchmod(fd, 0600) != 0) {
    // Saved at once because close may overwrite errno; the same is done after fsync.
    int e = errno;
    ::close(fd);
    return io_failure(e);
  }
  if (auto written = kv::files::write_all(fd, bytes); !written) {
    ::close(fd);
    return io_failure(written.error());
  }
  // Flushed before the rename, so that the target's name does not come to point at contents not
  // yet written out.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return io_failure(e);
  }
  if (::close(fd) != 0) return io_failure(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return io_failure(errno);
  return {};
}

// Three outcomes: an error, an empty optional for no pending request, or the state. A file that
// exists but cannot be read as JoinState is an error, which keeps create from starting a new
// request over it.
AppResult<std::optional<JoinState>> load(const app_paths::AppPaths& paths) {
  struct stat st {};
  if (::stat(paths.join_request.c_str(), &st) != 0) return std::optional<JoinState>();
  auto text = read_text_file(paths.join_request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto state = kv::json::read_text<JoinState>(*text);
  if (!state) return std::unexpected(error::json(state.error()));
  return std::optional<JoinState>(std::move(*state));
}

// Returns the value of each DEVICE_ID line in file order, unchecked; no match gives an empty list
// rather than an error. The line DEVICE_ID='abc' yields abc.
AppResult<std::vector<std::string>> device_id_lines(const app_paths::AppPaths& paths) {
  auto text = read_text_file(paths.device_dir / "device.conf");
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string> values;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is dropped only where a newline followed it; on an unterminated last line
    // it remains part of the value.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("DEVICE_ID=")) continue;
    // 10 is the length of "DEVICE_ID=". Quotes are then stripped from each end separately, so they
    // need not match or be paired.
    std::string_view value = line.substr(10);
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    while (!value.empty() && quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && quote(value.back())) value.remove_suffix(1);
    values.emplace_back(value);
  }
  return values;
}

AppResult<std::string> device_id_from_config(const app_paths::AppPaths& paths) {
  auto values = device_id_lines(paths);
  if (!values) return std::unexpected(std::move(values.error()));
  if (values->empty()) return error::fail("设备配置缺少 DEVICE_ID");
  // Only the first line counts, even when a later one would be valid.
  if (!is_uuid(values->front())) return error::fail("设备配置中的 DEVICE_ID 无效");
  // Changes letter case only: an id written in braces or without hyphens keeps that form, so
  // comparing it with a hyphenated id needs more than this.
  return kv::utf8::ascii_lowercase(values->front());
}

// Checks the frame of the text: 27 is the length of the begin marker, and 32768 bytes is the
// largest size accepted. What stands between the markers is not decoded.
AppResult<void> validate_certificate_pem(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  // Only the end may carry white space: the first line must start the text, so trimming both ends
  // removes only what stands behind the end marker.
  if (text.size() < 27 || text.size() > 32'768 || !text.starts_with(begin) || !kv::utf8::trim(text).ends_with(end))
    return error::fail("证书响应不是有效的 PEM 数据");
  return {};
}

// Trims each part and ends it with exactly one newline, so "A\n\n" and "B" give "A\nB\n" and
// markers of neighbouring certificates never share a line.
std::string join_pem(std::string_view a, std::string_view b) {
  std::string out;
  for (std::string_view part : {a, b}) (out += kv::utf8::trim(part)) += '\n';
  return out;
}

std::string join_pem(std::string_view a, std::string_view b, std::string_view c) {
  return join_pem(a, b) + std::string(kv::utf8::trim(c)) + '\n';
}

// Puts a backslash before each backslash and double quote, for text placed inside double quotes:
// a"b becomes a\"b. The surrounding quotes are left to the caller.
std::string curl_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Removes what an unfinished enrolment left behind. An enrolled device, or an existing
// device.conf, makes it return success without deleting anything, which protects a working
// identity. The pending request is not in the list; cancel_locked removes it afterwards.
AppResult<void> cleanup_unfinished(const app_paths::AppPaths& paths) {
  if (paths.is_enrolled()) return {};
  struct stat st {};
  if (::stat((paths.device_dir / "device.conf").c_str(), &st) == 0) return {};
  for (const char* name :
       {"device-key.pem", "browser-key.pem", "device-request.csr", "browser-request.csr", "enrollment-request.json",
        "enrollment-response.json", "device-identity.crt", "browser-identity.crt", "device-issuing-ca.crt",
        "device-root-ca.crt", "device-identity-chain.crt", "device.conf.pending"}) {
    const fs::path file = paths.device_dir / name;
    // Missing names are skipped, so a second run after a partial one is fine. The first failed
    // removal ends the cleanup with the rest still in place.
    if (is_regular_file(file) && ::unlink(file.c_str()) != 0) return io_failure(errno);
  }
  const fs::path tpm = paths.device_dir / "tpm2-pkcs11";
  std::error_code ec;
  if (fs::is_directory(tpm, ec)) {
    fs::remove_all(tpm, ec);
    if (ec) return std::unexpected(error::io(ec));
  }
  if (is_regular_file(paths.join_request_draft_id) && ::unlink(paths.join_request_draft_id.c_str()) != 0)
    return io_failure(errno);
  return {};
}

AppResult<public_http::Client> http_client(const public_http::Options& options) {
  return public_http::Client::create(options);
}

// Writes one KEY='value' line per setting, the form device_id_lines reads back. Values go in
// unescaped and so must hold no single quote or newline.
std::string device_conf(std::string_view public_base, std::string_view mtls_base, std::string_view device_id,
                        std::string_view binding) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key).append("='").append(value).append("'\n");
  };
  line("CONTROL_URL", public_base);
  line("CONTROL_MTLS_URL", mtls_base);
  line("DEVICE_ID", device_id);
  line("IDENTITY_FORMAT", "pem");
  line("BINDING_ASSURANCE", binding);
  return out;
}

// Accepts four spellings by length: 32 bare digits, 38 with braces (36 + 2), 45 with "urn:uuid:"
// (9 + 36), and otherwise the plain hyphenated form.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return kv::all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return kv::is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45 && kv::utf8::starts_with_ignoring_ascii_case(text, "urn:uuid:"))
    return kv::is_hyphenated_uuid(text.substr(9));
  return kv::is_hyphenated_uuid(text);
}

bool is_token(std::string_view text) { return text.size() == 43 && kv::base64::in_url_alphabet(text); }

AppResult<std::string> new_request_id() {
  auto hex = random_uuid_bytes();
  if (!hex) return hex;
  // Ascending order matters, because each position already counts the hyphens inserted before it:
  // 32 digits become 36 characters in groups of 8, 4, 4, 4 and 12.
  for (std::size_t at : {8u, 13u, 18u, 23u}) hex->insert(at, 1, '-');
  return hex;
}

AppResult<std::string> new_token() {
  auto first = random_uuid_bytes();
  if (!first) return first;
  auto second = random_uuid_bytes();
  if (!second) return second;
  // Two UUIDs give 64 digits, cut to the 43 characters is_token demands. Hexadecimal digits all
  // belong to the URL alphabet, so the result passes that check.
  return (*first + *second).substr(0, 43);
}

// ---- the join flow ------------------------------------------------------------------------------
AppResult<std::string> identifier_hash_from_registry(std::string_view registry_text, std::string_view label) {
  std::string text = kv::utf8::decode_lossy(registry_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find("\"IOPlatformUUID\"") == std::string_view::npos) continue;
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
      std::size_t quote = line.find('"', from);
      pieces.push_back(line.substr(from, quote == std::string_view::npos ? std::string_view::npos : quote - from));
      if (quote == std::string_view::npos) break;
      from = quote + 1;
    }
    // Splitting "IOPlatformUUID" = "X" at the quotes gives the indent, the key, the equals sign, X
    // and the tail, so X is piece 3. A line with fewer pieces is passed over; the first with
    // enough decides the result.
    if (pieces.size() < 4) continue;
    std::string_view uuid = pieces[3];
    if (uuid.size() != 36 || !std::ranges::all_of(uuid, [](char c) { return kv::is_hex_digit(c) || c == '-'; }))
      return error::fail("无法读取 macOS 设备标识");
    return kv::sha256_hex(std::string(label) + std::string(uuid));
  }
  return error::fail("无法读取 macOS 设备标识");
}

std::string create_body(std::string_view browser_csr, std::string_view device_csr, std::string_view request_id,
                        std::string_view display_name, std::string_view token, std::string_view identifier_hash) {
  // Every key is written in name order, which is the order the compact writer uses.
  kv::json::Json proof = {{"browserExportable", true},
                          {"deviceIdentifierHash", identifier_hash},
                          {"exportable", true},
                          {"provider", "IOPlatformUUID-SHA256"},
                          {"type", "macos-device-id-sha256"}};
  kv::json::Json body = {{"browserCsrPem", browser_csr},     {"csrPem", device_csr},
                         {"deviceId", request_id},           {"displayName", display_name},
                         {"enrollmentToken", token},         {"platform", kv::settings::os_name},
                         {"platformProof", std::move(proof)}};
  return kv::json::dump_compact(body);
}

std::string verification_message(std::string_view code) {
  return "请将验证码 " + std::string(code) + " 告知管理员；无需传递领取密钥。";
}

std::string display_name() {
  // One byte more than gethostname may fill, and zeroed beforehand, so the name stays terminated
  // even when it is cut short.
  char name[1025] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "当前设备";
  return kv::utf8::decode_lossy(name);
}

runtime::Task<AppResult<RemoteStatus>> remote_status(const JoinState& state, const Service& service) {
  auto sent_task = exchange(service, "GET", join_request_url(service, state.request_id), state.token, std::nullopt,
                            public_http::ErrorBody::skip);
  auto sent = co_await std::move(sent_task);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!*sent) co_return error::fail("查询审批状态失败: " + sent->error().message);
  if (!(*sent)->success())
    co_return error::fail("查询审批状态失败 (" + public_http::status_text((*sent)->status) + ")");
  if ((*sent)->body_error) co_return error::fail("审批状态响应无效: " + *(*sent)->body_error);
  auto reply = kv::json::read_text<StatusResponse>((*sent)->body);
  if (!reply) co_return error::fail("审批状态响应无效: " + reply.error().message);
  co_return std::move(reply->request);
}

// Resumes or starts a request; begin holds the lock around it. A still valid pending request is
// returned as it is, so repeated calls show the same verification code.
runtime::Task<AppResult<JoinState>> create(const app_paths::AppPaths& paths, std::string display_name,
                                           const Service& service) {
  auto pending = load(paths);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (*pending) {
    auto status = co_await remote_status(**pending, service);
    // A failed query also keeps the pending request: without a clear "cancelled" or "expired" it
    // may still be approved, and dropping it would lose its token.
    if (!status || (status->status != "cancelled" && status->status != "expired")) co_return std::move(**pending);
    if (::unlink(paths.join_request.c_str()) != 0) co_return io_failure(errno);
  }

  std::error_code ec;
  fs::create_directories(paths.device_dir, ec);
  if (ec) co_return std::unexpected(error::io(ec));
  // Set explicitly, because the directory may already exist with a wider mode and a new one gets
  // its mode from the umask.
  if (::chmod(paths.device_dir.c_str(), 0700) != 0) co_return io_failure(errno);

  auto draft = draft_identity(paths);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (auto keys = co_await prepare_keys(paths); !keys) co_return std::unexpected(std::move(keys.error()));
  const std::array<std::string, 2> kinds = {"device", "browser"};
  // Both CSRs are made afresh on each pass, so they carry the current draft's id even when older
  // keys are reused.
  for (const std::string& name : kinds) {
    auto made_task =
        security_tools::create_csr((paths.device_dir / (name + "-key.pem")).string(),
                                   (paths.device_dir / (name + "-request.csr")).string(), draft->request_id);
    auto made = co_await std::move(made_task);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  co_return co_await submit(paths, *draft, display_name, service);
}

runtime::Task<AppResult<std::optional<std::string>>> begin(const app_paths::AppPaths& paths, const Service& service) {
  auto guard = co_await enrolment_lock().acquire();
  // Checked after the lock is held, since another call may have finished the enrolment while this
  // one waited. The empty optional tells the caller there is no code to show.
  if (paths.is_enrolled()) co_return std::optional<std::string>();
  auto state = co_await create(paths, display_name(), service);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return verification_message(state->verification_code);
}

runtime::Task<AppResult<std::string>> complete(const app_paths::AppPaths& paths, const Service& service) {
  auto guard = co_await enrolment_lock().acquire();
  // Awaited here rather than handing the task back: guard lives in this coroutine, so the lock is
  // held until the inner work, network calls included, has ended. cancel does the same.
  co_return co_await complete_locked(paths, service);
}

runtime::Task<AppResult<std::string>> cancel(const app_paths::AppPaths& paths, const Service& service) {
  auto guard = co_await enrolment_lock().acquire();
  co_return co_await cancel_locked(paths, service);
}

}  // namespace kv::client::enrollment
