// A state for the command bodies that answers every state command with the JSON string
// "state:<name>", so tests see which command reached it.
#pragma once

#include <optional>
#include <string>

#include "command_bodies.hpp"
#include "kv/json.hpp"

namespace kv::client::testing {

// Stands in for the state that command bodies run against: a test builds it with paths and a
// helper endpoint, runs a command and reads from the reply which method was reached. Coroutine and
// plain commands share one private function for their answers, so replies have the same shape
// whichever way a command is called. The paths and endpoint are handed back by reference to
// members, so those references last only as long as this object.
class RecordingState : public commands::StateCommands {
 public:
  explicit RecordingState(config::AppPaths paths, proxy::Endpoint helper = {})
      : paths_(std::move(paths)), helper_(std::move(helper)) {}
  const config::AppPaths& paths() const override { return paths_; }
  const proxy::Endpoint& helper_endpoint() const override { return helper_; }
  runtime::Task<commands::Body> get_status(bool) override { co_return answer("get_status"); }
  // Here the argument shows in the answer: "hi" gives "state:status:hi". An absent message gives
  // "state:status:", the same as an empty one, so a test cannot tell those two apart.
  runtime::Task<commands::Body> status(std::optional<std::string> message) override {
    co_return answer("status:" + message.value_or(""));
  }
  runtime::Task<commands::Body> start_access() override { co_return answer("start_access"); }
  runtime::Task<commands::Body> stop_access() override { co_return answer("stop_access"); }
  runtime::Task<commands::Body> complete_gitlab_web_intent(std::string) override {
    co_return answer("complete_gitlab_web_intent");
  }
  runtime::Task<commands::Body> start_proxy() override { co_return answer("start_proxy"); }
  runtime::Task<commands::Body> stop_proxy() override { co_return answer("stop_proxy"); }
  runtime::Task<commands::Body> set_launch_at_login(bool) override { co_return answer("set_launch_at_login"); }
  runtime::Task<commands::Body> set_proxy_auto_connect(bool) override { co_return answer("set_proxy_auto_connect"); }
  runtime::Task<commands::Body> begin_enrollment() override { co_return answer("begin_enrollment"); }
  runtime::Task<commands::Body> complete_enrollment() override { co_return answer("complete_enrollment"); }
  runtime::Task<commands::Body> cancel_enrollment() override { co_return answer("cancel_enrollment"); }
  runtime::Task<commands::Body> revoke_registration() override { co_return answer("revoke_registration"); }
  runtime::Task<commands::Body> refresh_app_update() override { co_return answer("refresh_app_update"); }
  commands::Body take_admin_login_intent() override { return answer("take_admin_login_intent"); }
  commands::Body take_gitlab_web_intent() override { return answer("take_gitlab_web_intent"); }
  commands::Body get_app_update_status() override { return answer("get_app_update_status"); }

 private:
  // Serialising adds the JSON quotes to the body and escapes quotes inside a status message, so
  // tests compare with the quoted form.
  static commands::Body answer(const std::string& name) { return kv::json::Json("state:" + name).dump(); }
  config::AppPaths paths_;
  proxy::Endpoint helper_;
};

}  // namespace kv::client::testing
