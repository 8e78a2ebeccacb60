// Stand-in signing authority of the access service and the release server, for tests and
// scripts/run. Never installed. Every signed document goes to standard output as compact JSON.
//   proxy-session-signer KEY-FILE NODE-ID GRANT-EXPIRY-UNIX-SECONDS
//       the signed bootstrap of the sample policy for one node, signed with the Ed25519 private key
//       of KEY-FILE (whose public half the helper under test trusts)
//   proxy-session-signer settings
//       {"downloadBase","runtimePlatform"}: the build settings the stand-ins serve releases under
//   proxy-session-signer release VERSION HELPER-FILE CORE-FILE
//       a runtime release document of the two program files, signed with this test build's release
//       key (a build given a release key has none: status 2)
//   proxy-session-signer deployment KEY-FILE NODE-ID RELEASE-FILE PROBE-URL DEVICE-ID TAG
//       a signed deployment for DEVICE-ID of the release document in RELEASE-FILE, with a proxy
//       session for NODE-ID, activated automatically, valid for 30 minutes; its ids and revision
//       are made from TAG, so the same TAG gives the same revision
// Status 0 with the document; 2 for a usage error or an unreadable key or file.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "sample_policy.hpp"
#include "signer.hpp"

namespace {

using kv::json::Json;
using kv::testing::Signer;

constexpr std::uint64_t grant_lifetime = 86400;

int refuse(const char* what) {
  std::fprintf(stderr, "proxy-session-signer: %s\n", what);
  return 2;
}

int print(const Json& document) {
  std::printf("%s\n", kv::json::dump_compact(document).c_str());
  return 0;
}

std::optional<std::uint64_t> number(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') return std::nullopt;
  return value;
}

Json session(const Signer& signer, const std::string& node, std::uint64_t expiry, std::string_view device = {}) {
  const auto value = kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), node, expiry, device);
  return signer.envelope("proxy-client-bootstrap", value);
}

int bootstrap_command(const std::vector<std::string>& args) {
  auto signer = Signer::from_private_key_file(args[0]);
  auto expiry = number(args[2]);
  if (!signer || !expiry) return refuse("unreadable key file or expiry");
  return print(session(*signer, args[1], *expiry));
}

int settings_command(const std::vector<std::string>&) {
  return print(Json{{"downloadBase", std::string(kv::settings::download_base)},
                    {"runtimePlatform", std::string(kv::settings::runtime_platform)}});
}

std::optional<Json> asset(const char* name, const std::string& path) {
  auto digest = kv::files::sha256_file_hex(path);
  auto bytes = kv::files::read_file(path);
  if (!digest || !bytes) return std::nullopt;
  return Json{{"name", name}, {"size", bytes->size()}, {"sha256", *digest}};
}

int release_command(const std::vector<std::string>& args) {
  auto version = number(args[0]);
  auto helper = asset("cn.kestrelvane.proxy-helper", args[1]);
  auto core = asset("sing-box", args[2]);
  if (!version || !helper || !core) return refuse("unreadable version or program file");
  auto signer = Signer::release_key();
  if (!signer) return refuse("this build was given a release key: it has no test release key to sign with");
  const Json manifest{{"version", *version},
                      {"platform", std::string(kv::settings::runtime_platform)},
                      {"interfaceVersion", 2},
                      {"expiresAt", kv::unix_time() + 7 * 86400},
                      {"files", Json::array({*helper, *core})}};
  return print(signer->release_envelope(kv::json::dump_compact(manifest)));
}

// The version inside a release document, or nullopt.
std::optional<std::uint64_t> release_version(const Json& release) {
  if (!release.is_object() || !release.contains("payload") || !release["payload"].is_string()) return std::nullopt;
  auto text = kv::base64::decode_standard(release["payload"].get<std::string>());
  if (!text) return std::nullopt;
  auto manifest = kv::json::parse(*text);
  if (!manifest || !manifest->is_object() || !manifest->contains("version")) return std::nullopt;
  const Json& version = (*manifest)["version"];
  if (!version.is_number_unsigned()) return std::nullopt;
  return version.get<std::uint64_t>();
}

int deployment_command(const std::vector<std::string>& args) {
  const std::string& key_file = args[0];
  const std::string& node = args[1];
  const std::string& release_file = args[2];
  const std::string& probe_url = args[3];
  const std::string& device = args[4];
  const std::string& tag = args[5];
  auto signer = Signer::from_private_key_file(key_file);
  auto text = kv::files::read_file(release_file);
  if (!signer || !text) return refuse("unreadable key or release file");
  auto release = kv::json::parse(*text);
  if (!release) return refuse("the release file is not JSON");
  auto version = release_version(*release);
  if (!version) return refuse("the release file holds no release manifest");
  const std::uint64_t now = kv::unix_time();
  Json value = kv::testing::deployment_value(*release, *version, now, tag);
  value["deviceId"] = device;
  value["probeUrl"] = probe_url;
  const auto bootstrap =
      kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), node, now + grant_lifetime, device);
  kv::testing::add_session(value, signer->envelope("proxy-client-bootstrap", bootstrap), bootstrap);
  return print(signer->deployment(value));
}

struct Command {
  std::string_view name;
  std::size_t arguments;
  int (*run)(const std::vector<std::string>&);
};

constexpr Command commands[] = {
    {"settings", 0, settings_command},
    {"release", 3, release_command},
    {"deployment", 6, deployment_command},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const Command* named = nullptr;
  for (const Command& command : commands) {
    if (!args.empty() && args[0] == command.name) named = &command;
  }
  if (named && args.size() == named->arguments + 1) {
    args.erase(args.begin());
    return named->run(args);
  }
  if (!named && args.size() == 3) return bootstrap_command(args);
  std::fprintf(stderr,
               "usage: proxy-session-signer KEY-FILE NODE-ID GRANT-EXPIRY-UNIX-SECONDS\n"
               "       proxy-session-signer settings\n"
               "       proxy-session-signer release VERSION HELPER-FILE CORE-FILE\n"
               "       proxy-session-signer deployment KEY-FILE NODE-ID RELEASE-FILE PROBE-URL DEVICE-ID TAG\n");
  return 2;
}
