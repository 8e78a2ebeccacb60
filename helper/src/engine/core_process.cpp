/*
 * Runs the core program briefly and judges it by its exit status and, for the version, its first
 * output line. The expected version comes from the build information, so the version check fails
 * before launching anything when that cannot be read. Both runs block the caller and tie the child
 * to the parent's life; only the configuration check sets a deadline.
 */
#include "engine/core_process.hpp"

#include <string_view>

#include "base/build_info.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/utf8.hpp"

namespace kv::helper {
namespace {

// How much of the core's answer a mismatch report shows.
constexpr std::size_t shown_line_characters = 200;

// Without a newline the whole text is the line. A carriage return is dropped only as part of a
// line ending: "a\r\n" gives "a", while a lone "a\r" keeps it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::string> expected_core_version() {
  auto info = json::parse(build_information());
  if (!info) return std::unexpected(info.error());
  auto it = info->find("singBoxVersion");
  if (it == info->end() || !it->is_string()) return fail("missing core version");
  return it->get<std::string>();
}

Result<void> verify_core_version(const std::string& sing_box, std::string* found) {
  auto expected = expected_core_version();
  if (!expected) return std::unexpected(expected.error());
  process::Spec spec;
  spec.program = sing_box;
  spec.args = {"version"};
  spec.in = process::Stream::Null;
  spec.out = process::Stream::Pipe;
  spec.err = process::Stream::Pipe;
  spec.die_with_parent = true;
  auto outcome = process::run(spec);
  // A core that is missing or cannot be run: the error names the file.
  if (!outcome) return fail(sing_box + ": " + outcome.error().message);
  // Decoding first keeps stray bytes out of the report and lets the cut below count characters,
  // not bytes.
  const std::string stdout_text = utf8::decode_lossy(outcome->out);
  const std::string wanted = "sing-box version " + *expected;
  // The whole line must be equal, not just its start: with 1.2.3 expected, "sing-box version
  // 1.2.3-beta" is a mismatch.
  const bool matches = outcome->success() && !stdout_text.empty() && first_line(stdout_text) == wanted;
  if (!matches) {
    if (found) {
      std::string shown(first_line(stdout_text));
      if (utf8::length(shown) > shown_line_characters)
        shown = std::string(utf8::cut(shown, shown_line_characters)) + "...";
      *found = sing_box + " version: " + process::exit_text(*outcome) + ", first line \"" + shown + "\", expected \"" +
               wanted + "\"";
    }
    return fail("核心版本或运行接口不匹配；请完整安装客户端及 sing-box " + *expected);
  }
  return {};
}

Result<void> check_configuration(const std::string& sing_box, const std::string& configuration,
                                 std::chrono::nanoseconds timeout) {
  process::Spec spec;
  spec.program = sing_box;
  spec.args = {"check", "-c", configuration};
  spec.in = process::Stream::Null;
  spec.out = process::Stream::Null;
  spec.err = process::Stream::Null;
  // The check leads a group of its own, so whatever it starts ends with it at the deadline.
  spec.own_process_group = true;
  spec.die_with_parent = true;
  // Rounds up, so 1.5 ms becomes 2 ms and a tiny positive timeout never turns into zero.
  spec.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  auto outcome = process::run(spec);
  if (!outcome) return std::unexpected(outcome.error());
  // Tested before the exit status, since a killed check is unsuccessful too and would be reported
  // as a rejected policy.
  if (outcome->timed_out) return fail("sing-box configuration check timed out; current proxy preserved");
  if (!outcome->success()) return fail("sing-box rejected the signed policy");
  return {};
}

}  // namespace kv::helper
