// Test fixture around the stand-in access service (testing/access-service/server.js): starts it
// on loopback with a fresh state directory and test PKI, exposes its base addresses and CA files,
// and drives its plain-HTTP control endpoint (scripted answers, request log, join-request
// decisions). One instance per test; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"

namespace kv::testing {

struct ControlReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange with a plain-HTTP server on 127.0.0.1.
Result<ControlReply> loopback_http(int port, const std::string& method, const std::string& path,
                                   const std::string& body = {});
// One call to a stand-in's control endpoint: its JSON reply, or an error unless it answers 200.
Result<json::Json> control_call(int port, const std::string& method, const std::string& path,
                                const std::string& body = {});

class AccessService {
 public:
  AccessService() = default;
  AccessService(const AccessService&) = delete;
  AccessService& operator=(const AccessService&) = delete;
  ~AccessService();

  // Starts the service with its state (PKI, log) under state_dir; waits until it listens.
  Result<void> start(const std::string& state_dir);
  void stop();

  std::string public_base() const { return "https://127.0.0.1:" + std::to_string(public_port_); }
  std::string mtls_base() const { return "https://127.0.0.1:" + std::to_string(mtls_port_); }
  int control_port() const { return control_port_; }
  const std::string& root_ca() const { return root_ca_; }
  const std::string& issuing_ca() const { return issuing_ca_; }

  // Control calls; errors when the control endpoint does not answer 200.
  Result<json::Json> log() const;
  Result<void> clear_log() const;
  // A scripted answer for one method and exact path (query included) on "public" or "mtls".
  Result<void> script(const json::Json& answer) const;
  Result<void> clear_scripts() const;
  // Validity in days of the client certificates the service issues from now on.
  Result<void> set_issue_days(int days) const;
  // A GitLab web sign-in intent the service waits to have confirmed by a device.
  Result<void> add_gitlab_intent(const std::string& intent) const;
  // The common names of the devices that revoked their registration.
  Result<json::Json> revoked() const;
  Result<json::Json> join_requests() const;
  // The answer of POST /api/v1/proxy/session from now on: {"bootstrap": …, "configurationSha256"?: …}.
  Result<void> set_proxy_session(const json::Json& session) const;
  // The answer of POST /api/v1/proxy/client-update from now on: {"revision": …, "deployment": …}.
  Result<void> set_deployment(const json::Json& answer) const;
  // How many long polls of a kind ("update" or "client-update") the service holds open now.
  Result<int> held_long_polls(const std::string& kind) const;
  // Answers the oldest held long poll of the kind, or the next one to arrive.
  Result<void> answer_long_poll(const std::string& kind, const json::Json& body, int status = 200) const;
  // The bodies of the requests of one method and path (query included) in the log, oldest first.
  Result<std::vector<std::string>> bodies_of(const std::string& method, const std::string& path) const;
  // action: "approve", "expire", "refuse", "cancel"; or "claim-reply" with a body.
  Result<void> decide(const std::string& request_id, const std::string& action,
                      const json::Json& body = json::Json::object()) const;

 private:
  Result<json::Json> control(const std::string& method, const std::string& path, const std::string& body = {}) const;
  std::optional<process::Child> child_;
  int public_port_ = 0;
  int mtls_port_ = 0;
  int control_port_ = 0;
  std::string root_ca_;
  std::string issuing_ca_;
};

// The first of the usual places of the Node.js program that exists, or "".
std::string node_program();

}  // namespace kv::testing
