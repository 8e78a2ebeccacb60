// The one strict JSON grammar, shared by the free-value reader and the located-node reader.
// Internal to the common library. A Parser is used by one thread for one text.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/json_position.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"

namespace kv::json::detail {

// Deepest nesting of arrays and objects the reader takes; one more is "recursion limit exceeded".
inline constexpr int max_depth = 127;

// Builder must provide, for its Value type:
//   set_null(v, start, end), set_bool(v, b, start, end), set_uint(v, u, start, end),
//   set_int(v, i, start, end), set_float(v, d, start, end), set_string(v, std::string&&, start, end),
//   begin_array(v, start) / Value& push(v) / end_array(v, end),
//   begin_object(v, start) / Value& member(v, std::string&&, key_end) / end_object(v, end)
// and may provide bool drops(v): a value it drops gets no copy of its string.
template <class Builder>
class Parser {
 public:
  using Value = typename Builder::Value;

  // Keeps a view, so the text must outlive the parser. The cursor is never reset: one Parser reads
  // one document.
  explicit Parser(std::string_view text) : s_(text) {}

  Result<void> parse_document(Value& out) {
    // Each array or object gets one less than its parent and refuses zero. Starting from 128, the
    // 127th nested level gets 1 and the 128th gets 0. On failure, out may be partly filled.
    if (!parse_value(out, max_depth + 1)) return error();
    skip_ws();
    if (i_ < s_.size()) return peek_fail("trailing characters");
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  // Set together with err_at_ where a failure is found. The parsing functions then just return
  // false up the stack, and the position text is built once, in error().
  std::string msg_;
  std::size_t err_at_ = 0;
  // Reused for string values, so its capacity is kept from one to the next.
  std::string scratch_;

  std::unexpected<Error> error() const { return std::unexpected(Error(msg_ + at_position(s_, err_at_))); }
  std::unexpected<Error> peek_fail(const char* what) {
    set_peek_error(what);
    return error();
  }
  // Errors about the byte under the cursor include that byte in the column.
  bool set_peek_error(const char* what) {
    msg_ = what;
    // At the end of the text there is no byte to include, so the position stops at the size.
    err_at_ = std::min(s_.size(), i_ + 1);
    return false;
  }
  // For failures found once the cursor has moved past the input read; the position is taken as it
  // is.
  bool set_error(const char* what) {
    msg_ = what;
    err_at_ = i_;
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  // Chooses the reader by the first byte and leaves the cursor just after the value. Builders
  // receive the range from start, taken after the white space, to that cursor.
  bool parse_value(Value& out, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return set_peek_error("EOF while parsing a value");
    std::size_t start = i_;
    switch (s_[i_]) {
      case 'n':
        // The builder is called only after the whole word matched, when i_ is already its end; the
        // comma operator turns its void result into success.
        return parse_ident("null") && (Builder::set_null(out, start, i_), true);
      case 't':
        return parse_ident("true") && (Builder::set_bool(out, true, start, i_), true);
      case 'f':
        return parse_ident("false") && (Builder::set_bool(out, false, start, i_), true);
      case '"': {
        ++i_;
        scratch_.clear();
        // Runs even for a value that will be dropped, so a selective read still rejects a
        // malformed string.
        if (!parse_string(scratch_)) return false;
        if constexpr (requires { Builder::drops(out); }) {
          if (Builder::drops(out)) return true;
        }
        // Copied, not moved, so that scratch_ keeps its buffer.
        Builder::set_string(out, std::string(scratch_), start, i_);
        return true;
      }
      case '[':
        return parse_array(out, depth - 1);
      case '{':
        return parse_object(out, depth - 1);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return parse_number(out);
        return set_peek_error("expected value");
    }
  }

  // Doesn't look at what follows the word: in "nullx" the x is left for the caller, which refuses
  // it as trailing characters or as a missing comma.
  bool parse_ident(std::string_view word) {
    // The first byte already matched.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= s_.size()) return set_peek_error("EOF while parsing a value");
      if (s_[i_] != word[k]) return set_peek_error("expected ident");
      ++i_;
    }
    return true;
  }

  bool parse_array(Value& out, int depth) {
    // Checked before the builder is told of the array, so nothing is added for a level too deep.
    if (depth == 0) return set_peek_error("recursion limit exceeded");
    Builder::begin_array(out, i_);
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      Builder::end_array(out, i_);
      return true;
    }
    while (true) {
      // The depth is passed on unchanged, because parse_value takes one off only when it meets
      // another array or object.
      if (!parse_value(Builder::push(out), depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return set_peek_error("EOF while parsing a list");
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        Builder::end_array(out, i_);
        return true;
      }
      if (c != ',') return set_peek_error("expected `,` or `]`");
      ++i_;
      skip_ws();
      // Without this check "[1,]" would be reported as "expected value". If the text ends after
      // the comma, the next parse_value reports it.
      if (i_ < s_.size() && s_[i_] == ']') return set_peek_error("trailing comma");
    }
  }

  bool parse_object(Value& out, int depth) {
    if (depth == 0) return set_peek_error("recursion limit exceeded");
    Builder::begin_object(out, i_);
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      Builder::end_object(out, i_);
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return set_peek_error("EOF while parsing an object");
      // The empty object was handled above, so a closing brace here can only follow a comma.
      if (s_[i_] != '"') return set_peek_error(s_[i_] == '}' ? "trailing comma" : "key must be a string");
      ++i_;
      // A fresh string for each member, as the builder may move it into its tree.
      std::string key;
      if (!parse_string(key)) return false;
      // Saved now, because the cursor moves on over white space and the colon before the builder
      // is called.
      std::size_t key_end = i_;
      skip_ws();
      if (i_ >= s_.size()) return set_peek_error("EOF while parsing an object");
      if (s_[i_] != ':') return set_peek_error("expected `:`");
      ++i_;
      // The member is created only once its colon has been seen, and its value is then read
      // straight into the returned slot.
      if (!parse_value(Builder::member(out, std::move(key), key_end), depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return set_peek_error("EOF while parsing an object");
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        Builder::end_object(out, i_);
        return true;
      }
      if (c != ',') return set_peek_error("expected `,` or `}`");
      ++i_;
    }
  }

  // Builds the value from the highest digit down: "00e9" gives 14 * 16 + 9 = 233. On a bad digit
  // the cursor stays on it, so the error's column includes that digit.
  bool read_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return set_peek_error("EOF while parsing a string");
      int d = kv::hex_value(s_[i_]);
      if (d < 0) return set_peek_error("invalid escape");
      out = out * 16 + static_cast<unsigned>(d);
      ++i_;
    }
    return true;
  }

