/*
 * Answers page commands by calling the shared state or a client module and turning the outcome
 * into JSON text or an error. Commands that yield an access status pass their operation's task to
 * status_body, which awaits and serialises it; the SSH commands pass a job to blocking_json, which
 * runs it on the blocking pool. The remaining asynchronous commands await their module directly
 * and check the result before reading it. Settings and hooks come from updates_, modules_ and
 * shell_, and both helper queries use the endpoint held in state_.
 */
#include "commands/commands.hpp"

#include "desktop/maintenance.hpp"
#include "kv/json_record.hpp"
#include "kv/utf8.hpp"
#include "proxy/proxy.hpp"
#include "service/admin.hpp"
#include "state/access_status.hpp"
#include "state/state.hpp"
#include "state/supervision.hpp"
#include "updates/app_installer.hpp"
#include "updates/update_policy.hpp"

namespace kv::client::commands {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

constexpr std::string_view null_json = "null";

Body admin_result(AppResult<std::string> message) {
  if (!message) return std::unexpected(std::move(message.error()));
  return kv::json::to_compact(admin::AdminResult{std::move(*message)});
}

// Shared tail of the commands that answer with an access status. It takes the task by value, so
// the coroutine frame owns the operation until it has finished.
runtime::Task<Body> status_body(runtime::Task<AppResult<AccessStatus>> operation) {
  auto status = co_await std::move(operation);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->to_json();
}

// A text reply. A path need not be UTF-8 (a Latin-1 HOME, say): it is decoded lossily rather than
// refused by the JSON writer after the work it reports is done.
std::string text_json(std::string_view text) {
  std::string out;
  kv::json::append_quoted(out, kv::utf8::decode_lossy(text));
  return out;
}

// An absent intent is a normal answer, not an error. The two cases stay distinct on the page: no
// intent gives the bare word null, while an intent whose text is null gives a quoted string.
Body intent_json(std::optional<std::string> intent) { return intent ? text_json(*intent) : std::string(null_json); }

// The SSH bodies run on the blocking pool; a job that ends without a result answers
// `abnormal_end`, the command's own text.
runtime::Task<Body> blocking_json(asio::thread_pool& pool, std::function<AppResult<kv::json::Json>()> job,
                                  std::string abnormal_end) {
  auto outcome_task = runtime::spawn_blocking(pool, std::move(job));

  auto outcome = co_await std::move(outcome_task);
  // The outer result covers the run on the pool, the inner one the job's own answer. Only the
  // outer failure takes the abnormal_end text; an error returned by the job keeps its own message.
  if (!outcome) co_return std::unexpected(error::message(std::move(abnormal_end)));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return kv::json::dump_compact(**outcome);
}

// Both parameters are taken by value, so the task depends on nothing its caller keeps. The client
// is a local in the coroutine frame and therefore stays alive while the status call is awaited.
runtime::Task<AppResult<maintenance::ProxyFacts>> proxy_facts(asio::thread_pool* pool, proxy::Endpoint endpoint) {
  const proxy::Client client{pool, std::move(endpoint)};
  auto status_task = proxy::status(client);

  auto status = co_await std::move(status_task);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return maintenance::ProxyFacts{status->active, status->recovering, status->runtime_update};
}

}  // namespace

runtime::Task<Body> Commands::get_status(bool force_permissions) {
  // True selects a reconcile, false a plain poll. Either way the task yields a status directly,
  // with no error to check, so this command always serialises a status once the await completes.
  auto status_task = force_permissions ? supervision::reconcile(*state_) : supervision::poll(*state_);

  auto status = co_await std::move(status_task);
  co_return status.to_json();
}

// This and the similar one-line commands below are ordinary functions, not coroutines: the state's
// operation is called at once, and the returned task is the one made by status_body.
runtime::Task<Body> Commands::start_access() { return status_body(state_->gitlab.start()); }
runtime::Task<Body> Commands::stop_access() { return status_body(state_->gitlab.stop()); }
runtime::Task<Body> Commands::complete_gitlab_web_intent(std::string intent) {
  return status_body(state_->identity.complete_gitlab_web_intent(std::move(intent)));
}
runtime::Task<Body> Commands::start_proxy() { return status_body(state_->proxy_supervision.start()); }
runtime::Task<Body> Commands::stop_proxy() { return status_body(state_->proxy_supervision.stop()); }
runtime::Task<Body> Commands::set_launch_at_login(bool enabled) {
  return status_body(state_->set_launch_at_login(enabled));
}
runtime::Task<Body> Commands::set_proxy_auto_connect(bool enabled) {
  return status_body(state_->set_proxy_auto_connect(enabled));
}
runtime::Task<Body> Commands::begin_enrollment() { return status_body(state_->identity.begin_enrollment()); }
runtime::Task<Body> Commands::complete_enrollment() { return status_body(state_->identity.complete_enrollment()); }
runtime::Task<Body> Commands::cancel_enrollment() { return status_body(state_->identity.cancel_enrollment()); }
runtime::Task<Body> Commands::revoke_registration() { return status_body(state_->revoke_registration()); }

