/*
 * Prepares a directory tree and a throwaway TLS identity, then runs a Node.js file server over
 * them and controls it through its HTTP control port. start() must come first: it sets the root
 * that put() writes below and the ports the other calls use. Control traffic shares control_call()
 * with the access service fixture, so a reply other than 200 or one that is not JSON is an error
 * here too.
 */
#include "download_server.hpp"

#include "access_service.hpp"
#include "kv/files.hpp"
#include "test_pki.hpp"

namespace kv::testing {

namespace fs = std::filesystem;

Result<void> DownloadServer::start(const fs::path& state_dir) {
  root_ = state_dir / "files";
  fs::create_directories(root_);
  auto pki = TestPki::create("Kestrelvane Download Test CA");
  if (!pki) return std::unexpected(pki.error());
  auto server = pki->issue_with_new_key(
      {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .client = false, .server = true});
  if (!server) return std::unexpected(server.error());
  ca_file_ = state_dir / "ca.pem";
  const fs::path cert = state_dir / "server.pem";
  const fs::path key = state_dir / "server-key.pem";
  // All three files must be on disk before the launch below, which hands the server the
  // certificate and key by path; the first failed write ends the start.
  for (const auto& [path, text] : {std::pair{ca_file_, pki->ca_certificate_pem()},
                                   std::pair{cert, server->certificate_pem}, std::pair{key, server->key_pem}}) {
    if (auto written = files::write_private_atomic(path.string(), text); !written) return written;
  }
  const std::string info_file = (state_dir / "download-server.json").string();
  // The same info path goes to the server as --info and to start_node_server(), whose JSON result
  // supplies the three ports.
  auto info =
      start_node_server(child_, "download-server/server.js",
                        {"--root", root_.string(), "--cert", cert.string(), "--key", key.string(), "--info", info_file},
                        info_file, "download server");
  if (!info) return std::unexpected(info.error());
  https_port_ = (*info)["httpsPort"].get<int>();
  http_port_ = (*info)["httpPort"].get<int>();
  control_port_ = (*info)["controlPort"].get<int>();
  return {};
}

void DownloadServer::put(std::string_view url_path, std::string_view bytes) const {
  // relative_path() drops the leading slash. Without it, root_ / "/public/x" would be just
  // "/public/x", because joining an absolute path replaces the left side.
  const fs::path file = root_ / fs::path(url_path).relative_path();
  fs::create_directories(file.parent_path());
  (void)files::write_private_atomic(file.string(), bytes);
}

Result<json::Json> DownloadServer::log() const { return control_call(control_port_, "GET", "/log"); }

Result<std::vector<std::string>> DownloadServer::paths() const {
  auto entries = log();
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const auto& entry : *entries) out.push_back(entry["path"].get<std::string>());
  return out;
}

Result<void> DownloadServer::command(const std::string& path, const std::string& body) const {
  auto reply = control_call(control_port_, "POST", path, body);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<void> DownloadServer::clear_log() const { return command("/log/clear"); }

Result<void> DownloadServer::script(const json::Json& failure) const {
  return command("/script", json::dump_compact(failure));
}

Result<void> DownloadServer::clear_scripts() const { return command("/script/clear"); }

}  // namespace kv::testing