  // Encodes a code point in one to four bytes, six bits in each continuation byte: 0xE9 becomes C3
  // A9. The only caller has already ruled out surrogates, and a joined pair can't exceed 0x10FFFF.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Called after the opening quotation mark; leaves the cursor after the closing one.
  bool parse_string(std::string& out) {
    // Unsigned bytes, so that the tests for control characters and for 0x80 and above work whether
    // or not char is signed.
    const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t n = s_.size();
    while (true) {
      // Looks ahead over bytes that need no decoding, so a plain stretch is appended in one piece.
      // Text is added to out without clearing it; callers pass an empty string.
      std::size_t run = i_;
      while (run < n) {
        unsigned char c = bytes[run];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          utf8::Step step = utf8::step(bytes + run, n - run);
          if (!step.valid) {
            out.append(s_.data() + i_, run - i_);
            // Puts the reported position just past the first byte of the bad sequence, since
            // set_error adds nothing itself.
            i_ = run + 1;
            return set_error("invalid unicode code point");
          }
          run += step.length;
        } else {
          ++run;
        }
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= n) return set_peek_error("EOF while parsing a string");
      unsigned char c = bytes[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        ++i_;
        return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Escape.
      ++i_;
      if (i_ >= n) return set_peek_error("EOF while parsing a string");
      // The cursor passes the escape letter first, so an unknown one is included in the position
      // reported.
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which is consumed below;
          // one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= n || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return set_error(i_ >= n ? "EOF while parsing a string" : "unexpected end of hex escape");
            }
            i_ += 2;
            unsigned lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            // Each half carries ten bits, counted from 0x10000: D83D and DE00 give 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return set_error("invalid escape");
      }
    }
  }

  // The decimal exponent of the first significant digit of a well-formed number with a non-zero
  // digit ("12.5" gives 1, "0.03e2" gives 0), saturated far beyond the binary64 range.
  static long leading_exponent(std::string_view number) {
    std::size_t k = number.front() == '-' ? 1 : 0;
    long point = -1;  // digits before the decimal point
    long first = -1;  // index of the first non-zero digit among all digits
    long index = 0;
    for (; k < number.size() && number[k] != 'e' && number[k] != 'E'; ++k) {
      if (number[k] == '.') {
        point = index;
        continue;
      }
      if (first < 0 && number[k] != '0') first = index;
      ++index;
    }
    // Without a point, all the digits stand before it.
    if (point < 0) point = index;
    long exponent = 0;
    bool exponent_negative = false;
    if (k < number.size()) {
      ++k;
      if (number[k] == '+' || number[k] == '-') exponent_negative = number[k++] == '-';
      // Clamped at every digit, so a very long exponent stays bounded.
      for (; k < number.size(); ++k) exponent = std::min(exponent * 10 + (number[k] - '0'), 1'000'000'000L);
    }
    // For "12.5", point is 2 and first is 0, giving 1. For "0.03e2", point is 1 and first is 2,
    // giving -2, and the exponent brings it to 0.
    return point - first - 1 + (exponent_negative ? -exponent : exponent);
  }

  // Checks the JSON grammar by hand before converting, because from_chars is more lenient: it
  // would take "01" or "1.". Integers are tried as 64-bit values first, and whatever doesn't fit
  // is read as a double.
  bool parse_number(Value& out) {
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n) return set_peek_error("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must be the whole integer part, so "01" is refused while "0.1" and "0e1" go
      // on.
      if (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') return set_peek_error("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return set_peek_error("invalid number");
    }
    bool is_float = false;
    if (i_ < n && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n || s_[i_] < '0' || s_[i_] > '9') {
        return i_ >= n ? set_peek_error("EOF while parsing a value") : set_peek_error("invalid number");
      }
      while (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n || s_[i_] < '0' || s_[i_] > '9') {
        return i_ >= n ? set_peek_error("EOF while parsing a value") : set_peek_error("invalid number");
      }
      while (i_ < n && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      // The minus is left out, as from_chars takes none for an unsigned type. A magnitude above
      // 18446744073709551615 fails here and falls through to the double.
      const char* digits = first + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(digits, last, magnitude);
      if (ec == std::errc() && p == last) {
        if (!negative) {
          Builder::set_uint(out, magnitude, start, i_);
          return true;
        }
        // "-0" and magnitudes beyond the signed range are floats.
        if (magnitude != 0 && magnitude <= 0x8000000000000000ULL) {
          // Negated while unsigned, where wrapping is defined: 0x8000000000000000 maps to itself
          // and becomes the lowest signed value, which a signed negation of the magnitude couldn't
          // reach without overflow.
          Builder::set_int(out, static_cast<std::int64_t>(0 - magnitude), start, i_);
          return true;
        }
      }
    }
    double value = 0;
    // Reads from the minus sign on, so value already carries its sign.
    auto [p, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Only a result that rounds to zero or to infinity is out of range: underflow reads as
      // zero, overflow is refused.
      if (leading_exponent(std::string_view(first, last)) > 0) return set_error("number out of range");
      // The sign survives underflow: "-1e-400" has leading exponent -400 and reads as -0.0, while
      // "1e400" has 400 and was refused above.
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return set_error("invalid number");
    }
    Builder::set_float(out, value, start, i_);
    return true;
  }
};

}  // namespace kv::json::detail
