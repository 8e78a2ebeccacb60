// Shared by the policy tests: JSON from text, and the outcome of an operation that edits a document
// (the error text, or the edited document as compact text).
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::testing {

inline json::Json doc(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().message);
  return value ? *value : json::Json();
}

// Runs `op` on a copy of `input`: "error: <text>" when it fails (and the copy must be unchanged),
// else the compact text of the result (and a second run must change nothing).
template <class Op>
std::string edit(Op op, std::string_view input) {
  json::Json document = doc(input);
  const std::string before = json::dump_compact(document);
  kv::Result<void> result = op(document);
  if (!result) {
    EXPECT_EQ(json::dump_compact(document), before) << "a refused document must stay as it was";
    return "error: " + result.error().message;
  }
  const std::string once = json::dump_compact(document);
  kv::Result<void> again = op(document);
  EXPECT_TRUE(again.has_value()) << "second run failed: " << (again ? "" : again.error().message);
  EXPECT_EQ(json::dump_compact(document), once) << "a second run must change nothing";
  return once;
}

// An expectation as the edit above reports it: error texts as they stand, documents re-written
// compactly so test tables may give members in any order.
inline std::string normalized(const std::string& expected) {
  if (expected.starts_with("error: ")) return expected;
  return json::dump_compact(doc(expected));
}

// One row of an edit table.
struct EditCase {
  const char* name;
  std::string input;
  std::string expected;  // a document, or "error: <text>"
};
inline void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; }

}  // namespace kv::testing
