// Maintenance commands: the SSH refusals and key check, and the diagnostics export with an opener
// stand-in that records the folder it was asked to open.
#include "desktop/maintenance.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "base/runtime.hpp"
#include "kv/base64.hpp"
#include "kv/settings.hpp"

namespace kv::client::maintenance {
namespace {

namespace fs = std::filesystem;
using kv::json::Json;
using kv::testing::put;
using kv::testing::slurp;

// Builds a key line whose text type and inner name can differ. The blob holds the name's length as
// four bytes, highest first, then the name, then `extra` filler bytes. For "ssh-ed25519" with 36
// extra that is 00 00 00 0B, 11 name bytes and 36 bytes of 0x01: 51 bytes, or 68 base64 characters
// without padding.
std::string blob_key(std::string_view type, std::string_view named, std::size_t extra) {
  std::string blob;
  for (int shift : {24, 16, 8, 0}) blob.push_back(static_cast<char>((named.size() >> shift) & 0xFF));
  blob += named;
  blob += std::string(extra, '\x01');
  return std::string(type) + " " + kv::base64::encode_standard(blob);
}

// `text` also picks the branch of the test: a case with an empty one must pass, any other must
// fail with exactly that message.
struct KeyCase {
  const char* name;
  std::string key;
  std::string text;  // "" when the key passes
};

class PublicKeyCheck : public ::testing::TestWithParam<KeyCase> {};

// Already in normal form: type, one space, data, no comment. Each passing case must come out as
// this very string.
const std::string good = blob_key("ssh-ed25519", "ssh-ed25519", 36);
// The base64 part alone, so a case can put other separators between type and data.
const std::string good_data = good.substr(good.find(' ') + 1);
// Unicode white space an editor or a web page may leave around or inside a pasted key.
const std::string nbsp = "\xC2\xA0", em_space = "\xE2\x80\x83", ideographic = "\xE3\x80\x80", nel = "\xC2\x85";

// Comparing with `good` rather than with the case's own key shows that padding, odd separators and
// trailing comment words are all dropped from the result.
TEST_P(PublicKeyCheck, GivesItsText) {
  auto result = normalized_public_key(GetParam().key);
  if (GetParam().text.empty()) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, good);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), GetParam().text);
  }
}

