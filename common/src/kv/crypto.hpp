// Digests, hexadecimal text and secrets from the operating system's random source.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kv/error.hpp"

struct evp_md_ctx_st;

namespace kv {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes handed over piece by piece (a file streamed, say). One thread at a time.
class Sha256Stream {
 public:
  // "SHA-256 is unavailable" when the library cannot set up a digest.
  static Result<Sha256Stream> start();
  void add(std::string_view piece);
  // The digest of every piece added; the stream is spent afterwards.
  Sha256 finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Sha256Stream(std::unique_ptr<evp_md_ctx_st, Free> context) : context_(std::move(context)) {}
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// Each byte as two lowercase hexadecimal digits, high half first; "" for no bytes.
std::string lower_hex(std::string_view bytes);
inline std::string lower_hex(const Sha256& digest) {
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// n bytes from the OS random source, or "operating system random source is unavailable".
Result<std::string> random_bytes(std::size_t n);
// 32 random bytes as 64 lowercase hexadecimal characters.
Result<std::string> random_secret();
// A random (version 4, RFC 4122 variant) UUID: 36 lowercase characters in the groups 8-4-4-4-12.
Result<std::string> random_uuid();

}  // namespace kv
