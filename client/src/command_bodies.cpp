/*
 * Runs page commands against the proxy, enrollment, administrator, update and maintenance modules
 * and turns each outcome into a Body: JSON text on success, an error otherwise. Asynchronous
 * commands co_await a module call, check its result, then serialise it, and they hand the module
 * the shared blocking_ pool. The SSH commands go through blocking_json, which runs a plain
 * function on that pool. The synchronous commands at the end have an effect but no data to report,
 * so their success is JSON null.
 */
#include "command_bodies.hpp"

#include "admin.hpp"
#include "app_updates.hpp"
#include "enrollment.hpp"
#include "kv/json_record.hpp"
#include "maintenance.hpp"
#include "proxy.hpp"
#include "updater.hpp"

namespace kv::client::commands {
namespace {

constexpr std::string_view null_json = "null";

Body admin_result(AppResult<std::string> message) {
  if (!message) return std::unexpected(std::move(message.error()));
  return kv::json::to_compact(admin::macos::AdminResult{std::move(*message)});
}

// The SSH bodies run on the blocking pool; a job that cannot be joined answers its own text.
runtime::Task<Body> blocking_json(asio::thread_pool& pool, std::function<AppResult<kv::json::Json>()> job) {
  // Two results are nested here: the outer one says whether the job could be joined, the inner one
  // is what the job itself returned. The outer check must come first, because the inner value
  // exists only after a successful join.
  auto outcome = co_await runtime::spawn_blocking(pool, std::move(job));
  if (!outcome) co_return std::unexpected(error::message("SSH 配置任务失败"));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return kv::json::dump_compact(**outcome);
}

// Reduces the proxy's status to the three fields the diagnostics need. The pool comes as a
// pointer, copied into the coroutine frame.
runtime::Task<AppResult<maintenance::ProxyFacts>> proxy_facts(asio::thread_pool* pool) {
  auto status = co_await proxy::status(proxy::Client{pool, {}});
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return maintenance::ProxyFacts{status->active, status->recovering, status->runtime_update};
}

}  // namespace

runtime::Task<Body> Bodies::proxy_live_stats() {
  auto stats = co_await proxy::proxy_live_stats(proxy::Client{&blocking_, {}});
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  co_return stats->ipc_json();
}

// The enrollment step runs first and its message is carried into a fresh status record. A failed
// step returns before the status is asked for, so the page gets the error alone.
runtime::Task<Body> Bodies::begin_enrollment() {
  auto message = co_await enrollment::begin(state_.paths(), enrollment::Service{.blocking = &blocking_});
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return co_await state_.status(std::move(*message));
}

runtime::Task<Body> Bodies::complete_enrollment() {
  auto message = co_await enrollment::complete(state_.paths(), enrollment::Service{.blocking = &blocking_});
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return co_await state_.status(std::move(*message));
}

runtime::Task<Body> Bodies::cancel_enrollment() {
  auto message = co_await enrollment::cancel(state_.paths(), enrollment::Service{.blocking = &blocking_});
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return co_await state_.status(std::move(*message));
}

runtime::Task<Body> Bodies::register_admin_touch_id() {
  co_return admin_result(co_await admin::macos::register_key(state_.paths(), admin::macos::Service{.blocking = &blocking_}));
}

runtime::Task<Body> Bodies::login_admin_touch_id(std::string intent) {
  co_return admin_result(
      co_await admin::macos::login(state_.paths(), std::move(intent), admin::macos::Service{.blocking = &blocking_}));
}

runtime::Task<Body> Bodies::check_for_update() {
  auto status = co_await updater::check_for_update(updater::UpdaterConfig{}, blocking_);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->to_json();
}

runtime::Task<AppResult<std::optional<std::string>>> Bodies::install_update() {
  updater::InstallEnvironment environment;
  // The hook has to be set before the next statement moves the environment into the installer.
  environment.restart = shell_.restart;
  auto installed = co_await updater::install_update(updater::UpdaterConfig{}, std::move(environment), blocking_);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return std::nullopt;  // the program is on its way out: no answer
}

runtime::Task<Body> Bodies::get_ssh_status() {
  return blocking_json(blocking_, [] { return maintenance::ssh_status(); });
}

runtime::Task<Body> Bodies::configure_ssh(std::string action, std::string public_key, bool) {
  // The job owns both strings through its captures: this function is no coroutine, so its
  // parameters are gone once it returns, while the job may still be waiting for a pool thread.
  return blocking_json(blocking_, [action = std::move(action), public_key = std::move(public_key)] {
    return maintenance::configure_ssh(action, public_key);
  });
}

runtime::Task<Body> Bodies::export_maintenance_diagnostics() {
  asio::thread_pool* pool = &blocking_;
  auto path = co_await maintenance::export_diagnostics(state_.paths(), blocking_, [pool] { return proxy_facts(pool); });
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return kv::json::Json(*path).dump();
}

Body Bodies::open_update_download() {
  if (auto opened = app_updates::open_download(); !opened) return std::unexpected(std::move(opened.error()));
  return std::string(null_json);
}

Body Bodies::present_app_update() {
  // Calling an empty std::function throws, so an unset hook is skipped and the answer is still
  // null.
  if (shell_.present) shell_.present();
  return std::string(null_json);
}

Body Bodies::quit_app() {
  if (shell_.quit) shell_.quit();
  return std::string(null_json);
}

Body Bodies::open_maintenance_logs() {
  if (auto opened = maintenance::open_logs(state_.paths()); !opened) return std::unexpected(std::move(opened.error()));
  return std::string(null_json);
}

}  // namespace kv::client::commands
