/*
 * Checks the file-backed key store against a real directory: keys found by tag, sealed keys handed
 * to the caller as bytes, signing with and without a presence prompt, and certificates kept by
 * label. Keys and certificates are files named by the hex of their tag or label, and a store.key
 * in the same directory must be intact for the keys to open. A lookup has three results, a key, no
 * key, or an error, and several tests turn on telling the last two apart.
 */
#include "platform/key_store.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "der.hpp"
#include "kv/crypto.hpp"
#include "support.hpp"
#include "test_pki.hpp"

namespace kv::enclave::platform {
namespace {

using testing::ScriptedPresence;
using testing::TempDir;

class FileKeyStoreTest : public ::testing::Test {
 protected:
  std::string directory() const { return dir / "store"; }
  // Takes the uid as a plain number, so a test can act for another account without changing the
  // user the process runs as.
  FileKeyStore store_for(uid_t uid, const std::string& where) { return FileKeyStore(where, uid, presence); }

  TempDir dir;
  ScriptedPresence presence;
  FileKeyStore store{dir / "store", getuid(), presence};
};

// Returns the private number as 32 bytes, big-endian and zero-padded on the left, the form in
// which the tests search files for it. BN_clear_free wipes the number before it is released.
std::string private_scalar(const PrivateKey& key) {
  BIGNUM* number = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_PRIV_KEY, &number), 1);
  std::string bytes(32, '\0');
  BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  BN_clear_free(number);
  return bytes;
}

TEST_F(FileKeyStoreTest, KeysAreFoundAgainByTagInPrivateFilesWithoutClearKeyMaterial) {
  auto missing = store.find_key("cn.test.one");
  // No key is a success that holds an empty optional, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto created = store.create_key("cn.test.one", KeyAccess::PrivateKeyUsage);
  ASSERT_TRUE(created) << created.error().message;
  auto found = store.find_key("cn.test.one");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->public_point(), created->public_point());
  EXPECT_EQ((*found)->token(), secure_token);
  EXPECT_EQ((*found)->access(), KeyAccess::PrivateKeyUsage);
  EXPECT_FALSE(*store.find_key("cn.test.two"));

  const std::string scalar = private_scalar(*created);
  EXPECT_EQ(testing::mode_of(directory()), 0700u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory())) {
    EXPECT_EQ(testing::mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_file(entry.path()).find(scalar), std::string::npos) << entry.path();
    }
  }
}

TEST_F(FileKeyStoreTest, ASecondKeyUnderTheSameTagNeverReplacesTheFirst) {
  auto first = store.create_key("cn.test.one", KeyAccess::PrivateKeyUsage);
  ASSERT_TRUE(first);
  EXPECT_FALSE(store.create_key("cn.test.one", KeyAccess::PrivateKeyUsage));
  EXPECT_EQ((*store.find_key("cn.test.one"))->public_point(), first->public_point());
}

TEST_F(FileKeyStoreTest, SealedReferencesOpenOnlyForTheSameAccountAndStore) {
  auto sealed = store.create_sealed_key(KeyAccess::UserPresence);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_GE(sealed->sealed.size(), 32u);
  EXPECT_LE(sealed->sealed.size(), 4096u);
  EXPECT_EQ(sealed->sealed.find(private_scalar(sealed->key)), std::string::npos);

  auto reopened = store.open_sealed_key(sealed->sealed);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->public_point(), sealed->key.public_point());
  EXPECT_EQ(reopened->access(), KeyAccess::UserPresence);

  // The directory is the same and holds the right store key, so the uid itself must enter into the
  // seal. The next line keeps the uid and changes the store.
  EXPECT_FALSE(store_for(getuid() + 1, directory()).open_sealed_key(sealed->sealed)) << "another uid";
  EXPECT_FALSE(store_for(getuid(), dir / "other-store").open_sealed_key(sealed->sealed)) << "another account's store";

  // One flipped bit near the start, in the middle or in the last byte must stop the opening,
  // instead of letting a changed key load.
  for (std::size_t at : {std::size_t{5}, sealed->sealed.size() / 2, sealed->sealed.size() - 1}) {
    std::string damaged = sealed->sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(store.open_sealed_key(damaged)) << "byte " << at;
  }
  EXPECT_FALSE(store.open_sealed_key(sealed->sealed.substr(0, 20)));
}

