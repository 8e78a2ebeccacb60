// A deep-link sink that records the calls in order, as "admin:<intent>", "web:<intent>", "show",
// "focus" and "hide".
#pragma once

#include <string>
#include <vector>

#include "desktop/deep_link.hpp"

namespace kv::testing {

struct RecordingSink : kv::client::deep_link::Sink {
  std::vector<std::string> calls;
  void queue_admin_intent(std::string intent) override { calls.push_back("admin:" + intent); }
  void queue_gitlab_web_intent(std::string intent) override { calls.push_back("web:" + intent); }
  void show_window() override { calls.push_back("show"); }
  void focus_window() override { calls.push_back("focus"); }
  void hide_window() override { calls.push_back("hide"); }
};

}  // namespace kv::testing
