// Fuzzes the readers of the core controller's replies: the chunked-body decoder (never more than
// the limit, never more than it was given, and the inverse of chunking) and the reader of a whole
// "GET /connections" reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/metrics.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// `data` cut into chunks of `size` bytes (at least 1) with the chunked framing.
std::string chunked(std::string_view data, std::size_t size) {
  std::string out;
  char line[32];
  for (std::size_t at = 0; at < data.size(); at += size) {
    std::string_view piece = data.substr(at, size);
    std::snprintf(line, sizeof line, "%zX;x=y\r\n", piece.size());
    out.append(line).append(piece).append("\r\n");
  }
  return out + "0\r\nTrailer: z\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = kv::helper::decode_chunked_body(bytes)) {
    check(decoded->size() <= bytes.size());
    check(decoded->size() <= kv::helper::metrics_response_limit);
  }
  if (!bytes.empty()) {
    const std::size_t piece = 1 + static_cast<unsigned char>(bytes[0]) % 17;
    auto round_trip = kv::helper::decode_chunked_body(chunked(bytes, piece));
    check(round_trip.has_value() && *round_trip == bytes);
  }

  if (auto counters = kv::helper::parse_connections_reply(bytes, "company-proxy")) {
    check(counters->size() <= bytes.size());
  }
  return 0;
}
