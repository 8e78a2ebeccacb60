// The built page, embedded in the program: each asset's request path, content type and
// Brotli-compressed bytes, and the script's hash for the content-security policy. The table and
// the hash are generated together from the same build, so they always match.
// Immutable data: safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kv::ui {

struct PageAsset {
  std::string_view path;          // "/index.html", "/assets/index-<hash>.js", "/assets/index-<hash>.css"
  std::string_view content_type;  // "text/html", "text/javascript", "text/css"
  std::span<const unsigned char> brotli;
  std::size_t size;  // bytes after decoding
};

// The assets, ordered by path.
std::span<const PageAsset> page_assets();

// "'sha256-" + Base64 of the SHA-256 of the script's bytes + "'", for the policy's script-src.
std::string_view script_hash();

}  // namespace kv::ui
