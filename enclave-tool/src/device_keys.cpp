/*
 * Finds or creates device keys in the key store, prints their information lines and installs
 * certificates. Installation is the longest path: the file is read by certificate_data, reduced to
 * DER by pem_certificate_body and parsed, and its public key is compared with the stored key
 * through key_bytes before the store is changed. Keys are looked up by application_tag and
 * certificates replaced by certificate_label, so those two strings must stay the same between
 * runs.
 */
#include "device_keys.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "admin_key.hpp"
#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/utf8.hpp"

namespace kv::enclave {
namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

constexpr std::string_view key_info_tail = "token=SecureEnclave\nkey_type=EC-P256\nportable=false\n";

std::string key_info_lines(std::string_view device_id, std::string_view purpose) {
  return "device_id=" + std::string(device_id) + "\npurpose=" + std::string(purpose) + "\n" +
         std::string(key_info_tail);
}

platform::KeyAccess access_of_purpose(std::string_view purpose) {
  return purpose == "admin" ? platform::KeyAccess::UserPresence : platform::KeyAccess::PrivateKeyUsage;
}

// Length of the line break starting at `at`, or 0: LF, VT, FF, CR, NEL, LS and PS.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  // CR LF counts as two breaks; the empty line between them adds nothing to the body.
  if (byte >= 0x0A && byte <= 0x0D) return 1;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

}  // namespace

// The id goes in as given, so callers must pass the lower-cased form: another spelling is another
// tag, and the existing key would not be found.
Bytes application_tag(std::string_view device_id, std::string_view purpose) {
  return "cn.kestrelvane.access." + std::string(device_id) + "." + std::string(purpose);
}

std::string certificate_label(std::string_view role, std::string_view device_id) {
  std::string titled(role);
  // Only an ASCII lower-case first letter changes, whatever the locale: "git" becomes "Git".
  if (!titled.empty() && titled[0] >= 'a' && titled[0] <= 'z') titled[0] = static_cast<char>(titled[0] - 'a' + 'A');
  return "Kestrelvane " + titled + " " + std::string(device_id);
}

Result<std::optional<platform::PrivateKey>> find_key(const Tool& tool, std::string_view device_id,
                                                     std::string_view purpose) {
  auto found = tool.store.find_key(application_tag(device_id, purpose));
  if (!found) return kv::fail("unable to find Secure Enclave key: " + found.error().message);
  return found;
}

Result<platform::PrivateKey> create_or_find_key(const Tool& tool, std::string_view device_id,
                                                std::string_view purpose) {
  auto found = find_key(tool, device_id, purpose);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  // The access kind is passed only at creation; a key that was found above is returned as it is.
  auto created = tool.store.create_key(application_tag(device_id, purpose), access_of_purpose(purpose));
  if (created) return created;
  // Another run may have stored its key under the tag in the meantime: all runs use that one.
  auto stored = find_key(tool, device_id, purpose);
  if (stored && *stored) return std::move(**stored);
  // When the second lookup fails or finds nothing, the creation error is returned, since that is
  // what stopped this run.
  return created;
}

Result<std::string> print_key_info(const Tool& tool, std::string_view device_id, std::string_view purpose) {
  // The administrator key lives in a sealed file rather than under an application tag, so find_key
  // cannot be used for it.
  if (purpose == "admin") {
    auto admin = load_admin_key(tool, device_id);
    if (!admin) return std::unexpected(admin.error());
    if (!*admin) return kv::fail("administrator Secure Enclave key does not exist");
    return key_info_lines(device_id, "admin");
  }
  auto found = find_key(tool, device_id, purpose);
  if (!found) return std::unexpected(found.error());
  if (!*found) return kv::fail("Secure Enclave key does not exist");
  if ((*found)->token() != platform::secure_token) return kv::fail("key is not backed by the Secure Enclave");
  return key_info_lines(device_id, purpose);
}