// Length, line breaks and control characters share one message, so these cases can't tell which of
// the rules refused a key. The C1 control sits in the comment, which would be dropped anyway, yet
// the key is still refused. "AAAA" decodes to three bytes, too short for the four-byte length. A
// blob that ends right after its name gets the type mismatch message although the names agree.
INSTANTIATE_TEST_SUITE_P(
    Keys, PublicKeyCheck,
    ::testing::Values(
        KeyCase{"ValidWithAComment", "  " + good + " me@host and more words \n", ""},
        KeyCase{"TooLong", good + " " + std::string(2048, 'c'), "请粘贴一行 SSH 公钥，不能包含私钥或多行内容"},
        KeyCase{"TwoLines", good + "\n" + good, "请粘贴一行 SSH 公钥，不能包含私钥或多行内容"},
        KeyCase{"TrailingNoBreakSpace", good + nbsp, ""},
        KeyCase{"UnicodeWhiteSpaceAroundAndBetween",
                ideographic + "ssh-ed25519" + nbsp + em_space + good_data + ideographic + "me" + nbsp, ""},
        // NEL is white space and a C1 control: trimmed at the ends, refused inside.
        KeyCase{"TrailingNel", good + nel, ""},
        KeyCase{"NelBetweenParts", "ssh-ed25519" + nel + good_data, "请粘贴一行 SSH 公钥，不能包含私钥或多行内容"},
        KeyCase{"C1Control", good + " \xC2\x80", "请粘贴一行 SSH 公钥，不能包含私钥或多行内容"},
        KeyCase{"Blank", "   ", "请填写 SSH 公钥"}, KeyCase{"TypeOnly", "ssh-ed25519", "SSH 公钥缺少内容"},
        KeyCase{"Dsa", "ssh-dss AAAA", "支持 Ed25519、RSA 和 ECDSA SSH 公钥"},
        KeyCase{"NotBase64", "ssh-ed25519 ***", "SSH 公钥编码无效"},
        KeyCase{"ThreeBytes", "ssh-ed25519 AAAA", "SSH 公钥结构无效"},
        KeyCase{"BlobNamesAnotherType", blob_key("ssh-ed25519", "ssh-rsa", 36), "SSH 公钥类型与内容不一致"},
        KeyCase{"BlobWithOnlyTheName", blob_key("ssh-ed25519", "ssh-ed25519", 0), "SSH 公钥类型与内容不一致"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows the order of the checks: first the operation, then the key, and the general refusal last.
// A more specific message therefore wins over `ssh_unsupported`.
TEST(SshCommands, CheckTheirInputThenRefuse) {
  EXPECT_EQ(ssh_status().error().display(), ssh_unsupported);
  // The key is good, so only the capital letter in the operation can cause this message.
  EXPECT_EQ(configure_ssh("Enable", good).error().display(), "不支持的 SSH 操作");
  // A blank key is let through here and meets the general refusal, while `normalized_public_key`
  // itself reports a blank key as an error.
  EXPECT_EQ(configure_ssh("enable", "  ").error().display(), ssh_unsupported);
  EXPECT_EQ(configure_ssh("enable", nbsp + ideographic).error().display(), ssh_unsupported);
  EXPECT_EQ(configure_ssh("enable", "ssh-ed25519").error().display(), "SSH 公钥缺少内容");
  // The same incomplete key that fails for "enable" one line above is not judged for "disable".
  EXPECT_EQ(configure_ssh("disable", "ssh-ed25519").error().display(), ssh_unsupported);
  EXPECT_EQ(normalized_public_key(" " + good + " c").value(), good);
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = kv::testing::paths_under(root_.path() / "home");
    // Written beside and renamed, so a reader never sees the file half-written.
    put(root_.path() / "open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0.called\"\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(root_.path() / "open", fs::perms::owner_all);
    opener_.program = (root_.path() / "open").string();
  }

  // Runs one export to its end with a helper that answers `facts`, which may be an error. Two
  // results are nested: the outer one says whether the task finished, the inner one is the
  // export's own.
  AppResult<std::string> run_export(AppResult<ProxyFacts> facts) {
    // The coroutine reads `facts` from the closure, not from its own frame, so the closure has to
    // outlive the task. `query` is a local that lives until `block_on` has returned.
    ProxyStatusQuery query = [facts]() -> runtime::Task<AppResult<ProxyFacts>> { co_return facts; };
    auto result = rt_.block_on(export_diagnostics(paths_, rt_.blocking_pool(), query, opener_));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : error::fail("task ended");
  }

  // The opener is a separate process and may still be running when the export returns, hence the
  // wait. Gives an empty string when the file never appears, which then fails the comparison with
  // the folder.
  std::string opened() {
    const fs::path called = root_.path() / "open.called";
    if (!kv::testing::eventually([&] { return fs::exists(called); })) return {};
    return slurp(called);
  }

  // Members are destroyed in reverse order, so the runtime goes before the folder its work may
  // still use.
  kv::testing::TempDir root_;
  app_paths::AppPaths paths_;
  runtime::Runtime rt_;
  platform::Opener opener_;
};

TEST_F(Export, WritesTheDocumentSortedAndPrettyThenOpensItsFolder) {
  put(paths_.log_dir / "ssh-last-attempt.json", "{\"ok\":false,\"stage\":\"x\"}");
  // The nested `deployment.phase` and `version` come out flat in the document, as `phase` and
  // `runtimeVersion`.
  ProxyFacts facts{.active = true,
                   .recovering = false,
                   .runtime_update = Json{{"version", 7}, {"deployment", Json{{"phase", "staged"}}}}};
  auto path = run_export(facts);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, (paths_.log_dir / "maintenance-diagnostics.json").string());
  const std::string text = slurp(*path);
  // Compared as whole text, since parsing would hide the key order, the two-space indent and the
  // missing final newline.
  EXPECT_EQ(text,
            "{\n  \"appVersion\": \"" KV_PROJECT_VERSION "-dudiz0033\",\n  \"platform\": \"" +
                std::string(kv::settings::os_name) +
                "\",\n  \"proxy\": {\n    \"active\": true,\n    \"phase\": \"staged\",\n    \"recovering\": false,\n"
                "    \"runtimeVersion\": 7\n  },\n  \"schemaVersion\": 2,\n  \"ssh\": null,\n  \"sshAttempt\": {\n"
                "    \"ok\": false,\n    \"stage\": \"x\"\n  },\n  \"sshError\": \"SSH 维护目前仅支持 Windows\"\n}");
  EXPECT_EQ(kv::testing::mode_of(*path) & 0777, 0600u);
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(fs::exists(paths_.log_dir / "maintenance-diagnostics.json.tmp"));
  EXPECT_EQ(kv::testing::mode_of(paths_.log_dir), 0700u);  // made private, though made open above
  EXPECT_EQ(opened(), paths_.log_dir.string());
}

TEST_F(Export, AnUnreachableHelperAndUnusableAttemptFilesStillExport) {
  // The first attempt is valid JSON of 6 + 16379 + 2 = 16387 bytes, three more than 16 KiB, so
  // only its size can rule it out. The second is short but broken, and the empty one stands for no
  // file.
  for (const std::string& attempt :
       {std::string("{\"a\":\"") + std::string(16379, 'x') + "\"}", std::string("{oops"), std::string()}) {
    // The turn before left its file behind, so it must be removed to get the case without one.
    if (attempt.empty())
      fs::remove(paths_.log_dir / "ssh-last-attempt.json");
    else
      put(paths_.log_dir / "ssh-last-attempt.json", attempt);
    // The helper's error must not fail the export; it ends up inside the document's `proxy`
    // object.
    auto path = run_export(error::fail("无法连接代理服务"));
    ASSERT_TRUE(path);
    auto document = kv::json::parse(slurp(*path));
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["proxy"], (Json{{"error", "无法连接代理服务"}, {"unavailable", true}}));
    // The size names the failing turn: 16387, 5 or 0.
    EXPECT_TRUE((*document)["sshAttempt"].is_null()) << attempt.size();
  }
}

// The document is written before the opener starts, so a caller that gets this error still has the
// file on disk.
TEST_F(Export, AnOpenerThatCannotStartFailsAfterTheFileIsWritten) {
  opener_.program = (root_.path() / "missing-opener").string();
  auto path = run_export(ProxyFacts{});
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().display().starts_with("无法打开维护文件：")) << path.error().display();
  EXPECT_TRUE(fs::exists(paths_.log_dir / "maintenance-diagnostics.json"));
}

}  // namespace
}  // namespace kv::client::maintenance
