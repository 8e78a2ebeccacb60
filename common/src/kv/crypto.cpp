/*
 * Computes SHA-256 through OpenSSL, writes bytes as hexadecimal, and draws secrets and UUIDs from
 * the kernel. Both secret makers build on random_bytes and lower_hex, and hand on its error rather
 * than try another source. A stream has to be started, fed and finished in that order.
 */
#include "kv/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace kv {

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int size = 0;
  // Only fails when the library cannot allocate; there is no sensible digest to return then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Result<Sha256Stream> Sha256Stream::start() {
  std::unique_ptr<evp_md_ctx_st, Free> context(EVP_MD_CTX_new());
  // The context already has its owner here, so one that fails to initialise is still freed.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  return Sha256Stream(std::move(context));
}

void Sha256Stream::add(std::string_view piece) { EVP_DigestUpdate(context_.get(), piece.data(), piece.size()); }

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
  return digest;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, since a negative char would give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so it is called until the buffer is full.
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("operating system random source is unavailable");
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

Result<std::string> random_secret() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return lower_hex(*bytes);
}

Result<std::string> random_uuid() {
  // Six of the 128 bits are fixed below: 0xff in byte 6 becomes 0x4f, and in byte 8 becomes 0xbf.
  auto bytes = random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0f) | 0x40);
  (*bytes)[8] = static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3f) | 0x80);
  std::string text = lower_hex(*bytes);
  // Each position counts the hyphens already inserted: 13 is 12 digits and one hyphen.
  for (std::size_t at : {8u, 13u, 18u, 23u}) text.insert(at, 1, '-');
  return text;
}

}  // namespace kv