// Splits the text at line breaks, which are not copied. For example "-----BEGIN X-----", "QUJD",
// "RA==", "-----END X-----" leaves "QUJDRA==", which decodes to "ABCD". The words between the
// dashes are not looked at.
Result<Bytes> pem_certificate_body(std::string_view text) {
  std::string body;
  std::size_t line_start = 0;
  auto keep_line = [&](std::size_t end) {
    const std::string_view line = text.substr(line_start, end - line_start);
    if (!line.starts_with("-----")) body += line;
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t break_length = line_break_at(text, at);
    if (break_length == 0) {
      ++at;
      continue;
    }
    keep_line(at);
    at += break_length;
    line_start = at;
  }
  // The last line may lack a line break and would otherwise be lost; after a final break this adds
  // an empty line.
  keep_line(text.size());
  auto decoded = kv::base64::decode_standard(body);
  if (!decoded) return kv::fail("invalid PEM certificate");
  return *decoded;
}

namespace {
// A PEM certificate is a few kilobytes; a chain of them stays far below this.
constexpr std::size_t max_certificate_file_bytes = 1024 * 1024;
}  // namespace

Result<Bytes> certificate_data(const std::string& path) {
  // The path comes from the command line: a device or a FIFO is refused, not read or waited on.
  auto text = kv::files::read_regular_file(path, max_certificate_file_bytes);
  if (!text) return std::unexpected(text.error());
  if (!kv::utf8::is_valid(*text)) return kv::fail("the certificate file " + path + " is not UTF-8 text");
  return pem_certificate_body(*text);
}

// Both sides of the comparison in install_certificate go through this function, so equal keys give
// equal bytes in the same form.
Result<Bytes> key_bytes(const EVP_PKEY* key) {
  if (auto point = platform::ec_public_point(key)) return *point;
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PUBKEY allocates the buffer itself; it is copied below and
  // must be released with OPENSSL_free.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) {
    // Empties OpenSSL's per-thread error queue, so that a later call does not pick up this
    // failure.
    ERR_clear_error();
    return kv::fail("cannot export the public key");
  }
  Bytes out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

Result<std::string> install_certificate(const Tool& tool, std::string_view device_id, std::string_view purpose,
                                        std::string_view role, const std::string& certificate_path) {
  if (role != "device" && role != "browser" && role != "git") return kv::fail("role must be device, browser or git");
  auto found = find_key(tool, device_id, purpose);
  if (!found) return std::unexpected(found.error());
  if (!*found || !(*found)->public_point()) return kv::fail("Secure Enclave key does not exist");
  auto der = certificate_data(certificate_path);
  if (!der) return std::unexpected(der.error());
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate cursor; der
  // itself is still needed for the store.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
  // Borrowed from the certificate: it must not be freed and is valid only while the certificate
  // lives. Null covers both an unparsable certificate and an unreadable key in it.
  const EVP_PKEY* certificate_key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  if (certificate_key == nullptr) {
    ERR_clear_error();
    return kv::fail("unable to parse certificate");
  }
  auto ours = key_bytes((*found)->evp());
  if (!ours) return std::unexpected(ours.error());
  auto theirs = key_bytes(certificate_key);
  if (!theirs) return std::unexpected(theirs.error());
  if (*ours != *theirs) return kv::fail("certificate does not match the Secure Enclave key");

  const std::string label = certificate_label(role, device_id);
  // Parsing and matching come first because the deletion is not undone when a later step fails: a
  // certificate for another key leaves the old one in place.
  if (auto removed = tool.store.delete_certificates(label); !removed) {
    return kv::fail("unable to replace old certificate: " + removed.error().message);
  }
  if (auto added = tool.store.add_certificate(label, *der); !added) {
    return kv::fail("unable to install certificate: " + added.error().message);
  }
  auto identity = tool.store.has_identity(*der);
  // A failed query and a plain "no" give the same message, and the new certificate stays in the
  // store in both cases.
  if (!identity || !*identity) {
    return kv::fail("certificate was installed but no matching Secure Enclave identity exists");
  }
  return label + "\n";
}

}  // namespace kv::enclave
