// Records mapped to and from JSON by member name, with the reader texts callers show:
// "missing field `x`", "duplicate field `x`", "unknown field `x`, expected …",
// "invalid type: …, expected …", "invalid value: …, expected …", followed by
// " at line L column C" when the record was read from text.
//
// A record type declares its members once:
//
//   struct Header {
//     std::string alg;
//     std::optional<std::string> note;
//     static constexpr std::string_view json_name = "Header";
//     static constexpr auto json_unknown = kv::json::Unknown::Ignore;   // default: Deny
//     static constexpr auto json_fields() {
//       return std::tuple{kv::json::required("alg", &Header::alg),
//                         kv::json::optional("note", &Header::note)};
//     }
//   };
//
// Records are also accepted as a JSON array holding the members' values in declaration order.
// Records are written with their members in declaration order; free values with sorted keys.
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kv/json.hpp"
#include "kv/json_position.hpp"

namespace kv::json {

// ---------------------------------------------------------------------------------------------
// A value read from text that remembers where it stands, with object members in text order and
// repeated keys kept, so record reading can refuse duplicates and report positions.
struct Member;
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint_value = 0;
  std::int64_t int_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<Member> members;
  std::size_t start = 0;  // offset of the value's first byte
  std::size_t end = 0;    // offset just past the value
};
struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quotation mark
  Node value;
};

Result<Node> parse_located(std::string_view text);
// The free value of a node: a repeated key keeps its last value.
Json to_json(const Node& node);

// ---------------------------------------------------------------------------------------------
// Two views over a value: one over a located node (errors carry positions), one over a free value.
class NodeView {
 public:
  NodeView(const Node& node, std::string_view text) : n_(&node), text_(text) {}
  Node::Kind kind() const { return n_->kind; }
  bool boolean() const { return n_->boolean; }
  std::uint64_t uint_value() const { return n_->uint_value; }
  std::int64_t int_value() const { return n_->int_value; }
  double float_value() const { return n_->float_value; }
  const std::string& string() const { return n_->string; }
  std::size_t size() const { return n_->items.size(); }
  NodeView item(std::size_t k) const { return {n_->items[k], text_}; }
  template <class F>  // f(key, value_view, key_position_text) -> bool (continue)
  void for_each_member(F&& f) const {
    for (const auto& m : n_->members)
      if (!f(m.key, NodeView(m.value, text_), [&] { return at_position(text_, m.key_end); })) return;
  }
  Json to_free() const { return to_json(*n_); }
  std::string at_start() const { return at_position(text_, n_->start); }
  std::string at_end() const { return at_position(text_, n_->end); }

 private:
  const Node* n_;
  std::string_view text_;
};

class JsonView {
 public:
  explicit JsonView(const Json& value) : j_(&value) {}
  Node::Kind kind() const;
  bool boolean() const { return j_->get<bool>(); }
  std::uint64_t uint_value() const { return j_->get<std::uint64_t>(); }
  std::int64_t int_value() const { return j_->get<std::int64_t>(); }  // negative values only
  double float_value() const { return j_->get<double>(); }
  const std::string& string() const { return j_->get_ref<const std::string&>(); }
  std::size_t size() const { return j_->size(); }
  JsonView item(std::size_t k) const { return JsonView((*j_)[k]); }
  template <class F>
  void for_each_member(F&& f) const {
    for (const auto& [key, value] : j_->get_ref<const Json::object_t&>())
      if (!f(key, JsonView(value), [] { return std::string(); })) return;
  }
  Json to_free() const { return *j_; }
  std::string at_start() const { return {}; }
  std::string at_end() const { return {}; }

 private:
  const Json* j_;
};

// What a value is, as reader errors describe it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
template <class View>
std::string describe(const View& v);
std::string describe_string(std::string_view s);
std::string describe_float(double d);

template <class View>
Error invalid_type(const View& v, std::string_view expected) {
  bool compound = v.kind() == Node::Kind::Array || v.kind() == Node::Kind::Object;
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected) +
               (compound ? v.at_start() : v.at_end()));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& names);

// ---------------------------------------------------------------------------------------------
// Member declarations.
enum class Unknown { Deny, Ignore };
enum class Presence { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
  bool skip_if_none;  // writing: leave an empty optional out instead of writing null
};

// Must be present (a std::optional member may still be null).
template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::Required, false};
}
// A std::optional member that may be absent or null.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member, bool skip_if_none = false) {
  static_assert(
      requires(M m) { m.has_value(); }, "optional members must be std::optional");
  return {name, member, Presence::Optional, skip_if_none};
}
// May be absent (the member keeps its initial value); when present it must have the member's type.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted, false};
}

