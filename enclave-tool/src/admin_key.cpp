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

constexpr std::size_t sealedMinimum = 32;
constexpr std::size_t sealedMaximum = 4096;
constexpr std::size_t challengeMinimum = 64;
constexpr std::size_t challengeMaximum = 2048;

// The file's bytes, or nothing when it is not a regular file of at most `limit` bytes: a huge or
// endless file, a FIFO or a device is never read into memory nor waited on. A read failure
// carries the path.
Result<std::optional<std::string>> readAtMost(const std::string& path, std::size_t limit) {
  auto read = kv::files::read_bounded(path, limit);
  if (!read) return kv::fail(path + ": " + read.error().message);
  if (read->refused) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

}  // namespace

std::string base64Url(std::string_view bytes) { return kv::base64::encode_url(bytes); }

Result<std::string> adminKeyURL(const Tool& tool, std::string_view deviceId) {
  const std::string& directory = tool.admin_key_dir;
  if (auto made = platform::make_private_directory(directory); !made) return std::unexpected(made.error());
  return directory + "/" + std::string(deviceId) + ".secure-enclave";
}

Result<std::optional<platform::PrivateKey>> loadAdminKey(const Tool& tool, std::string_view deviceId) {
  auto path = adminKeyURL(tool, deviceId);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  if (stat(path->c_str(), &info) != 0 && errno == ENOENT) return std::optional<platform::PrivateKey>();
  auto sealed = readAtMost(*path, sealedMaximum);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed || (*sealed)->size() < sealedMinimum) return kv::fail("invalid Secure Enclave sealed key reference");
  auto key = tool.store.open_sealed_key(**sealed);
  if (!key) return std::unexpected(key.error());
  return std::optional<platform::PrivateKey>(std::move(*key));
}

Result<platform::PrivateKey> createOrFindAdminKey(const Tool& tool, std::string_view deviceId) {
  auto existing = loadAdminKey(tool, deviceId);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  auto created = tool.store.create_sealed_key(platform::KeyAccess::UserPresence);
  if (!created) return std::unexpected(created.error());
  auto path = adminKeyURL(tool, deviceId);
  if (!path) return std::unexpected(path.error());
  // Created exclusively: runs at the same moment agree on the one key that was stored first.
  auto stored = kv::files::create_private_exclusive(*path, created->sealed);
  if (!stored) return kv::fail(*path + ": " + stored.error().message);
  if (!*stored) {
    auto first = loadAdminKey(tool, deviceId);
    if (!first) return std::unexpected(first.error());
    if (!*first) return kv::fail("administrator Secure Enclave key does not exist");
    return std::move(**first);
  }
  if (chmod(path->c_str(), 0600) != 0) {
    return kv::fail("cannot set permissions of " + *path + ": " + kv::files::os_error_text(errno));
  }
  return std::move(created->key);
}

Result<std::string> printAdminPublicKey(const Tool& tool, std::string_view deviceId) {
  auto key = createOrFindAdminKey(tool, deviceId);
  if (!key) return std::unexpected(key.error());
  const auto point = key->public_point();
  if (!point || point->size() != 65 || (*point)[0] != '\x04') {
    return kv::fail("unexpected administrator public key format");
  }
  const kv::json::Json record = {
      {"biometryPolicy", "currentSet"},
      {"deviceId", std::string(deviceId)},
      {"hardware", "SecureEnclave"},
      {"keyType", "P-256"},
      {"publicKey", base64Url(*point)},
  };
  return kv::json::dump_compact(record) + "\n";
}

Result<std::string> signAdminChallenge(const Tool& tool, std::string_view deviceId,
                                       const std::string& challengePath) {
  auto challenge = readAtMost(challengePath, challengeMaximum);
  if (!challenge) return std::unexpected(challenge.error());
  if (!*challenge || (*challenge)->size() < challengeMinimum) return kv::fail("invalid administrator challenge");
  const platform::AuthContext context{std::string(adminPromptReason)};
  auto key = loadAdminKey(tool, deviceId);
  if (!key) return std::unexpected(key.error());
  if (!*key) return kv::fail("administrator Secure Enclave key does not exist");
  auto signature = tool.store.sign(**key, **challenge, &context);
  if (!signature) return std::unexpected(signature.error());
  return base64Url(*signature) + "\n";
}

}  // namespace kv::enclave
