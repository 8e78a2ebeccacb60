/*
 * Renews the device certificate in one pass: take the device id from the configuration, make a
 * signing request with the existing key, post it, check the answer, and only then replace the
 * stored certificates. Control runs straight down one coroutine, which leaves at the first failed
 * step. OpenSSL objects used for the key comparison sit in owning pointers, so early returns free
 * them.
 */
#include "service/identity_renewal.hpp"

#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kv/files.hpp"
#include "kv/json.hpp"
#include "service/enrollment.hpp"
#include "service/security_tools.hpp"

namespace kv::client {
namespace identity_renewal {
namespace fs = std::filesystem;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Checks the shape, not the date: "2030-01-01T00:00:00Z" has 20 characters and passes, the same
// text without "Z" does not. The length test comes first because back() needs a non-empty text.
bool valid_not_after(std::string_view text) { return text.size() >= 20 && text.size() <= 40 && text.back() == 'Z'; }

}  // namespace

// An unreadable key file is an error, while text that does not parse as a certificate or private
// key gives false, which the renewal reports as a mismatch.
AppResult<bool> certificate_matches_key(std::string_view certificate_pem, const fs::path& key_file) {
  auto key_text = kv::files::read_file(key_file.string());
  if (!key_text) return std::unexpected(error::io(key_text.error()));
  // Memory BIOs read the given bytes in place, so the texts must outlive them; the key text is
  // declared before its BIO and therefore destroyed after it.
  std::unique_ptr<BIO, BioFree> cert_bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  if (!cert_bio || !key_bio) return false;
  std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!certificate || !key) return false;
  // Borrowed from the certificate, so it gets no deleter. EVP_PKEY_eq can also return negative
  // values for keys it cannot compare, hence the exact test for 1.
  EVP_PKEY* certified = X509_get0_pubkey(certificate.get());
  return certified != nullptr && EVP_PKEY_eq(certified, key.get()) == 1;
}

runtime::Task<AppResult<void>> renew_identity_certificate(const app_paths::AppPaths& paths,
                                                          device_api::Transport transport) {
  auto device_id = enrollment::device_id_from_config(paths);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  const fs::path dir = paths.device_dir;
  const fs::path key_file = dir / "device-key.pem";
  const fs::path request_file = dir / "identity-renewal.csr";
  auto made_task = security_tools::create_csr(key_file.string(), request_file.string(), *device_id);
  if (auto made = co_await std::move(made_task); !made) co_return made;
  auto csr = kv::files::read_file(request_file.string());
  if (!csr) co_return std::unexpected(error::io(csr.error()));
  const std::string body = kv::json::dump_compact(kv::json::Json{{"csrPem", *csr}});
  auto answer_task = device_api::request<device_api::IdentityCertificateResponse>(
      paths, "POST", "/api/v1/identity/certificate", body, std::move(transport));
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // Position alone tells the two authorities apart, issuing first and root second, so any other
  // count is refused before indexing.
  if (answer->ca_certificates.size() != 2) co_return error::fail("设备证书续期响应中的 CA 链无效");
  const std::string& certificate = answer->certificate;
  const std::string& issuing = answer->ca_certificates[0];
  const std::string& root = answer->ca_certificates[1];
  for (std::string_view pem : {std::string_view(certificate), std::string_view(issuing), std::string_view(root)})
    if (auto valid = enrollment::validate_certificate_pem(pem); !valid) co_return valid;
  if (!valid_not_after(answer->cert_not_after)) co_return error::fail("设备证书续期响应中的期限无效");
  auto matches = certificate_matches_key(certificate, key_file);
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  if (!*matches) co_return error::fail(renewal_key_mismatch);

  // Reached only after the checks above pass, so a refused answer leaves the stored files
  // untouched. The chain file runs from the device certificate up to the root.
  const std::pair<const char*, std::string> files[] = {
      {"device-identity.crt", certificate},
      {"device-issuing-ca.crt", issuing},
      {"device-root-ca.crt", root},
      {"device-identity-chain.crt", enrollment::join_pem(certificate, issuing, root)},
  };
  for (const auto& [name, bytes] : files)
    if (auto w = enrollment::write_private(dir / name, bytes); !w) co_return w;
  // The renewal has already succeeded here, so a failure to delete the request is not reported.
  std::error_code ignored;
  fs::remove(request_file, ignored);
  co_return AppResult<void>{};
}

}  // namespace identity_renewal

}  // namespace kv::client
