// The one log-line format of the system: "{unix seconds} component={name} {text}\n", where line
// breaks in the text become spaces and the text is cut to 4,096 characters. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t log_text_limit = 4096;

// The text as it will stand in a line: CR and LF become spaces, cut to 4,096 characters
// (invalid UTF-8 is decoded lossily first).
std::string log_text(std::string_view text);
std::string format_log_line(std::uint64_t unix_seconds, std::string_view component, std::string_view text);

}  // namespace kv
