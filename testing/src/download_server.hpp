// Test fixture around the stand-in download server (testing/download-server/server.js): a test
// certificate authority and a server certificate for 127.0.0.1 made at start, a directory whose
// files it serves over HTTPS (and over plain HTTP, for tests that show plain HTTP is never used),
// its request log and its scripted failures. One instance per test; not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git_service.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::testing {

class DownloadServer {
 public:
  // Serves the files below state_dir/"files"; keeps its certificates there too.
  Result<void> start(const std::filesystem::path& state_dir);

  // "https://127.0.0.1:<port>", and the same files at "http://127.0.0.1:<port>".
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  std::string plain_origin() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // The certificate authority that issued the server's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The file a request path names, e.g. root() / "public/runtime/x".
  const std::filesystem::path& root() const { return root_; }
  // Writes a file to serve at `url_path` ("/public/runtime/..."), creating its directories.
  void put(std::string_view url_path, std::string_view bytes) const;

  // Every request the file endpoints saw: {"endpoint","method","path","headers"}.
  Result<json::Json> log() const;
  // The paths of the requests seen so far, in order.
  Result<std::vector<std::string>> paths() const;
  Result<void> clear_log() const;
  // A scripted failure for one path (see server.js for the members).
  Result<void> script(const json::Json& failure) const;
  Result<void> clear_scripts() const;

 private:
  // A POST to the control endpoint whose reply only has to be 200.
  Result<void> command(const std::string& path, const std::string& body = {}) const;
  OwnedChild child_;
  std::filesystem::path root_;
  std::filesystem::path ca_file_;
  int https_port_ = 0;
  int http_port_ = 0;
  int control_port_ = 0;
};

}  // namespace kv::testing
