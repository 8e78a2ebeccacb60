// The release document and its verification, file digests, the asset check and the built-in
// runtime version (declared in runtime_update/runtime_release.hpp).
#include "runtime_update/runtime_release.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/build_info.hpp"
#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/settings.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"
#include "signing/envelope.hpp"

namespace kv::helper::runtime_update {
namespace {

// A key that is not exactly 32 bytes long counts as a failed signature; the length test also keeps
// the copy within both buffers.
bool signature_verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::array<unsigned char, 32> key{};
  if (public_key.size() != key.size()) return false;
  std::memcpy(key.data(), public_key.data(), key.size());
  return ed25519_verify(key, message, signature);
}

// Exactly one entry of `name`, within the signed bounds.
Result<void> check_asset(const Manifest& manifest, std::string_view name) {
  const auto count =
      std::count_if(manifest.files.begin(), manifest.files.end(), [&](const Asset& a) { return a.name == name; });
  // Refuses a missing name as well as a duplicate. As verify also demands exactly two files, one
  // match for each of two different names leaves no room for an extra entry.
  if (count != 1) return fail("runtime release file set mismatch");
  const Asset& asset =
      *std::find_if(manifest.files.begin(), manifest.files.end(), [&](const Asset& a) { return a.name == name; });
  const bool size_ok = asset.size >= 1 && asset.size <= max_asset_bytes;
  const bool digest_ok =
      asset.sha256.size() == 64 && std::all_of(asset.sha256.begin(), asset.sha256.end(), is_hex_digit);
  if (!size_ok || !digest_ok) return fail("invalid runtime asset bounds");
  return {};
}

}  // namespace

// The order matters: the size limit applies before any parsing, and the signature is checked over
// the decoded payload bytes before those same bytes are read as a manifest. No manifest field is
// therefore used until its signature has passed.
Result<Manifest> verify(std::string_view envelope, std::string_view public_key, std::uint64_t minimum,
                        std::uint64_t now) {
  if (envelope.size() > max_envelope_bytes) return fail("runtime manifest too large");
  auto document = kv::json::read_text<Envelope>(envelope);
  if (!document) return std::unexpected(document.error());
  auto payload = kv::base64::decode_standard(document->payload);
  if (!payload) return std::unexpected(payload.error());
  auto signature = kv::base64::decode_standard(document->signature);
  if (!signature) return std::unexpected(signature.error());
  if (!signature_verifies(public_key, *payload, *signature)) return fail("invalid runtime release signature");

  auto manifest = kv::json::read_text<Manifest>(*payload);
  if (!manifest) return std::unexpected(manifest.error());
  // Both comparisons are strict: with a minimum of 7, version 7 is refused and 8 accepted, and a
  // release expiring exactly at `now` is already expired.
  const bool acceptable = manifest->platform == kv::settings::runtime_platform &&
                          manifest->interfaceVersion == interface_version && manifest->version > minimum &&
                          manifest->expiresAt > now && manifest->files.size() == 2;
  if (!acceptable) return fail("runtime release is expired, incompatible or not newer");
  for (std::string_view name : names()) {
    if (auto checked = check_asset(*manifest, name); !checked) return std::unexpected(checked.error());
  }
  return manifest;
}

// Each pair of digits makes one byte: "0aff" gives 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255.
// Surrounding white space is trimmed first. Key length is not checked here; empty text gives an
// empty key, which signature_verifies then rejects.
Result<std::string> decode_public_key(std::string_view text) {
  text = kv::utf8::trim(text);
  std::string key;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const int high = hex_value(text[at]);
    // An odd number of digits leaves the last one without a partner; -1 makes that fail like an
    // invalid digit.
    const int low = at + 1 < text.size() ? hex_value(text[at + 1]) : -1;
    if (high < 0 || low < 0) return fail("invalid hexadecimal digit pair in the release public key");
    key.push_back(static_cast<char>(high * 16 + low));
  }
  return key;
}

Result<std::string> public_key() { return decode_public_key(kv::settings::release_public_key); }

Result<std::string> digest(const fs::path& path) { return kv::files::sha256_file_hex(path.string()); }

std::array<std::string_view, 2> names() { return {helper_asset, core_asset}; }

// Stops at the first asset that does not match; an empty list succeeds. Names are joined to the
// directory as given, so pass the assets of a manifest that verify has accepted, where they are
// limited to the two known names.
Result<void> checked_files(const fs::path& directory, const std::vector<Asset>& assets) {
  for (const Asset& asset : assets) {
    const fs::path path = directory / asset.name;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link fails the regular-file test even when
    // its target would match.
    if (::lstat(path.c_str(), &info) != 0) return kv::files::os_failure(errno);
    // Comparing the size first spares hashing a file that cannot match.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != asset.size) {
      return fail("runtime asset checksum mismatch");
    }
    auto text = digest(path);
    if (!text) return std::unexpected(text.error());
    if (*text != asset.sha256) return fail("runtime asset checksum mismatch");
  }
  return {};
}

std::uint64_t seed_version() {
  // The document is part of the build and always holds the number (a unit test guards it); 0 would
  // make every installed runtime count as newer than this program, the safe side.
  static const std::uint64_t version = [] {
    // Runs once, on the first call, and later calls reuse the number; C++ makes this
    // initialisation thread-safe.
    auto info = kv::json::parse(build_information());
    if (!info || !info->is_object()) return std::uint64_t{0};
    auto it = info->find("runtimeVersion");
    // A negative number, a fraction or a number written as a string also gives 0.
    if (it == info->end() || !it->is_number_unsigned()) return std::uint64_t{0};
    return it->get<std::uint64_t>();
  }();
  return version;
}

}  // namespace kv::helper::runtime_update
