/*
 * Turns JSON text into a Json tree and trees back into text. Reading runs the shared Parser, which
 * calls JsonBuilder's static functions to fill the tree in place. Writing goes through Writer,
 * which walks the tree recursively and appends to a single string that it owns until take() hands
 * it over. The public writers differ only in layout, float style and starting level, and leave
 * strings to append_quoted and floats to append_float.
 */
#include "kv/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kv/json_parser.hpp"

namespace kv::json {
namespace {

// The position arguments are ignored, as a Json has no place for them. push and member return a
// null slot inside the parent; the parser finishes that slot before it asks for the next, so a
// growing array never moves a slot still in use.
struct JsonBuilder {
  using Value = Json;
  static void set_null(Json& v, std::size_t, std::size_t) { v = nullptr; }
  static void set_bool(Json& v, bool b, std::size_t, std::size_t) { v = b; }
  static void set_uint(Json& v, std::uint64_t u, std::size_t, std::size_t) { v = u; }
  static void set_int(Json& v, std::int64_t i, std::size_t, std::size_t) { v = i; }
  static void set_float(Json& v, double d, std::size_t, std::size_t) { v = d; }
  static void set_string(Json& v, std::string&& s, std::size_t, std::size_t) { v = std::move(s); }
  static void begin_array(Json& v, std::size_t) { v = Json::array(); }
  static Json& push(Json& v) { return v.get_ref<Json::array_t&>().emplace_back(); }
  static void end_array(Json&, std::size_t) {}
  static void begin_object(Json& v, std::size_t) { v = Json::object(); }
  // A repeated key lands on the same slot, so the last value wins.
  static Json& member(Json& v, std::string&& key, std::size_t) { return v.get_ref<Json::object_t&>()[std::move(key)]; }
  static void end_object(Json&, std::size_t) {}
};

constexpr char hex_digits[] = "0123456789abcdef";

enum class Layout { Compact, Pretty };

class Writer {
 public:
  Writer(Layout layout, FloatStyle floats) : layout_(layout), floats_(floats) {}
  // Continues a text already begun, so append_value can write into the middle of a larger one.
  Writer(std::string&& into, Layout layout, FloatStyle floats)
      : out_(std::move(into)), layout_(layout), floats_(floats) {}
  std::string take() { return std::move(out_); }

  // indent is the level of the line on which the value starts; only the pretty layout uses it.
  void write(const Json& v, int indent) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      // Each integer kind is written from its own 64-bit type, so 18446744073709551615 neither
      // turns negative nor loses digits as a double would.
      case Json::value_t::number_unsigned:
        append_int(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_integer:
        append_int(v.get<std::int64_t>());
        break;
      case Json::value_t::number_float:
        append_float(out_, v.get<double>(), floats_);
        break;
      case Json::value_t::string:
        append_quoted(out_, v.get_ref<const std::string&>());
        break;
      // Binary data has no JSON form; null keeps the text valid.
      case Json::value_t::binary:
        out_ += "null";
        break;
      case Json::value_t::array:
        write_array(v.get_ref<const Json::array_t&>(), indent);
        break;
      case Json::value_t::object:
        write_object(v.get_ref<const Json::object_t&>(), indent);
        break;
    }
  }

 private:
  std::string out_;
  Layout layout_;
  FloatStyle floats_;

  template <class I>
  void append_int(I value) {
    // The longest 64-bit integer takes 20 characters, so the conversion can't run out of room and
    // ec needs no check.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, p);
  }

  void newline(int indent) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent) * 2, ' ');
  }

  void write_array(const Json::array_t& items, int indent) {
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      if (layout_ == Layout::Pretty) newline(indent + 1);
      write(item, indent + 1);
    }
    // The closing bracket returns to the level of the opening one. An empty array stays "[]" in
    // both layouts.
    if (layout_ == Layout::Pretty && !items.empty()) newline(indent);
    out_.push_back(']');
  }

  // std::map<std::string> orders keys by unsigned byte comparison, which is the order we need.
  void write_object(const Json::object_t& members, int indent) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_.push_back(',');
      first = false;
      if (layout_ == Layout::Pretty) newline(indent + 1);
      append_quoted(out_, key);
      out_ += layout_ == Layout::Pretty ? ": " : ":";
      write(value, indent + 1);
    }
    if (layout_ == Layout::Pretty && !members.empty()) newline(indent);
    out_.push_back('}');
  }
};

}  // namespace

Result<Json> parse(std::string_view text) {
  Json out;
  detail::Parser<JsonBuilder> parser(text);
  if (auto ok = parser.parse_document(out); !ok) return std::unexpected(ok.error());
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Start of the stretch not yet copied. Plain bytes are appended in one piece when an escape or
  // the end is reached: for a"b, the quote at index 1 flushes "a" and sets run to 2, and the last
  // append copies "b".
  std::size_t run = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as below 0x20; they are copied
    // unchanged.
    auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
        out += "\\u00";
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_float(std::string& out, double value, FloatStyle style) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero needs its own case: it lies below 1e-5 and would otherwise come out in exponent form as
  // "0e0".
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  // The significant digits without their point: 12.5 arrives as "1.25e+01" and gives digits "125"
  // and exponent 1. With a single digit, as in "5e-07", the e is at index 1 and there is no
  // fraction to add.
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  // The sign is skipped and applied afterwards, because from_chars doesn't accept a plus.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const int point = exponent + 1;  // digits before the decimal point
    // Where the point falls decides the padding. 0.00125 has digits "125" and point -2, so two
    // zeros follow "0."; 1500 has "15" and point 4, giving "1500.0"; 12.5 has "125" and point 2,
    // so the digits are split.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (style == FloatStyle::Canonical) {
    out.push_back('+');
  }
  // Going through an int drops the padding zero of to_chars: "1e-07" is written as "1e-7".
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void append_value(std::string& out, const Json& value, int level) {
  // The text is moved into the writer and back, so what was already written isn't copied.
  Writer w(std::move(out), level < 0 ? Layout::Compact : Layout::Pretty, FloatStyle::Plain);
  w.write(value, level < 0 ? 0 : level);
  out = w.take();
}

std::string dump_compact(const Json& value) {
  Writer w(Layout::Compact, FloatStyle::Plain);
  w.write(value, 0);
  return w.take();
}

std::string dump_pretty(const Json& value) {
  Writer w(Layout::Pretty, FloatStyle::Plain);
  w.write(value, 0);
  return w.take();
}

std::string canonical_json(const Json& value) {
  // Differs from dump_compact only in the plus sign of positive exponents, which is enough to
  // change a hash of the text.
  Writer w(Layout::Compact, FloatStyle::Canonical);
  w.write(value, 0);
  return w.take();
}

}  // namespace kv::json
