// Fuzzes runtime release verification.
// First byte even: the rest is a release document's bytes, verified as they stand (a key made at
// start verifies it, so the signature stage is where most inputs stop).
// First byte odd: the rest is a manifest's bytes, which the fuzzer signs with its own key so the
// manifest reader and the rules behind the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kv/json.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signer.hpp"

namespace {

const kv::testing::Signer& signer() {
  static const kv::testing::Signer s = kv::testing::Signer::generate();
  return s;
}

void exercise(std::string_view document) {
  static const std::string key = signer().public_key_raw();
  using kv::helper::runtime_update::verify;
  (void)verify(document, key, 0, 0);
  (void)verify(document, key, 2026111601, 1'800'000'000);
  (void)verify(document, std::string_view(key).substr(0, 31), 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    exercise(rest);
  } else {
    exercise(kv::json::dump_compact(signer().release_envelope(rest)));
  }
  return 0;
}
