// Shared by the envelope and bootstrap tests: one signing key per test process, the helper's
// verifier for it, and small builders of envelope texts.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kv/base64.hpp"
#include "signer.hpp"
#include "signing/envelope.hpp"

namespace kv::testing {

inline const Signer& signer() {
  static const Signer s = Signer::generate();
  return s;
}

inline const kv::helper::EnvelopeVerifier& verifier() {
  static const kv::helper::EnvelopeVerifier v = [] {
    auto made = kv::helper::EnvelopeVerifier::from_pem_text(signer().public_key_pem());
    if (!made) {
      ADD_FAILURE() << made.error().message;
      std::abort();
    }
    return *made;
  }();
  return v;
}

inline std::string b64(std::string_view bytes) { return kv::base64::encode_url(bytes); }

inline std::string header_text(std::string_view alg, std::string_view kid, std::string_view typ) {
  return R"({"alg":")" + std::string(alg) + R"(","kid":")" + std::string(kid) + R"(","typ":")" + std::string(typ) +
         R"("})";
}

// A payload text {"kind":kind,"value":value_text} written exactly as given.
inline std::string payload_text(std::string_view kind, std::string_view value_text) {
  return R"({"kind":")" + std::string(kind) + R"(","value":)" + std::string(value_text) + "}";
}

}  // namespace kv::testing
