/*
 * Keeps one administrator key per device id as a sealed file and uses it to print a public key
 * record or to sign a challenge. Printing goes through create_or_find_admin_key and so may create
 * the key, while signing loads an existing one and fails without it. Both reach the file through
 * admin_key_path, which makes the directory first, so even a lookup can change the disk. The
 * device id goes into the file name unchanged, so it must be validated before it arrives here.
 */
#include "admin_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"

namespace kv::enclave {
namespace {

// All four bounds are inclusive: 32 and 4096 sealed bytes pass, 31 and 4097 do not. The maxima are
// enforced while reading, the minima by the callers afterwards.
constexpr std::size_t sealed_minimum = 32;
constexpr std::size_t sealed_maximum = 4096;
constexpr std::size_t challenge_minimum = 64;
constexpr std::size_t challenge_maximum = 2048;

// The file's bytes, or nothing when it is not a regular file of at most `limit` bytes: a huge or
// endless file, a FIFO or a device is never read into memory nor waited on. A read failure
// carries the path.
Result<std::optional<std::string>> read_at_most(const std::string& path, std::size_t limit) {
  auto read = kv::files::read_bounded(path, limit);
  if (!read) return kv::fail(path + ": " + read.error().message);
  if (read->refused) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

}  // namespace

Result<std::string> admin_key_path(const Tool& tool, std::string_view device_id) {
  const std::string& directory = tool.admin_key_dir;
  if (auto made = platform::make_private_directory(directory); !made) return std::unexpected(made.error());
  return directory + "/" + std::string(device_id) + ".secure-enclave";
}

Result<std::optional<platform::PrivateKey>> load_admin_key(const Tool& tool, std::string_view device_id) {
  auto path = admin_key_path(tool, device_id);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  // Only ENOENT counts as "no key yet". Any other stat failure goes on to the read, so an
  // inaccessible file is not taken for a missing one and does not lead to a new key.
  if (stat(path->c_str(), &info) != 0 && errno == ENOENT) return std::optional<platform::PrivateKey>();
  auto sealed = read_at_most(*path, sealed_maximum);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed || (*sealed)->size() < sealed_minimum) return kv::fail("invalid Secure Enclave sealed key reference");
  auto key = tool.store.open_sealed_key(**sealed);
  if (!key) return std::unexpected(key.error());
  return std::optional<platform::PrivateKey>(std::move(*key));
}

Result<platform::PrivateKey> create_or_find_admin_key(const Tool& tool, std::string_view device_id) {
  auto existing = load_admin_key(tool, device_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  auto created = tool.store.create_sealed_key(platform::KeyAccess::UserPresence);
  if (!created) return std::unexpected(created.error());
  auto path = admin_key_path(tool, device_id);
  if (!path) return std::unexpected(path.error());
  // Created exclusively: runs at the same moment agree on the one key that was stored first.
  auto stored = kv::files::create_private_exclusive(*path, created->sealed);
  if (!stored) return kv::fail(*path + ": " + stored.error().message);
  // False means that the file already existed. The key created above is then dropped and the
  // stored one is loaded, so that later signatures match the public key printed here.
  if (!*stored) {
    auto first = load_admin_key(tool, device_id);
    if (!first) return std::unexpected(first.error());
    if (!*first) return kv::fail("administrator Secure Enclave key does not exist");
    return std::move(**first);
  }
  if (chmod(path->c_str(), 0600) != 0) {
    return kv::fail("cannot set permissions of " + *path + ": " + kv::files::os_error_text(errno));
  }
  return std::move(created->key);
}

Result<std::string> print_admin_public_key(const Tool& tool, std::string_view device_id) {
  auto key = create_or_find_admin_key(tool, device_id);
  if (!key) return std::unexpected(key.error());
  const auto point = key->public_point();
  // An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 = 65
  // bytes.
  if (!point || point->size() != 65 || (*point)[0] != '\x04') {
    return kv::fail("unexpected administrator public key format");
  }
  const kv::json::Json record = {
      {"biometryPolicy", "currentSet"},
      {"deviceId", std::string(device_id)},
      {"hardware", "SecureEnclave"},
      {"keyType", "P-256"},
      {"publicKey", kv::base64::encode_url(*point)},
  };
  return kv::json::dump_compact(record) + "\n";
}

Result<std::string> sign_admin_challenge(const Tool& tool, std::string_view device_id,
                                         const std::string& challenge_path) {
  auto challenge = read_at_most(challenge_path, challenge_maximum);
  if (!challenge) return std::unexpected(challenge.error());
  // The challenge is checked before the key is loaded, so a bad one fails without the key being
  // opened or asked to sign.
  if (!*challenge || (*challenge)->size() < challenge_minimum) return kv::fail("invalid administrator challenge");
  const platform::AuthContext context{std::string(admin_prompt_reason)};
  auto key = load_admin_key(tool, device_id);
  if (!key) return std::unexpected(key.error());
  if (!*key) return kv::fail("administrator Secure Enclave key does not exist");
  auto signature = tool.store.sign(**key, **challenge, &context);
  if (!signature) return std::unexpected(signature.error());
  return kv::base64::encode_url(*signature) + "\n";
}

}  // namespace kv::enclave
