// Deep links: which texts carry an intent, and how routing treats the slots and the window.
#include "desktop/deep_link.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.hpp"

namespace {

using kv::client::deep_link::intent_from_url;

// The length is exactly what an intent must have; refused cases are derived from this text by
// dropping, adding or swapping a character.
const std::string valid(43, 'A');
// Eleven hand-picked characters plus 32 fill characters make 43, covering lower case, upper case,
// digits, the hyphen and the underscore.
const std::string mixed = "abcXYZ019-_" + std::string(32, 'q');  // 43 characters of every class

// The kind is part of the question: a well-formed link of one kind yields nothing when the caller
// asks for the other.
TEST(IntentFromUrl, AcceptsOnlyWellFormedLinksOfTheKind) {
  struct Case {
    std::string url;
    std::string kind;
    bool matches;
  };
  const std::string admin = "kestrelvane-access://admin-login";
  const std::string web = "kestrelvane-access://gitlab-web";
  // Most refused links differ from an accepted one in a single respect. The cases with substr(1)
  // plus one character keep the length at 43, so the refusal is due to the character and not the
  // length.
  const std::vector<Case> cases = {
      {admin + "?intent=" + valid, "admin-login", true},
      {admin + "/?intent=" + valid, "admin-login", true},
      {admin + "?intent=" + mixed, "admin-login", true},
      {web + "?intent=" + valid, "gitlab-web", true},
      {web + "/?intent=" + valid, "gitlab-web", true},
      {web + "?intent=" + valid, "admin-login", false},              // other kind
      {admin + "?intent=" + valid.substr(1), "admin-login", false},  // 42 characters
      {admin + "?intent=" + valid + "A", "admin-login", false},      // 44 characters
      {admin + "?intent=" + valid + "&x=1", "admin-login", false},   // further parameter
      {admin + "?intent=" + valid + "#f", "admin-login", false},     // fragment
      {admin + "?intent=" + valid + "/", "admin-login", false},      // trailing slash
      {admin + "?intent=" + valid.substr(1) + "+", "admin-login", false},
      {admin + "?intent=" + valid.substr(1) + "/", "admin-login", false},
      {admin + "?intent=" + valid.substr(1) + "=", "admin-login", false},
      {admin + "?intent=" + valid.substr(1) + "%", "admin-login", false},
      {"kestrelvane-access://Admin-Login?intent=" + valid, "admin-login", false},  // letter case
      {"KESTRELVANE-ACCESS://admin-login?intent=" + valid, "admin-login", false},
      {"kestrelvane-access://admin-loginx?intent=" + valid, "admin-login", false},  // longer kind
      {"kestrelvane-access://admin-login//?intent=" + valid, "admin-login", false},
      {"kestrelvane-access://admin-login?token=" + valid, "admin-login", false},
      {"kestrelvane-access://admin-login?intent", "admin-login", false},  // shorter than 8
      {"kestrelvane-access://admin-login", "admin-login", false},
      {"other://admin-login?intent=" + valid, "admin-login", false},
      {"", "admin-login", false},
  };
  for (const auto& c : cases) {
    const auto intent = intent_from_url(c.url, c.kind);
    EXPECT_EQ(intent.has_value(), c.matches) << c.url;
    // The expectation above does not stop the test, so the intent is tested again before it is
    // dereferenced.
    if (c.matches && intent) {
      EXPECT_EQ(intent->size(), 43u) << c.url;
    }
  }
  // The table checks just the length; this compares the whole text, showing that the intent comes
  // back unaltered.
  EXPECT_EQ(intent_from_url(admin + "?intent=" + mixed, "admin-login"), mixed);
}

using kv::testing::RecordingSink;

// Defined after valid and mixed because namespace-scope strings are initialized in order within a
// file. The two links carry different intents, so a recorded call shows which link it came from.
const std::string admin_link = "kestrelvane-access://admin-login?intent=" + valid;
const std::string web_link = "kestrelvane-access://gitlab-web/?intent=" + mixed;

// At start the window shows unless a gitlab-web link was among the arguments. Links of an unknown
// kind or scheme count as no link.
TEST(DeepLinkRouting, StartLinksDecideWhetherTheWindowShows) {
  using kv::client::deep_link::route_start_links;
  using V = std::vector<std::string>;
  struct Case {
    V urls;
    V calls;
  };
  // An admin link brings its own show and focus, and the closing show comes from the start itself.
  // With a web link added that last show disappears, but the admin link's earlier show stays.
  const std::vector<Case> cases = {
      {{}, {"show"}},
      {{"https://example.invalid/", "kestrelvane-access://unknown?intent=" + valid}, {"show"}},
      {{web_link}, {"web:" + mixed}},
      {{admin_link}, {"admin:" + valid, "show", "focus", "show"}},
      {{admin_link, web_link}, {"admin:" + valid, "show", "focus", "web:" + mixed}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    route_start_links(sink, c.urls);
    EXPECT_EQ(sink.calls, c.calls) << c.urls.size();
  }
}

// While running, each link acts in the order it has in the payload, so the last one decides the
// window: admin then web ends hidden, web then admin ends shown and focused. A malformed payload
// causes no calls, not even for a good link inside it.
TEST(DeepLinkRouting, RunningLinksShowForAdminAndHideForGitlabWeb) {
  using kv::client::deep_link::route_opened_event;
  struct Case {
    std::string payload;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"[\"" + admin_link + "\",\"" + web_link + "\"]", {"admin:" + valid, "show", "focus", "web:" + mixed, "hide"}},
      {"[\"" + web_link + "\",\"" + admin_link + "\"]", {"web:" + mixed, "hide", "admin:" + valid, "show", "focus"}},
      {"[\"kestrelvane-access://gitlab-web?intent=short\"]", {}},
      {"\"" + admin_link + "\"", {}},       // not an array
      {"[\"" + admin_link + "\", 5]", {}},  // not all strings: the whole event is ignored
      {"[\"" + admin_link + "\"", {}},      // not JSON
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // The payload is the raw JSON text, so parsing and the check that it is an array of strings
    // are tested together with the routing.
    route_opened_event(sink, c.payload);
    EXPECT_EQ(sink.calls, c.calls) << c.payload;
  }
}

// Only what routing could use goes on to the toolkit: a text that is not UTF-8 made it complain.
TEST(DeepLinkRouting, OnlyWellFormedLinksAreTakenFromArguments) {
  // Besides options, paths and near-miss schemes, two entries are not valid UTF-8: one has stray
  // bytes as its intent, the other ends in a lead byte without its continuation after a full 43
  // characters. The unknown kind is well formed otherwise and still dropped.
  const std::vector<std::string> arguments = {
      "--verbose",
      admin_link,
      "kestrelvane-accessx://a",
      "/tmp/x",
      "kestrelvane-access://admin-login?intent=\xff\xfe",
      "kestrelvane-access://gitlab-web?intent=" + valid + "\xc3",
      "kestrelvane-access://unknown?intent=" + valid,
      "kestrelvane-access:",
      web_link,
  };
  // The two links that remain keep the order they had among the arguments.
  EXPECT_EQ(kv::client::deep_link::links_in_arguments(arguments), (std::vector<std::string>{admin_link, web_link}));
}

}  // namespace
