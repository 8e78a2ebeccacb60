/*
 * Pins the JSON reader and its three writers: canonical, compact and pretty. Tables of inputs go
 * through parse and are compared either with the canonical text or with the exact error and its
 * position. A further table compares parse_kept, which builds only the parts named by a shape,
 * with the full parse. The last tests cover layout, key order and the exact return of floating
 * point numbers.
 */
#include "kv/json.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kv::json {
namespace {

struct CanonicalCase {
  std::string input;
  std::string canonical;
};

class CanonicalJson : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalJson, WritesTheCanonicalText) {
  auto value = parse(GetParam().input);
  // The value is used only after this check, so a parse error shows its message and ends the case.
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(canonical_json(*value), GetParam().canonical);
}

// Whole numbers stay integers while they fit 64 bits, signed or unsigned; one past either end
// becomes a double, as 18446744073709551616 does. "-0" becomes a float because an integer would
// lose the sign. Floats keep plain notation from 0.00001 up to 1e15 and take an exponent at 1e-6
// and 1e16. Numbers too small for a double become zero with their sign, but 49406564584124654e-340
// is about 4.94e-324 and still reaches the smallest one. Keys sort by their bytes, which puts é
// after z.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalJson,
    ::testing::Values(
        CanonicalCase{R"({"b":[1,2.5,"x"],"a":{"z":null,"A":true}})", R"({"a":{"A":true,"z":null},"b":[1,2.5,"x"]})"},
        CanonicalCase{"1e2", "100.0"}, CanonicalCase{"1e16", "1e+16"}, CanonicalCase{"1e15", "1000000000000000.0"},
        CanonicalCase{"1.5e-7", "1.5e-7"}, CanonicalCase{"0.00001", "0.00001"}, CanonicalCase{"0.000001", "1e-6"},
        CanonicalCase{"-0.0", "-0.0"}, CanonicalCase{"-0", "-0.0"}, CanonicalCase{"0.0", "0.0"},
        CanonicalCase{"0", "0"}, CanonicalCase{"18446744073709551615", "18446744073709551615"},
        CanonicalCase{"18446744073709551616", "1.8446744073709552e+19"},
        CanonicalCase{"-9223372036854775808", "-9223372036854775808"},
        CanonicalCase{"-9223372036854775809", "-9.223372036854776e+18"}, CanonicalCase{"123.456", "123.456"},
        CanonicalCase{"-2.5E+3", "-2500.0"}, CanonicalCase{"1e300", "1e+300"}, CanonicalCase{"1e-400", "0.0"},
        CanonicalCase{"-1e-400", "-0.0"}, CanonicalCase{"49406564584124654e-340", "5e-324"},
        CanonicalCase{"0.000001e-320", "0.0"}, CanonicalCase{"1000e-999999999999999999999", "0.0"},
        CanonicalCase{"0.1", "0.1"}, CanonicalCase{"12345678901234567890e-5", "123456789012345.67"},
        CanonicalCase{R"({"é":1,"z":2,"ab":3,"a":4})", R"({"a":4,"ab":3,"z":2,"é":1})"},
        CanonicalCase{R"("\t\u00e9\/\u007f\u001f\b\f\n\r\"\\")", "\"\\t\xC3\xA9/\x7F\\u001f\\b\\f\\n\\r\\\"\\\\\""},
        CanonicalCase{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        // The pairs at both ends of the range: U+10000 and U+10FFFF.
        CanonicalCase{R"("\ud800\udc00")", "\"\xF0\x90\x80\x80\""},
        CanonicalCase{R"("\udbff\udfff")", "\"\xF4\x8F\xBF\xBF\""},
        // Just outside the surrogates: ordinary characters.
        CanonicalCase{R"("\ud7ff\ue000")", "\"\xED\x9F\xBF\xEE\x80\x80\""},
        CanonicalCase{R"({"a":1,"a":2})", R"({"a":2})"}, CanonicalCase{"[ ]", "[]"}, CanonicalCase{" { } ", "{}"},
        CanonicalCase{"[true,false,null]", "[true,false,null]"}));

