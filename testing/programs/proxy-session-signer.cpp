// Stand-in signing authority of proxy sessions for the stand-in access service: prints the signed
// bootstrap envelope of the sample policy for one node and grant expiry, signed with the Ed25519
// private key of a PEM file (whose public half the helper under test trusts). Never installed.
//   proxy-session-signer KEY-FILE NODE-ID GRANT-EXPIRY-UNIX-SECONDS
// Status 0 with the envelope on standard output; 2 for a usage error or an unreadable key.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kv/json.hpp"
#include "sample_policy.hpp"
#include "signer.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: proxy-session-signer KEY-FILE NODE-ID GRANT-EXPIRY-UNIX-SECONDS\n");
    return 2;
  }
  auto signer = kv::testing::Signer::from_private_key_file(argv[1]);
  char* end = nullptr;
  const unsigned long long expiry = std::strtoull(argv[3], &end, 10);
  if (!signer || end == argv[3] || *end != '\0') {
    std::fprintf(stderr, "proxy-session-signer: unreadable key file or expiry\n");
    return 2;
  }
  const auto value = kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), argv[2], expiry);
  std::printf("%s\n", kv::json::dump_compact(signer->envelope("proxy-client-bootstrap", value)).c_str());
  return 0;
}
