// The embedded page as the program links it: every asset decodes to its stated size, the
// document names the embedded script and style sheet, and the script hash is the script's.
#include "kv/ui/page_assets.hpp"

#include <algorithm>
#include <string>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "kv/base64.hpp"
#include "kv/crypto.hpp"

namespace {

// The output buffer is exactly the stated size, so a stream that decodes to more fails instead of
// writing past it, and one that decodes to less comes back shorter for the caller to notice.
std::string decode(const kv::ui::PageAsset& asset) {
  std::string out(asset.size, '\0');
  // In and out: the room in the buffer before the call, the bytes written after it.
  std::size_t decoded = out.size();
  auto* target = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded, target) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "<does not decode>";
  }
  out.resize(decoded);
  return out;
}

// First match in table order, or null. The pointer outlives the local span, which only views the
// table.
const kv::ui::PageAsset* find(std::string_view content_type) {
  const auto assets = kv::ui::page_assets();
  const auto it = std::ranges::find(assets, content_type, &kv::ui::PageAsset::content_type);
  return it == assets.end() ? nullptr : &*it;
}

TEST(PageAssets, EveryAssetDecodesToItsSizeInPathOrder) {
  const auto assets = kv::ui::page_assets();
  ASSERT_EQ(assets.size(), 3u);
  // Byte order puts "/assets/..." before "/index.html".
  EXPECT_TRUE(std::ranges::is_sorted(assets, {}, &kv::ui::PageAsset::path));
  for (const auto& asset : assets) {
    EXPECT_EQ(decode(asset).size(), asset.size) << asset.path;
  }
  ASSERT_NE(find("text/html"), nullptr);
  EXPECT_EQ(find("text/html")->path, "/index.html");
}

TEST(PageAssets, DocumentNamesTheEmbeddedScriptAndStyleSheet) {
  const auto* script = find("text/javascript");
  const auto* style = find("text/css");
  ASSERT_NE(script, nullptr);
  ASSERT_NE(style, nullptr);
  EXPECT_TRUE(script->path.starts_with("/assets/index-") && script->path.ends_with(".js"));
  EXPECT_TRUE(style->path.starts_with("/assets/index-") && style->path.ends_with(".css"));
  const std::string html = decode(*find("text/html"));
  // The quotes make the path the whole attribute value, so a longer path that merely starts with
  // it does not match.
  EXPECT_NE(html.find("src=\"" + std::string(script->path) + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"" + std::string(style->path) + "\""), std::string::npos);
}

TEST(PageAssets, ScriptHashIsTheSha256OfTheEmbeddedScript) {
  const auto* script = find("text/javascript");
  ASSERT_NE(script, nullptr);
  // Hashed after decoding, because a browser checks the script's own bytes, not their Brotli form.
  const auto digest = kv::sha256(decode(*script));
  const std::string expected =
      "'sha256-" +
      kv::base64::encode_standard(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
  EXPECT_EQ(kv::ui::script_hash(), expected);
  // 8 characters of "'sha256-", 44 of padded Base64 for 32 bytes, and the closing quote.
  EXPECT_EQ(kv::ui::script_hash().size(), 53u);
}

}  // namespace
