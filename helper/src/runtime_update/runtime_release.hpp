// Runtime releases: a new helper program and a new sing-box, signed with the built-in release key.
// The release document (the envelope, its manifest and assets) and its verification, file
// digests, the asset check and the built-in runtime version. Pure functions apart from reading
// files; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kv/error.hpp"
#include "kv/json_record.hpp"

namespace kv::helper::runtime_update {

namespace fs = std::filesystem;

// The two program files of a release, in the order callers take them (helper, then core).
inline constexpr std::string_view helper_asset = "cn.kestrelvane.proxy-helper";
inline constexpr std::string_view core_asset = "sing-box";

inline constexpr std::size_t max_envelope_bytes = 16384;
inline constexpr std::uint64_t max_asset_bytes = 201326592;  // 192 MiB
inline constexpr std::uint64_t interface_version = 2;

// The release document: "release.json", and a signed deployment's `runtimeManifest`.
struct Envelope {
  std::string payload;    // standard Base64 of the manifest's JSON bytes
  std::string signature;  // standard Base64 of the Ed25519 signature over the decoded payload

  static constexpr std::string_view json_name = "Envelope";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("payload", &Envelope::payload),
                      kv::json::required("signature", &Envelope::signature)};
  }
};

struct Asset {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;

  static constexpr std::string_view json_name = "Asset";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("name", &Asset::name), kv::json::required("size", &Asset::size),
                      kv::json::required("sha256", &Asset::sha256)};
  }
  bool operator==(const Asset&) const = default;
};

struct Manifest {
  std::uint64_t version = 0;
  std::string platform;
  std::uint64_t interfaceVersion = 0;
  std::uint64_t expiresAt = 0;
  std::vector<Asset> files;

  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields() {
    return std::tuple{
        kv::json::required("version", &Manifest::version), kv::json::required("platform", &Manifest::platform),
        kv::json::required("interfaceVersion", &Manifest::interfaceVersion),
        kv::json::required("expiresAt", &Manifest::expiresAt), kv::json::required("files", &Manifest::files)};
  }
  bool operator==(const Manifest&) const = default;
};

// The manifest of an acceptable release document, or the first refusal. The release must be newer
// than `minimum` and unexpired at `now` (unix seconds); `public_key` is the 32 raw key bytes.
Result<Manifest> verify(std::string_view envelope, std::string_view public_key, std::uint64_t minimum,
                        std::uint64_t now);

// The built-in release key's 32 bytes (no bytes when the build has none, which no release verifies).
Result<std::string> public_key();
// Hexadecimal key text to bytes: white space at both ends trimmed, digits taken two at a time.
Result<std::string> decode_public_key(std::string_view text);

// Digest text (64 lowercase hex digits) of a file's contents, streamed; symbolic links followed.
Result<std::string> digest(const fs::path& path);

// The two runtime asset names: helper, then core.
std::array<std::string_view, 2> names();

// Each asset must be a regular file (not a symbolic link) in `directory` under its name, with the
// signed size and digest; the first failure is returned.
Result<void> checked_files(const fs::path& directory, const std::vector<Asset>& assets);

// The runtime version this program was built as (`runtimeVersion` of the build information).
std::uint64_t seed_version();

}  // namespace kv::helper::runtime_update
