// Fuzzes the release description the update endpoint answers. A "signature" given as an object
// {"comment": text} (at the top or in the target's platform entry) is replaced here by the Base64
// of a ".minisig" text with that trusted comment, signed with the run's key, so inputs get past
// the signature to the checks of its comment; any other value is taken as it is. A release that
// is offered must be newer than this build and carry the signature text it was judged by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/base64.hpp"
#include "kv/json.hpp"
#include "signer.hpp"
#include "updates/app_installer.hpp"

namespace {

constexpr std::string_view target = "linux-deb";

void require(bool holds) {
  if (!holds) std::abort();
}

const kv::testing::Signer& signer() {
  static const kv::testing::Signer s = kv::testing::Signer::generate();
  return s;
}

void sign_here(kv::json::Json& place) {
  if (!place.is_object()) return;
  auto signature = place.find("signature");
  if (signature == place.end() || !signature->is_object()) return;
  auto comment = signature->find("comment");
  if (comment == signature->end() || !comment->is_string()) return;
  *signature = kv::base64::encode_standard(signer().minisign_text(comment->get<std::string>(), "package bytes"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto description = kv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!description) return 0;
  sign_here(*description);
  if (description->is_object())
    if (auto platforms = description->find("platforms"); platforms != description->end() && platforms->is_object())
      if (auto entry = platforms->find(target); entry != platforms->end()) sign_here(*entry);
  const std::string body = kv::json::dump_compact(*description);
  auto judged = kv::client::app_installer::judge_release(signer().minisign_key(), body, std::string(target));
  if (judged && *judged) {
    require(kv::client::app_installer::remote_build_is_newer((*judged)->version));
    require(!(*judged)->signature_text.empty());
  }
  return 0;
}
