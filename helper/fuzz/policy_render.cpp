// Fuzzes the rendering of a policy: the input is a signed policy's JSON text (as the signer would
// have it), rendered for each managed type, and fed to the migration and the two adaptations on
// their own. Each operation must either succeed, or fail leaving the document exactly as it was;
// the two adaptations must also be idempotent (the migration need not be: a second run may tidy
// what the first produced). The readers of an adapted document must not crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kv/json.hpp"
#include "kv/json_record.hpp"
#include "rendering/core_config.hpp"
#include "rendering/management_policy.hpp"
#include "rendering/network_policy.hpp"
#include "sample_policy.hpp"

namespace {

using kv::json::Json;

template <class Op>
void check_all_or_nothing(Op op, Json document, bool idempotent) {
  const Json before = document;
  if (!op(document)) {
    if (document != before) __builtin_trap();
    return;
  }
  if (!idempotent) return;
  const std::string once = kv::json::dump_compact(document);
  if (!op(document) || kv::json::dump_compact(document) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto policy = kv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!policy) return 0;

  for (const char* type : {"hysteria2", "vless", "naive"}) {
    auto bootstrap = kv::json::from_value<kv::helper::Bootstrap>(
        kv::testing::sample_bootstrap(kv::testing::sample_policy(type), "node-1", 4102444800));
    if (!bootstrap) __builtin_trap();
    bootstrap->policy = *policy;
    auto first = kv::helper::render_sing_box(*bootstrap, "/tmp/cache.db", "127.0.0.1:17446", "s");
    auto second = kv::helper::render_sing_box(*bootstrap, "/tmp/cache.db", "127.0.0.1:17446", "s");
    if (first.has_value() != second.has_value() || (first && *first != *second)) __builtin_trap();
  }

  check_all_or_nothing(kv::helper::core_config::migrate_ipv4_compatibility, *policy, false);
  check_all_or_nothing(kv::helper::network_policy::adapt_ipv4_compatibility, *policy, true);
  check_all_or_nothing(kv::helper::management_policy::adapt, *policy, true);
  (void)kv::helper::network_policy::dns_server(*policy);
  (void)kv::helper::network_policy::captures_ipv6(*policy);
  return 0;
}
