// What the program answers for the shared application state until that state joins the shell:
// the two intent slots and the update-policy monitor are real; the other state commands answer
// that the state is not ready. Thread-safe: every slot has its own lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app_updates.hpp"
#include "command_bodies.hpp"

namespace kv::client::shell {

inline constexpr std::string_view state_not_ready = "客户端状态尚未就绪";

class InterimState final : public commands::StateCommands {
 public:
  InterimState(config::AppPaths paths, asio::thread_pool& blocking)
      : paths_(std::move(paths)), blocking_(blocking), monitor_(paths_) {}

  void queue_admin_intent(std::string intent);
  void queue_gitlab_web_intent(std::string intent);

  const config::AppPaths& paths() const override { return paths_; }
  runtime::Task<commands::Body> get_status(bool) override { return not_ready(); }
  runtime::Task<commands::Body> status(std::optional<std::string>) override { return not_ready(); }
  runtime::Task<commands::Body> start_access() override { return not_ready(); }
  runtime::Task<commands::Body> stop_access() override { return not_ready(); }
  runtime::Task<commands::Body> complete_gitlab_web_intent(std::string) override { return not_ready(); }
  runtime::Task<commands::Body> start_proxy() override { return not_ready(); }
  runtime::Task<commands::Body> stop_proxy() override { return not_ready(); }
  runtime::Task<commands::Body> set_launch_at_login(bool) override { return not_ready(); }
  runtime::Task<commands::Body> set_proxy_auto_connect(bool) override { return not_ready(); }
  runtime::Task<commands::Body> revoke_registration() override { return not_ready(); }
  runtime::Task<commands::Body> refresh_app_update() override;
  commands::Body take_admin_login_intent() override { return take(admin_intent_); }
  commands::Body take_gitlab_web_intent() override { return take(gitlab_web_intent_); }
  commands::Body get_app_update_status() override { return monitor_.status().to_json(); }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<std::string> value;
  };
  static runtime::Task<commands::Body> not_ready();
  static commands::Body take(Slot& slot);

  config::AppPaths paths_;
  asio::thread_pool& blocking_;
  app_updates::Monitor monitor_;
  Slot admin_intent_;
  Slot gitlab_web_intent_;
};

}  // namespace kv::client::shell
