// The program's built-in configuration: identity, the one window, the content-security policy and
// the provider that serves the embedded page. Everything is compiled in; nothing is read from disk.
// Immutable after construction: safe to use from any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kv/settings.hpp"
#include "kv/ui/page_assets.hpp"

namespace kv::client::app_config {

struct Identity {
  std::string_view product_name = "Kestrelvane Vevavu";
  std::string_view version = kv::settings::app_version;
  std::string_view identifier = "cn.kestrelvane.access";
  std::string_view package_name = "kestrelvane-access";
  std::string_view authors = "Kestrelvane";
  std::string_view description = "Kestrelvane Git and signed traffic proxy access client";
};

struct Window {
  std::string_view label = "main";
  std::string_view content = "index.html";
  int width = 760;
  int height = 700;
  int min_width = 640;
  int min_height = 620;
  std::string_view title = "Kestrelvane Vevavu";
  bool visible = false;  // created hidden: native code decides when it first shows
};

// The page's own origin scheme (not the deep-link scheme).
inline constexpr std::string_view page_scheme = "kv-app";
inline constexpr std::string_view page_host = "main";

// The configured policy, without script-src: own origin only, no inline style, and no network
// connections (the command bridge is a script message handler and needs none).
std::string base_policy();
// The policy an HTML response carries: the base policy plus "script-src 'self' <hash>".
std::string html_policy(std::string_view script_hash);

// Brotli decoding of one stored asset; none when the bytes do not decode.
std::optional<std::string> decode_brotli(std::span<const unsigned char> stored);

// Percent-decodes a request path; bytes that do not form UTF-8 are replaced.
std::string percent_decode(std::string_view path);

struct Served {
  std::string key;  // the asset that answers, e.g. "/index.html"
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // Content-Security-Policy of HTML responses
};

class AssetProvider {
 public:
  AssetProvider(std::span<const kv::ui::PageAsset> assets, std::string script_hash)
      : assets_(assets), script_hash_(std::move(script_hash)) {}
  // The embedded page of this build.
  static AssetProvider embedded() { return AssetProvider(kv::ui::page_assets(), std::string(kv::ui::script_hash())); }

  // The decompressed asset, or none when the key is unknown or its bytes do not decode.
  std::optional<std::string> get(std::string_view key) const;
  // Maps a request path to an asset with its fallbacks; none when not even the document exists.
  std::optional<Served> serve(std::string_view request_path) const;

 private:
  const kv::ui::PageAsset* find(std::string_view key) const;
  std::span<const kv::ui::PageAsset> assets_;
  std::string script_hash_;
};

// What the shell is built from: made once at start and read-only afterwards.
struct Context {
  Identity identity;
  Window window;
  AssetProvider assets;
};

// Makes the context from the compiled-in settings and the page, and checks that the page can be
// served: its document is there, decodes and carries its policy. The error says what is wrong.
std::expected<Context, std::string> create_context(const AssetProvider& assets = AssetProvider::embedded());

}  // namespace kv::client::app_config
