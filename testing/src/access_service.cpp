#include "access_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

#ifndef KV_SOURCE_DIR_TESTING
#define KV_SOURCE_DIR_TESTING ""
#endif

namespace kv::testing {

// The end of the reply is the end of the connection: reading goes on until the peer closes, and
// the reply's own Content-Length is not looked at. The server must therefore honour "Connection:
// close" for this call to return.
Result<ControlReply> loopback_http(int port, const std::string& method, const std::string& path,
                                   const std::string& body) {
  kv::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return files::os_failure("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return files::os_failure("connect", errno);
  std::string request = method + " " + path +
                        " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  // send() may take only part of the request, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL makes a peer that has gone an error return instead of a SIGPIPE.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return files::os_failure("send", errno);
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n < 0) return files::os_failure("recv", errno);
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  auto head_end = reply.find("\r\n\r\n");
  auto space = reply.find(' ');
  if (head_end == std::string::npos || space == std::string::npos) return fail("malformed reply");
  ControlReply out;
  // The status follows the first space, and atoi stops at the next non-digit: in "HTTP/1.1 200 OK"
  // the space is at index 8, so parsing starts at index 9 and gives 200.
  out.status = std::atoi(reply.c_str() + space + 1);
  out.body = reply.substr(head_end + 4);
  return out;
}

// X_OK asks for permission to execute, so a file that exists but cannot be run is passed over.
std::string node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

AccessService::~AccessService() { stop(); }

Result<void> AccessService::start(const std::string& state_dir) {
  std::string node = node_program();
  if (node.empty()) return fail("Node.js is not installed");
  std::filesystem::create_directories(state_dir);
  process::Spec spec;
  spec.program = node;
  spec.args = {std::string(KV_SOURCE_DIR_TESTING) + "/access-service/server.js", "--state", state_dir};
  spec.out = process::Stream::Null;
  spec.err = process::Stream::Inherit;
  auto child = process::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // Stored before the wait begins, so that stop() or the destructor can end the process whichever
  // way start() returns.
  child_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Looks for service.json about every 50 ms for up to 60 seconds. Its appearance is the sign that
  // the service is ready; a file that does not parse ends the start at once rather than being read
  // again.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = files::read_file(state_dir + "/service.json")) {
      auto info = json::parse(*text);
      if (!info) return std::unexpected(info.error());
      public_port_ = (*info)["publicPort"].get<int>();
      mtls_port_ = (*info)["mtlsPort"].get<int>();
      control_port_ = (*info)["controlPort"].get<int>();
      root_ca_ = (*info)["rootCa"].get<std::string>();
      issuing_ca_ = (*info)["issuingCa"].get<std::string>();
      return {};
    }
    auto ended = child_->try_wait();
    // Two questions in one: whether the query itself worked, and whether it reports an exit. A
    // failed query counts as still running, and the deadline bounds the wait. The reset leaves
    // stop() no ended process to signal.
    if (ended && *ended) {
      child_.reset();
      return fail("the stand-in access service ended before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return fail("the stand-in access service did not start");
}

// May be called repeatedly, and the destructor relies on that: without a child it does nothing.
// Otherwise it blocks after SIGTERM until the process has ended, so its ports are free again on
// return.
void AccessService::stop() {
  if (!child_) return;
  (void)child_->kill(SIGTERM);
  (void)child_->wait();
  child_.reset();
}

Result<json::Json> control_call(int port, const std::string& method, const std::string& path, const std::string& body) {
  auto reply = loopback_http(port, method, path, body);
  if (!reply) return std::unexpected(reply.error());
  // The path, status and reply body go into the message, so a failing test shows what the service
  // objected to. Even a command whose reply nobody reads must be answered with JSON, since the
  // parse below decides success.
  if (reply->status != 200) return fail("control " + path + ": " + std::to_string(reply->status) + " " + reply->body);
  return json::parse(reply->body);
}

Result<json::Json> AccessService::control(const std::string& method, const std::string& path,
                                          const std::string& body) const {
  return control_call(control_port_, method, path, body);
}

Result<json::Json> AccessService::log() const { return control("GET", "/log"); }

Result<void> AccessService::clear_log() const {
  auto r = control("POST", "/log/clear");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> AccessService::script(const json::Json& answer) const {
  auto r = control("POST", "/script", json::dump_compact(answer));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> AccessService::set_issue_days(int days) const {
  auto r = control("POST", "/issue-days", json::dump_compact(json::Json{{"days", days}}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> AccessService::add_gitlab_intent(const std::string& intent) const {
  auto r = control("POST", "/gitlab-intents", json::dump_compact(json::Json{{"intent", intent}}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<json::Json> AccessService::revoked() const { return control("GET", "/revoked"); }

Result<void> AccessService::set_proxy_session(const json::Json& session) const {
  auto r = control("POST", "/proxy-session", json::dump_compact(session));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> AccessService::set_deployment(const json::Json& answer) const {
  auto r = control("POST", "/deployment", json::dump_compact(answer));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int> AccessService::held_long_polls(const std::string& kind) const {
  auto r = control("GET", "/long-polls");
  if (!r) return std::unexpected(r.error());
  auto it = r->find(kind);
  // A kind absent from the reply is an error, not a count of 0, so a misspelt kind cannot pass for
  // "none held".
  if (it == r->end() || !it->is_number_integer()) return fail("no long polls of kind " + kind);
  return it->get<int>();
}

// The status travels inside the JSON as the one the long poll is to receive; the control call
// itself must still be answered 200.
Result<void> AccessService::answer_long_poll(const std::string& kind, const json::Json& body, int status) const {
  auto r = control("POST", "/long-polls/answer",
                   json::dump_compact(json::Json{{"kind", kind}, {"status", status}, {"body", body}}));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Both comparisons are exact, so a query string has to be given just as it was logged. No match
// gives an empty vector, not an error.
Result<std::vector<std::string>> AccessService::bodies_of(const std::string& method, const std::string& path) const {
  auto all = log();
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> bodies;
  for (const auto& entry : *all)
    if (entry["method"] == method && entry["path"] == path) bodies.push_back(entry["body"].get<std::string>());
  return bodies;
}

Result<void> AccessService::clear_scripts() const {
  auto r = control("POST", "/script/clear");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<json::Json> AccessService::join_requests() const { return control("GET", "/requests"); }

// The id and action become path segments unescaped: "r1" with "approve" posts to
// /requests/r1/approve.
Result<void> AccessService::decide(const std::string& request_id, const std::string& action,
                                   const json::Json& body) const {
  auto r = control("POST", "/requests/" + request_id + "/" + action, json::dump_compact(body));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kv::testing
