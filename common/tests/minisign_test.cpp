#include "kv/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kv/process.hpp"
#include "temp_dir.hpp"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key pair and a signature made by the real minisign program.
struct Signed {
  kv::test::TempDir dir;
  std::string message = "package bytes\n";
  std::string public_key;
  std::string signature;

  explicit Signed(bool legacy) {
    {
      std::ofstream(dir / "m", std::ios::binary) << message;
    }
    run({"-G", "-W", "-p", dir / "k.pub", "-s", dir / "k.key"});
    std::vector<std::string> sign = {"-S", "-s", dir / "k.key", "-m", dir / "m", "-x", dir / "m.sig"};
    if (legacy) sign.insert(sign.begin() + 1, "-l");
    run(sign);
    public_key = slurp(dir / "k.pub");
    signature = slurp(dir / "m.sig");
  }
  static void run(std::vector<std::string> args) {
    kv::process::Spec spec;
    spec.program = "/usr/bin/minisign";
    spec.args = std::move(args);
    auto outcome = kv::process::run(spec);
    ASSERT_TRUE(outcome && outcome->success()) << (outcome ? outcome->err : outcome.error().message);
  }
};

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
    const Case cases[] = {
        {s.message + "x", s.signature, "signature verification failed"},
        {s.message, replace_line(s.signature, 2, "trusted comment: timestamp:0"), "trusted comment verification failed"},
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
    auto wrong = kv::minisign::verify(*other_key, s.message, s.signature);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "the signature was made with another key");
  }
  EXPECT_FALSE(kv::minisign::parse_public_key("untrusted comment: x\nnot base64\n"));
  EXPECT_FALSE(kv::minisign::parse_public_key("RWQ="));
}

}  // namespace
