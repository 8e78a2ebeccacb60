// Verification of a signed bootstrap whose payload text is as large as an envelope may carry
// (2 MiB of Base64), beside a bare Ed25519 verification and a SHA-256 of the same signing input.
#include <benchmark/benchmark.h>

#include <string>

#include "bootstrap.hpp"
#include "envelope.hpp"
#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "signer.hpp"

namespace {

using kv::json::Json;
constexpr std::uint64_t now = 1'800'000'000;

// A sing-box-like policy with many rules of domains, numbers and nested objects; `target` is the
// size of its compact text in bytes.
Json large_policy(std::size_t target) {
  Json rules = Json::array();
  Json policy{{"log", {{"level", "warn"}}},
              {"outbounds", Json::array({Json{{"type", "hysteria2"}, {"tag", "company-proxy"},
                                              {"server", "__NODE_HOST__"}, {"up_mbps", 50}}})},
              {"route", {{"final", "company-proxy"}, {"auto_detect_interface", true}}}};
  std::size_t size = kv::json::dump_compact(policy).size();
  for (std::size_t k = 0; size < target; ++k) {
    Json rule{{"domain_suffix", Json::array()}, {"outbound", k % 3 ? "direct" : "company-proxy"},
              {"weight", 0.25 + static_cast<double>(k) / 7.0}, {"priority", k}};
    for (int d = 0; d < 8; ++d)
      rule["domain_suffix"].push_back("svc-" + std::to_string(k) + "-" + std::to_string(d) + ".intra.example.invalid");
    size += kv::json::dump_compact(rule).size() + 1;
    rules.push_back(std::move(rule));
  }
  policy["route"]["rules"] = std::move(rules);
  return policy;
}

struct Fixture {
  kv::testing::Signer signer = kv::testing::Signer::generate();
  kv::helper::EnvelopeVerifier verifier = *kv::helper::EnvelopeVerifier::from_pem_text(signer.public_key_pem());
  Json envelope;
  std::string signing_input;
  std::string signature;

  Fixture() {
    // Payload text of just under 2 MiB once encoded: about 1.5 MiB of JSON.
    std::size_t target = kv::helper::max_payload_bytes / 4 * 3 - 4096;
    Json policy = large_policy(target);
    Json value = kv::testing::bootstrap_value(policy, "node-1", now + 3600);
    envelope = signer.envelope(kv::helper::kind_bootstrap, value);
    while (envelope["payload"].get<std::string>().size() > kv::helper::max_payload_bytes) {
      policy["route"]["rules"].erase(policy["route"]["rules"].size() - 1);
      value = kv::testing::bootstrap_value(policy, "node-1", now + 3600);
      envelope = signer.envelope(kv::helper::kind_bootstrap, value);
    }
    signing_input = envelope["protected"].get<std::string>() + "." + envelope["payload"].get<std::string>();
    signature = *kv::base64::decode_url(envelope["signature"].get<std::string>());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyBootstrap(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto b = f.verifier.verify_with_expiry(f.envelope, kv::helper::GrantExpiry::enforce, now);
    if (!b) state.SkipWithError(b.error().message.c_str());
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.signing_input.size()));
  state.counters["payload_bytes"] = static_cast<double>(f.envelope["payload"].get<std::string>().size());
}

void BM_Ed25519VerifySameBytes(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    bool ok = kv::helper::ed25519_verify(f.verifier.public_key(), f.signing_input, f.signature);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.signing_input.size()));
}

void BM_Sha256SameBytes(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kv::sha256(f.signing_input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.signing_input.size()));
}

BENCHMARK(BM_VerifyBootstrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ed25519VerifySameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
