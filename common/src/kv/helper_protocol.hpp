// The contract of the helper's control sockets, written once for both ends: the socket names,
// the request record and its limit, and the reply record. One request and one reply per
// connection, each compact JSON; the client ends its request by shutting down its writing side.
// Plain values and pure functions; thread-safe as any.
//
// The request: "action", then "bootstrap" (the signed envelope or deployment, written as the JSON
// value it is) and "reason", each left out when absent; a reader takes null as absent.
//
// The reply: written compact in member order: "runtimeUpdate" always (null when unknown), the
// empty optional texts and numbers left out. Read leniently, so an older or newer helper still
// answers: unknown keys are ignored, "ok" and "active" must be there, the other flags and the
// rates default to false and 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kv/json.hpp"
#include "kv/json_record.hpp"

namespace kv {

namespace helper_protocol {
// The worker's socket, beside it the launcher's (the same request record, only "stop").
inline constexpr std::string_view helper_socket_name = "proxy-helper.sock";
inline constexpr std::string_view runtime_control_socket_name = "runtime-control.sock";
// The largest request the worker reads whole.
inline constexpr std::size_t request_limit = 2'097'152;
}  // namespace helper_protocol

struct HelperRequest {
  std::string action;
  std::optional<kv::json::Json> bootstrap;
  std::optional<std::string> reason;

  bool operator==(const HelperRequest&) const = default;

  static constexpr std::string_view json_name = "HelperRequest";
  static constexpr auto json_fields() {
    using kv::json::optional;
    using kv::json::required;
    using R = HelperRequest;
    constexpr bool leave_out_when_empty = true;
    return std::tuple{required("action", &R::action), optional("bootstrap", &R::bootstrap, leave_out_when_empty),
                      optional("reason", &R::reason, leave_out_when_empty)};
  }
};

struct HelperResponse {
  std::optional<kv::json::Json> runtime_update;
  bool ok = false;
  bool active = false;
  bool recovering = false;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> policy_sha256;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::uint64_t> sampled_at;
  std::optional<std::string> error;

  bool operator==(const HelperResponse&) const = default;

  static constexpr std::string_view json_name = "HelperResponse";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    using kv::json::defaulted;
    using kv::json::optional;
    using kv::json::required;
    using R = HelperResponse;
    constexpr bool leave_out_when_empty = true;
    return std::tuple{optional("runtimeUpdate", &R::runtime_update),
                      required("ok", &R::ok),
                      required("active", &R::active),
                      defaulted("recovering", &R::recovering),
                      optional("nodeId", &R::node_id, leave_out_when_empty),
                      optional("grantExpiresAt", &R::grant_expires_at, leave_out_when_empty),
                      optional("policySha256", &R::policy_sha256, leave_out_when_empty),
                      defaulted("uploadBytesPerSecond", &R::upload_bytes_per_second),
                      defaulted("downloadBytesPerSecond", &R::download_bytes_per_second),
                      optional("sampledAt", &R::sampled_at, leave_out_when_empty),
                      optional("error", &R::error, leave_out_when_empty)};
  }
};

namespace helper_protocol {
// The request's wire text.
inline std::string encode(const HelperRequest& request) { return kv::json::to_compact(request); }
// The request as the worker and the launcher read it; errors are the record reader's texts.
inline Result<HelperRequest> parse_request(std::string_view text) { return kv::json::read_text<HelperRequest>(text); }
}  // namespace helper_protocol

}  // namespace kv
