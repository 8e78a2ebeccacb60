/*
 * Checks how structs that list their members in json_fields are read from JSON and written to it.
 * The same record can be read straight from text, where errors carry a line and column, or from an
 * already parsed value, where they carry none. The parameterized test runs each faulty input
 * through both ways; the later tests cover defaults, positional arrays and the written order.
 */
#include "kv/json_record.hpp"

#include <gtest/gtest.h>

namespace kv::json {
namespace {

struct Inner {
  std::uint32_t port = 0;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() { return std::tuple{required("port", &Inner::port)}; }
};

// Has a member of each kind: required, optional and defaulted, with a nested record list and a
// free JSON value among them. The order of the tuple matters in three places: it is the order of
// writing, the order of elements when the record is read from an array, and the order of names in
// the unknown field error.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  // The default is true so that a missing flag can be told from one reset to false.
  bool flag = true;
  std::vector<Inner> inner;
  Json extra;
  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::tuple{required("name", &Sample::name), optional("note", &Sample::note, true),
                      defaulted("flag", &Sample::flag), defaulted("inner", &Sample::inner),
                      defaulted("extra", &Sample::extra)};
  }
};

// Ignoring unknown keys does not loosen the rest: a repeated known key is still refused.
struct Lenient {
  std::string a;
  static constexpr std::string_view json_name = "Lenient";
  static constexpr auto json_unknown = Unknown::Ignore;
  static constexpr auto json_fields() { return std::tuple{required("a", &Lenient::a)}; }
};

struct RecordCase {
  std::string input;
  std::string text_error;   // read from text
  std::string value_error;  // read from a free value ("" when the free value reads fine)
};

class RecordErrors : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordErrors, GiveTheReaderTexts) {
  const auto& c = GetParam();
  auto from_text = read_text<Sample>(c.input);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().message, c.text_error);
  // Each input is valid JSON and only breaks the record's rules, so the plain parse must succeed
  // before the value can be tried.
  auto value = parse(c.input);
  ASSERT_TRUE(value);
  auto from_val = from_value<Sample>(*value);
  // Reading from a value can succeed where text fails: in {"name":"a","name":"b"} the parse keeps
  // only the last name, so the duplicate is gone by the time the record is read.
  if (c.value_error.empty()) {
    EXPECT_TRUE(from_val);
  } else {
    ASSERT_FALSE(from_val);
    EXPECT_EQ(from_val.error().message, c.value_error);
  }
}

// A scalar is reported at its last character: 5000000000 fills columns 30 to 39, hence 39. A map
// in place of a list is reported one character before its brace: the brace is at 21, the error
// says 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordErrors,
    ::testing::Values(
        RecordCase{R"({"note":"x"})", "missing field `name` at line 1 column 12", "missing field `name`"},
        RecordCase{R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", ""},
        RecordCase{R"({"name":"a","x":1})",
                   "unknown field `x`, expected one of `name`, `note`, `flag`, `inner`, `extra` at line 1 column 15",
                   "unknown field `x`, expected one of `name`, `note`, `flag`, `inner`, `extra`"},
        RecordCase{R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9",
                   "invalid type: integer `5`, expected a string"},
        RecordCase{R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23",
                   "invalid type: null, expected a boolean"},
        RecordCase{R"({"name":"a","inner":[{"port":5000000000}]})",
                   "invalid value: integer `5000000000`, expected u32 at line 1 column 39",
                   "invalid value: integer `5000000000`, expected u32"},
        RecordCase{R"({"name":"a","inner":[{"port":-1}]})",
                   "invalid value: integer `-1`, expected u32 at line 1 column 31",
                   "invalid value: integer `-1`, expected u32"},
        RecordCase{R"({"name":"a","inner":[{"port":1.5}]})",
                   "invalid type: floating point `1.5`, expected u32 at line 1 column 32",
                   "invalid type: floating point `1.5`, expected u32"},
        RecordCase{R"({"name":"a","inner":{}})", "invalid type: map, expected a sequence at line 1 column 20",
                   "invalid type: map, expected a sequence"},
        RecordCase{R"("hi")", "invalid type: string \"hi\", expected struct Sample at line 1 column 4",
                   "invalid type: string \"hi\", expected struct Sample"},
        RecordCase{R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2",
                   "invalid length 0, expected struct Sample with 5 elements"}));

TEST(Records, ReadOptionalDefaultedAndPositionalMembers) {
  // Inside a free value a repeated key is allowed and the last one wins, unlike a repeated member
  // of the record.
  auto s = read_text<Sample>(R"({"name":"n","extra":{"k":1,"k":2}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->name, "n");
  EXPECT_FALSE(s->note);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->extra, Json::parse(R"({"k":2})"));

  auto nulled = read_text<Sample>(R"({"name":"n","note":null})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->note);

  // An array fills the members in tuple order and may stop early when the rest have defaults: four
  // elements leave out extra. The inner record is positional too, so [[7]] is a list of one Inner
  // with port 7.
  auto positional = read_text<Sample>(R"(["n","x",false,[[7]]])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional->note, "x");
  EXPECT_FALSE(positional->flag);
  EXPECT_EQ(positional->inner.at(0).port, 7u);

  EXPECT_TRUE(read_text<Lenient>(R"({"a":"x","b":1})"));
  EXPECT_EQ(read_text<Lenient>(R"({"a":"x","a":"y"})").error().message, "duplicate field `a` at line 1 column 12");
}

TEST(Records, WriteMembersInDeclarationOrder) {
  Sample s;
  s.name = "n";
  s.inner = {Inner{1}};
  // The free value sorts its keys, b before a becoming a before b, while the record's own members
  // keep their declared order. The unset note is left out.
  s.extra = Json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(to_compact(s), R"({"name":"n","flag":true,"inner":[{"port":1}],"extra":{"a":2,"b":1}})");
  s.note = "x";
  s.inner.clear();
  EXPECT_EQ(
      to_pretty(s),
      "{\n  \"name\": \"n\",\n  \"note\": \"x\",\n  \"flag\": true,\n  \"inner\": [],\n  \"extra\": {\n    \"a\": 2,\n"
      "    \"b\": 1\n  }\n}");
  auto back = read_text<Sample>(to_pretty(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extra, s.extra);
}

}  // namespace
}  // namespace kv::json
