/*
 * Makes a certificate authority in memory with OpenSSL and issues leaf certificates from it.
 * TestPki::create builds a self-signed root and keeps its key and certificate in a const
 * Authority; the issue_ methods obtain a subject key in different ways and pass it to one common
 * issue step. Root and leaf both start from new_certificate, then get an issuer and extensions,
 * and are signed last because the signature covers all of that. Failures travel back as Result
 * values with the OpenSSL error text, when one is queued.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kv::testing {
namespace {

// The free function is a template argument, so the deleter holds no state and the owning pointers
// below add nothing to a raw pointer's size.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error removes and returns the oldest queued error; with an empty queue the message is
  // just `what`.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  // Drops the remaining errors of this failure so that a later message on the same thread doesn't
  // report them.
  ERR_clear_error();
  return text;
}

// Empty text gives a writable buffer for the PEM writers. Other text is wrapped read-only without
// a copy, so it must outlive the BIO. Empty PEM input therefore becomes an empty buffer, and
// reading from it fails like any text without a PEM block.
Bio memory_bio(std::string_view text = {}) {
  if (text.empty()) return Bio(BIO_new(BIO_s_mem()));
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The data pointer belongs to the BIO, so the bytes are copied out before the caller's BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string> certificate_pem(X509* certificate) {
  Bio bio = memory_bio();
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    return kv::fail(openssl_error("cannot write certificate"));
  return bio_text(bio.get());
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  Bio bio = memory_bio();
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return kv::fail(openssl_error("cannot write private key"));
  }
  return bio_text(bio.get());
}

Result<Key> new_p256_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return kv::fail(openssl_error("cannot create a P-256 key"));
  return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// `ctx` supplies the certificates that "hash" and "keyid" are derived from. X509_add_ext stores a
// copy, so the local extension is still freed here.
Result<void> add_extension(X509* certificate, X509V3_CTX* ctx, int nid, const std::string& value) {
  Extension extension(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return kv::fail(openssl_error("cannot add extension " + value));
  }
  return {};
}

// A certificate with a random serial, the subject common name, the validity window and the key.
Result<Cert> new_certificate(std::string_view common_name, EVP_PKEY* key, int valid_days) {
  Cert certificate(X509_new());
  std::uint64_t serial = 0;
  if (!certificate || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return kv::fail(openssl_error("cannot create certificate"));
  }
  serial = (serial >> 1) | 1;  // positive, never zero
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  // With valid_days 30 the window runs from 300 seconds ago, which tolerates small clock
  // differences, to 30 days ahead. With -1 it runs from two days ago to one day ago, so the start
  // still precedes the end. The chain stops at the first failing call.
  const bool ok =
      X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), valid_days < 0 ? 2L * valid_days * 86400 : -300) !=
          nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(valid_days) * 86400) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) == 1 &&
      X509_set_pubkey(certificate.get(), key) == 1;
  if (!ok) return kv::fail(openssl_error("cannot fill certificate"));
  return certificate;
}

std::string alt_names(const CertificateOptions& options) {
  std::string names;
  auto add = [&](std::string_view kind, const std::string& value) {
    if (!names.empty()) names += ",";
    names += std::string(kind) + ":" + value;
  };
  for (const auto& dns : options.dns_names) add("DNS", dns);
  for (const auto& ip : options.ip_addresses) add("IP", ip);
  return names;
}

}  // namespace

struct TestPki::Authority {
  Key key;
  Cert certificate;
};

Result<TestPki> TestPki::create(std::string_view ca_common_name) {
  auto key = new_p256_key();
  if (!key) return std::unexpected(key.error());
  auto certificate = new_certificate(ca_common_name, key->get(), 3650);
  if (!certificate) return std::unexpected(certificate.error());
  X509* ca = certificate->get();
  if (X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1) return kv::fail(openssl_error("cannot set issuer"));
  X509V3_CTX ctx;
  // The root is both issuer and subject here, so its subject key identifier must be added before
  // the authority key identifier, which is taken from it.
  X509V3_set_ctx(&ctx, ca, ca, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
        std::pair{NID_subject_key_identifier, "hash"}, std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto added = add_extension(ca, &ctx, nid, value); !added) return std::unexpected(added.error());
  }
  // X509_sign returns the signature length, so zero or less means failure.
  if (X509_sign(ca, key->get(), EVP_sha256()) <= 0) return kv::fail(openssl_error("cannot sign CA certificate"));
  TestPki pki;
  auto ca_pem = certificate_pem(ca);
  auto key_pem = private_key_pem(key->get());
  if (!ca_pem) return std::unexpected(ca_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  pki.ca_certificate_pem_ = std::move(*ca_pem);
  pki.ca_key_pem_ = std::move(*key_pem);
  // The PEM texts are written before this point because the moves empty `key` and `certificate`.
  pki.authority_ = std::make_shared<const Authority>(Authority{std::move(*key), std::move(*certificate)});
  return pki;
}

namespace {

Result<std::string> issue(const TestPki::Authority& authority, EVP_PKEY* subject_key, std::string_view common_name,
                          const CertificateOptions& options) {
  auto certificate = new_certificate(common_name, subject_key, options.valid_days);
  if (!certificate) return std::unexpected(certificate.error());
  X509* leaf = certificate->get();
  if (X509_set_issuer_name(leaf, X509_get_subject_name(authority.certificate.get())) != 1) {
    return kv::fail(openssl_error("cannot set issuer"));
  }
  X509V3_CTX ctx;
  // The issuer is now the authority, so the authority key identifier comes from the root while
  // "hash" covers the leaf's own key.
  X509V3_set_ctx(&ctx, authority.certificate.get(), leaf, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyAgreement"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  // Both flags give "clientAuth,serverAuth", server alone gives "serverAuth", and neither leaves
  // the extension out.
  std::string usages;
  if (options.client) usages = "clientAuth";
  if (options.server) usages += usages.empty() ? "serverAuth" : ",serverAuth";
  if (!usages.empty()) extensions.emplace_back(NID_ext_key_usage, usages);
  if (const std::string names = alt_names(options); !names.empty())
    extensions.emplace_back(NID_subject_alt_name, names);
  for (const auto& [nid, value] : extensions) {
    if (auto added = add_extension(leaf, &ctx, nid, value); !added) return std::unexpected(added.error());
  }
  if (X509_sign(leaf, authority.key.get(), EVP_sha256()) <= 0)
    return kv::fail(openssl_error("cannot sign certificate"));
  return certificate_pem(leaf);
}

}  // namespace

Result<std::string> TestPki::issue_for_public_key(std::string_view public_key_pem,
                                                  const CertificateOptions& options) const {
  Bio bio = memory_bio(public_key_pem);
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return kv::fail(openssl_error("cannot read public key"));
  return issue(*authority_, key.get(), options.common_name, options);
}

// Only the public key and, when the options give none, the common name are taken from the request;
// extensions it asks for are ignored.
Result<std::string> TestPki::issue_for_request(std::string_view request_pem, const CertificateOptions& options) const {
  Bio bio = memory_bio(request_pem);
  Request request(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!request) return kv::fail(openssl_error("cannot read certificate request"));
  // Borrowed from `request`, which must stay alive until issue returns. Verifying with this key
  // shows that the requester holds the matching private key.
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) {
    return kv::fail(openssl_error("certificate request signature does not verify"));
  }
  std::string common_name = options.common_name;
  if (common_name.empty()) {
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // A negative index means the subject has no common name, and `common_name` stays empty.
    if (index >= 0) {
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
      common_name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
  }
  return issue(*authority_, key, common_name, options);
}

Result<KeyAndCertificate> TestPki::issue_with_new_key(const CertificateOptions& options) const {
  auto key = new_p256_key();
  if (!key) return std::unexpected(key.error());
  auto certificate = issue(*authority_, key->get(), options.common_name, options);
  if (!certificate) return std::unexpected(certificate.error());
  auto key_pem = private_key_pem(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  return KeyAndCertificate{std::move(*key_pem), std::move(*certificate)};
}

Result<std::string> pem_to_der(std::string_view pem) {
  Bio bio = memory_bio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // On success PEM_read_bio allocates all three outputs, which are released below with
  // OPENSSL_free once the data is copied. It only undoes the base64, so the bytes of an encrypted
  // block stay encrypted.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    return kv::fail(openssl_error("no PEM block"));
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

}  // namespace kv::testing
