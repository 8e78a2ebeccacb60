/*
 * Checks that secrets are replaced by fixed markers in text, whether they stand there raw or in
 * one of several JSON spellings. A Redactor is built from pairs of secret and marker and then
 * applied to whole texts in a single pass, so markers are not searched again. The last test builds
 * that list from a Bootstrap and feeds it to a Redactor.
 */
#include "base/redaction.hpp"

#include <gtest/gtest.h>

#include "signing/bootstrap.hpp"

namespace kv::helper {
namespace {

TEST(Redactor, ReplacesEverySecretRawOrJsonEscapedInOnePass) {
  // The empty secret must be ignored, since it would otherwise match at every position.
  const Redactor redactor({{"gr\"a\\nt</x>", "<redacted-grant>"}, {"pw\n1", "<redacted-password>"}, {"", "<never>"}});
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"raw", "a gr\"a\\nt</x> b", "a <redacted-grant> b"},
      {"escaped", R"({"grant":"gr\"a\\nt</x>"})", R"({"grant":"<redacted-grant>"})"},
      {"html_safe", R"("gr\"a\\nt\u003c/x\u003e")", R"("<redacted-grant>")"},
      {"solidus_escaped", R"("gr\"a\\nt<\/x>")", R"("<redacted-grant>")"},
      {"control_escaped",
       R"(pw\n1 and pw)"
       "\n1",
       "<redacted-password> and <redacted-password>"},
      {"adjacent", "pw\n1pw\n1", "<redacted-password><redacted-password>"},
      {"nothing", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactor.apply(c.text), c.expected) << c.name;
}

TEST(Redactor, ALaterSecretNeverRewritesAnEarlierMarker) {
  // Replaced one after another, "red" would corrupt the marker put in for "abc".
  const Redactor redactor({{"abc", "<redacted-grant>"}, {"red", "<redacted-uuid>"}, {"abcdef", "<long>"}});
  EXPECT_EQ(redactor.apply("abc red abcdef"), "<redacted-grant> <redacted-uuid> <long>");
}

TEST(Redactor, LargeOutputWithManyHitsIsRedactedWhole) {
  const std::string secret(64, 'g');
  const Redactor redactor({{secret, "<redacted-grant>"}, {"\"q\\", "<redacted-uuid>"}});
  std::string text, expected;
  // Each line has 78 bytes, so 25000 of them make 1,950,000, just above the size asserted below.
  // The second secret appears only in its JSON-escaped form.
  for (int k = 0; k < 25000; ++k) {
    text += "line " + secret + " \\\"q\\\\ x\n";
    expected += "line <redacted-grant> <redacted-uuid> x\n";
  }
  ASSERT_GT(text.size(), 1'900'000u);
  EXPECT_EQ(redactor.apply(text), expected);
}

TEST(BootstrapSecrets, GrantAndTheCredentialsPasswordAndUuid) {
  Bootstrap bootstrap;
  bootstrap.grant = "G";
  // Without a credential the grant is the only entry.
  auto secrets = bootstrap_secrets(bootstrap);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].replacement, "<redacted-grant>");
  bootstrap.credential = ProxyCredential{};
  bootstrap.credential->password = "P";
  bootstrap.credential->uuid = "U";
  secrets = bootstrap_secrets(bootstrap);
  ASSERT_EQ(secrets.size(), 3u);
  EXPECT_EQ(Redactor(secrets).apply("G P U"), "<redacted-grant> <redacted-password> <redacted-uuid>");
}

}  // namespace
}  // namespace kv::helper