// Awaits a refresh of the same update policy whose current status get_app_update_status reads
// without waiting. A failed refresh answers the error, not the earlier status.
runtime::Task<Body> Commands::refresh_app_update() {
  auto refreshed_task = state_->intents_updates.update_policy.refresh_async(true, state_->blocking);

  auto refreshed = co_await std::move(refreshed_task);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return refreshed->to_json();
}

Body Commands::take_admin_login_intent() { return intent_json(state_->intents_updates.take_admin_intent()); }
Body Commands::take_gitlab_web_intent() { return intent_json(state_->intents_updates.take_gitlab_web_intent()); }
Body Commands::get_app_update_status() { return state_->intents_updates.update_policy.status().to_json(); }

runtime::Task<Body> Commands::proxy_live_stats() {
  // The endpoint comes from the shared state, as it does for the diagnostics export, so both ask
  // the same helper.
  const proxy::Client client{&blocking_, state_->helper.endpoint};
  auto stats_task = proxy::proxy_live_stats(client);

  auto stats = co_await std::move(stats_task);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  co_return stats->ipc_json();
}

runtime::Task<Body> Commands::register_admin_touch_id() {
  auto message_task = admin::register_key(state_->paths, modules_.admin);

  auto message = co_await std::move(message_task);
  co_return admin_result(std::move(message));
}

runtime::Task<Body> Commands::login_admin_touch_id(std::string intent) {
  auto message_task = admin::login(state_->paths, std::move(intent), modules_.admin);

  auto message = co_await std::move(message_task);
  co_return admin_result(std::move(message));
}

runtime::Task<Body> Commands::check_for_update() {
  auto status_task = app_installer::check_for_update(updates_.config, blocking_);

  auto status = co_await std::move(status_task);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->to_json();
}

runtime::Task<Answer> Commands::install_update() {
  // Works on a copy, so the stored settings stay intact for another attempt after a failed
  // install. The shell's restart hook then replaces whatever restart the settings carried.
  app_installer::InstallEnvironment environment = updates_.install;
  environment.restart = shell_.restart;
  auto installed_task = app_installer::install_update(updates_.config, std::move(environment), blocking_);

  auto installed = co_await std::move(installed_task);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return std::nullopt;  // the program is on its way out: no answer
}

runtime::Task<Body> Commands::get_ssh_status() {
  return blocking_json(blocking_, modules_.ssh_status, "SSH 状态任务失败");
}

runtime::Task<Body> Commands::configure_ssh(std::string action, std::string public_key, bool) {
  // The job holds its own copy of the configure function and takes over both strings. It runs on a
  // pool thread, possibly after this function has returned and its parameters are gone, so
  // capturing by reference would leave it dangling.
  auto job = [configure = modules_.configure_ssh, action = std::move(action), public_key = std::move(public_key)] {
    return configure(action, public_key);
  };
  return blocking_json(blocking_, std::move(job), "SSH 配置任务失败");
}

runtime::Task<Body> Commands::export_maintenance_diagnostics() {
  asio::thread_pool* pool = &blocking_;
  // Captures the pool pointer and a copy of the endpoint rather than this. The lambda only calls
  // proxy_facts, which copies both into its own frame, so a task it returned does not rely on the
  // lambda's captures, and each further call starts a new status query.
  maintenance::ProxyStatusQuery query = [pool, endpoint = state_->helper.endpoint] {
    return proxy_facts(pool, endpoint);
  };
  auto path_task = maintenance::export_diagnostics(state_->paths, blocking_, std::move(query));

  auto path = co_await std::move(path_task);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return text_json(*path);
}

Body Commands::open_update_download() {
  if (auto opened = update_policy::open_download(); !opened) return std::unexpected(std::move(opened.error()));
  return std::string(null_json);
}

Body Commands::present_app_update() {
  if (shell_.present) shell_.present();
  return std::string(null_json);
}

Body Commands::quit_app() {
  // The hook is called before the answer is built, so it has to return for the page to get its
  // null. An unset hook is skipped, since calling an empty std::function throws.
  if (shell_.quit) shell_.quit();
  return std::string(null_json);
}

Body Commands::open_maintenance_logs() {
  // A failure to open the logs is reported to the page as an error; null means only that the call
  // succeeded.
  if (auto opened = maintenance::open_logs(state_->paths); !opened) return std::unexpected(std::move(opened.error()));
  return std::string(null_json);
}

}  // namespace kv::client::commands
