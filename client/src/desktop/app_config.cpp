/*
 * Serves the embedded page from a table of Brotli-compressed assets and builds the
 * Content-Security-Policy for its HTML. serve() decodes the request path, tries a fixed series of
 * keys, and for each lets get() find and decompress the asset. create_context() runs the same path
 * once for the window's document, so an unusable page is reported before a context exists.
 */
#include "desktop/app_config.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

#include "kv/utf8.hpp"
#include "kv/uuid.hpp"

namespace kv::client::app_config {
namespace {}  // namespace

std::string base_policy() { return "default-src 'self'; style-src 'self'; connect-src 'none'"; }

// The hash is inserted as it stands, so it must already be a complete source expression with its
// single quotes.
std::string html_policy(std::string_view script_hash) {
  return base_policy() + "; script-src 'self' " + std::string(script_hash);
}

std::optional<std::string> decode_brotli(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  constexpr std::size_t chunk = 4096;
  std::array<std::uint8_t, chunk> output{};
  std::string decoded;
  std::size_t offset = 0;
  for (;;) {
    // At most 4096 bytes are offered per call: a 5000-byte asset goes in as 4096 and then 904 if
    // the decoder takes all it is given. At the end this is 0, while output may still be pending.
    std::size_t available_in = std::min(chunk, stored.size() - offset);
    const std::uint8_t* next_in = stored.data() + offset;
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Advances by what the decoder consumed, not by what was offered, so unread input is offered
    // again.
    offset = static_cast<std::size_t>(next_in - stored.data());
    decoded.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (offset != stored.size()) return std::nullopt;  // bytes after the end of the stream
        return decoded;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Empty input also ends here, with offset and size both 0.
        if (offset == stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An incomplete or malformed
// escape is copied literally.
std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  // Runs over the collected bytes because one character may be spread over several escapes.
  return kv::utf8::decode_lossy(bytes);
}

const kv::ui::PageAsset* AssetProvider::find(std::string_view key) const {
  const auto it = std::ranges::find(assets_, key, &kv::ui::PageAsset::path);
  return it == assets_.end() ? nullptr : &*it;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const auto* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return decode_brotli(asset->brotli);
}

std::optional<Served> AssetProvider::serve(std::string_view request_path) const {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.erase(0, 1);
  // "/about/" has become "about" here and tries "/about", "/about.html", "/about/index.html" and
  // then "/index.html". An unknown path thus answers with the document, and key tells which asset
  // it was.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    // An asset that does not decode is passed over like an unknown key.
    auto bytes = get(key);
    if (!bytes) continue;
    const auto* asset = find(key);
    Served served{key, std::move(*bytes), std::string(asset->content_type), std::nullopt};
    // The comparison is exact: an HTML asset must be stored with the bare type, without a charset,
    // to receive its policy.
    if (served.content_type == "text/html") served.policy = html_policy(script_hash_);
    return served;
  }
  return std::nullopt;
}

std::expected<Context, std::string> create_context(const AssetProvider& assets) {
  const Window window;
  const auto document = assets.serve(std::string(window.content));
  // The key is compared because a fallback such as "/index.html.html" could answer instead; a
  // missing policy means the document is not typed as HTML.
  if (!document || document->key != "/" + std::string(window.content) || !document->policy)
    return std::unexpected("the embedded page has no usable " + std::string(window.content));
  return Context{Identity{}, window, assets};
}

}  // namespace kv::client::app_config