TEST(JsonParse, KeepsIntegerKindsApart) {
  EXPECT_TRUE(parse("5")->is_number_unsigned());
  EXPECT_TRUE(parse("-5")->is_number_integer());
  EXPECT_TRUE(parse("1e2")->is_number_float());
  // A fraction or exponent makes a float even when the value is whole, which is why 1e2 is written
  // as 100.0 and not 100.
  EXPECT_TRUE(parse("1.0")->is_number_float());
}

// The limit counts open arrays and objects alike. With 128 brackets the error stands at column
// 128, the first bracket that goes too deep, so the reader stops there without looking at the
// rest.
TEST(JsonParse, NestingLimitIs127) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Finding the text at position 0 compares only the start of the message and leaves the column
  // out.
  EXPECT_EQ(parse(objects).error().message.rfind("recursion limit exceeded", 0), 0u);
}

struct SyntaxCase {
  std::string input;
  std::string error;
};

class JsonSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntax, ReportsWhatAndWhere) {
  auto value = parse(GetParam().input);
  ASSERT_FALSE(value) << GetParam().input;
  EXPECT_EQ(value.error().message, GetParam().error);
}

// Lines and columns count from 1, and column 0 means nothing was read on the line. An early end is
// reported at the last character there was, so "nul" gives 3. A number out of range is reported at
// its last digit; 1.7976931348623159e308 is just above the largest double and would round to
// infinity. For a bad surrogate pair the column is the last hex digit of the second escape: the
// quote is 1, the first escape 2 to 7, the second 8 to 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntax,
    ::testing::Values(SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
                      SyntaxCase{"1 x", "trailing characters at line 1 column 3"},
                      SyntaxCase{"{}\n\n  x", "trailing characters at line 3 column 3"},
                      SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
                      SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                      SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                      SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                      SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
                      SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
                      SyntaxCase{"nulx", "expected ident at line 1 column 4"},
                      SyntaxCase{"01", "invalid number at line 1 column 2"},
                      SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
                      SyntaxCase{"1e400", "number out of range at line 1 column 5"},
                      SyntaxCase{"[-1e400]", "number out of range at line 1 column 7"},
                      SyntaxCase{"1.7976931348623159e308", "number out of range at line 1 column 22"},
                      SyntaxCase{"0.001e999999999999999999", "number out of range at line 1 column 24"},
                      SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
                      SyntaxCase{"\"a\x01\"",
                                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                      SyntaxCase{"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
                      SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
                      SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
                      // A leading surrogate must be followed by a trailing one, and a trailing one
                      // never stands alone.
                      SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
                      SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
                      SyntaxCase{"\"\\udfff\"", "lone leading surrogate in hex escape at line 1 column 7"},
                      // The second half must lie in DC00-DFFF: just below and just above it.
                      SyntaxCase{"\"\\ud800\\udbff\"", "lone leading surrogate in hex escape at line 1 column 13"},
                      SyntaxCase{"\"\\ud800\\ue000\"", "lone leading surrogate in hex escape at line 1 column 13"},
                      SyntaxCase{"\"\\udbff\\uffff\"", "lone leading surrogate in hex escape at line 1 column 13"},
                      SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
                      SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                      SyntaxCase{"x", "expected value at line 1 column 1"}));

// A selective read builds only what its shape names, with the whole read's verdict and texts.
constexpr KeepMember kept_item_members[] = {{"x"}};
// The shape is built from the inside out, since each level points to the one below; the objects
// have static storage, which lets constexpr values hold their addresses. This level keeps only "x"
// of an object.
constexpr Keep kept_item{kept_item_members};
// No members of its own, only a shape for items: each object in the list is cut down to its "x".
constexpr Keep kept_list{{}, &kept_item};
// "a" has no shape and is kept whole, whatever it holds; "b" goes through the list shape. So
// {"a":{"q":1},"b":[{"x":1,"y":2}],"c":3} becomes {"a":{"q":1},"b":[{"x":1}]}.
constexpr KeepMember kept_members[] = {{"a"}, {"b", &kept_list}};
constexpr Keep kept_shape{kept_members};

struct KeptCase {
  const char* name;
  std::string input;
  std::optional<std::string> kept;  // compact text; nullopt: refused as `parse` refuses it
};

class JsonParseKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(JsonParseKept, BuildsOnlyTheShapeWithTheWholeReadsVerdict) {
  // The full parse supplies the expected error text for refused inputs, so the table needs to hold
  // none.
  auto whole = parse(GetParam().input);
  auto kept = parse_kept(GetParam().input, kept_shape);
  if (GetParam().kept) {
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(dump_compact(*kept), *GetParam().kept);
  } else {
    ASSERT_FALSE(whole);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, whole.error().message);
  }
}

