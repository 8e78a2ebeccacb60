// Small readers the policy rewriters share: decimal numbers with the standard parse-error texts,
// IP address text, and member lookup on free JSON values that tolerates non-objects.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper {

// Reads unsigned decimal text (one leading "+" allowed) not above `max`. Errors read
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 bytes for IPv4
  std::string text() const;               // standard form (dotted decimal, RFC 5952 for IPv6)
};
// IPv4 dotted decimal or IPv6 text, nothing else (no port, brackets, zone or host name).
std::optional<IpAddress> parse_ip(std::string_view text);
// As parse_ip, failing with "invalid IP address syntax".
Result<IpAddress> read_ip(std::string_view text);

// The member `key` of an object, or nullptr when the value is no object or lacks the member.
const json::Json* member(const json::Json& value, const std::string& key);
json::Json* member(json::Json& value, const std::string& key);
// True when `value` is an object holding `key` as a string equal to `text`.
bool member_is(const json::Json& value, const std::string& key, std::string_view text);
// True for a JSON integer (not a float) equal to `number`.
bool is_integer(const json::Json& value, std::int64_t number);
// Removes and returns `key` of an object; nullopt when absent.
std::optional<json::Json> take_member(json::Json& object, const std::string& key);

}  // namespace kv::helper
