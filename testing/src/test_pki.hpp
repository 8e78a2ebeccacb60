// A certificate authority made at test time (EC P-256, OpenSSL) that issues leaf certificates for
// a given public key, for a certificate request, or for a fresh key pair: device certificates,
// mutual-TLS client and server certificates. Nothing is written to disk; callers save the PEM
// texts where they need them. A TestPki may be shared between threads once created.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/error.hpp"

namespace kv::testing {

struct CertificateOptions {
  std::string common_name;                // empty: taken from the request (issue_for_request)
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  bool client = true;                     // extendedKeyUsage clientAuth
  bool server = false;                    // extendedKeyUsage serverAuth
  int valid_days = 30;                    // negative: already expired
};

struct KeyAndCertificate {
  std::string key_pem;          // PKCS#8 "PRIVATE KEY"
  std::string certificate_pem;  // "CERTIFICATE"
};

class TestPki {
 public:
  static Result<TestPki> create(std::string_view ca_common_name = "Kestrelvane Test CA");

  const std::string& ca_certificate_pem() const { return ca_certificate_pem_; }
  const std::string& ca_key_pem() const { return ca_key_pem_; }

  // A certificate for the public key in `public_key_pem` ("PUBLIC KEY", SubjectPublicKeyInfo).
  Result<std::string> issue_for_public_key(std::string_view public_key_pem, const CertificateOptions& options) const;
  // A certificate for the key of a PEM certificate request whose signature verifies.
  Result<std::string> issue_for_request(std::string_view request_pem, const CertificateOptions& options) const;
  // A new P-256 key and its certificate.
  Result<KeyAndCertificate> issue_with_new_key(const CertificateOptions& options) const;

  struct Authority;  // OpenSSL objects, shared by copies

 private:
  std::shared_ptr<const Authority> authority_;
  std::string ca_certificate_pem_;
  std::string ca_key_pem_;
};

// DER bytes of the first PEM block in a text (any label), or an error.
Result<std::string> pem_to_der(std::string_view pem);

}  // namespace kv::testing
