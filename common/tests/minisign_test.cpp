/*
 * Checks the signature reader against keys and signatures made by the minisign program itself,
 * which must be installed at the path used below. Each Signed object generates a fresh key pair,
 * signs a message and loads the resulting files. The tests then parse the public key, check the
 * signature over the whole message or in pieces, and alter one part at a time to see which error
 * comes back. Two objects never share a key, so a second one serves as the wrong key.
 */
#include "kv/minisign.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kv/process.hpp"
#include "temp_dir.hpp"

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key pair and a signature made by the real minisign program.
struct Signed {
  kv::testing::TempDir dir;
  std::string message = "package bytes\n";
  std::string public_key;
  std::string signature;

  // The order is fixed: the message file must exist and the keys be generated before signing. The
  // inner braces close the stream, so the message is on disk when the program reads it. -W makes a
  // key without a password, which would otherwise be asked for at a prompt.
  explicit Signed(bool legacy, const std::string& trusted_comment = {}) {
    { std::ofstream(dir / "m", std::ios::binary) << message; }
    run({"-G", "-W", "-p", dir / "k.pub", "-s", dir / "k.key"});
    std::vector<std::string> sign = {"-S", "-s", dir / "k.key", "-m", dir / "m", "-x", dir / "m.sig"};
    // The position is just after "-S"; without -l the program makes the pre-hashed form.
    if (legacy) sign.insert(sign.begin() + 1, "-l");
    if (!trusted_comment.empty()) sign.insert(sign.end(), {"-t", trusted_comment});
    run(sign);
    public_key = slurp(dir / "k.pub");
    signature = slurp(dir / "m.sig");
  }
  // ASSERT_TRUE returns from the function it stands in, so it needs one that returns void and
  // cannot be used in the constructor itself. A failure ends this call only.
  static void run(std::vector<std::string> args) {
    kv::process::Spec spec;
    spec.program = "/usr/bin/minisign";
    spec.args = std::move(args);
    auto outcome = kv::process::run(spec);
    ASSERT_TRUE(outcome && outcome->success()) << (outcome ? outcome->err : outcome.error().message);
  }
};

// Lines count from 0, so index 2 is the third line. The newline stays in place, and a last line
// without one is replaced up to the end of the text. The index must name a line that exists: past
// the end, find gives npos, and adding 1 wraps to the start of the text.
std::string replace_line(std::string text, int index, const std::string& line) {
  std::size_t start = 0;
  for (int k = 0; k < index; ++k) start = text.find('\n', start) + 1;
  return text.replace(start, text.find('\n', start) - start, line);
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
  for (bool legacy : {false, true}) {
    Signed s(legacy);
    auto key = kv::minisign::parse_public_key(s.public_key);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(kv::minisign::verify(*key, s.message, s.signature)) << legacy;

    struct Case {
      std::string message, signature, error;
    };
    // Each row breaks one thing and expects the error of that check alone. Changing the message
    // leaves the comment intact, and changing the comment leaves the message's signature intact.
    // "RWQ=" is too short for a signature, as four base64 characters hold at most three bytes.
    const Case cases[] = {
        {s.message + "x", s.signature, "signature verification failed"},
        {s.message, replace_line(s.signature, 2, "trusted comment: timestamp:0"),
         "trusted comment verification failed"},
        {s.message, replace_line(s.signature, 1, "RWQ="), "invalid minisign signature: bad signature line"},
        {s.message, "untrusted comment: x\n", "invalid minisign signature: expected four lines"},
    };
    for (const auto& c : cases) {
      auto r = kv::minisign::verify(*key, c.message, c.signature);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    Signed other(legacy);
    auto other_key = kv::minisign::parse_public_key(other.public_key);
    ASSERT_TRUE(other_key);
    // Another key is reported as such, apart from a failed check, so the caller can tell a wrong
    // key from altered content.
    auto wrong = kv::minisign::verify(*other_key, s.message, s.signature);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "the signature was made with another key");
  }
  EXPECT_FALSE(kv::minisign::parse_public_key("untrusted comment: x\nnot base64\n"));
  EXPECT_FALSE(kv::minisign::parse_public_key("RWQ="));
}

// The trusted comment is read from the signature alone, and only once its own signature verified.
TEST(Minisign, TrustedCommentIsReadOnlyWhenItVerifies) {
  Signed s(false, "product:p version:1.0.0-build0001");
  auto key = kv::minisign::parse_public_key(s.public_key);
  ASSERT_TRUE(key) << key.error().message;
  // No message is passed: the comment has a signature of its own in the same text.
  auto comment = kv::minisign::trusted_comment(*key, s.signature);
  ASSERT_TRUE(comment) << comment.error().message;
  EXPECT_EQ(*comment, "product:p version:1.0.0-build0001");

  auto altered = kv::minisign::trusted_comment(*key, replace_line(s.signature, 2, "trusted comment: version:9.9.9"));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message, "trusted comment verification failed");
  Signed other(false);
  auto other_key = kv::minisign::parse_public_key(other.public_key);
  ASSERT_TRUE(other_key);
  auto wrong = kv::minisign::trusted_comment(*other_key, s.signature);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "the signature was made with another key");
}

