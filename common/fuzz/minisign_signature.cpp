// Fuzzes minisign signatures as the update facility receives them. First byte even: the rest is a
// ".minisig" text (and a public key text), checked against a fixed key and message. First byte
// odd: the rest is a trusted comment, a NUL and a message, signed here with the run's key in the
// legacy form; that signature must verify, for that message only, and give back its trusted
// comment, whatever the comment holds apart from line ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/minisign.hpp"
#include "signer.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

const kv::testing::Signer& signer() {
  static const kv::testing::Signer s = kv::testing::Signer::generate();
  return s;
}

const kv::minisign::PublicKey& key() {
  static const kv::minisign::PublicKey k = signer().minisign_key();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)kv::minisign::verify(key(), "package bytes", rest);
    (void)kv::minisign::parse_public_key(rest);
    return 0;
  }
  const auto split = std::min(rest.find('\0'), rest.size());
  const std::string_view comment = rest.substr(0, split);
  const std::string_view message = rest.substr(std::min(split + 1, rest.size()));
  const std::string text = signer().minisign_text(comment, message);
  const bool one_line = comment.find_first_of("\r\n") == std::string_view::npos;
  if (one_line) {
    require(kv::minisign::verify(key(), message, text).has_value());
    auto trusted = kv::minisign::trusted_comment(key(), text);
    require(trusted && *trusted == comment);
  }
  require(!kv::minisign::verify(key(), std::string(message) + "!", text));
  return 0;
}
