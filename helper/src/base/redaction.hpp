// Keeping a configuration's secrets out of text that is logged or shown: every secret, and each
// form a JSON writer may give it ("\"", "\\", control characters, the HTML-safe "\u003c" forms),
// is replaced by its marker in one left-to-right pass, so one replacement never meets another's
// marker and the work grows with the text, not with the number of hits.
// A Redactor is immutable once built and may be shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::helper {

// A secret and what stands in its place.
struct Redaction {
  std::string secret;
  std::string replacement;
};

class Redactor {
 public:
  Redactor() = default;
  // Empty secrets are ignored.
  explicit Redactor(const std::vector<Redaction>& redactions);

  std::string apply(std::string_view text) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string text;
    std::string replacement;
  };
  std::vector<Pattern> patterns_;  // longest first, so the longest of two matches at one place wins
};

}  // namespace kv::helper