// The third line holds the trusted comment only when it starts "trusted comment: " exactly: a line
// that differs there alone (the comment and both signatures unchanged) is refused, by every reader.
TEST(Minisign, TheThirdLineMustStartWithTrustedComment) {
  Signed s(false, "product:p version:1.0.0-build0001");
  auto key = kv::minisign::parse_public_key(s.public_key);
  ASSERT_TRUE(key) << key.error().message;
  const std::string prefix = "trusted comment: ";
  const std::string comment = "product:p version:1.0.0-build0001";
  // Makes sure the program wrote the line as expected; otherwise the replacements below would
  // change more than the prefix.
  ASSERT_NE(s.signature.find("\n" + prefix + comment + "\n"), std::string::npos) << s.signature;
  for (const std::string other :
       {"Trusted comment: ", "trusted-comment: ", "trusted comment:\t", "untrusted comment"}) {
    // Equal length matters: a reader that merely skipped 17 characters would find the same
    // comment, with both signatures still holding, and accept the line.
    ASSERT_EQ(other.size(), prefix.size());
    const std::string altered = replace_line(s.signature, 2, other + comment);
    const std::string error = "invalid minisign signature: expected four lines";
    auto verified = kv::minisign::verify(*key, s.message, altered);
    ASSERT_FALSE(verified) << other;
    EXPECT_EQ(verified.error().message, error) << other;
    auto trusted = kv::minisign::trusted_comment(*key, altered);
    ASSERT_FALSE(trusted) << other;
    EXPECT_EQ(trusted.error().message, error) << other;
    // The refusal comes from reading the text, before there is a signature object to ask.
    auto read = kv::minisign::Signature::read(*key, altered);
    ASSERT_FALSE(read) << other;
    EXPECT_EQ(read.error().message, error) << other;
  }
}

// The pre-hashed form is checked over a message handed over in pieces, however it is cut; the
// legacy form only whole.
TEST(Minisign, ThePrehashedFormIsCheckedPieceByPiece) {
  Signed s(false, "product:p version:1.0.0-build0001");
  auto key = kv::minisign::parse_public_key(s.public_key);
  ASSERT_TRUE(key) << key.error().message;
  auto signature = kv::minisign::Signature::read(*key, s.signature);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(signature->prehashed());
  EXPECT_EQ(signature->trusted_comment(), "product:p version:1.0.0-build0001");
  EXPECT_TRUE(signature->verify(s.message));

  struct Case {
    std::vector<std::string> pieces;
    bool holds;
  };
  const std::string& m = s.message;
  // Only the joined bytes and their order count. Pieces of 0, 1, 5, 0 and the remaining bytes
  // equal the whole message, while the same bytes with the first one moved to the end do not. No
  // pieces at all stand for an empty message, which was not the one signed.
  const Case cases[] = {
      {{m}, true},
      {{"", m.substr(0, 1), m.substr(1, 5), "", m.substr(6)}, true},
      {{m.substr(0, m.size() - 1)}, false},
      {{m, "x"}, false},
      {{m.substr(1), m.substr(0, 1)}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Each case takes a new stream from the same signature; the verdict comes only from finish,
    // after the last piece.
    auto stream = signature->stream();
    ASSERT_TRUE(stream) << stream.error().message;
    for (const auto& piece : c.pieces) stream->add(piece);
    auto finished = stream->finish();
    EXPECT_EQ(finished.has_value(), c.holds) << ::testing::PrintToString(c.pieces);
    if (!finished) {
      EXPECT_EQ(finished.error().message, "signature verification failed");
    }
  }

  Signed legacy(true);
  auto legacy_key = kv::minisign::parse_public_key(legacy.public_key);
  ASSERT_TRUE(legacy_key);
  auto whole_only = kv::minisign::Signature::read(*legacy_key, legacy.signature);
  ASSERT_TRUE(whole_only) << whole_only.error().message;
  EXPECT_FALSE(whole_only->prehashed());
  EXPECT_TRUE(whole_only->verify(legacy.message));
  auto changed = whole_only->verify(legacy.message + "x");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "signature verification failed");
  // The refusal comes when the stream is asked for, not at finish, so no piece is handed over in
  // vain.
  auto stream = whole_only->stream();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "the legacy signature form cannot be checked piece by piece");
}

}  // namespace
