#include "base/redaction.hpp"

#include <algorithm>
#include <utility>

#include "kv/json.hpp"

namespace kv::helper {
namespace {

// The secret as it stands inside a JSON string: the plain writer's escapes.
std::string json_escaped(std::string_view secret) {
  std::string quoted;
  kv::json::append_quoted(quoted, secret);
  return quoted.substr(1, quoted.size() - 2);
}

// The same text with the further escapes some writers add (characters the plain form leaves as
// they are, so a plain substitution finds them all).
std::string with_extra_escapes(std::string_view escaped,
                               const std::vector<std::pair<std::string_view, std::string_view>>& extra) {
  std::string out;
  for (std::size_t at = 0; at < escaped.size();) {
    bool replaced = false;
    for (const auto& [from, to] : extra) {
      if (escaped.substr(at).starts_with(from)) {
        out += to;
        at += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(escaped[at++]);
  }
  return out;
}

// The forms a secret may take in the core's output: as written, JSON-escaped, JSON-escaped the
// HTML-safe way (Go's default), and with the solidus escaped.
std::vector<std::string> forms_of(const std::string& secret) {
  const std::string plain = json_escaped(secret);
  std::vector<std::string> forms{
      secret, plain,
      with_extra_escapes(
          plain, {{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}}),
      with_extra_escapes(plain, {{"/", "\\/"}})};
  std::vector<std::string> distinct;
  for (std::string& form : forms)
    if (std::find(distinct.begin(), distinct.end(), form) == distinct.end()) distinct.push_back(std::move(form));
  return distinct;
}

}  // namespace

Redactor::Redactor(const std::vector<Redaction>& redactions) {
  for (const Redaction& r : redactions) {
    if (r.secret.empty()) continue;
    for (std::string& form : forms_of(r.secret)) patterns_.push_back({std::move(form), r.replacement});
  }
  std::stable_sort(patterns_.begin(), patterns_.end(),
                   [](const Pattern& a, const Pattern& b) { return a.text.size() > b.text.size(); });
}

std::string Redactor::apply(std::string_view text) const {
  if (patterns_.empty()) return std::string(text);
  // The next place each pattern occurs at or after `done`; each search starts where the last one
  // for that pattern left off, so the text is scanned once per pattern.
  std::vector<std::size_t> next(patterns_.size());
  for (std::size_t k = 0; k < patterns_.size(); ++k) next[k] = text.find(patterns_[k].text);
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (;;) {
    std::size_t best = patterns_.size();
    for (std::size_t k = 0; k < patterns_.size(); ++k)
      if (next[k] != std::string_view::npos && (best == patterns_.size() || next[k] < next[best])) best = k;
    if (best == patterns_.size()) break;
    out.append(text.substr(done, next[best] - done));
    out.append(patterns_[best].replacement);
    done = next[best] + patterns_[best].text.size();
    for (std::size_t k = 0; k < patterns_.size(); ++k)
      if (next[k] != std::string_view::npos && next[k] < done) next[k] = text.find(patterns_[k].text, done);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace kv::helper
