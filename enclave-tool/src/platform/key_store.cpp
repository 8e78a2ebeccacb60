/*
 * Keeps P-256 private keys, certificates and one 32-byte store key as files below a single
 * directory, and signs with the keys. A new key is generated in memory, exported as DER and sealed
 * with AES-256-GCM under the store key; the result goes into a key file or back to the caller as a
 * sealed reference. Opening runs the same path backwards, and a blob opens only with the store
 * key, account and binding it was sealed with. Separate runs coordinate through exclusive file
 * creation alone, so the store key has to exist before anything sealed with it is written.
 */
#include "platform/key_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "kv/crypto.hpp"
#include "kv/files.hpp"

namespace kv::enclave::platform {
namespace {

constexpr std::string_view seal_magic = "KVSK";
// unseal refuses every other value, so raising this makes existing key files and sealed references
// unopenable unless unseal also learns to read the old format.
constexpr unsigned char seal_version = 1;
// aes_gcm never sets a nonce length, so this has to stay at 12, the length OpenSSL assumes for
// GCM.
constexpr std::size_t nonce_size = 12;
constexpr std::size_t gcm_tag_size = 16;
// Magic, one version byte and one access byte: 4 + 1 + 1 = 6. seal writes them in this order and
// unseal reads them at the same offsets.
constexpr std::size_t header_size = seal_magic.size() + 2;
// Differs from the "key:<hex tag>" binding of stored keys, so a key file does not open as a sealed
// reference, nor a reference as a key file.
constexpr std::string_view sealed_reference_binding = "sealed-reference";
constexpr std::string_view sealed_marker = "sealed-references";

// Reports the earliest queued OpenSSL error and empties the queue, so that leftovers do not show
// up in the message of a later, unrelated failure. With nothing queued the text is just `what`.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

std::string os_error(std::string_view what, const std::string& path, int error_number) {
  return std::string(what) + " " + path + ": " + kv::files::os_error_text(error_number);
}

// Freeing the context also clears the key state OpenSSL keeps in it, whichever way aes_gcm
// returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Wipes the plaintext key material it holds when it goes out of scope.
struct SecretBytes {
  std::string bytes;
  // Declaring a destructor leaves the type without an implicit move, so passing a SecretBytes on
  // copies the string, and each copy is wiped by its own destructor.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The additional data every wrap is bound to: its header, the account and what the blob is for,
// so a blob moved to another account, tag or use does not open.
std::string additional_data(std::string_view header, uid_t uid, std::string_view binding) {
  std::string aad = "kestrelvane-key-store";
  aad += '\0';
  aad += header;
  // The account id goes in as four bytes, highest first: 1000 becomes 00 00 03 E8. Header and id
  // have fixed lengths and the binding comes last, so two different inputs cannot run together
  // into the same bytes.
  for (int shift = 24; shift >= 0; shift -= 8) aad += static_cast<char>((uid >> shift) & 0xFF);
  aad += binding;
  return aad;
}

// Works in both directions: when encrypting, `tag` is filled in; when decrypting, it must already
// hold the expected tag. It may not be null.
Result<std::string> aes_gcm(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad,
                            std::string_view input, std::string* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kv::fail(openssl_error("cannot create a cipher context"));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* nonce_bytes = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key_bytes, nonce_bytes, encrypt ? 1 : 0, nullptr) != 1) {
    return kv::fail(openssl_error("cannot start AES-256-GCM"));
  }
  int length = 0;
  // A null output pointer tells OpenSSL that these bytes are only authenticated, not encrypted.
  // This has to come before the input is processed.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                       static_cast<int>(aad.size())) != 1) {
    return kv::fail(openssl_error("cannot bind the key wrap"));
  }
  // GCM adds no padding, so the output is exactly as long as the input and the tag travels
  // separately.
  std::string output(input.size(), '\0');
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) != 1) {
    OPENSSL_cleanse(output.data(), output.size());
    return kv::fail(openssl_error("cannot wrap the key"));
  }
  // The expected tag must be set before the final call, because that call does the comparison.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag->size()), tag->data()) != 1) {
    OPENSSL_cleanse(output.data(), output.size());
    return kv::fail(openssl_error("cannot check the key wrap"));
  }
  int final_length = 0;
  // Decrypted bytes count as genuine only once this succeeds; until then they are unverified and
  // are wiped on failure. A wrong store key, account, binding or header and a changed byte all end
  // here with the same message.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(output.data()) + length, &final_length) != 1) {
    OPENSSL_cleanse(output.data(), output.size());
    ERR_clear_error();
    return kv::fail("the key cannot be opened by this account");
  }
  // The tag exists only after the final call, so it cannot be fetched earlier.
  if (encrypt) {
    tag->assign(gcm_tag_size, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(gcm_tag_size), tag->data()) != 1) {
      return kv::fail(openssl_error("cannot finish the key wrap"));
    }
  }
  return output;
}

