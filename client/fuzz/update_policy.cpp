// Fuzzes the application-update policy the download server answers: the reader and the rules. A
// policy that passes them is kept as the program keeps it, and what it keeps must read back as
// it was and still pass; its versions then compare as the status does.
#include "updates/update_policy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = kv::client::update_policy;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto policy = kv::json::read_text<au::Policy>(body);
  if (!policy || !policy->validate()) return 0;
  require(au::version_parts(policy->latest_version).has_value());
  const au::SavedPolicy saved{*policy, 1'900'000'000};
  const std::string kept = saved.encode();
  auto again = kv::json::read_text<au::SavedPolicy>(kept);
  require(again && again->encode() == kept && again->policy.validate());
  (void)au::version_below(au::current_version, policy->latest_version);
  if (policy->minimum_version) (void)au::version_below(au::current_version, *policy->minimum_version);
  return 0;
}
