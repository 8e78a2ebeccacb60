#include "platform/route_lookup.hpp"

#include "kv/process.hpp"
#include "kv/utf8.hpp"

namespace kv::helper::platform::route_lookup {
namespace {

constexpr std::string_view white_space = " \t\r\n\v\f";

// The next white-space separated word at or after `position`, which moves past it.
std::string_view next_word(std::string_view text, std::size_t& position) {
  const auto start = text.find_first_not_of(white_space, position);
  if (start == std::string_view::npos) {
    position = text.size();
    return {};
  }
  auto end = text.find_first_of(white_space, start);
  if (end == std::string_view::npos) end = text.size();
  position = end;
  return text.substr(start, end - start);
}

}  // namespace

std::optional<std::string> interface_in_output(std::string_view output) {
  std::size_t position = 0;
  for (auto word = next_word(output, position); !word.empty(); word = next_word(output, position)) {
    if (word != "dev") continue;
    const auto name = next_word(output, position);
    if (name.empty()) return std::nullopt;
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