template <class T>
concept RecordType = requires {
  T::json_fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

template <class T>
constexpr Unknown unknown_policy() {
  if constexpr (requires { T::json_unknown; })
    return T::json_unknown;
  else
    return Unknown::Deny;
}

// ---------------------------------------------------------------------------------------------
// Reading.
template <class T, class Enable = void>
struct Codec;

template <class T, class View>
Result<void> read_into(const View& v, T& out) {
  return Codec<T>::read(v, out);
}

template <class T>
struct IntegerName;
template <>
struct IntegerName<std::uint8_t> {
  static constexpr std::string_view value = "u8";
};
template <>
struct IntegerName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct IntegerName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct IntegerName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};
template <>
struct IntegerName<std::int8_t> {
  static constexpr std::string_view value = "i8";
};
template <>
struct IntegerName<std::int16_t> {
  static constexpr std::string_view value = "i16";
};
template <>
struct IntegerName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct IntegerName<std::int64_t> {
  static constexpr std::string_view value = "i64";
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  template <class View>
  static Result<void> read(const View& v, std::string& out) {
    if (v.kind() != Node::Kind::String) return std::unexpected(invalid_type(v, expected));
    out = v.string();
    return {};
  }
  static void write(std::string& out, const std::string& s, int) { append_quoted(out, s); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  template <class View>
  static Result<void> read(const View& v, bool& out) {
    if (v.kind() != Node::Kind::Bool) return std::unexpected(invalid_type(v, expected));
    out = v.boolean();
    return {};
  }
  static void write(std::string& out, bool b, int) { out += b ? "true" : "false"; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expected = IntegerName<I>::value;
  template <class View>
  static Result<void> read(const View& v, I& out) {
    using L = std::numeric_limits<I>;
    if (v.kind() == Node::Kind::UInt) {
      std::uint64_t u = v.uint_value();
      if (u > static_cast<std::uint64_t>(L::max())) return out_of_range(v, std::to_string(u));
      out = static_cast<I>(u);
      return {};
    }
    if (v.kind() == Node::Kind::Int) {
      std::int64_t i = v.int_value();
      if constexpr (std::is_unsigned_v<I>) {
        return out_of_range(v, std::to_string(i));
      } else {
        if (i < static_cast<std::int64_t>(L::min())) return out_of_range(v, std::to_string(i));
        out = static_cast<I>(i);
        return {};
      }
    }
    return std::unexpected(invalid_type(v, expected));
  }
  template <class View>
  static Result<void> out_of_range(const View& v, const std::string& text) {
    return fail("invalid value: integer `" + text + "`, expected " + std::string(expected) + v.at_end());
  }
  static void write(std::string& out, I value, int) { out += std::to_string(value); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  template <class View>
  static Result<void> read(const View& v, double& out) {
    switch (v.kind()) {
      case Node::Kind::Float:
        out = v.float_value();
        return {};
      case Node::Kind::UInt:
        out = static_cast<double>(v.uint_value());
        return {};
      case Node::Kind::Int:
        out = static_cast<double>(v.int_value());
        return {};
      default:
        return std::unexpected(invalid_type(v, expected));
    }
  }
  static void write(std::string& out, double d, int) { append_float(out, d, FloatStyle::Plain); }
};

// A free value: anything is accepted; repeated keys keep their last value.
template <>
struct Codec<Json> {
  template <class View>
  static Result<void> read(const View& v, Json& out) {
    out = v.to_free();
    return {};
  }
  static void write(std::string& out, const Json& j, int level) { append_value(out, j, level); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class View>
  static Result<void> read(const View& v, std::optional<T>& out) {
    if (v.kind() == Node::Kind::Null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto r = Codec<T>::read(v, value); !r) return r;
    out = std::move(value);
    return {};
  }
  static void write(std::string& out, const std::optional<T>& o, int level) {
    if (o)
      Codec<T>::write(out, *o, level);
    else
      out += "null";
  }
};

inline void write_newline(std::string& out, int level) {
  if (level < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  template <class View>
  static Result<void> read(const View& v, std::vector<T>& out) {
    if (v.kind() != Node::Kind::Array) return std::unexpected(invalid_type(v, expected));
    out.clear();
    out.reserve(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      T item{};
      if (auto r = Codec<T>::read(v.item(k), item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  static void write(std::string& out, const std::vector<T>& items, int level) {
    out.push_back('[');
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out.push_back(',');
      write_newline(out, level < 0 ? level : level + 1);
      Codec<T>::write(out, items[k], level < 0 ? level : level + 1);
    }
    if (!items.empty()) write_newline(out, level);
    out.push_back(']');
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  template <class View>
  static Result<void> read(const View& v, std::map<std::string, T>& out) {
    if (v.kind() != Node::Kind::Object) return std::unexpected(invalid_type(v, expected));
    out.clear();
    Result<void> status;
    v.for_each_member([&](const std::string& key, const auto& value, auto) {
      T item{};
      status = Codec<T>::read(value, item);
      if (!status) return false;
      out.insert_or_assign(key, std::move(item));
      return true;
    });
    return status;
  }
  static void write(std::string& out, const std::map<std::string, T>& members, int level) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out.push_back(',');
      first = false;
      write_newline(out, level < 0 ? level : level + 1);
      append_quoted(out, key);
      out += level < 0 ? ":" : ": ";
      Codec<T>::write(out, value, level < 0 ? level : level + 1);
    }
    if (!members.empty()) write_newline(out, level);
    out.push_back('}');
  }
};

template <class R>
struct Codec<R, std::enable_if_t<RecordType<R>>> {
  static constexpr auto fields = R::json_fields();
  static constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;

  static std::string expected() { return "struct " + std::string(R::json_name); }

  template <class View>
  static Result<void> read(const View& v, R& out) {
    if (v.kind() == Node::Kind::Object) return read_object(v, out);
    if (v.kind() == Node::Kind::Array) return read_array(v, out);
    return std::unexpected(invalid_type(v, expected()));
  }

  // Calls f(field, index) for each declared member, in order, while it returns true.
  template <class F>
  static void each_field(F&& f) {
    std::apply(
        [&](const auto&... field) {
          std::size_t k = 0;
          bool go = true;
          ((go = go && f(field, k++)), ...);
        },
        fields);
  }

  template <class View>
  static Result<void> read_object(const View& v, R& out) {
    bool seen[count > 0 ? count : 1] = {};
    Result<void> status;
    v.for_each_member([&](const std::string& key, const auto& value, auto key_position) {
      bool known = false;
      each_field([&](const auto& f, std::size_t k) {
        if (f.name != key) return true;
        known = true;
        if (seen[k]) {
          status = fail("duplicate field `" + key + "`" + key_position());
        } else {
          seen[k] = true;
          status = read_member(f, value, out);
        }
        return false;
      });
      if (!known && unknown_policy<R>() == Unknown::Deny)
        status = fail("unknown field `" + key + "`, " + expected_fields() + key_position());
      return static_cast<bool>(status);
    });
    if (!status) return status;
    each_field([&](const auto& f, std::size_t k) {
      if (seen[k] || f.presence != Presence::Required) return true;
      status = fail("missing field `" + std::string(f.name) + "`" + v.at_end());
      return false;
    });
    return status;
  }

  template <class View>
  static Result<void> read_array(const View& v, R& out) {
    Result<void> status;
    each_field([&](const auto& f, std::size_t k) {
      if (k < v.size()) {
        status = read_member(f, v.item(k), out);
      } else if (f.presence != Presence::Defaulted) {
        status = fail("invalid length " + std::to_string(v.size()) + ", expected " + expected() + " with " +
                      std::to_string(count) + (count == 1 ? " element" : " elements") + v.at_end());
      }
      return static_cast<bool>(status);
    });
    if (status && v.size() > count) return fail("trailing characters" + v.at_end());
    return status;
  }

  static std::string expected_fields() {
    std::vector<std::string_view> names;
    std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, fields);
    if (names.empty()) return "there are no fields";
    return "expected " + one_of(names);
  }

  template <class F, class View>
  static Result<void> read_member(const F& f, const View& value, R& out) {
    auto& slot = out.*(f.member);
    using M = std::remove_reference_t<decltype(slot)>;
    return Codec<M>::read(value, slot);
  }

  static void write(std::string& out, const R& record, int level) {
    out.push_back('{');
    bool first = true;
    int inner = level < 0 ? level : level + 1;
    std::apply([&](const auto&... f) { (write_member(out, f, record, inner, first), ...); }, fields);
    if (!first) write_newline(out, level);
    out.push_back('}');
  }

  template <class F>
  static void write_member(std::string& out, const F& f, const R& record, int level, bool& first) {
    const auto& value = record.*(f.member);
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (requires(const M& m) { m.has_value(); }) {
      if (f.skip_if_none && !value.has_value()) return;
    }
    if (!first) out.push_back(',');
    first = false;
    write_newline(out, level);
    append_quoted(out, f.name);
    out += level < 0 ? ":" : ": ";
    Codec<M>::write(out, value, level);
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a record (or any supported type) from JSON text; errors carry positions.
template <class T>
Result<T> read_text(std::string_view text) {
  auto node = parse_located(text);
  if (!node) return std::unexpected(node.error());
  T out{};
  if (auto r = Codec<T>::read(NodeView(*node, text), out); !r) return std::unexpected(r.error());
  return out;
}

// Reads a record from a value already held; errors carry no position.
template <class T>
Result<T> from_value(const Json& value) {
  T out{};
  if (auto r = Codec<T>::read(JsonView(value), out); !r) return std::unexpected(r.error());
  return out;
}

// Compact text of a record, members in declaration order.
template <class T>
std::string to_compact(const T& value) {
  std::string out;
  Codec<T>::write(out, value, -1);
  return out;
}

// Two-space pretty text of a record, members in declaration order.
template <class T>
std::string to_pretty(const T& value) {
  std::string out;
  Codec<T>::write(out, value, 0);
  return out;
}

// A record as a free value (keys then sort: use only where order does not matter).
template <class T>
Json to_value(const T& value) {
  auto parsed = parse(to_compact(value));
  return parsed ? std::move(*parsed) : Json();
}

// ---------------------------------------------------------------------------------------------
template <class View>
std::string describe(const View& v) {
  switch (v.kind()) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Node::Kind::UInt:
      return "integer `" + std::to_string(v.uint_value()) + "`";
    case Node::Kind::Int:
      return "integer `" + std::to_string(v.int_value()) + "`";
    case Node::Kind::Float:
      return describe_float(v.float_value());
    case Node::Kind::String:
      return describe_string(v.string());
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace kv::json
