/*
 * Runs the endless loop that follows proxy configuration changes. Each pass asks the helper for
 * its status and takes one of two routes: the deployment follow-up, or a long poll built from the
 * configuration now in use. An announced change leads to the maintenance step or, when the proxy
 * is withdrawn, to a stop based on the status noted before the poll. Failures travel back as
 * results, are logged once per pass and never end the loop; the length of a pass decides the pause
 * before the next.
 */
#include "state/config_push.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/diagnostics.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"
#include "proxy/runtime_control.hpp"
#include "service/device_api.hpp"

namespace kv::client::config_push {
namespace {

constexpr std::size_t max_node_id_length = 64;
constexpr std::chrono::seconds quick_pass{5};

// Accepts 1 to 64 characters from a-z, 0-9 and the hyphen: "node-01" passes, "Node_1" does not.
bool valid_node_id(std::string_view id) {
  return !id.empty() && id.size() <= max_node_id_length &&
         std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string or_unavailable(const std::optional<std::string>& text) { return text ? *text : "unavailable"; }

}  // namespace

// Presence is checked before format, so a missing value and a malformed one give different texts.
// A missing configuration digest is no error, but one that is present must be well formed.
AppResult<UpdateWaitQuery> update_wait_query(const proxy::ProxyConfiguration& cursor) {
  if (!cursor.node_id) return error::fail(missing_node_text);
  if (!cursor.policy_sha256) return error::fail(missing_policy_text);
  if (!valid_node_id(*cursor.node_id) || !kv::is_hex64(*cursor.policy_sha256))
    return error::fail(invalid_identity_text);
  if (cursor.configuration_sha256 && !kv::is_hex64(*cursor.configuration_sha256))
    return error::fail(invalid_version_text);
  // Only the policy digest is lowercased; the configuration digest keeps its case.
  return UpdateWaitQuery{*cursor.node_id, kv::utf8::ascii_lowercase(*cursor.policy_sha256),
                         cursor.configuration_sha256.value_or(std::string(placeholder_configuration_sha256))};
}

runtime::Task<AppResult<void>> wait_for_proxy_configuration_update(AppState& state, const Environment& environment) {
  // The whole noted reading is kept, not just its status, because the stop at the end hands it
  // back to show which proxy state the poll was opened for.
  auto reading = state.proxy_supervision.noted_helper_status();
  auto noted = co_await std::move(reading);
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  const proxy::ProxyStatus& polled = noted->status;
  // An inactive proxy has nothing to follow, so the pass ends as a success.
  if (!polled.active) co_return AppResult<void>{};

  auto query = update_wait_query(state.proxy_supervision.configuration_cursor(polled));
  if (!query) co_return std::unexpected(std::move(query.error()));
  // Copied because the environment is const and the poll takes over the transport it is given; the
  // next cycle needs it again.
  device_api::Transport transport = state.environment.device_api;
  auto polling = device_api::wait_for_proxy_update(state.paths, query->node_id, query->policy_sha256,
                                                   query->configuration_sha256, std::move(transport));
  auto answer = co_await std::move(polling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->changed) co_return AppResult<void>{};

  // It takes an explicit false in either value to reach the stop: an optional without a value
  // compares unequal to false, so an answer that leaves it out goes to maintenance.
  if (answer->available != false && answer->can_proxy != false) {
    if (!environment.maintain_proxy) co_return AppResult<void>{};
    auto maintaining = environment.maintain_proxy(state);
    auto maintained = co_await std::move(maintaining);
    if (!maintained) co_return std::unexpected(std::move(maintained.error()));
    // Reached only after maintenance succeeded, so the log line below always stands for a
    // completed reconciliation.
    const std::string version = answer->profile_version ? std::to_string(*answer->profile_version) : "unavailable";
    const std::string policy =
        answer->policy_sha256 ? std::string(kv::utf8::cut(*answer->policy_sha256, 12)) : "unavailable";
    diagnostics::event(
        "proxy", "authority configuration cache reconciliation completed node=" + or_unavailable(answer->node_id) +
                     " profile_version=" + version + " policy=" + policy);
    co_return AppResult<void>{};
  }
  // The authority withdrew the proxy or its node: stopped, unless the user or a new configuration
  // changed the proxy while the poll was open.
  auto stopping = state.proxy_supervision.stop_for_authority(*noted);
  co_return co_await std::move(stopping);
}

// Turns each failure of a pass, whether from the helper, the deployment follow-up or the
// configuration cycle, into one result, so that a single log call covers them all.
runtime::Task<AppResult<void>> watch_once(AppState& state, const Environment& environment) {
  if (!state.paths.is_enrolled()) co_return AppResult<void>{};
  AppResult<void> result;
  auto status = co_await proxy::status(state.helper);
  if (!status) {
    result = std::unexpected(std::move(status.error()));
  } else if (deployment_poll::deployment_managed(*status)) {
    // Captures `state` by reference, which holds because this coroutine awaits the follow-up to
    // its end before returning.
    auto note_authority = [&state](bool can_proxy) { state.proxy_supervision.note_authority(can_proxy); };
    auto following =
        deployment_poll::wait_for_client_update(state, state.intents_updates.deployment_cursor(), note_authority,
                                                std::move(*status), environment.deployment_poll);
    result = co_await std::move(following);
  } else {
    result = co_await wait_for_proxy_configuration_update(state, environment);
  }
  if (!result) diagnostics::event("proxy", "configuration push unavailable: " + result.error().display());
  co_return result;
}

// A pass that fails or finishes at once is retried after 5 s and so cannot spin, while a poll that
// stayed open is renewed after 1 s. Whole seconds count: 4.9 s truncates to 4 and gives 5 s, 5.0 s
// gives 1 s.
std::chrono::seconds pause_after(state::Instant started, state::Instant ended) {
  return std::chrono::duration_cast<std::chrono::seconds>(ended - started) < quick_pass ? std::chrono::seconds(5)
                                                                                        : std::chrono::seconds(1);
}

// Both parameters are taken by value so that the coroutine frame owns them: the passes hold
// references to them across suspensions, and the shared pointer keeps the state alive as long as
// the task exists.
runtime::Task<void> watcher(std::shared_ptr<AppState> state, Environment environment) {
  for (;;) {
    // Taken from the same clock as the end reading, so the measured length also follows an
    // injected clock. The result of the pass can be dropped because it has already been logged.
    const state::Instant started = state->now();
    (void)co_await watch_once(*state, environment);
    const auto pause = pause_after(started, state->now());
    auto sleeping = environment.sleep ? environment.sleep(pause) : runtime::sleep_for(pause);
    co_await std::move(sleeping);
  }
}

}  // namespace kv::client::config_push
