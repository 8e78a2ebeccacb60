// Fuzzes deep links as they arrive: as a program argument, as an event payload (a JSON array of
// URLs), and as a single URL. Every intent that reaches a slot must be 43 characters of the URL-safe
// Base64 alphabet; only well-formed links pass on from the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/deep_link.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool intent_shaped(std::string_view intent) {
  if (intent.size() != 43) return false;
  for (char c : intent)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Checks every intent queued and ignores the window requests.
struct CheckingSink final : kv::client::deep_link::Sink {
  void queue_admin_intent(std::string intent) override { require(intent_shaped(intent)); }
  void queue_gitlab_web_intent(std::string intent) override { require(intent_shaped(intent)); }
  void show_window() override {}
  void focus_window() override {}
  void hide_window() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dl = kv::client::deep_link;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckingSink sink;
  dl::route_opened_event(sink, input);

  // The input's lines as program arguments.
  std::vector<std::string> arguments;
  for (std::string_view rest = input; !rest.empty();) {
    const auto end = rest.find('\n');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto links = dl::links_in_arguments(arguments);
  for (const auto& link : links)
    require(dl::intent_from_url(link, dl::admin_login) || dl::intent_from_url(link, dl::gitlab_web));
  dl::route_start_links(sink, links);
  dl::route_opened_links(sink, arguments);
  for (std::string_view kind : {dl::admin_login, dl::gitlab_web})
    if (auto intent = dl::intent_from_url(input, kind)) require(intent_shaped(*intent));
  return 0;
}
