/*
 * Obtains a Git client certificate for the device key and installs it, with its chains, in the
 * device directory. The entry point checks the present certificate with openssl and returns early
 * if it will do; otherwise a signing request is made, wrapped in JSON, posted by curl and the
 * reply split into separate files. The steps hand data to each other through files in that
 * directory, so their order matters and two runs must not overlap there.
 */
#include "gitlab/git_certificate.hpp"

#include <system_error>

#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/utf8.hpp"
#include "service/enrollment.hpp"
#include "service/security_tools.hpp"

namespace kv::client::git_certificate {
namespace fs = std::filesystem;

namespace {

using kv::files::is_regular_file;

AppResult<std::string> read_text(const fs::path& path) {
  auto text = kv::files::read_file(path.string());
  if (!text) return std::unexpected(error::io(text.error()));
  return std::move(*text);
}

}  // namespace

std::string curl_mtls_config(const fs::path& device_dir) {
  // The values stand in double quotes in curl's config format, where quotes and backslashes need
  // escaping.
  auto quoted = [](const fs::path& path) {
    return "\"" + enrollment::curl_escape(kv::utf8::decode_lossy(path.string())) + "\"";
  };
  // The identity file is the chain and not the bare certificate, so curl can also present the
  // certificates that follow the device's own.
  return "cert-type = \"PEM\"\ncert = " + quoted(device_dir / "device-identity-chain.crt") +
         "\nkey = " + quoted(device_dir / "device-key.pem") + "\n";
}

// curl reads "curl-mtls.conf" and "git-request.json" when it runs, so both must be written first.
// With --fail-with-body an HTTP status of 400 or above gives a failing exit code while the reply
// is still saved. Connecting may take 10 seconds, the whole transfer 60.
std::vector<std::string> git_certificate_arguments(const GitCertificateService& service, const fs::path& device_dir) {
  return {"--silent",
          "--show-error",
          "--fail-with-body",
          "--connect-timeout",
          "10",
          "--max-time",
          "60",
          "--config",
          (device_dir / "curl-mtls.conf").string(),
          "-H",
          "Origin: " + service.access_base,
          "-H",
          "X-QZ-CSRF: device-console",
          "-H",
          "Content-Type: application/json",
          "--data-binary",
          "@" + (device_dir / "git-request.json").string(),
          "-o",
          (device_dir / "git-response.json").string(),
          service.certificate_base + "/api/v1/git-vpn/certificate"};
}

runtime::Task<AppResult<bool>> certificate_is_current(fs::path device_dir) {
  const fs::path certificate = device_dir / "git-proxy-identity.crt";
  // A missing certificate is an ordinary "no" and needs no openssl run.
  if (!is_regular_file(certificate)) co_return false;
  kv::process::Spec spec;
  spec.program = security_tools::openssl_path;
  // -checkend exits with 0 when the certificate is still valid after the given 604800 seconds,
  // which is 7 days.
  spec.args = {"x509",   "-checkend", std::to_string(git_certificate_window_seconds),
               "-noout", "-in",       certificate.string()};
  spec.out = kv::process::Stream::Inherit;
  spec.err = kv::process::Stream::Inherit;
  auto outcome = co_await runtime::run_process(std::move(spec));
  if (!outcome) co_return std::unexpected(error::io(outcome.error()));
  // Any other exit counts as not current, so a file openssl cannot parse also leads to a new
  // request.
  co_return outcome->success();
}

// Stops at the first failed step. The installed files are first written after the reply has been
// parsed and its three certificates validated, so a failed request leaves the existing set as it
// was.
runtime::Task<AppResult<void>> issue_certificate(fs::path dir, std::string device_id, GitCertificateService service) {
  auto made_task =
      security_tools::create_csr((dir / "device-key.pem").string(), (dir / "git-request.csr").string(), device_id);
  if (auto made = co_await std::move(made_task); !made) co_return made;
  auto csr = read_text(dir / "git-request.csr");
  if (!csr) co_return std::unexpected(std::move(csr.error()));
  const kv::json::Json body = {{"csrPem", *csr}};
  if (auto w = enrollment::write_private(dir / "git-request.json", kv::json::dump_compact(body)); !w) co_return w;
  if (auto w = enrollment::write_private(dir / "curl-mtls.conf", curl_mtls_config(dir)); !w) co_return w;
  auto arguments = git_certificate_arguments(service, dir);
  auto ran_task = security_tools::run_checked(service.curl, std::move(arguments), {});
  if (auto ran = co_await std::move(ran_task); !ran) co_return ran;

  auto reply = read_text(dir / "git-response.json");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto claim = kv::json::read_text<GitClaim>(*reply);
  if (!claim) co_return std::unexpected(error::json(claim.error()));
  // Exactly two are needed, as the code below indexes them: the first is stored as the issuing CA,
  // the second as the root.
  if (claim->ca_certificates.size() != 2) co_return error::fail("Git 证书响应无效");
  for (std::string_view pem : {std::string_view(claim->certificate), std::string_view(claim->ca_certificates[0]),
                               std::string_view(claim->ca_certificates[1])})
    if (auto valid = enrollment::validate_certificate_pem(pem); !valid) co_return valid;

  // The order is issuing CA, then root. The identity chain below puts the client certificate in
  // front, giving leaf, issuing, root.
  const std::string ca_chain = enrollment::join_pem(claim->ca_certificates[0], claim->ca_certificates[1]);
  const std::pair<const char*, std::string> files[] = {
      {"git-proxy-identity.crt", claim->certificate},
      {"git-issuing-ca.crt", claim->ca_certificates[0]},
      {"git-root-ca.crt", claim->ca_certificates[1]},
      {"git-proxy-ca-chain.crt", ca_chain},
      {"git-proxy-identity-chain.crt", enrollment::join_pem(claim->certificate, ca_chain)},
      {"git-identity.conf", "GIT_IDENTITY_FORMAT='pem'\n"},
  };
  for (const auto& [name, bytes] : files)
    if (auto w = enrollment::write_private(dir / name, bytes); !w) co_return w;
  // These files only carried the exchange. Failing to remove one is ignored because the new set is
  // already installed.
  for (const char* name : {"git-request.csr", "git-request.json", "git-response.json", "curl-mtls.conf"}) {
    std::error_code ignored;
    fs::remove(dir / name, ignored);
  }
  co_return AppResult<void>{};
}

// The device id is read first, so a configuration without one fails even when the certificate is
// current. `paths` is used again after the first suspension and must outlive the task.
runtime::Task<AppResult<void>> prepare_git_access(const app_paths::AppPaths& paths, GitCertificateService service) {
  auto device_id = enrollment::device_id_from_config(paths);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  auto current = co_await certificate_is_current(paths.device_dir);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The certificate check looks at the single certificate only, so a missing chain file has to
  // trigger a new issue here.
  if (*current && is_regular_file(paths.device_dir / "git-proxy-identity-chain.crt") &&
      is_regular_file(paths.device_dir / "git-proxy-ca-chain.crt"))
    co_return AppResult<void>{};
  auto issuing = issue_certificate(paths.device_dir, std::move(*device_id), std::move(service));
  co_return co_await std::move(issuing);
}

}  // namespace kv::client::git_certificate