Result<SecretBytes> private_key_der(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself. It holds the key in the
  // clear, so it is wiped as it is freed, after the copy.
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return kv::fail(openssl_error("cannot export the private key"));
  SecretBytes out{std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length))};
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

Result<EvpKey> private_key_from_der(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EvpKey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  // The decoder also accepts other kinds of key, such as RSA, so the kind is checked separately.
  // In that case no OpenSSL error is queued and the message stands alone.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
    return kv::fail(openssl_error("the stored private key is not an EC key"));
  }
  return key;
}

// Creates a file that must not exist yet, completely or not at all; false when one was there.
Result<bool> write_new_file(const std::string& path, std::string_view bytes) {
  auto created = kv::files::create_private_exclusive(path, bytes);
  if (!created) return kv::fail("cannot write " + path + ": " + created.error().message);
  return created;
}

// Key files are small; anything at their names that is not is not one of ours.
constexpr std::size_t max_key_file_bytes = 64 * 1024;

Result<std::string> read_key_file(const std::string& path) {
  return kv::files::read_regular_file(path, max_key_file_bytes, kv::files::Links::Refuse);
}

// Each byte of a name as two lowercase hex digits: tags and labels become safe file names.
std::string file_name_of(std::string_view text) { return kv::lower_hex(text); }

}  // namespace

// --- keys -----------------------------------------------------------------------------------------

PrivateKey::PrivateKey(EvpKey key, KeyAccess access, std::string token)
    : key_(std::move(key)), access_(access), token_(std::move(token)) {}

std::optional<std::string> PrivateKey::public_point() const { return ec_public_point(key_.get()); }

// The key lives only in memory until the caller seals it.
Result<EvpKey> generate_p256_key() {
  EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return kv::fail(openssl_error("cannot create a P-256 key"));
  return key;
}

// Takes the message itself, not its digest, since OpenSSL does the hashing.
Result<std::string> ecdsa_sha256_sign(const EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, const_cast<EVP_PKEY*>(key), nullptr) != 1) {
    return kv::fail(openssl_error("cannot start the signature"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = 0;
  // Without an output buffer this only asks for the largest possible signature length.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    return kv::fail(openssl_error("cannot sign"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, message.size()) !=
      1) {
    return kv::fail(openssl_error("cannot sign"));
  }
  // A DER signature varies in length because its two integers do, so the string is cut to what was
  // really written.
  signature.resize(length);
  return signature;
}

// Asks for the length first and then fetches the bytes; an uncompressed P-256 point has 1 + 32 +
// 32 = 65. Failures give none and clear the OpenSSL queue, as no message is made from them.
std::optional<std::string> ec_public_point(const EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return std::nullopt;
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string point(length, '\0');
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(point.data()),
                                      length, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  point.resize(length);
  return point;
}

// --- the file-backed store ------------------------------------------------------------------------

FileKeyStore::FileKeyStore(std::string directory, uid_t uid, UserPresence& presence)
    : directory_(std::move(directory)), uid_(uid), presence_(presence) {}

Result<bool> FileKeyStore::holds_wrapped_keys() const {
  struct stat info {};
  // Sealed references leave no file under "keys", so this marker is the one trace of them. Only
  // its presence matters; its content is empty.
  if (lstat((directory_ + "/" + std::string(sealed_marker)).c_str(), &info) == 0) return true;
  const std::string keys = directory_ + "/keys";
  DIR* listing = opendir(keys.c_str());
  if (listing == nullptr) {
    // No "keys" directory means no key was ever stored. Other failures are reported, because
    // answering false would let store_key make a new store key over keys that may exist.
    if (errno == ENOENT) return false;
    return kv::fail(os_error("cannot list", keys, errno));
  }
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    // The length test leaves out a file called just ".key", which has no tag part. The name alone
    // counts; the file is not opened.
    if (name.size() > 4 && name.ends_with(".key")) found = true;
  }
  closedir(listing);
  return found;
}