// A shape cuts down only the kind of value it describes. In "ItemsShaped" the number 3 and the
// nested array pass unchanged, because the item shape names members of an object; for the same
// reason an array at the top is kept whole. Dropped parts are still checked in full: escapes,
// UTF-8, number range and depth. In "TooDeepInADroppedMember" the outer object and 127 arrays make
// 128 levels, one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseKept,
    ::testing::Values(KeptCase{"NamedMembersWhole", R"({"a":{"z":[1,{"q":null}]},"c":{"d":[1,2]},"e":"s"})",
                               R"({"a":{"z":[1,{"q":null}]}})"},
                      KeptCase{"ItemsShaped", R"({"b":[{"x":1,"y":2},3,{"y":[]},[{"x":4,"y":5}]]})",
                               R"({"b":[{"x":1},3,{},[{"x":4,"y":5}]]})"},
                      KeptCase{"LastRepeatedMemberWins", R"({"a":1,"c":[],"a":[true],"b":[],"b":[{"x":-2}]})",
                               R"({"a":[true],"b":[{"x":-2}]})"},
                      KeptCase{"NumbersKeepTheirKinds", R"({"a":[18446744073709551615,-1,1e2,-0]})",
                               R"({"a":[18446744073709551615,-1,100.0,-0.0]})"},
                      KeptCase{"ArrayAtTheTopKeptWhole", R"([{"a":1,"q":2}])", R"([{"a":1,"q":2}])"},
                      KeptCase{"NothingNamed", R"({"c":{"a":1}})", "{}"},
                      KeptCase{"FaultInADroppedMember", R"({"c":{"d":[1,]}})", std::nullopt},
                      KeptCase{"BadEscapeInADroppedString", R"({"a":1,"c":"\x"})", std::nullopt},
                      KeptCase{"BadUtf8InADroppedKey", "{\"c\":{\"\xC3\x28\":1}}", std::nullopt},
                      KeptCase{"NumberOutOfRangeDropped", R"({"b":[{"y":1e400}]})", std::nullopt},
                      KeptCase{"TooDeepInADroppedMember",
                               "{\"c\":" + std::string(127, '[') + std::string(127, ']') + "}", std::nullopt},
                      KeptCase{"TrailingText", R"({"a":1} x)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrite, PrettyAndCompactSortKeys) {
  auto value = parse(R"({"b":[1,{}],"a":{"y":[],"x":1.5}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(dump_compact(*value), R"({"a":{"x":1.5,"y":[]},"b":[1,{}]})");
  // Empty arrays and objects stay on one line even in the pretty form.
  EXPECT_EQ(dump_pretty(*value),
            "{\n  \"a\": {\n    \"x\": 1.5,\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  // The compact form writes this exponent without a plus sign, where the canonical form gives
  // 1e+16.
  EXPECT_EQ(dump_compact(*parse("1e16")), "1e16");
  // JSON has no way to write NaN, so null takes its place.
  EXPECT_EQ(dump_compact(Json(std::nan(""))), "null");
}

TEST(JsonWrite, RoundTripsEveryFloatItReads) {
  // The values sit at the edges: fractions with no exact binary form, the smallest and largest
  // positive doubles, and 9.999999999999999e15, just below the point where the exponent form
  // starts. Equality is exact, so one digit too few in the text fails the test.
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456.789e10, 9.999999999999999e15}) {
    auto text = canonical_json(Json(d));
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

}  // namespace
}  // namespace kv::json
