/*
 * Supplies the non-template half of record reading. The parser drives NodeBuilder's callbacks to
 * fill a Node tree that carries byte offsets; the codecs then walk that tree through NodeView, or
 * a free value through JsonView, and take the wording of their errors from the describe functions
 * and one_of. Both views must report the same kind for the same value, because the codecs choose
 * their branch by kind.
 */
#include "kv/json_record.hpp"

#include "kv/json_parser.hpp"

namespace kv::json {
namespace {

struct NodeBuilder {
  using Value = Node;
  static void scalar(Node& v, Node::Kind kind, std::size_t start, std::size_t end) {
    v.kind = kind;
    v.start = start;
    v.end = end;
  }
  static void set_null(Node& v, std::size_t s, std::size_t e) { scalar(v, Node::Kind::Null, s, e); }
  static void set_bool(Node& v, bool b, std::size_t s, std::size_t e) {
    scalar(v, Node::Kind::Bool, s, e);
    v.boolean = b;
  }
  static void set_uint(Node& v, std::uint64_t u, std::size_t s, std::size_t e) {
    scalar(v, Node::Kind::UInt, s, e);
    v.uint_value = u;
  }
  static void set_int(Node& v, std::int64_t i, std::size_t s, std::size_t e) {
    scalar(v, Node::Kind::Int, s, e);
    v.int_value = i;
  }
  static void set_float(Node& v, double d, std::size_t s, std::size_t e) {
    scalar(v, Node::Kind::Float, s, e);
    v.float_value = d;
  }
  static void set_string(Node& v, std::string&& str, std::size_t s, std::size_t e) {
    scalar(v, Node::Kind::String, s, e);
    v.string = std::move(str);
  }
  // Only the start is known yet; end stays 0 until end_array sets it.
  static void begin_array(Node& v, std::size_t s) {
    v.kind = Node::Kind::Array;
    v.start = s;
  }
  // The reference points into the vector, and the next push to the same array may reallocate it,
  // so an element must be filled before its successor is begun.
  static Node& push(Node& v) { return v.items.emplace_back(); }
  static void end_array(Node& v, std::size_t e) { v.end = e; }
  static void begin_object(Node& v, std::size_t s) {
    v.kind = Node::Kind::Object;
    v.start = s;
  }
  // Appends without looking for an equal key: {"a":1,"a":2} yields two members, which lets
  // read_object report the second as a duplicate at its key_end.
  static Node& member(Node& v, std::string&& key, std::size_t key_end) {
    auto& m = v.members.emplace_back();
    m.key = std::move(key);
    m.key_end = key_end;
    return m.value;
  }
  static void end_object(Node& v, std::size_t e) { v.end = e; }
};

}  // namespace

Result<Node> parse_located(std::string_view text) {
  Node root;
  detail::Parser<NodeBuilder> parser(text);
  // On failure the partly built tree is dropped and only the error leaves.
  if (auto ok = parser.parse_document(root); !ok) return std::unexpected(ok.error());
  return root;
}

Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::UInt:
      return node.uint_value;
    case Node::Kind::Int:
      return node.int_value;
    case Node::Kind::Float:
      return node.float_value;
    case Node::Kind::String:
      return node.string;
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      Json out = Json::object();
      // Assigning through operator[] overwrites, where emplace would keep the first: {"a":1,"a":2}
      // becomes {"a":2}.
      for (const auto& m : node.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

Node::Kind JsonView::kind() const {
  switch (j_->type()) {
    case Json::value_t::boolean:
      return Node::Kind::Bool;
    case Json::value_t::number_unsigned:
      return Node::Kind::UInt;
    // So a signed 5 is UInt and fits a std::uint8_t member, while -5 is Int and is refused there
    // as out of range.
    case Json::value_t::number_integer:
      // Values built in code hold non-negative numbers as signed; read them as the text would be.
      return j_->get<std::int64_t>() < 0 ? Node::Kind::Int : Node::Kind::UInt;
    case Json::value_t::number_float:
      return Node::Kind::Float;
    case Json::value_t::string:
      return Node::Kind::String;
    case Json::value_t::array:
      return Node::Kind::Array;
    case Json::value_t::object:
      return Node::Kind::Object;
    // Binary and discarded values land here along with null, so an optional member reads them as
    // empty.
    default:
      return Node::Kind::Null;
  }
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative; they would pass
  // the < 0x20 test and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_float(double d) {
  std::string out = "floating point `";
  append_float(out, d, FloatStyle::Plain);
  out += "`";
  return out;
}

// An empty list would give a bare "one of ", so expected_fields answers that case itself before
// calling.
std::string one_of(const std::vector<std::string_view>& names) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "`" + std::string(n).
  auto tick = [](std::string_view n) {
    std::string out = "`";
    out += n;
    out += '`';
    return out;
  };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += tick(names[k]);
  }
  return out;
}

}  // namespace kv::json