// Returns the 32-byte wrapping key, making it only for CreateIfNone and only when nothing sealed
// is found. The store directory is created or tightened first, even when a key is merely opened.
Result<std::string> FileKeyStore::store_key(StoreKey use) {
  auto directory = make_private_directory(directory_);
  if (!directory) return std::unexpected(directory.error());
  const std::string path = directory_ + "/store.key";
  // The second round is for a run that saw no store key and then found that another run had just
  // made one; it reads that file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
      // lstat does not follow links, so a symbolic link fails this test too. A file of the wrong
      // kind or size is reported and left in place, since replacing it would strand the keys
      // wrapped with it.
      if (!S_ISREG(info.st_mode) || info.st_size != 32) return kv::fail("key store key is damaged: " + path);
      auto key = kv::files::read_regular_file(path, 32, kv::files::Links::Refuse);
      if (!key || key->size() != 32) return kv::fail("key store key is damaged: " + path);
      return key;
    }
    if (errno != ENOENT) return kv::fail(os_error("cannot inspect", path, errno));
    // A new store key would leave every key wrapped with the old one unreadable for good.
    if (use == StoreKey::OpenOnly) return kv::fail("key store key is missing: " + path);
    auto wrapped = holds_wrapped_keys();
    if (!wrapped) return std::unexpected(wrapped.error());
    if (*wrapped) {
      // A run at the same moment may have made the store key and its first key since the look above.
      if (lstat(path.c_str(), &info) == 0) continue;
      return kv::fail("key store key is missing: " + path);
    }
    auto fresh = kv::random_bytes(32);
    if (!fresh) return std::unexpected(fresh.error());
    SecretBytes key{std::move(*fresh)};
    // If two first runs arrive here together, exclusive creation lets one win. The loser must drop
    // its own random bytes: a key wrapped with them could not be opened later.
    auto created = write_new_file(path, key.bytes);
    if (!created) return std::unexpected(created.error());
    if (*created) return std::string(key.bytes);
    // Another run made the store key first: use theirs.
  }
  return kv::fail("key store key is damaged: " + path);
}

// Builds header, nonce, ciphertext and tag in one string. A 100-byte DER key gives 6 + 12 + 100 +
// 16 = 134 bytes.
Result<std::string> FileKeyStore::seal(const EVP_PKEY* key, KeyAccess access, std::string_view binding) {
  auto wrapping_key = store_key(StoreKey::CreateIfNone);
  if (!wrapping_key) return std::unexpected(wrapping_key.error());
  SecretBytes wrapping{std::move(*wrapping_key)};
  auto plain = private_key_der(key);
  if (!plain) return std::unexpected(plain.error());
  // One store key wraps many private keys, and GCM loses its protection if a nonce repeats under
  // the same key, so each seal draws a new one.
  auto nonce = kv::random_bytes(nonce_size);
  if (!nonce) return std::unexpected(nonce.error());
  std::string header(seal_magic);
  header += static_cast<char>(seal_version);
  // The access byte is readable but authenticated as part of the header: changing 2 to 1 to avoid
  // the presence prompt makes unseal fail.
  header += static_cast<char>(access);
  std::string tag;
  auto wrapped = aes_gcm(true, wrapping.bytes, *nonce, additional_data(header, uid_, binding), plain->bytes, &tag);
  if (!wrapped) return std::unexpected(wrapped.error());
  return header + *nonce + *wrapped + tag;
}

