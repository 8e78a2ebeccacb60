// Runtime releases as the tests make them: two small programs, the manifest for this build's
// platform and the release document signed with a test key (usually the test build's release key,
// whose public half the helper has built in).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "kv/crypto.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::testing {

// One release: its version and the bytes of its two programs.
struct Release {
  std::uint64_t version = 0;
  std::string helper;
  std::string core;
};

inline std::string shell(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// A program file of mode 0700.
inline void make_program(const std::filesystem::path& path, const std::string& text) {
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The manifest text of a release, expiring at `expires` (unix seconds).
inline std::string manifest_text(const Release& r, std::uint64_t expires) {
  kv::json::Json files = kv::json::Json::array();
  for (const auto& [name, bytes] : {std::pair{kv::helper::runtime_update::helper_asset, r.helper},
                                    std::pair{kv::helper::runtime_update::core_asset, r.core}}) {
    files.push_back(
        kv::json::Json{{"name", std::string(name)}, {"sha256", kv::sha256_hex(bytes)}, {"size", bytes.size()}});
  }
  return kv::json::dump_compact(kv::json::Json{{"expiresAt", expires},
                                               {"files", files},
                                               {"interfaceVersion", 2},
                                               {"platform", std::string(kv::settings::runtime_platform)},
                                               {"version", r.version}});
}

// The release document ("release.json") of a release signed with `key`.
inline kv::json::Json release_document(const Signer& key, const Release& r, std::uint64_t expires) {
  return key.release_envelope(manifest_text(r, expires));
}

// What staging leaves for a release under "runtime-update" of the configuration's state
// directory: "pending" with the signed document, both programs (mode 0700) and the policy digest
// of the state directory as it is now, and the status "ready".
inline void stage_pending(const kv::helper::Config& config, const Signer& key, const Release& r,
                          std::uint64_t expires) {
  namespace fs = std::filesystem;
  const fs::path updates = kv::helper::runtime_update::directory_of(config.stateDirectory);
  const fs::path pending = updates / "pending";
  ASSERT_TRUE(kv::helper::runtime_update::private_dir(pending));
  write_file(pending / "release.json", kv::json::dump_compact(release_document(key, r, expires)));
  make_program(pending / kv::helper::runtime_update::helper_asset, r.helper);
  make_program(pending / kv::helper::runtime_update::core_asset, r.core);
  auto policy = kv::helper::runtime_update::policy_digest(config.stateDirectory);
  ASSERT_TRUE(policy) << policy.error().message;
  write_file(pending / "policy.sha256", *policy);
  ASSERT_TRUE(kv::helper::runtime_update::record(config, kv::json::Json{{"state", "ready"}, {"version", r.version}}));
}

}  // namespace kv::testing
