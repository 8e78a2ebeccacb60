#include "state/supervision.hpp"

#include <asio/this_coro.hpp>

#include "base/diagnostics.hpp"
#include "gitlab/legacy.hpp"
#include "state/state.hpp"

namespace kv::client {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

constexpr std::string_view proxy_label = "流量代理";
constexpr std::string_view identity_label = "设备证书续期";
constexpr std::string_view gitlab_label = "GitLab 连接";
constexpr std::string_view legacy_label = "Git 旧版配置清理";
constexpr std::string_view legacy_disabled_text = "已停用旧版后台脚本；此后由 App 统一建立 Git HTTPS 通路。";
constexpr std::string_view rechecked_text = "已重新检查 Git 与流量代理授权状态。";
constexpr std::string_view legacy_task_failed_text = "旧版配置清理任务异常退出";

}  // namespace

namespace supervision {

Loop loop_for(const std::shared_ptr<AppState>& state) {
  AppState* s = state.get();  // the task that runs the loop holds the state
  return Loop{.steps = {Step{"proxy", [s] { return s->proxy_supervision.maintain(); }},
                        Step{"identity", [s] { return s->identity.maintain_certificate_if_due(); }},
                        Step{"gitlab", [s] { return s->gitlab.maintain_if_due(); }}},
              .sleep = [s](runtime::Duration duration) { return s->sleep(duration); },
              .in_startup_window = [s] { return s->in_startup_window(); }};
}

runtime::Task<void> run(Loop loop) {
  bool first_pass = true;
  for (;;) {
    bool failed = false;
    for (std::size_t k = 0; k < loop.steps.size(); ++k) {
      const Step& step = loop.steps[k];
      auto outcome = co_await step.run();
      if (!outcome) {
        failed = true;
        diagnostics::event(step.component, "maintenance failed: " + outcome.error().display());
      }
      if (k == 0 && first_pass) {
        co_await loop.sleep(first_pause);
        first_pass = false;
      }
    }
    const runtime::Duration next = failed && loop.in_startup_window() ? retry_pause : pause;
    co_await loop.sleep(next);
  }
}

runtime::Task<void> supervision_loop(std::shared_ptr<AppState> state) {
  auto loop = run(loop_for(state));
  co_await std::move(loop);
}

namespace {

runtime::Task<std::optional<std::string>> proxy_warning(AppState& state, bool force) {
  auto step = force ? state.proxy_supervision.maintain() : state.proxy_supervision.maintain_if_due();
  if (auto done = co_await std::move(step); !done)
    co_return state::maintenance_warning(proxy_label, done.error().display());
  co_return std::nullopt;
}

runtime::Task<std::optional<std::string>> identity_warning(AppState& state) {
  auto step = state.identity.maintain_certificate_if_due();
  if (auto done = co_await std::move(step); !done)
    co_return state::maintenance_warning(identity_label, done.error().display());
  co_return std::nullopt;
}

runtime::Task<std::optional<std::string>> gitlab_warning(AppState& state,
                                                         std::optional<network::NetworkMode> detected = {}) {
  auto step = state.gitlab.maintain_if_due(detected);
  if (auto done = co_await std::move(step); !done)
    co_return state::maintenance_warning(gitlab_label, done.error().display());
  co_return std::nullopt;
}

}  // namespace

runtime::Task<std::vector<std::string>> maintenance_warnings(AppState& state, bool force) {
  std::vector<std::string> warnings;
  auto proxy_step = proxy_warning(state, force);
  if (auto warning = co_await std::move(proxy_step)) warnings.push_back(std::move(*warning));
  if (auto warning = co_await identity_warning(state)) warnings.push_back(std::move(*warning));
  auto gitlab_step = gitlab_warning(state);
  if (auto warning = co_await std::move(gitlab_step)) warnings.push_back(std::move(*warning));
  co_return warnings;
}

runtime::Task<AccessStatus> poll(AppState& state) {
  std::vector<std::string> warnings;
  RecordReads early;
  // Identity renewal and GitLab upkeep are the supervision loop's while the start-up window is open.
  const bool all_steps = !state.in_startup_window();
  auto proxy_step = proxy_warning(state, false);
  if (auto warning = co_await std::move(proxy_step)) warnings.push_back(std::move(*warning));
  if (all_steps) {
    if (auto warning = co_await identity_warning(state)) warnings.push_back(std::move(*warning));
    // The GitLab upkeep changes neither the proxy nor the network, nor any file the record reads:
    // the record's helper status read and one network detection that serves the upkeep and the
    // record (which shows the network the upkeep acted on) start here, and the record's local
    // reads are taken while both wait. The record uses each at its own step, after the upkeep.
    // The order is the record's own (StatusBuilder::record_with_reads says why).
    auto ex = co_await asio::this_coro::executor;
    early.helper_status.emplace(ex, state.proxy_supervision.locked_helper_status());
    runtime::Started<network::NetworkMode> detection(ex, network::detect(state.environment.office_probe));
    early.local = state.status_builder.local_reads();
    auto detecting = detection.result();
    const network::NetworkMode mode = co_await std::move(detecting);
    auto gitlab_step = gitlab_warning(state, mode);
    if (auto warning = co_await std::move(gitlab_step)) warnings.push_back(std::move(*warning));
    early.network_mode = mode;
  }
  auto message = state::join_messages(std::nullopt, warnings);
  auto record_task = state.status_builder.record_with_reads(std::move(early), std::nullopt, std::move(message), {});
  co_return co_await std::move(record_task);
}

runtime::Task<AccessStatus> reconcile(AppState& state) {
  std::vector<std::string> warnings = co_await maintenance_warnings(state, true);
  std::string lead(rechecked_text);
  // It runs id and git to their end: on the blocking pool, so the event thread goes on meanwhile.
  auto decommissioning = runtime::run_blocking(
      state.blocking, [paths = state.paths] { return legacy::decommission_legacy_background(paths); },
      error::message(legacy_task_failed_text));
  auto decommissioned = co_await std::move(decommissioning);
  if (!decommissioned)
    warnings.push_back(state::maintenance_warning(legacy_label, decommissioned.error().display()));
  else if (*decommissioned)
    lead = legacy_disabled_text;
  auto message = state::join_messages(std::move(lead), warnings);
  auto record_task = state.status_with_message(std::nullopt, std::move(message), {.force_permissions = true});
  co_return co_await std::move(record_task);
}

}  // namespace supervision
}  // namespace kv::client