Result<PrivateKey> FileKeyStore::unseal(std::string_view sealed, std::string_view binding) {
  // The shortest blob accepted is 6 + 12 + 16 + 1 = 35 bytes. Testing this first keeps the offsets
  // and the subtraction below from running out of range.
  if (sealed.size() < header_size + nonce_size + gcm_tag_size + 1 || !sealed.starts_with(seal_magic) ||
      static_cast<unsigned char>(sealed[seal_magic.size()]) != seal_version) {
    return kv::fail("the sealed key is not in a known format");
  }
  const auto access_byte = static_cast<unsigned char>(sealed[seal_magic.size() + 1]);
  if (access_byte != static_cast<unsigned char>(KeyAccess::PrivateKeyUsage) &&
      access_byte != static_cast<unsigned char>(KeyAccess::UserPresence)) {
    return kv::fail("the sealed key is not in a known format");
  }
  // Opening never makes a store key, since a new one could not open an existing blob.
  auto wrapping_key = store_key(StoreKey::OpenOnly);
  if (!wrapping_key) return std::unexpected(wrapping_key.error());
  SecretBytes wrapping{std::move(*wrapping_key)};
  const std::string_view header = sealed.substr(0, header_size);
  const std::string_view nonce = sealed.substr(header_size, nonce_size);
  // For a 134-byte blob the body starts at 18 and is 134 - 6 - 12 - 16 = 100 bytes long; the last
  // 16 bytes are the tag.
  const std::string_view body =
      sealed.substr(header_size + nonce_size, sealed.size() - header_size - nonce_size - gcm_tag_size);
  std::string tag(sealed.substr(sealed.size() - gcm_tag_size));
  auto plain = aes_gcm(false, wrapping.bytes, nonce, additional_data(header, uid_, binding), body, &tag);
  if (!plain) return std::unexpected(plain.error());
  SecretBytes der{std::move(*plain)};
  auto key = private_key_from_der(der.bytes);
  if (!key) return std::unexpected(key.error());
  // The access value can be relied on here because decryption has already authenticated the header
  // it came from.
  return PrivateKey(std::move(*key), static_cast<KeyAccess>(access_byte), std::string(secure_token));
}

Result<std::optional<PrivateKey>> FileKeyStore::find_key(std::string_view tag) {
  const std::string name = file_name_of(tag);
  const std::string path = directory_ + "/keys/" + name + ".key";
  auto sealed = read_key_file(path);
  if (!sealed) {
    struct stat info {};
    // Only a file that is really absent counts as "no key". One that exists but cannot be read or
    // opened is an error, so callers can tell the two apart.
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<PrivateKey>();
    // A run at the same moment may have stored the key since the read above. Key files appear
    // whole (written aside, then linked into place), so one more read gives the stored key.
    sealed = read_key_file(path);
    if (!sealed) return std::unexpected(sealed.error());
  }
  // The hex name is part of the binding, so a key file renamed to another tag does not open.
  auto key = unseal(*sealed, "key:" + name);
  if (!key) return std::unexpected(key.error());
  return std::optional<PrivateKey>(std::move(*key));
}

Result<PrivateKey> FileKeyStore::create_key(std::string_view tag, KeyAccess access) {
  auto generated = generate_p256_key();
  if (!generated) return std::unexpected(generated.error());
  const std::string name = file_name_of(tag);
  // Sealing comes before the key file is written because it also creates the store directory and
  // store key. A key file without a store key would be reported as a lost store key.
  auto sealed = seal(generated->get(), access, "key:" + name);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string keys = directory_ + "/keys";
  if (auto made = make_private_directory(keys); !made) return std::unexpected(made.error());
  auto created = write_new_file(keys + "/" + name + ".key", *sealed);
  if (!created) return std::unexpected(created.error());
  // An existing key is never overwritten; the one just generated is dropped instead.
  if (!*created) return kv::fail("a key with this tag already exists");
  return PrivateKey(std::move(*generated), access, std::string(secure_token));
}

Result<void> FileKeyStore::delete_certificates(std::string_view label) {
  const std::string path = directory_ + "/certificates/" + file_name_of(label) + ".der";
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return kv::fail(os_error("cannot remove", path, errno));
  return {};
}

// The bytes are stored as given, without being parsed. The path depends on the label alone, so a
// label has at most one certificate file.
Result<void> FileKeyStore::add_certificate(std::string_view label, std::string_view der) {
  const std::string certificates = directory_ + "/certificates";
  if (auto made = make_private_directory(certificates); !made) return std::unexpected(made.error());
  return kv::files::write_private_atomic(certificates + "/" + file_name_of(label) + ".der", der);
}

