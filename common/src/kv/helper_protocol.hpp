// The reply of the helper's control socket, one record for both ends: the worker writes it, the
// desktop program reads it. Written compact in member order: "runtimeUpdate" always (null when
// unknown), the empty optional texts and numbers left out. Read leniently, so an older or newer
// helper still answers: unknown keys are ignored, "ok" and "active" must be there, the other
// flags and the rates default to false and 0. A plain value; thread-safe as any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kv/json.hpp"
#include "kv/json_record.hpp"

namespace kv {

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

}  // namespace kv