TEST_F(FileKeyStoreTest, AKeyFileMovedToAnotherTagDoesNotOpen) {
  ASSERT_TRUE(store.create_key("cn.test.one", KeyAccess::PrivateKeyUsage));
  const std::string keys = directory() + "/keys/";
  std::filesystem::copy_file(keys + kv::lower_hex(std::string("cn.test.one")) + ".key",
                             keys + kv::lower_hex(std::string("cn.test.two")) + ".key");
  // The result itself is an error here: the file has the right name for the second tag, but its
  // content is tied to the first. An empty optional would tell the caller that the tag is free.
  EXPECT_FALSE(store.find_key("cn.test.two"));
}

TEST_F(FileKeyStoreTest, OnlyPresenceGuardedKeysAskBeforeSigning) {
  auto plain = store.create_key("plain", KeyAccess::PrivateKeyUsage);
  auto guarded = store.create_key("guarded", KeyAccess::UserPresence);
  ASSERT_TRUE(plain && guarded);
  presence.allow = false;
  EXPECT_TRUE(store.sign(*plain, "message", nullptr));
  EXPECT_TRUE(presence.reasons.empty());
  const AuthContext context{"why"};
  auto refused = store.sign(*guarded, "message", &context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, presence_not_confirmed);
  presence.allow = true;
  EXPECT_TRUE(store.sign(*guarded, "message", &context));
  // The refused attempt is recorded as well, so two tries with the guarded key leave two reasons
  // and the plain key none.
  EXPECT_EQ(presence.reasons, (std::vector<std::string>{"why", "why"}));
}

TEST_F(FileKeyStoreTest, CertificatesByLabelAndIdentities) {
  auto key = store.create_key("device", KeyAccess::PrivateKeyUsage);
  ASSERT_TRUE(key);
  auto pki = kv::testing::TestPki::create();
  ASSERT_TRUE(pki);
  auto ours =
      pki->issue_for_public_key(pem(ec_public_key_info(*key->public_point()), "PUBLIC KEY"), {.common_name = "d"});
  auto theirs = pki->issue_with_new_key({.common_name = "x"});
  ASSERT_TRUE(ours && theirs);
  const std::string der = *kv::testing::pem_to_der(*ours);

  // Deleting a label that has no certificate succeeds, which lets a caller delete first and then
  // add, even the first time.
  EXPECT_TRUE(store.delete_certificates("Kestrelvane Device d"));  // nothing stored yet
  ASSERT_TRUE(store.add_certificate("Kestrelvane Device d", der));
  const std::string file = directory() + "/certificates/" + kv::lower_hex(std::string("Kestrelvane Device d")) + ".der";
  EXPECT_EQ(testing::read_file(file), der);
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_TRUE(store.has_identity(der).value());
  EXPECT_FALSE(store.has_identity(*kv::testing::pem_to_der(theirs->certificate_pem)).value());
  EXPECT_FALSE(store.has_identity("not a certificate").value());
  ASSERT_TRUE(store.delete_certificates("Kestrelvane Device d"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FileKeyStoreTest, ADamagedStoreKeyIsReportedNotReplaced) {
  ASSERT_TRUE(store.create_key("one", KeyAccess::PrivateKeyUsage));
  testing::write_file(directory() + "/store.key", "short");
  auto found = store.find_key("one");
  // An error rather than no key: a caller told that none exists would go on to make a new one, and
  // a fresh store key could not open the files made with the old one.
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message.find("key store key is damaged"), std::string::npos);
  EXPECT_EQ(testing::read_file(directory() + "/store.key"), "short");
}

TEST(PrivateDirectoryTest, MakesParentsAndTightensAnExistingDirectory) {
  TempDir dir;
  const std::string path = dir / "a/b/c";
  ASSERT_TRUE(make_private_directory(path));
  EXPECT_EQ(testing::mode_of(dir / "a"), 0700u);
  EXPECT_EQ(testing::mode_of(path), 0700u);
  // An existing directory with wider rights is narrowed, not refused; a plain file in its place is
  // refused.
  chmod(path.c_str(), 0755);
  ASSERT_TRUE(make_private_directory(path));
  EXPECT_EQ(testing::mode_of(path), 0700u);
  testing::write_file(dir / "file", "x");
  EXPECT_FALSE(make_private_directory(dir / "file"));
}

}  // namespace
}  // namespace kv::enclave::platform
