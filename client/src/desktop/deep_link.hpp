// Deep links of the scheme "kestrelvane-access": recognising an intent in a link, routing it to the
// matching one-slot queue and asking the window to come forward or get out of the way.
// Everything here runs on the event-loop thread; the sink decides what its calls lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::client::deep_link {

inline constexpr std::string_view scheme = "kestrelvane-access";
inline constexpr std::string_view admin_login = "admin-login";
inline constexpr std::string_view gitlab_web = "gitlab-web";

// The 43-character intent of a well-formed link of that kind, else none.
std::optional<std::string> intent_from_url(std::string_view url, std::string_view kind);

// What routing needs from the application: the two intent slots and the window "main".
// Window requests are fire-and-forget: failures are dropped by the implementation.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void queue_admin_intent(std::string intent) = 0;
  virtual void queue_gitlab_web_intent(std::string intent) = 0;
  virtual void show_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;
};

// Routes one link: an admin-login intent is queued and the window shown and focused; a
// gitlab-web intent is queued only; anything else is ignored silently.
void queue_deep_link(Sink& sink, std::string_view url);

// The links the program was opened with (in order); the window is shown (no focus) unless one of
// them carried a gitlab-web intent.
void route_start_links(Sink& sink, const std::vector<std::string>& urls);

// Links that arrive while the program runs: each is routed, and a gitlab-web link then hides the
// window.
void route_opened_links(Sink& sink, const std::vector<std::string>& urls);

// The same, from an event payload that must be a JSON array of strings; anything else is ignored.
void route_opened_event(Sink& sink, std::string_view payload);

// The program's arguments that are well-formed links of a known kind, in order. Nothing else is
// read or handed on (a link that is not text, or any other argument, never reaches the toolkit);
// the rest would be ignored by the routing anyway.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& arguments);

}  // namespace kv::client::deep_link
