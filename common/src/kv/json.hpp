// Strict JSON reading into nlohmann::json values, and the writers: compact and 2-space pretty with
// sorted keys, and the canonical text whose SHA-256 signers put into policies.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kv/error.hpp"

namespace kv::json {

using Json = nlohmann::json;

// Reads one JSON text as a free value: a key that occurs twice keeps its last value. Integers stay
// unsigned or signed 64-bit when they fit, every other number is binary64. Only white space may
// follow the value. Errors read "<what> at line L column C".
Result<Json> parse(std::string_view text);

// What a selective read keeps of a value. Of an object only the `members` named (each shaped by
// its `value`, null: kept whole); of an array every item, shaped by `items` (null: whole). Scalars
// are kept as they are.
struct Keep;
struct KeepMember {
  std::string_view key;
  const Keep* value = nullptr;
};
struct Keep {
  std::span<const KeepMember> members;
  const Keep* items = nullptr;
};

// Reads a text as `parse` does, with the same verdict and error texts, but builds only what `keep`
// names: everything else is checked and dropped, which costs a large document far less.
Result<Json> parse_kept(std::string_view text, const Keep& keep);

// Compact text: no white space, object members in ascending byte order of their keys.
std::string dump_compact(const Json& value);
// Two-space indented text with ": " after keys, members sorted as above.
std::string dump_pretty(const Json& value);
// The canonical text: compact, sorted keys, and numbers in the canonical float form.
std::string canonical_json(const Json& value);

// Appends a free value to a text being written: compact when level < 0, else pretty with the value
// starting at indentation level `level` (the caller has written the indentation before it).
void append_value(std::string& out, const Json& value, int level);

// Appends a JSON string literal (quotation marks included) with the escapes writers use.
void append_quoted(std::string& out, std::string_view text);

enum class FloatStyle { Plain, Canonical };
// Appends a binary64 value as shortest round-trip digits: plain decimal with ".0" when the
// magnitude is in [1e-5, 1e16), otherwise d.ddde±x ("1e16" plain, "1e+16" canonical).
// Non-finite values are written as null.
void append_float(std::string& out, double value, FloatStyle style);

}  // namespace kv::json
