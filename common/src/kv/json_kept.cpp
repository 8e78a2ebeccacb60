// The selective read: the strict grammar with a builder that keeps only what a shape names. In a
// file of its own, so that the whole read's builder is compiled (and inlined) as it is alone.
#include <memory>

#include "kv/json.hpp"
#include "kv/json_parser.hpp"

namespace kv::json {
namespace {

// Where a selective read puts a value: `json` is null for a value that is only checked, `keep`
// null for a value kept whole. The parser reads one member or item at a time, so each level
// reuses one slot for its children.
struct KeptSlot {
  Json* json = nullptr;
  const Keep* keep = nullptr;
  std::unique_ptr<KeptSlot> child;

  KeptSlot& next(Json* into, const Keep* shape) {
    if (!child) child = std::make_unique<KeptSlot>();
    child->json = into;
    child->keep = shape;
    return *child;
  }
};

struct KeptBuilder {
  using Value = KeptSlot;
  static void set_null(KeptSlot& v, std::size_t, std::size_t) {
    if (v.json) *v.json = nullptr;
  }
  static void set_bool(KeptSlot& v, bool b, std::size_t, std::size_t) {
    if (v.json) *v.json = b;
  }
  static void set_uint(KeptSlot& v, std::uint64_t u, std::size_t, std::size_t) {
    if (v.json) *v.json = u;
  }
  static void set_int(KeptSlot& v, std::int64_t i, std::size_t, std::size_t) {
    if (v.json) *v.json = i;
  }
  static void set_float(KeptSlot& v, double d, std::size_t, std::size_t) {
    if (v.json) *v.json = d;
  }
  static bool drops(const KeptSlot& v) { return v.json == nullptr; }
  static void set_string(KeptSlot& v, std::string&& s, std::size_t, std::size_t) {
    if (v.json) *v.json = std::move(s);
  }
  static void begin_array(KeptSlot& v, std::size_t) {
    if (v.json) *v.json = Json::array();
  }
  static KeptSlot& push(KeptSlot& v) {
    if (!v.json) return v.next(nullptr, nullptr);
    return v.next(&v.json->get_ref<Json::array_t&>().emplace_back(), v.keep ? v.keep->items : nullptr);
  }
  static void end_array(KeptSlot&, std::size_t) {}
  static void begin_object(KeptSlot& v, std::size_t) {
    if (v.json) *v.json = Json::object();
  }
  // As in the whole read, a repeated key lands on the same slot, so the last value wins.
  static KeptSlot& member(KeptSlot& v, std::string&& key, std::size_t) {
    if (!v.json) return v.next(nullptr, nullptr);
    auto& members = v.json->get_ref<Json::object_t&>();
    if (!v.keep) return v.next(&members[std::move(key)], nullptr);
    for (const auto& wanted : v.keep->members) {
      if (wanted.key == key) return v.next(&members[std::move(key)], wanted.value);
    }
    return v.next(nullptr, nullptr);
  }
  static void end_object(KeptSlot&, std::size_t) {}
};

}  // namespace

Result<Json> parse_kept(std::string_view text, const Keep& keep) {
  Json out;
  KeptSlot root{&out, &keep, nullptr};
  detail::Parser<KeptBuilder> parser(text);
  if (auto ok = parser.parse_document(root); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace kv::json
