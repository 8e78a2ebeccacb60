/*
 * Turns an AccessStatus into a short comparison key and a JSON body, and sends the body through
 * the device API. report_status builds the key first and compares it with the last one AppState
 * holds, so the body is built only when a send is due. The key is stored only after a successful
 * send, so a failed one does not hold back the next call.
 */
#include "state/status_report.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "service/device_api.hpp"

namespace kv::client::status_report {
namespace {

std::string_view git_status(const AccessStatus& status) {
  return status.can_git && status.git_active ? "ok" : "disabled";
}

std::string_view proxy_status(const AccessStatus& status) {
  return status.can_proxy && status.proxy_active ? "ok" : "disabled";
}

}  // namespace

std::string fingerprint(const AccessStatus& status) {
  return std::string(network::mode_text(status.network_mode)) + ":" + std::string(git_status(status)) + ":" +
         std::string(proxy_status(status)) + ":" + status.proxy_node.value_or("");
}

std::string body(const AccessStatus& status) {
  using kv::json::Json;
  // An object keeps its members in name order, so an unchanged state gives the same bytes.
  Json report = Json::object();
  report["clientVersion"] = std::string(kv::settings::client_version_text);
  // details is an object in either case: without a node its proxyNode is null, not absent.
  report["details"] = Json{{"proxyNode", status.proxy_node ? Json(*status.proxy_node) : Json(nullptr)}};
  report["gitStatus"] = std::string(git_status(status));
  report["networkMode"] = std::string(network::mode_text(status.network_mode));
  report["osName"] = std::string(kv::settings::os_name);
  report["osVersion"] = std::string(kv::settings::runtime_platform);
  report["proxyStatus"] = std::string(proxy_status(status));
  return kv::json::dump_compact(report);
}

runtime::Task<void> report_status(AppState& state, const AccessStatus& status) {
  std::string print = fingerprint(status);
  if (auto last = state.last_status_report(); last && last->second == print) {
    // The cast drops the fraction, so an equal report 59.9 s old counts as 59 and is held back,
    // while one of 60 s is sent.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.now() - last->first).count();
    if (age <= repeat_after_seconds) co_return;
  }
  std::string text = body(status);
  auto reporting = device_api::report(state.paths, std::move(text), state.environment.device_api);
  auto sent = co_await std::move(reporting);
  if (sent) state.note_status_report(std::move(print));
}

}  // namespace kv::client::status_report
