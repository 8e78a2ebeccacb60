/*
 * Asks the system's ip program which interface a target address is routed through and picks the
 * name out of its answer. The lookup builds the arguments, runs the program, decodes what it
 * printed and hands the text to a word scanner. A failed start, an unsuccessful exit and an answer
 * without an interface each end in an error of their own.
 */
#include "platform/route_lookup.hpp"

#include "kv/process.hpp"
#include "kv/utf8.hpp"

namespace kv::helper::platform::route_lookup {
namespace {

// The next word at or after `position`, which moves past it. Words lie between runs of ASCII white
// space only: an interface name may hold any other byte.
std::string_view next_word(std::string_view text, std::size_t& position) {
  while (position < text.size() && kv::utf8::is_ascii_space(text[position])) ++position;
  const std::size_t start = position;
  while (position < text.size() && !kv::utf8::is_ascii_space(text[position])) ++position;
  return text.substr(start, position - start);
}

}  // namespace

std::optional<std::string> interface_in_output(std::string_view output) {
  std::size_t position = 0;
  for (auto word = next_word(output, position); !word.empty(); word = next_word(output, position)) {
    if (word != "dev") continue;
    // In "via gateway dev eth0 src host" this takes "eth0"; text that ends right after "dev" gives
    // nothing.
    const auto name = next_word(output, position);
    if (name.empty()) return std::nullopt;
    // Copied, because the word is only a view into the caller's text.
    return std::string(name);
  }
  return std::nullopt;
}

kv::Result<std::string> IpRouteLookup::interface(std::string_view target, bool ipv6) {
  kv::process::Spec spec;
  spec.program = program_;
  spec.args = {"-o"};
  if (ipv6) spec.args.emplace_back("-6");
  spec.args.insert(spec.args.end(), {"route", "get", std::string(target)});
  spec.err = kv::process::Stream::Null;
  spec.output_limit = 64 * 1024;
  auto outcome = kv::process::run(spec);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->success()) return kv::fail("cannot verify captured route to " + std::string(target));
  auto name = interface_in_output(kv::utf8::decode_lossy(outcome->out));
  if (!name) return kv::fail("route interface is missing for " + std::string(target));
  return std::move(*name);
}

}  // namespace kv::helper::platform::route_lookup
