/*
 * Replaces secrets in text with fixed labels, also where a secret appears escaped inside a JSON
 * string. The constructor expands each secret into its possible spellings and sorts them longest
 * first; apply then makes one left-to-right pass that relies on this order. Replacement labels are
 * not scanned again.
 */
#include "redaction.hpp"

#include <algorithm>
#include <cstdio>

#include "bootstrap.hpp"

namespace kv::helper {
namespace {

enum class Escaping { Minimal, HtmlSafe, SolidusToo };

std::string unicode_escape(unsigned value) {
  // Six characters and the terminator need 7 bytes, which holds for values up to 0xFFFF.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
  return buffer;
}

// The secret as it stands inside a JSON string written with the given escaping.
std::string json_escaped(std::string_view secret, Escaping escaping) {
  std::string out;
  for (std::size_t at = 0; at < secret.size(); ++at) {
    const auto c = static_cast<unsigned char>(secret[at]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += unicode_escape(c);
    } else if (escaping == Escaping::HtmlSafe && (c == '<' || c == '>' || c == '&')) {
      out += unicode_escape(c);
    } else if (escaping == Escaping::HtmlSafe && c == 0xE2 && at + 2 < secret.size() &&
               static_cast<unsigned char>(secret[at + 1]) == 0x80 &&
               (static_cast<unsigned char>(secret[at + 2]) == 0xA8 || static_cast<unsigned char>(secret[at + 2]) == 0xA9)) {
      out += unicode_escape(static_cast<unsigned char>(secret[at + 2]) == 0xA8 ? 0x2028 : 0x2029);
      at += 2;
    } else if (escaping == Escaping::SolidusToo && c == '/') {
      out += "\\/";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::vector<Redaction> bootstrap_secrets(const Bootstrap& bootstrap) {
  std::vector<Redaction> secrets{{bootstrap.grant, "<redacted-grant>"}};
  if (bootstrap.credential) {
    secrets.push_back({bootstrap.credential->password, "<redacted-password>"});
    secrets.push_back({bootstrap.credential->uuid, "<redacted-uuid>"});
  }
  return secrets;
}

Redactor::Redactor(const std::vector<Redaction>& redactions) {
  for (const Redaction& r : redactions) {
    // An empty pattern would match everywhere without moving `done` forward, so apply would never
    // end.
    if (r.secret.empty()) continue;
    std::vector<std::string> forms{r.secret};
    for (Escaping escaping : {Escaping::Minimal, Escaping::HtmlSafe, Escaping::SolidusToo}) {
      std::string form = json_escaped(r.secret, escaping);
      // A secret of plain letters and digits has the same spelling in all escapings, so it yields
      // one pattern instead of four.
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
    for (std::string& form : forms) patterns_.push_back({std::move(form), r.replacement});
  }
  // Longest first lets apply settle ties by index: with "abc" and "abcd" both found at one place,
  // "abcd" wins and no "d" is left behind.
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
    // The strict comparison keeps the lower index when two matches start together, which is the
    // longer pattern.
    for (std::size_t k = 0; k < patterns_.size(); ++k)
      if (next[k] != std::string_view::npos && (best == patterns_.size() || next[k] < next[best])) best = k;
    if (best == patterns_.size()) break;
    out.append(text.substr(done, next[best] - done));
    out.append(patterns_[best].replacement);
    done = next[best] + patterns_[best].text.size();
    // A match that began inside the text just replaced is void, so it is searched for again from
    // `done`.
    for (std::size_t k = 0; k < patterns_.size(); ++k)
      if (next[k] != std::string_view::npos && next[k] < done) next[k] = text.find(patterns_[k].text, done);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace kv::helper
