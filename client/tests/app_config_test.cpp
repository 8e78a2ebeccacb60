// The built-in configuration: request paths to assets, content types, the policy on HTML only,
// and assets whose bytes do not decode counting as absent.
#include "desktop/app_config.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv/base64.hpp"
#include "kv/crypto.hpp"

namespace {

using kv::client::app_config::AssetProvider;

// Finds the first embedded asset of a content type, so tests need not know the names of the built
// files. The result of the search is dereferenced directly, so the type must be one the page
// contains.
const kv::ui::PageAsset& embedded(std::string_view content_type) {
  const auto assets = kv::ui::page_assets();
  return *std::ranges::find(assets, content_type, &kv::ui::PageAsset::content_type);
}

TEST(AppConfig, WindowAndIdentityAreFixed) {
  const kv::client::app_config::Window window;
  EXPECT_EQ(window.title, "Kestrelvane Vevavu");
  // Compares width, height, minimum width and minimum height in one go, so a failure prints all
  // four.
  EXPECT_EQ((std::array{window.width, window.height, window.min_width, window.min_height}),
            (std::array{760, 700, 640, 620}));
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(kv::client::app_config::Identity{}.identifier, "cn.kestrelvane.access");
}

// Checks which asset a request path ends up at. A path that matches nothing gets the page itself
// instead of an error, so each row expects an answer, and the policy must be present exactly when
// the type is "text/html".
TEST(AppConfig, EmbeddedRequestPathsMapToAssetsWithFallbacks) {
  const auto provider = AssetProvider::embedded();
  const auto& script = embedded("text/javascript");
  const auto& style = embedded("text/css");
  const std::string script_path(script.path);
  struct Case {
    std::string request;
    std::string key;
    std::string type;
  };
  // In the row with "%61", which is 'a', substr(8) cuts "/assets/" off the script's path so that
  // it can be written again with the escape. This relies on the script lying in that folder.
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // the ".html" fallback
      {"/nothing/here", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {script_path, script_path, "text/javascript"},
      {script_path + "/", script_path, "text/javascript"},  // one trailing slash removed
      {std::string(style.path), std::string(style.path), "text/css"},
      {"/%61ssets/" + script_path.substr(8), script_path, "text/javascript"},  // percent-decoded
      {"/%ZZ", "/index.html", "text/html"},                                    // an invalid escape names no asset
      {"/%ff%fe", "/index.html", "text/html"},  // invalid UTF-8 is replaced, then falls back
  };
  for (const auto& c : cases) {
    const auto served = provider.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->policy.has_value(), c.type == "text/html") << c.request;
  }
  // The size in the table is that of the decoded bytes, so this also shows that serve() hands out
  // the script decompressed.
  EXPECT_EQ(provider.serve(script_path)->bytes.size(), script.size);
}

// Recomputes the hash from the decoded script and expects it in the policy. A hash of the
// compressed bytes would not match what a browser checks.
TEST(AppConfig, HtmlCarriesThePolicyWithTheScriptHash) {
  const auto provider = AssetProvider::embedded();
  const auto served = provider.serve("/");
  ASSERT_TRUE(served && served->policy);
  const auto script = provider.get(embedded("text/javascript").path);
  ASSERT_TRUE(script);
  const auto digest = kv::sha256(*script);
  const std::string hash =
      "'sha256-" +
      kv::base64::encode_standard(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
  // 8 characters for "'sha256-", 44 for 32 bytes in padded Base64 and 1 for the closing quote make
  // 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(*served->policy, "default-src 'self'; style-src 'self'; connect-src 'none'; script-src 'self' " + hash);
}

// Builds a table of its own, since the embedded assets all have to decode. The script's bytes
// stand under "/docs/index.html" because only the key and the decoding matter here, not the
// content.
TEST(AppConfig, AnAssetThatDoesNotDecodeCountsAsAbsent) {
  static const std::array<unsigned char, 4> garbage = {0xff, 0xff, 0xff, 0xff};
  const auto& html = embedded("text/html");
  const auto& css = embedded("text/css");
  const auto& js = embedded("text/javascript");
  // Real compressed bytes under other keys, one truncated copy and one that is no Brotli at all.
  const std::vector<kv::ui::PageAsset> table = {
      {"/about.html", "text/html", css.brotli, css.size},
      {"/broken.js", "text/javascript", garbage, 4},
      {"/docs/index.html", "text/html", js.brotli, js.size},
      {"/index.html", "text/html", html.brotli, html.size},
      {"/truncated.css", "text/css", css.brotli.first(css.brotli.size() / 2), css.size},
  };
  const AssetProvider provider(table, "'sha256-x'");
  struct Case {
    std::string request;
    std::string key;
  };
  // "/about" is found by adding ".html" and "/docs" by adding "/index.html"; "/docs/" first loses
  // its slash. The last two keys exist, but their bytes do not decode, so they fall back to the
  // page like unknown paths.
  for (const auto& c : std::vector<Case>{{"/about", "/about.html"},
                                         {"/docs", "/docs/index.html"},
                                         {"/docs/", "/docs/index.html"},
                                         {"/broken.js", "/index.html"},
                                         {"/truncated.css", "/index.html"}}) {
    const auto served = provider.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
  // get() has no fallback, so here the damaged assets show up as absent.
  EXPECT_FALSE(provider.get("/broken.js"));
  EXPECT_FALSE(provider.get("/truncated.css"));

  // The fallback itself can fail: when "/index.html" does not decode, there is nothing left to
  // serve.
  const std::vector<kv::ui::PageAsset> no_document = {{"/index.html", "text/html", garbage, 4}};
  EXPECT_FALSE(AssetProvider(no_document, "'sha256-x'").serve("/"));
}

// The context must be refused when it is created, not when the first page is requested. The
// embedded assets pass, and both tables below get the same error.
TEST(AppConfig, TheContextNeedsAServableDocument) {
  auto context = kv::client::app_config::create_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identity.package_name, "kestrelvane-access");
  EXPECT_TRUE(context->assets.serve("/index.html"));

  static const std::array<unsigned char, 4> garbage = {0xff, 0xff, 0xff, 0xff};
  // A valid stylesheet, so the first table is refused for lacking a document and not for bytes
  // that fail to decode.
  const auto& css = embedded("text/css");
  // No document at all, and one whose bytes do not decode (the fallback must not stand in for it).
  for (const std::vector<kv::ui::PageAsset>& table :
       {std::vector<kv::ui::PageAsset>{{"/app.css", "text/css", css.brotli, css.size}},
        std::vector<kv::ui::PageAsset>{{"/index.html", "text/html", garbage, 4}}}) {
    auto refused = kv::client::app_config::create_context(AssetProvider(table, "'sha256-x'"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the embedded page has no usable index.html");
  }
}

}  // namespace
