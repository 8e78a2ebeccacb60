// Verification of a signed bootstrap whose payload text is as large as an envelope may carry
// (2 MiB of Base64), beside the work it cannot do without, each part timed apart in the same run:
// the Base64 decoding of the envelope's members and of the grant's claims, the strict read of the
// payload, the canonical text of the policy, its SHA-256, and the Ed25519 verification of the
// signing input. Prints verification / the sum of the parts at the end.
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.hpp"
#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "signer.hpp"
#include "signing/bootstrap.hpp"
#include "signing/envelope.hpp"

namespace {

using kv::json::Json;
constexpr std::uint64_t now = 1'800'000'000;

// A sing-box-like policy with many rules of domains, numbers and nested objects; `target` is the
// size of its compact text in bytes.
Json large_policy(std::size_t target) {
  Json rules = Json::array();
  Json policy{{"log", {{"level", "warn"}}},
              {"outbounds",
               Json::array({Json{
                   {"type", "hysteria2"}, {"tag", "company-proxy"}, {"server", "__NODE_HOST__"}, {"up_mbps", 50}}})},
              {"route", {{"final", "company-proxy"}, {"auto_detect_interface", true}}}};
  std::size_t size = kv::json::dump_compact(policy).size();
  for (std::size_t k = 0; size < target; ++k) {
    Json rule{{"domain_suffix", Json::array()},
              {"outbound", k % 3 ? "direct" : "company-proxy"},
              {"weight", 0.25 + static_cast<double>(k) / 7.0},
              {"priority", k}};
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
  std::string payload_text;  // the payload's JSON text, decoded
  Json signed_policy;
  std::string canonical_policy;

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
    payload_text = *kv::base64::decode_url(envelope["payload"].get<std::string>());
    signed_policy = value["policy"];
    canonical_policy = kv::json::canonical_json(signed_policy);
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

// The necessary parts, each on the same bytes the verification meets.
void BM_PartBase64(benchmark::State& state) {
  const auto& f = fixture();
  const Json value = *kv::json::parse(f.payload_text);
  const std::string& token = value["value"]["grant"].get_ref<const std::string&>();
  const std::string_view claims =
      std::string_view(token).substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  for (auto _ : state) {
    for (const char* member : {"protected", "payload", "signature"})
      benchmark::DoNotOptimize(kv::base64::decode_url(f.envelope[member].get_ref<const std::string&>()));
    benchmark::DoNotOptimize(kv::base64::decode_url(claims));
  }
}

void BM_PartStrictRead(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto value = kv::json::parse(f.payload_text);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload_text.size()));
}

void BM_PartCanonical(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kv::json::canonical_json(f.signed_policy));
}

void BM_PartSha256(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kv::sha256_hex(f.canonical_policy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.canonical_policy.size()));
}

void BM_PartEd25519(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    bool ok = kv::helper::ed25519_verify(f.verifier.public_key(), f.signing_input, f.signature);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.signing_input.size()));
}

// Each is allocator- and memory-bound and the host's speed drifts from one second to the next: each
// is repeated, all repetitions shuffled together, and the ratio taken of the medians.
constexpr int repetitions = 5;
const bool registered = [] {
  for (auto [name, run] :
       {std::pair{"BM_VerifyBootstrap", &BM_VerifyBootstrap}, std::pair{"BM_PartBase64", &BM_PartBase64},
        std::pair{"BM_PartStrictRead", &BM_PartStrictRead}, std::pair{"BM_PartCanonical", &BM_PartCanonical},
        std::pair{"BM_PartSha256", &BM_PartSha256}, std::pair{"BM_PartEd25519", &BM_PartEd25519}})
    benchmark::RegisterBenchmark(name, run)
        ->Repetitions(repetitions)
        ->DisplayAggregatesOnly()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  kv::bench::initialize_interleaved(argc, argv);
  kv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string repeated = "/repeats:" + std::to_string(repetitions);
  reporter.sum_ratio("verify a signed bootstrap (2 MiB) / its parts", "BM_VerifyBootstrap" + repeated,
                     {"BM_PartBase64" + repeated, "BM_PartStrictRead" + repeated, "BM_PartCanonical" + repeated,
                      "BM_PartSha256" + repeated, "BM_PartEd25519" + repeated},
                     kv::bench::at_most(1.2));
  benchmark::Shutdown();
}
