/*
 * Strict text and JSON readers for the policy rewriters: a value of the wrong kind comes back as
 * an error, nullptr, nullopt or false, so callers can probe untyped policy documents without
 * checking each level first.
 */
#include "rendering/policy_text.hpp"

#include <arpa/inet.h>

namespace kv::helper {

Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` can neither pass `max` nor wrap. With max 255 and value
    // 25, digit 5 gives (255 - 5) / 10 = 25 and is accepted; digit 6 gives 24 and is refused.
    // `max` must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  // inet_pton stops at the first NUL, so text after an embedded one would otherwise be silently
  // ignored.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress address;
  if (inet_pton(AF_INET, s.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, s.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  return std::nullopt;
}

Result<IpAddress> read_ip(std::string_view text) {
  auto address = parse_ip(text);
  if (!address) return fail("invalid IP address syntax");
  return *address;
}

const json::Json* member(const json::Json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

json::Json* member(json::Json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool member_is(const json::Json& value, const std::string& key, std::string_view text) {
  const json::Json* m = member(value, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == text;
}

bool is_integer(const json::Json& value, std::int64_t number) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values;
  // reading one above the int64 range as signed would change its value.
  if (value.is_number_unsigned())
    return number >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(number);
  if (value.is_number_integer()) return value.get<std::int64_t>() == number;
  return false;
}

std::optional<json::Json> take_member(json::Json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The value is moved out first, as erasing invalidates the iterator.
  json::Json value = std::move(*it);
  object.erase(it);
  return value;
}

}  // namespace kv::helper
