/*
 * Runs blocking HTTPS exchanges on a libcurl easy handle and sorts each outcome by how far the
 * reply got. A client comes from create, which initialises the library before making the handle;
 * send and get both go through perform, which configures the handle anew for each call. During the
 * transfer two callbacks fill objects on perform's stack: one gathers the body under a limit, the
 * other picks out the final status. Perform then combines those with libcurl's result code, and
 * send turns the outcome into a response or an error.
 */
#include "service/public_http.hpp"

#include <mutex>

#include <curl/curl.h>

#include "kv/utf8.hpp"

namespace kv::client::public_http {
namespace {

// Owns the easy handle; it may still be null when create gives up early.
struct Curl {
  CURL* handle = nullptr;
  ~Curl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// Owns the header list for one exchange. libcurl does not copy the list, so this object has to
// live until the transfer has ended.
struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // The append copies the text and returns null on failure, leaving the old list intact. Keeping
    // the result apart until it is checked means the destructor can still free the earlier
    // entries.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct Sink {
  std::string* body;
  std::size_t limit;  // 0: none
  // Tells a stop caused by the limit from a connection that broke, since libcurl reports both as a
  // failed transfer.
  bool exceeded = false;
};

// Body callback, called once per received piece. A piece that would pass the limit is dropped
// whole: with a limit of 10 and 8 bytes held, 2 more are accepted, while 3 more end the transfer
// with 8 kept.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<Sink*>(target);
  const std::size_t n = size * count;
  if (sink->limit != 0 && sink->body->size() + n > sink->limit) {
    sink->exceeded = true;
    return 0;  // makes libcurl stop the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Watches the reply heads: remembers the status of a final one (not an interim reply, not a
// redirect that will be followed) and, when asked, ends the exchange at a failing final status.
struct HeadWatch {
  CURL* handle = nullptr;
  ErrorBody error_body = ErrorBody::read;
  bool follows_redirects = true;
  bool has_location = false;  // in the head being read
  // Stays 0 until a final head has been read in full; perform relies on this to tell "no reply"
  // from "reply cut short".
  long final_status = 0;
  bool stopped = false;
};

// Header callback, called with one complete line at a time, so state has to be carried between
// calls. With redirects followed, a 302 with a Location and then a 200 leaves final_status at 0
// after the first head and 200 after the second. A 302 without a Location has nowhere to go and
// counts as final.
std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* target) {
  auto* watch = static_cast<HeadWatch*>(target);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // One transfer can bring several heads, so a Location seen in an earlier one must not make a
  // later reply look like a redirect.
  if (kv::utf8::starts_with_ignoring_ascii_case(line, "http/")) watch->has_location = false;  // a new head begins
  if (kv::utf8::starts_with_ignoring_ascii_case(line, "location:")) watch->has_location = true;
  if (line != "\r\n" && line != "\n") return length;  // the empty line ends a head
  long status = 0;
  curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
  // Interim replies such as 100 are followed by another head, so nothing is recorded yet.
  if (status < 200) return length;
  // A redirect with a target is followed (or refused) by the library: not the final reply.
  if (watch->follows_redirects && status >= 300 && status <= 399 && watch->has_location) return length;
  watch->final_status = status;
  // For example, a 404 under skip stops here, whereas under read its body is still collected. With
  // redirects not followed, a 302 counts as failing too.
  if (watch->error_body == ErrorBody::skip && (status < 200 || status > 299)) {
    watch->stopped = true;
    return 0;  // ends the transfer before any byte of the body is waited for
  }
  return length;
}

// The static local is initialised once even when several threads create clients together. A
// failure is remembered as well, so later calls return the same code without trying again.
CURLcode global_init() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

// The handle and the settings shared by a client's exchanges. An easy handle carries one transfer
// at a time, so calls on the same client must not overlap.
struct Client::State {
  Curl curl;
  Options options;
};

// Gives the code with its phrase, as in "404 Not Found"; a code outside the table, such as 299,
// becomes "299 <unknown status code>".
std::string status_text(long status) {
  static constexpr std::pair<long, const char*> phrases[] = {{100, "Continue"},
                                                             {101, "Switching Protocols"},
                                                             {200, "OK"},
                                                             {201, "Created"},
                                                             {202, "Accepted"},
                                                             {203, "Non Authoritative Information"},
                                                             {204, "No Content"},
                                                             {205, "Reset Content"},
                                                             {206, "Partial Content"},
                                                             {300, "Multiple Choices"},
                                                             {301, "Moved Permanently"},
                                                             {302, "Found"},
                                                             {303, "See Other"},
                                                             {304, "Not Modified"},
                                                             {307, "Temporary Redirect"},
                                                             {308, "Permanent Redirect"},
                                                             {400, "Bad Request"},
                                                             {401, "Unauthorized"},
                                                             {402, "Payment Required"},
                                                             {403, "Forbidden"},
                                                             {404, "Not Found"},
                                                             {405, "Method Not Allowed"},
                                                             {406, "Not Acceptable"},
                                                             {407, "Proxy Authentication Required"},
                                                             {408, "Request Timeout"},
                                                             {409, "Conflict"},
                                                             {410, "Gone"},
                                                             {411, "Length Required"},
                                                             {412, "Precondition Failed"},
                                                             {413, "Payload Too Large"},
                                                             {414, "URI Too Long"},
                                                             {415, "Unsupported Media Type"},
                                                             {416, "Range Not Satisfiable"},
                                                             {417, "Expectation Failed"},
                                                             {418, "I'm a teapot"},
                                                             {421, "Misdirected Request"},
                                                             {422, "Unprocessable Entity"},
                                                             {423, "Locked"},
                                                             {424, "Failed Dependency"},
                                                             {426, "Upgrade Required"},
                                                             {428, "Precondition Required"},
                                                             {429, "Too Many Requests"},
                                                             {431, "Request Header Fields Too Large"},
                                                             {451, "Unavailable For Legal Reasons"},
                                                             {500, "Internal Server Error"},
                                                             {501, "Not Implemented"},
                                                             {502, "Bad Gateway"},
                                                             {503, "Service Unavailable"},
                                                             {504, "Gateway Timeout"},
                                                             {505, "HTTP Version Not Supported"},
                                                             {506, "Variant Also Negotiates"},
                                                             {507, "Insufficient Storage"},
                                                             {508, "Loop Detected"},
                                                             {510, "Not Extended"},
                                                             {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : phrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status) + " <unknown status code>";
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because the owning pointer needs the complete
// State to delete it. A moved-from client has no state and must not send until it is assigned
// again.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Library initialisation has to succeed before the first handle is made. The options are copied,
// so later changes to the caller's object do not affect this client.
AppResult<Client> Client::create(const Options& options) {
  if (CURLcode code = global_init(); code != CURLE_OK)
    return error::fail(std::string("无法初始化安全网络客户端: ") + curl_easy_strerror(code));
  auto state = std::make_unique<State>();
  state->curl.handle = curl_easy_init();
  if (!state->curl.handle) return error::fail("无法初始化安全网络客户端: curl_easy_init failed");
  state->options = options;
  return Client(std::move(state));
}

// A reply whose body broke off still counts as a success: the status is usable, the body is empty
// and body_error says why. An oversized body is an error instead, and its status is not passed on.
kv::Result<Response> Client::send(std::string_view method, const std::string& url,
                                  const std::optional<std::string>& bearer, const std::optional<std::string>& json_body,
                                  ErrorBody error_body) {
  Exchange exchange = perform(method, url, bearer, json_body, error_body);
  switch (exchange.stage) {
    case Exchange::Stage::Complete:
      return std::move(exchange.response);
    case Exchange::Stage::BodyTooLarge:
      return kv::fail("response body too large");
    case Exchange::Stage::BodyFailed:
      exchange.response.body_error = std::move(exchange.error);
      return std::move(exchange.response);
    case Exchange::Stage::NotSent:
      break;
  }
  return kv::fail(std::move(exchange.error));
}

// Returns the exchange unfolded, so the caller can see the stage itself, including the status of a
// reply whose body was too large.
Exchange Client::get(const std::string& url) {
  return perform("GET", url, std::nullopt, std::nullopt, ErrorBody::read);
}

// The request strings are only read during the call, which blocks until the transfer ends or a
// timeout expires.
Exchange Client::perform(std::string_view method, const std::string& url, const std::optional<std::string>& bearer,
                         const std::optional<std::string>& json_body, ErrorBody error_body) {
  Exchange exchange;
  CURL* h = state_->curl.handle;
  const Options& o = state_->options;
  // Clears the previous call's method, body and pointers to its stack objects, while libcurl keeps
  // open connections for reuse.
  curl_easy_reset(h);
  Headers headers;
  // libcurl would otherwise add "Accept" and, for larger bodies, "Expect: 100-continue".
  bool ok = headers.add("Accept:") && headers.add("Expect:");
  // Once one append has failed the rest are skipped and nothing is sent, so a request never leaves
  // without its authorisation or content type.
  if (bearer) ok = ok && headers.add("Authorization: Bearer " + *bearer);
  if (json_body) ok = ok && headers.add("Content-Type: application/json");
  if (!ok) {
    exchange.error = "out of memory";
    return exchange;
  }

  Response& response = exchange.response;
  // Points into the exchange being returned, so body bytes land there without another copy.
  Sink sink{&response.body, o.body_limit};
  // libcurl writes details here during the transfer. It stays empty when there are none, and the
  // generic text for the code is used instead.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string method_text(method);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Applies to the first address and, through the next option, to redirect targets, so a redirect
  // to plain HTTP fails rather than being followed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // Bounds the whole transfer, connecting included, so a server that sends slowly cannot hold the
  // calling thread past it.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; the option above checks its
  // chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#if KV_TEST_SEAMS
  if (!o.test_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.test_ca_file.c_str());
#endif
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Filled by position: handle, error_body, follows_redirects. Reordering the fields of HeadWatch
  // would change what these values mean.
  HeadWatch watch{h, error_body, o.follow_redirects};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watch_head);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = json_body ? *json_body : std::string();
    // The size must be set before the copy, because libcurl uses it to decide how many bytes to
    // take; otherwise it would stop at the first zero byte. Without a JSON body the size is 0 and
    // an empty POST is sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (method != "GET") {
    // GET is the state after the reset, so other methods only replace the verb.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  // Must be tested before the result code: the callback's deliberate stop makes libcurl report an
  // error although the status is known.
  if (watch.stopped) {  // a failing status, judged without its body
    response.status = watch.final_status;
    response.body.clear();
    exchange.stage = Exchange::Stage::Complete;
    return exchange;
  }
  if (code == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    exchange.stage = Exchange::Stage::Complete;
    return exchange;
  }
  exchange.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  // Covers failed lookups, refused connections and redirects that could not be followed, and also
  // a connection lost after an interim 100.
  if (watch.final_status == 0) return exchange;  // no final reply head: not sent
  response.status = watch.final_status;
  // A 200 head followed by too many bytes ends here; the same head followed by a dropped
  // connection takes the other branch, where the partial body is discarded.
  if (sink.exceeded) {
    exchange.stage = Exchange::Stage::BodyTooLarge;
  } else {
    response.body.clear();
    exchange.stage = Exchange::Stage::BodyFailed;  // the answer began, its body did not arrive whole
  }
  return exchange;
}

}  // namespace kv::client::public_http
