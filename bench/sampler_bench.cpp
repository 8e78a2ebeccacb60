// The traffic sampler's CPU time per sample (read the controller's "GET /connections" reply, keep
// the managed outbound's connections, compute the rates) beside the strict JSON reader alone on
// the same body, with 1,000 and 10,000 connections, in the same run. Prints the ratios (of the
// medians of five repetitions) at the end.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.hpp"
#include "engine/live_traffic.hpp"
#include "engine/metrics.hpp"
#include "kv/json.hpp"

namespace {

// A body as the core writes it: two thirds of the connections through the managed outbound,
// with the metadata members a real controller reports.
std::string body(int connections, int round) {
  std::string text = R"({"downloadTotal":123456789,"uploadTotal":98765432,"connections":[)";
  for (int k = 0; k < connections; ++k) {
    if (k) text += ",";
    const bool managed = k % 3 != 0;
    text += R"({"id":"3f0c2a1e-8b7d-4c6e-9a5f-)" + std::to_string(100000000000 + k) + R"(",)";
    text += R"("metadata":{"network":"tcp","type":"Tun","sourceIP":"172.19.0.1","destinationIP":"203.0.113.)" +
            std::to_string(k % 250) + R"(","sourcePort":")" + std::to_string(40000 + k % 20000) +
            R"(","destinationPort":"443","host":"service-)" + std::to_string(k) + R"(.example.invalid"},)";
    text += R"("upload":)" + std::to_string(1000 * k + round * 17) + R"(,"download":)" +
            std::to_string(5000 * k + round * 91) + ",";
    text += R"("start":"2026-12-17T04:00:00.000000000Z","chains":)";
    text += managed ? R"(["company-proxy"],"rule":"final","rulePayload":""})"
                    : R"(["direct"],"rule":"domain_suffix","rulePayload":"example.invalid"})";
  }
  return text + "]}";
}

const std::string& reply(int connections, int round) {
  static std::map<std::pair<int, int>, std::string> replies;
  auto& text = replies[{connections, round}];
  if (text.empty()) text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body(connections, round);
  return text;
}

void SamplerSample(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const std::string* replies[] = {&reply(connections, 0), &reply(connections, 1)};
  kv::helper::TrafficTracker tracker;
  auto now = std::chrono::steady_clock::time_point{};
  std::size_t k = 0;
  for (auto _ : state) {
    auto counters = kv::helper::parse_connections_reply(*replies[k++ % 2], "company-proxy");
    if (!counters) state.SkipWithError(counters.error().message.c_str());
    now += std::chrono::seconds(1);
    auto traffic = tracker.update(std::move(*counters), now, 1'800'000'000);
    benchmark::DoNotOptimize(traffic);
  }
}

void StrictReader(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const std::string& text = reply(connections, 0);
  const std::string_view body = std::string_view(text).substr(text.find("\r\n\r\n") + 4);
  for (auto _ : state) {
    auto value = kv::json::parse(body);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Both sides are allocator-heavy and run at different moments of one process: on a busy machine a
// single measurement of each scatters by more than the goal's margin. Five repetitions of each, in
// random interleaved order (so neither side always meets the same moment), compared by medians.
BENCHMARK(SamplerSample)->Arg(1000)->Arg(10000)->Repetitions(5)->DisplayAggregatesOnly()->Unit(benchmark::kMillisecond);
BENCHMARK(StrictReader)->Arg(1000)->Arg(10000)->Repetitions(5)->DisplayAggregatesOnly()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kv::bench::initialize_interleaved(argc, argv);
  std::printf("reply: %zu bytes (1,000 connections), %zu bytes (10,000)\n", reply(1000, 0).size(),
              reply(10000, 0).size());
  kv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("traffic sample, 1,000 connections / strict reader", "SamplerSample/1000/repeats:5",
                 "StrictReader/1000/repeats:5", kv::bench::at_most(1.5));
  reporter.ratio("traffic sample, 10,000 connections / strict reader", "SamplerSample/10000/repeats:5",
                 "StrictReader/10000/repeats:5", kv::bench::at_most(1.5));
  benchmark::Shutdown();
}
