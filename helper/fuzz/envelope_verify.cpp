// Fuzzes the envelope verifier and the bootstrap checks.
// First byte even: the rest is an envelope's JSON text, verified as it stands (a key made at start
// verifies it, so the signature stage is where most inputs stop).
// First byte odd: the rest is a payload's JSON text, which the fuzzer signs with its own key so the
// payload, bootstrap, grant and digest stages behind the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kv/json.hpp"
#include "signer.hpp"
#include "signing/bootstrap.hpp"
#include "signing/envelope.hpp"

namespace {

struct Keys {
  kv::testing::Signer signer = kv::testing::Signer::generate();
  kv::helper::EnvelopeVerifier verifier = *kv::helper::EnvelopeVerifier::from_pem_text(signer.public_key_pem());
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void exercise(const kv::json::Json& envelope) {
  const auto& v = keys().verifier;
  (void)v.verify_value(envelope, kv::helper::kind_deployment);
  (void)v.verify_with_expiry(envelope, kv::helper::GrantExpiry::ignore, 0);
  if (auto b = v.verify_with_expiry(envelope, kv::helper::GrantExpiry::enforce, 1'800'000'000))
    (void)kv::helper::grant_claims(b->grant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto envelope = kv::json::parse(text)) exercise(*envelope);
  } else {
    exercise(keys().signer.envelope_texts(keys().signer.header_text(), text));
    (void)kv::helper::grant_claims(text);
    (void)kv::helper::decode_url_json<kv::helper::GrantClaims>(text);
  }
  return 0;
}
