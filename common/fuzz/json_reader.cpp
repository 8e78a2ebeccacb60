// Feeds arbitrary bytes to the strict JSON reader in all its forms and checks that every writer's
// text reads back to the value it was written from.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/json.hpp"
#include "kv/json_record.hpp"

namespace {

struct Inner {
  std::string name;
  std::optional<double> weight;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("name", &Inner::name), kv::json::optional("weight", &Inner::weight)};
  }
};

struct Record {
  std::string kind;
  std::optional<std::uint32_t> count;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  kv::json::Json value;
  static constexpr std::string_view json_name = "Record";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("kind", &Record::kind), kv::json::optional("count", &Record::count),
                      kv::json::defaulted("tags", &Record::tags), kv::json::defaulted("items", &Record::items),
                      kv::json::defaulted("value", &Record::value)};
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

// What a selective read should give: the whole value with everything `keep` does not name removed.
kv::json::Json pruned(const kv::json::Json& value, const kv::json::Keep* keep) {
  if (!keep) return value;
  if (value.is_array()) {
    auto out = kv::json::Json::array();
    for (const auto& item : value) out.push_back(pruned(item, keep->items));
    return out;
  }
  if (!value.is_object()) return value;
  auto out = kv::json::Json::object();
  for (const auto& wanted : keep->members) {
    auto member = value.find(wanted.key);
    if (member != value.end()) out[std::string(wanted.key)] = pruned(*member, wanted.value);
  }
  return out;
}

constexpr kv::json::KeepMember item_members[] = {{"id"}, {"a"}};
constexpr kv::json::Keep item_shape{item_members};
constexpr kv::json::Keep list_shape{{}, &item_shape};
constexpr kv::json::KeepMember top_members[] = {{"list", &list_shape}, {"a"}};
constexpr kv::json::Keep top_shape{top_members, &item_shape};

void reads_back(const kv::json::Json& value, const std::string& text) {
  auto again = kv::json::parse(text);
  check(again.has_value());
  check(*again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = kv::json::parse(text);
  auto located = kv::json::parse_located(text);
  // Both readers share one grammar: same verdict, same text.
  check(value.has_value() == located.has_value());
  if (!value) {
    check(value.error().message == located.error().message);
  } else {
    check(kv::json::to_json(*located) == *value);
    const std::string canonical = kv::json::canonical_json(*value);
    reads_back(*value, canonical);
    check(kv::json::canonical_json(*kv::json::parse(canonical)) == canonical);
    reads_back(*value, kv::json::dump_compact(*value));
    reads_back(*value, kv::json::dump_pretty(*value));
  }

  // A selective read: the whole read's verdict and text, and the whole value pruned to its shape.
  auto kept = kv::json::parse_kept(text, top_shape);
  check(kept.has_value() == value.has_value());
  if (!value) {
    check(kept.error().message == value.error().message);
  } else {
    check(*kept == pruned(*value, &top_shape));
  }

  auto record = kv::json::read_text<Record>(text);
  if (record) {
    // A record written in field order reads back to the same record.
    auto again = kv::json::read_text<Record>(kv::json::to_compact(*record));
    check(again.has_value());
    check(kv::json::to_compact(*again) == kv::json::to_compact(*record));
    check(kv::json::read_text<Record>(kv::json::to_pretty(*record)).has_value());
    check(kv::json::from_value<Record>(kv::json::to_value(*record)).has_value());
  }
  if (value) {
    auto from_value = kv::json::from_value<Record>(*value);
    // A text with a repeated member may be refused as a record yet pass as a value.
    if (record) check(from_value.has_value());
  }
  return 0;
}
