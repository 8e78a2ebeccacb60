// The strict reader and canonical_json against nlohmann's own parse and dump, on one generated
// policy-like document of about 1 MiB, in the same run. Prints the time ratios at the end.
#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.hpp"
#include "kv/json.hpp"

namespace {

// A small deterministic generator, so every run measures the same document.
class Generator {
 public:
  std::uint32_t next() {
    // The multiply and add wrap modulo 2^64 by design. The shift keeps only the top 31 bits,
    // because the low bits of such a generator repeat after short periods.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1; n must not be zero.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
  std::string word(std::size_t length) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
    std::string out;
    // The subtracted 1 leaves out the array's terminating NUL, so the index runs over the 37 real
    // characters, 0 to 36.
    for (std::size_t k = 0; k < length; ++k) out.push_back(letters[below(sizeof letters - 1)]);
    return out;
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

kv::json::Json rule(Generator& g, int index) {
  static const char* const labels[] = {"办公网络", "研发环境", "Zürich Büro", "東京オフィス", "réseau interne"};
  kv::json::Json r = kv::json::Json::object();
  kv::json::Json domains = kv::json::Json::array();
  // The count is drawn once, in the initializer, so the bound stays fixed while the body draws
  // more numbers: 8 to 31 suffixes.
  for (std::uint32_t k = 0, n = 8 + g.below(24); k < n; ++k)
    domains.push_back(g.word(4 + g.below(10)) + "." + g.word(3 + g.below(6)) + ".example.invalid");
  r["domain_suffix"] = std::move(domains);
  kv::json::Json cidrs = kv::json::Json::array();
  // Zero to five entries, so some rules carry an empty array; prefix lengths run from 8 to 24.
  for (std::uint32_t k = 0, n = g.below(6); k < n; ++k)
    cidrs.push_back(std::to_string(10 + g.below(200)) + "." + std::to_string(g.below(256)) + ".0.0/" +
                    std::to_string(8 + g.below(17)));
  r["ip_cidr"] = std::move(cidrs);
  r["port"] = kv::json::Json::array({443, 80, 8000 + g.below(1000)});
  r["outbound"] = index % 3 == 0 ? "direct" : "proxy-" + std::to_string(g.below(5));
  r["invert"] = index % 7 == 0;
  r["label"] = labels[g.below(5)];
  // Dividing by 997 gives mostly long fractions (1 / 997 = 0.001003...), so number reading and
  // printing get real work.
  r["weight"] = g.below(10000) / 997.0;
  // The cast comes before the minus: negating the unsigned 5 itself would give 4294967291 instead
  // of -5.
  r["priority"] = -static_cast<std::int64_t>(g.below(100));
  r["meta"] = {{"created", 1'700'000'000 + g.below(10'000'000)},
               {"ratio", g.below(1000) * 1e-7},
               {"note", "rule \"" + std::to_string(index) + "\"\twith\\escapes\n"},
               {"enabled", nullptr}};
  return r;
}

// Built on the first call and kept, so both parse benchmarks read the very same bytes.
const std::string& document_text() {
  static const std::string text = [] {
    Generator g;
    kv::json::Json doc = kv::json::Json::object();
    doc["schemaVersion"] = 3;
    doc["log"] = {{"level", "warn"}, {"timestamp", true}};
    doc["route"] = {{"rules", kv::json::Json::array()}, {"final", "proxy-0"}, {"auto_detect_interface", true}};
    auto& rules = doc["route"]["rules"];
    // Each size check prints the whole document again, so rules are added 32 at a time between
    // checks. The loop ends at the first size of 1,032,192 bytes or more, and index runs on across
    // the batches.
    for (int index = 0; kv::json::dump_pretty(doc).size() < 1024 * 1024 - 16 * 1024;) {
      for (int k = 0; k < 32; ++k, ++index) rules.push_back(rule(g, index));
    }
    doc["dns"] = {
        {"servers", {{{"tag", "remote"}, {"address", "tls://1.1.1.1"}}, {{"tag", "local"}, {"address", "local"}}}},
        {"strategy", "ipv4_only"}};
    // Pretty text: the reader also meets white space, as in files written by people.
    return kv::json::dump_pretty(doc);
  }();
  return text;
}

const kv::json::Json& document_value() {
  // Parsed once from the shared text, so both writers serialize the same value; changes to the
  // generated document must keep it acceptable to the strict reader.
  static const kv::json::Json value = *kv::json::parse(document_text());
  return value;
}

void KvParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    // Declared inside the loop, so freeing the parsed tree is timed too, as it is in
    // NlohmannParse.
    auto value = kv::json::parse(text);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void NlohmannParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    // Needs no error check, as this parse throws on bad input.
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void KvCanonical(benchmark::State& state) {
  const auto& value = document_value();
  for (auto _ : state) {
    std::string text = kv::json::canonical_json(value);
    benchmark::DoNotOptimize(text);
  }
}

void NlohmannDump(benchmark::State& state) {
  const auto& value = document_value();
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}

// The function names become the benchmark names that main passes to the reporter, so a rename must
// be made in both places.
BENCHMARK(KvParse)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(KvCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Besides printing the size, this call builds the document before any benchmark starts.
  std::printf("document: %zu bytes\n", document_text().size());
  kv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios need the results of both named benchmarks, so they come after the run.
  reporter.ratio("strict JSON reader (1 MiB) / nlohmann parse", "KvParse", "NlohmannParse", kv::bench::at_most(1.5));
  reporter.ratio("canonical_json (1 MiB) / nlohmann dump", "KvCanonical", "NlohmannDump", kv::bench::at_most(1.0));
  benchmark::Shutdown();
}
