// Fuzzes signed deployments.
// First byte even: the rest is a deployment value's bytes, parsed and signed by the fuzzer's key, so
// the record reader, the field checks, the embedded runtime release and the session rules are
// reached. A "runtimeManifest" given as the manifest itself (an object without "signature") is
// signed here as a runtime release, and a "bootstrap" given as the bootstrap value as a bootstrap
// envelope, both with the same key, so inputs get past those signatures to the rules behind them;
// given as documents, they are taken as they are. First byte odd: the rest is a runtime-update
// value whose deployment status is projected onto a live engine, as every reply does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deployments/deployment.hpp"
#include "kv/json.hpp"
#include "signer.hpp"
#include "signing/envelope.hpp"

namespace {

const kv::testing::Signer& signer() {
  static const kv::testing::Signer s = kv::testing::Signer::generate();
  return s;
}

// The fuzzer's public key in a file of its own, removed when the run ends.
struct KeyFile {
  std::string path;
  KeyFile() {
    char pattern[] = "/tmp/deployment-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    path = pattern;
    if (!signer().write_public_key(path)) std::abort();
  }
  ~KeyFile() { ::unlink(path.c_str()); }
};

const kv::helper::Config& config() {
  static const KeyFile key_file;
  static const kv::helper::Config c = [] {
    kv::helper::Config made;
    made.signingPublicKeyFile = key_file.path;
    return made;
  }();
  return c;
}

// A member given as the value to sign rather than as a signed document.
bool unsigned_object(const kv::json::Json& value, std::string_view member) {
  auto it = value.find(member);
  return it != value.end() && it->is_object() && !it->contains("signature");
}

// Signs what the input gives unsigned, as described above.
void sign_embedded(kv::json::Json& deployment) {
  if (!deployment.is_object()) return;
  if (unsigned_object(deployment, "runtimeManifest"))
    deployment["runtimeManifest"] = signer().release_envelope(kv::json::dump_compact(deployment["runtimeManifest"]));
  if (unsigned_object(deployment, "bootstrap"))
    deployment["bootstrap"] = signer().envelope(kv::helper::kind_bootstrap, deployment["bootstrap"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = kv::json::parse(rest);
  if (!value) return 0;
  if (data[0] % 2 == 0) {
    sign_embedded(*value);
    const std::string key = signer().public_key_raw();
    (void)kv::helper::deployments::verify_with_release_key(config(), signer().deployment(*value), key,
                                                           [] { return std::uint64_t{1'900'000'000}; });
  } else {
    for (bool active : {false, true})
      kv::helper::deployments::project_connection_state(*value, active, !active, "node-a", std::nullopt);
  }
  return 0;
}
