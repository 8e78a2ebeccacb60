/*
 * Runs the shared round-trip property on the unpadded URL-safe codec.
 */
#include "base64_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::base64_round_trip(data, size, kv::base64::decode_url, kv::base64::encode_url);
  return 0;
}
