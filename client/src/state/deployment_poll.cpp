/*
 * Turns the helper's runtime-update JSON into a report for the access service and runs one pass
 * that follows deployments. The small readers at the top turn a missing or mistyped member into
 * none, null or 0, so the report can be built from an incomplete status. A pass sends the report
 * unless the same one went out recently, waits on the long poll with the cursor's revision, then
 * fetches and stages a deployment if one is needed. The new revision is stored only as a pass
 * succeeds, so a failed pass leaves the old one for the next poll.
 */
#include "state/deployment_poll.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/diagnostics.hpp"
#include "kv/settings.hpp"
#include "kv/uuid.hpp"
#include "service/device_api.hpp"

namespace kv::client::deployment_poll {
namespace {

using kv::json::Json;

// The member of an object; none when the value is not an object or lacks it.
const Json* member(const Json* object, std::string_view key) {
  // Null is accepted so that lookups chain: a status without a runtime update gives a null
  // deployment, and each member read from that is null too.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The result points into the status's own JSON and is valid only while that status lives
// unchanged.
const Json* deployment_of(const proxy::ProxyStatus& status) {
  return member(status.runtime_update ? &*status.runtime_update : nullptr, "deployment");
}

std::optional<std::string> as_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An integer from 0 to 2^64 - 1; none for every other value.
std::optional<std::uint64_t> as_unsigned(const Json* value) {
  // A floating-point number such as 5.0 is refused, even when its value is whole.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Reached for integers held as signed: 5 is converted, -1 gives none instead of wrapping to a
  // huge number.
  const auto signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::uint64_t as_count(const Json* value) { return as_unsigned(value).value_or(0); }

// Keeps the value whatever its type, where text_or_null over as_text turns a non-string into null.
Json copied(const Json* value) { return value == nullptr ? Json(nullptr) : *value; }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string reported_phase(const proxy::ProxyStatus& status, const Json* deployment) {
  const std::string helper_phase = as_text(member(deployment, "phase")).value_or("pending");
  // Only a claim of completion is checked further; other phases pass through as the helper gave
  // them.
  if (helper_phase != "ready" && helper_phase != "current") return helper_phase;
  const auto applied = as_text(member(deployment, "appliedDeploymentId"));
  const auto offered = as_text(member(deployment, "deploymentId"));
  // An applied id "a" with an offered id "b" gives "pending". An active proxy must also run with
  // the policy and node the deployment names.
  const bool matching = applied && offered && *applied == *offered &&
                        (!status.active || (as_text(member(deployment, "policySha256")) == status.policy_sha256 &&
                                            as_text(member(deployment, "nodeId")) == status.node_id));
  if (!matching) return "pending";
  // The proxy's state picks the word, not the helper: a matching "current" with the proxy inactive
  // is reported as "ready".
  return status.active ? "current" : "ready";
}

std::uint64_t plus_margin(std::uint64_t now) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: 1000 gives 1300, and a time within 300 of the maximum gives the
  // maximum, which no expiry exceeds, so the caller fetches again.
  return now > max - expiry_margin_seconds ? max : now + expiry_margin_seconds;
}

void store_revision(PoisoningLock<Cursor>& cursor, std::string revision) {
  if (auto held = cursor.lock()) (*held)->revision = std::move(revision);
}

}  // namespace

bool deployment_managed(const proxy::ProxyStatus& status) {
  const auto version = as_unsigned(member(deployment_of(status), "coordinatorVersion"));
  return version && *version > 0;
}

Json report(const proxy::ProxyStatus& status) {
  const Json* deployment = deployment_of(status);
  Json out = Json::object();
  out["appliedDeploymentId"] = text_or_null(as_text(member(deployment, "appliedDeploymentId")));
  out["configurationSha256"] = copied(member(deployment, "configurationSha256"));
  out["coordinatorVersion"] = as_count(member(deployment, "coordinatorVersion"));
  out["deploymentId"] = text_or_null(as_text(member(deployment, "deploymentId")));
  out["error"] = copied(member(deployment, "error"));
  // While the proxy is active, the node and the policy below come from what it runs with,
  // otherwise from the deployment.
  out["nodeId"] = status.active ? text_or_null(status.node_id) : copied(member(deployment, "nodeId"));
  out["phase"] = reported_phase(status, deployment);
  out["platform"] = std::string(kv::settings::runtime_platform);
  out["policySha256"] = status.active ? text_or_null(status.policy_sha256) : copied(member(deployment, "policySha256"));
  out["proxyActive"] = status.active;
  out["runtimeVersion"] = as_count(member(status.runtime_update ? &*status.runtime_update : nullptr, "version"));
  return out;
}

runtime::Task<AppResult<void>> wait_for_client_update(const AppContext& context, PoisoningLock<Cursor>& cursor,
                                                      std::function<void(bool)> note_can_proxy,
                                                      proxy::ProxyStatus status, Environment environment) {
  Json current = report(status);
  std::optional<std::string> revision;
  bool send = true;
  {
    // This scope releases the plain lock before the first co_await, so it is not held while the
    // coroutine is suspended.
    auto held = cursor.lock();
    if (!held) co_return error::fail(state::client_update_lock_failed);
    revision = (*held)->revision;
    if (const auto& last = (*held)->last_report; last && last->second == current) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(context.now() - last->first).count();
      // Whole seconds are compared: 119.9 s counts as 119 and stays quiet, 120 s sends again.
      send = age > report_repeat_seconds;
    }
  }

  if (send) {
    std::string body = kv::json::dump_compact(current);
    auto reporting = device_api::report_client_update(context.paths, std::move(body), context.environment.device_api);
    auto sent = co_await std::move(reporting);
    if (sent) {
      // Recorded only after a successful send, so a report that failed is tried again on the next
      // pass.
      if (auto held = cursor.lock()) (*held)->last_report = std::pair{context.now(), current};
    } else {
      diagnostics::event("client-update", "deployment report deferred: " + sent.error().display());
    }
  }

  const std::string held_revision = revision.value_or("");
  if (!held_revision.empty() && !kv::is_hex64(held_revision)) co_return error::fail(invalid_revision_text);

  auto polling = device_api::wait_for_client_update(context.paths, held_revision, context.environment.device_api);
  auto notice = co_await std::move(polling);
  if (!notice) co_return std::unexpected(std::move(notice.error()));
  // Told before the deployment is handled, so the caller hears it even when the fetch or staging
  // below fails.
  if (notice->can_proxy && note_can_proxy) note_can_proxy(*notice->can_proxy);

  if (!notice->changed) {
    const auto expires_at = as_unsigned(member(deployment_of(status), "expiresAt"));
    // With the time at 1000, an expiry of 1301 ends the pass here; 1300, or no readable expiry,
    // goes on to fetch although nothing changed.
    if (expires_at && *expires_at > plus_margin(environment.unix_time())) {
      store_revision(cursor, std::move(notice->revision));
      co_return AppResult<void>{};
    }
  }

  auto fetching = device_api::prepare_client_update(context.paths, context.environment.device_api);
  auto prepared = co_await std::move(fetching);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto staging = proxy::stage_deployment(context.helper, std::move(prepared->deployment));
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // Stored after staging has succeeded; earlier, a failed staging would leave the next poll
  // claiming a deployment the helper did not take.
  store_revision(cursor, std::move(prepared->revision));
  diagnostics::event("client-update", "signed deployment queued for background preparation");
  co_return AppResult<void>{};
}

}  // namespace kv::client::deployment_poll
