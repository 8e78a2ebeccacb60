// Signed proxy deployments as the desktop application follows them: the deployment report built
// from the helper's status, and one pass of the follow-up (report, long poll, fetch, hand the
// signed deployment unchanged to the helper). The application never reads the deployment itself.
// Functions without state of their own; the pass keeps its cursor in the lock it is given (held only
// to copy or store) and takes no proxy operation lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json.hpp"
#include "kv/poisoning_lock.hpp"
#include "kv/time.hpp"
#include "proxy/proxy.hpp"
#include "state/app_context.hpp"

namespace kv::client::deployment_poll {

// The deployment long poll's state: the deployment revision the access service returned last, and
// the last deployment report sent with the instant it was recorded.
struct Cursor {
  std::optional<std::string> revision;
  std::optional<std::pair<std::chrono::steady_clock::time_point, kv::json::Json>> last_report;
};

// The deployment in place is fetched again when it expires within this many seconds.
inline constexpr std::uint64_t expiry_margin_seconds = 300;
// An unchanged report is sent again once more whole seconds than this have passed.
inline constexpr std::int64_t report_repeat_seconds = 119;
inline constexpr std::string_view invalid_revision_text = "更新版本标识无效";

// Signed deployments manage the proxy: "/deployment/coordinatorVersion" of the status's runtime
// update is an unsigned integer greater than 0.
bool deployment_managed(const proxy::ProxyStatus& status);

// The deployment report: eleven members in name order. Never fails; equal statuses give equal
// values.
kv::json::Json report(const proxy::ProxyStatus& status);

// What a pass reads outside AppState. The default is the product's.
struct Environment {
  std::function<std::uint64_t()> unix_time = [] { return kv::unix_time(); };
};

// One pass for a deployment-managed proxy: reports the deployment state (unless unchanged and
// recent), long-polls for a newer deployment, and when there is one, or the one in place expires
// within 300 s, fetches it and stages it with the helper.
// `cursor` is the pass's cursor; `note_can_proxy` is told the notice's "canProxy" when it has one.
runtime::Task<AppResult<void>> wait_for_client_update(const AppContext& context, PoisoningLock<Cursor>& cursor,
                                                      std::function<void(bool)> note_can_proxy,
                                                      proxy::ProxyStatus status, Environment environment = {});

}  // namespace kv::client::deployment_poll
