// Fuzzes minisign signatures as the update facility receives them. First byte even: the rest is a
// ".minisig" text (and a public key text), checked against a fixed key and message. First byte
// odd: the rest is a trusted comment, a NUL and a message, signed here with the run's key in the
// legacy form; that signature must verify, for that message only, whatever the comment holds
// apart from line ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/base64.hpp"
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
  static const kv::minisign::PublicKey k = [] {
    kv::minisign::PublicKey made;
    made.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string raw = signer().public_key_raw();
    std::copy(raw.begin(), raw.end(), made.key.begin());
    return made;
  }();
  return k;
}

std::string signature_text(std::string_view comment, std::string_view message) {
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key().key_id.data()), key().key_id.size());
  const std::string signature = signer().sign(message);
  line += signature;
  const std::string global = signer().sign(signature + std::string(comment));
  return "untrusted comment: signature from the fuzzer\n" + kv::base64::encode_standard(line) + "\ntrusted comment: " +
         std::string(comment) + "\n" + kv::base64::encode_standard(global) + "\n";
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
  const std::string text = signature_text(comment, message);
  const bool one_line = comment.find_first_of("\r\n") == std::string_view::npos;
  if (one_line) require(kv::minisign::verify(key(), message, text).has_value());
  require(!kv::minisign::verify(key(), std::string(message) + "!", text));
  return 0;
}