// Compares the certificate's public point with that of each stored key, which means unsealing them
// one by one. No presence prompt appears, as only sign asks for it.
Result<bool> FileKeyStore::has_identity(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Bytes that do not parse as a certificate simply have no identity; that is an answer, not an
  // error.
  if (!certificate) {
    ERR_clear_error();
    return false;
  }
  const auto wanted = ec_public_point(X509_get0_pubkey(certificate.get()));
  if (!wanted) return false;
  const std::string keys = directory_ + "/keys";
  DIR* listing = opendir(keys.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return false;
    return kv::fail(os_error("cannot list", keys, errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    std::string_view name(entry->d_name);
    // Cuts off ".key": "6162.key" gives "6162", the hex form of the tag "ab", which is what the
    // binding needs.
    if (name.size() > 4 && name.ends_with(".key")) names.emplace_back(name.substr(0, name.size() - 4));
  }
  closedir(listing);
  for (const std::string& name : names) {
    auto sealed = read_key_file(keys + "/" + name + ".key");
    // A key that cannot be read or opened is passed over, so one bad file does not hide a match
    // further on.
    if (!sealed) continue;
    auto key = unseal(*sealed, "key:" + name);
    if (key && key->public_point() == wanted) return true;
  }
  return false;
}

Result<SealedKey> FileKeyStore::create_sealed_key(KeyAccess access) {
  auto generated = generate_p256_key();
  if (!generated) return std::unexpected(generated.error());
  auto sealed = seal(generated->get(), access, sealed_reference_binding);
  if (!sealed) return std::unexpected(sealed.error());
  // Sealed references live outside the store: remember that some exist, so a lost store key is
  // never silently replaced while they still depend on it.
  if (auto marked = write_new_file(directory_ + "/" + std::string(sealed_marker), ""); !marked) {
    return std::unexpected(marked.error());
  }
  return SealedKey{PrivateKey(std::move(*generated), access, std::string(secure_token)), std::move(*sealed)};
}

Result<PrivateKey> FileKeyStore::open_sealed_key(std::string_view sealed) {
  return unseal(sealed, sealed_reference_binding);
}

// Asks for presence on each call, with nothing remembered between signatures, and a refusal
// returns before the key is used. Without a context the reason is empty.
Result<std::string> FileKeyStore::sign(const PrivateKey& key, std::string_view message, const AuthContext* context) {
  if (key.access() == KeyAccess::UserPresence) {
    auto confirmed = presence_.confirm(context != nullptr ? std::string_view(context->reason) : "");
    if (!confirmed) return std::unexpected(confirmed.error());
  }
  return ecdsa_sha256_sign(key.evp(), message);
}

Result<void> make_private_directory(const std::string& path) {
  // Starts at 1 to skip the leading slash: "/a/b" tries "/a", then "/a/b". When no slash is left,
  // the substring is the whole path and the loop ends after it.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string partial = path.substr(0, at);
    if (mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken bits away; a new directory gets exactly 0700.
      if (chmod(partial.c_str(), 0700) != 0) return kv::fail(os_error("cannot set permissions of", partial, errno));
    } else if (errno != EEXIST) {
      return kv::fail(os_error("cannot create", partial, errno));
    }
    if (at == std::string::npos) break;
  }
  struct stat info {};
  // lstat looks at the last component itself, so a symbolic link there is refused even if it leads
  // to a directory.
  if (lstat(path.c_str(), &info) != 0) return kv::fail(os_error("cannot inspect", path, errno));
  if (!S_ISDIR(info.st_mode)) return kv::fail("not a directory: " + path);
  // The mask includes the set-id and sticky bits, so a mode such as 01700 is also reset to 0700.
  if ((info.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    return kv::fail(os_error("cannot set permissions of", path, errno));
  }
  return {};
}

// --- where the store lives ------------------------------------------------------------------------

Result<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  // The account entry's strings point into this buffer, so it must outlive `entry`; the directory
  // is returned as a copy.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error_number = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    // getpwuid_r returns 0 when the account simply has no entry, so ENOENT stands in to give the
    // message a meaningful cause.
    return kv::fail("cannot find the home directory: " +
                    kv::files::os_error_text(error_number != 0 ? error_number : ENOENT));
  }
  return std::string(entry.pw_dir);
}

}  // namespace kv::enclave::platform
