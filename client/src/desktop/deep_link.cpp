/*
 * Recognises intents in links by strict text comparison and passes them to a Sink.
 * intent_from_url() is the one parser; the routing functions build on it and differ in how they
 * treat the window at start and while running.
 */
#include "desktop/deep_link.hpp"

#include "kv/base64.hpp"
#include "kv/json.hpp"

namespace kv::client::deep_link {
namespace {

constexpr std::size_t intent_length = 43;

bool carries_gitlab_web(std::string_view url) { return intent_from_url(url, gitlab_web).has_value(); }

}  // namespace

std::optional<std::string> intent_from_url(std::string_view url, std::string_view kind) {
  // The kind must be followed directly by "?intent=" or "/?intent=", so a longer host that merely
  // begins with it is refused.
  const std::string prefix = std::string(scheme) + "://" + std::string(kind);
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  if (rest.size() < 8) return std::nullopt;
  std::string_view value;
  if (rest.starts_with("?intent="))
    value = rest.substr(8);
  else if (rest.starts_with("/?intent="))
    value = rest.substr(9);
  else
    return std::nullopt;
  // The value runs to the end of the link, so a further parameter or fragment makes it invalid
  // instead of being cut off.
  if (value.size() != intent_length || !kv::base64::in_url_alphabet(value)) return std::nullopt;
  return std::string(value);
}

void queue_deep_link(Sink& sink, std::string_view url) {
  if (auto intent = intent_from_url(url, admin_login)) {
    sink.queue_admin_intent(std::move(*intent));
    sink.show_window();
    sink.focus_window();
    return;
  }
  if (auto intent = intent_from_url(url, gitlab_web)) sink.queue_gitlab_web_intent(std::move(*intent));
}

void route_start_links(Sink& sink, const std::vector<std::string>& urls) {
  bool any_gitlab_web = false;
  for (const auto& url : urls) {
    any_gitlab_web = carries_gitlab_web(url) || any_gitlab_web;
    queue_deep_link(sink, url);
  }
  // An empty list also shows the window.
  if (!any_gitlab_web) sink.show_window();
}

void route_opened_links(Sink& sink, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    queue_deep_link(sink, url);
    // Applied link by link, so order matters: admin-login then gitlab-web ends with a hide
    // request, the reverse with show and focus.
    if (carries_gitlab_web(url)) sink.hide_window();
  }
}

void route_opened_event(Sink& sink, std::string_view payload) {
  auto parsed = kv::json::parse(payload);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : *parsed) {
    // Links are collected before routing, so one item that is not a string discards the whole
    // payload.
    if (!item.is_string()) return;
    urls.push_back(item.get<std::string>());
  }
  route_opened_links(sink, urls);
}

std::vector<std::string> links_in_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& argument : arguments)
    if (intent_from_url(argument, admin_login) || carries_gitlab_web(argument)) links.push_back(argument);
  return links;
}

}  // namespace kv::client::deep_link
