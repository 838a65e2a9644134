/*
 * Checks how the instance ID's RSA key pair is created, stored, found again and deleted, and how
 * an identity and signatures are derived from it. The store tests work on files in a sandbox,
 * where the keychain holds the two key items and a plist holds the app ID; the pair is valid only
 * together with that plist. Failure paths use an in-memory keychain told which operation fails
 * next. The openssl command line serves as a second opinion on key encoding, identity and
 * signatures, exchanging files with the tests, and those tests are skipped where it is not
 * installed.
 */
#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/crypto/Crypto.h"
#include "tests/instance_id/IIDTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace vod {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

// Returns the status of std::system as text, with "0" for success. On POSIX this is the raw wait
// status, so a command that exits with 1 gives "256"; compare with "0" only.
std::string run(const std::string& command) {
  return std::to_string(std::system((command + " >/dev/null 2>&1").c_str()));
}

// A file that cannot be opened gives empty bytes and no error, so callers check the size or
// compare the content.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so a command started afterwards sees the whole file.
void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The mask leaves only the permission bits: a regular file's 0100600 becomes 0600. If stat fails,
// the expectation is recorded and the zeroed struct gives 0.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class VODInstanceIDKeyPairStoreTest : public SandboxTest {
 protected:
  // The subdirectory is made before any store exists, since the store's plist is kept there.
  void SetUp() override {
    SandboxTest::SetUp();
    VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(
        kVODInstanceIDApplicationSupportSubDirectory);
  }
};

TEST_F(VODInstanceIDKeyPairStoreTest, AFreshSandboxGetsOnePairAndItsPlist) {
  VODInstanceIDKeyPairStore store;
  auto pair = store.loadKeyPair();
  ASSERT_TRUE(pair.ok()) << pair.error().description();
  EXPECT_TRUE(pair.value()->isValid());

  KeychainAttributes keys;
  keys.itemClass = KeychainItemClass::Key;
  // The limit of 10 is well above the expected two, so a surplus item would be counted and not cut
  // off.
  KeychainMatches all = fileKeychain_->copyMatching(keys, 10);
  ASSERT_EQ(all.items.size(), 2u);
  std::set<std::string> tags;
  for (const KeychainItem& item : all.items)
    tags.emplace(item.attributes.applicationTag->begin(), item.attributes.applicationTag->end());
  // Comparing sets makes the order in which the keychain returns the items irrelevant.
  EXPECT_EQ(tags, (std::set<std::string>{"com.duzive.iid-|P|", "com.duzive.iid-|K|"}));
  EXPECT_EQ(modeOf(Sandbox::keychains()), 0700u);
  EXPECT_EQ(modeOf(Sandbox::keychains() / FileKeychain::kItemsFileName), 0600u);

  std::optional<Dictionary> plist = store.plistForTesting().contentAsDictionary();
  ASSERT_TRUE(plist);
  EXPECT_TRUE(plist->find("|S|cre") && plist->find("|S|cre")->isInteger());
  auto appID = store.appIdentity();
  ASSERT_TRUE(appID.ok());
  EXPECT_EQ(plist->find("|S|app_id")->asString(), appID.value());
  EXPECT_EQ(appID.value().size(), 11u);
  // The identity's first four bits are fixed at 0111. Its first six bits are then 28 to 31, which
  // base64 writes as "c", "d", "e" or "f".
  EXPECT_NE(std::string("cdef").find(appID.value()[0]), std::string::npos);
  EXPECT_EQ(modeOf(store.plistForTesting().currentPath()), 0600u);

  // A second store over the same keychain and plist finds the same pair.
  VODInstanceIDKeyPairStore again;
  ASSERT_TRUE(again.loadKeyPair().ok());
  EXPECT_EQ(again.loadKeyPair().value()->publicKeyData(), pair.value()->publicKeyData());
}

TEST_F(VODInstanceIDKeyPairStoreTest, APairWithoutItsPlistIsReplaced) {
  std::string firstID;
  {
    VODInstanceIDKeyPairStore store;
    firstID = store.appIdentity().value();
    // deleteFile returns an optional error, so false means the file is gone. The block then ends
    // the first store, and the next one has only the files to go by.
    ASSERT_FALSE(store.plistForTesting().deleteFile());
  }
  VODInstanceIDKeyPairStore store;
  store.invalidateKeyPairsIfNeeded();
  KeychainAttributes keys;
  keys.itemClass = KeychainItemClass::Key;
  // Both items must be gone, the private and the public one, so that a later load cannot find half
  // a pair.
  EXPECT_EQ(fileKeychain_->copyMatching(keys, 10).status, kKeychainItemNotFound);
  auto next = store.appIdentity();
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.value(), firstID);
}

TEST_F(VODInstanceIDKeyPairStoreTest, AStoredAppIDIsReturnedAsStored) {
  {
    VODInstanceIDKeyPairStore store;
    ASSERT_TRUE(store.loadKeyPair().ok());
    Dictionary plist = *store.plistForTesting().contentAsDictionary();
    // This value was not derived from the pair. Getting it back shows that a stored app ID is used
    // as it is and not computed again from the key.
    plist.set("|S|app_id", Value("fAAAAAAAAAA"));
    ASSERT_FALSE(store.plistForTesting().writeDictionary(plist));
  }
  VODInstanceIDKeyPairStore store;
  EXPECT_EQ(store.appIdentity().value(), "fAAAAAAAAAA");
}

TEST_F(VODInstanceIDKeyPairStoreTest, EightThreadsLoadingMakeOnePair) {
  VODInstanceIDKeyPairStore store;
  // The slots are allocated up front and each thread writes only its own, with i captured by
  // value, so the vector needs no lock. The joins come before the first read.
  std::vector<Bytes> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto pair = store.loadKeyPair();
      if (pair.ok()) seen[i] = pair.value()->publicKeyData();
    });
  }
  for (std::thread& t : threads) t.join();
  // A failed load leaves its slot empty. Equality with the first slot, together with the first not
  // being empty, therefore proves that all eight loads succeeded.
  for (const Bytes& key : seen) EXPECT_EQ(key, seen[0]);
  EXPECT_FALSE(seen[0].empty());
  KeychainAttributes keys;
  keys.itemClass = KeychainItemClass::Key;
  EXPECT_EQ(fileKeychain_->copyMatching(keys, 10).items.size(), 2u);
}

TEST(VODInstanceIDKeyPairTest, DeletionFailsWhenEitherItemCannotBeDeleted) {
  for (bool failPublic : {true, false}) {
    InMemoryKeychain keychain;
    ASSERT_TRUE(VODInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(keychain, "k", "p").ok());
    // Deletion removes the private item first, then the public one.
    if (failPublic) {
      keychain.failNext(InMemoryKeychain::Operation::Remove, kKeychainSuccess); // private: fine
    }
    // Prepared results are used up in order. With failPublic the first removal takes the success
    // code queued above and the second takes this I/O error; without it, the first removal already
    // fails.
    keychain.failNext(InMemoryKeychain::Operation::Remove, kKeychainIO);
    OptionalError error = VODInstanceIDKeyPair::deleteKeyPairWithPrivateTag(keychain, "k", "p");
    ASSERT_TRUE(error) << failPublic;
    EXPECT_EQ(error->code, kVODInstanceIDErrorCodeInvalidKeyPairTags);
    EXPECT_EQ(error->domain, kVODInstanceIDErrorDomain);
  }
  InMemoryKeychain empty; // already gone: fine
  EXPECT_FALSE(VODInstanceIDKeyPair::deleteKeyPairWithPrivateTag(empty, "k", "p"));
}

TEST(VODInstanceIDKeyPairTest, LookupsReportTheSpecifiedCodes) {
  InMemoryKeychain keychain;
  // An empty tag and a tag with no stored key are told apart: 2002 for the first, 2001 for the
  // second.
  EXPECT_EQ(VODInstanceIDKeyPair::keyPairForPrivateKeyTag(keychain, "", "p").error().code, 2002);
  EXPECT_EQ(VODInstanceIDKeyPair::keyPairForPrivateKeyTag(keychain, "k", "p").error().code, 2001);
  keychain.failNext(InMemoryKeychain::Operation::Add, kKeychainDuplicateItem);
  auto failed = VODInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(keychain, "k", "p");
  ASSERT_FALSE(failed.ok());
  // The keychain's own code is passed on unchanged when an item cannot be added, and no half of a
  // pair is left behind.
  EXPECT_EQ(failed.error().code, kKeychainDuplicateItem);
  EXPECT_TRUE(keychain.items().empty());
}

// The openssl command line checks our key data, instance ID and signatures independently.
class VODInstanceIDOpensslTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Skipping in SetUp keeps the test body from running at all, so a machine without the tool
    // reports a skip and not a failure.
    if (run("openssl version") != "0") GTEST_SKIP() << "the openssl command line is not installed";
    dir_ = root_ / "openssl";
    fs::create_directories(dir_);
  }
  // The quotes keep a path with spaces as one argument in the shell.
  std::string path(const char* name) const { return "'" + (dir_ / name).string() + "'"; }
  fs::path dir_;
};

// The pair keeps its last signature: each answer must still be the signature of the bytes asked
// about, whichever bytes came before, and from the pair's own key.
TEST(VODInstanceIDKeyPairTest, EachSignatureIsOverTheBytesAskedForWhateverCameBefore) {
  auto key = RsaKey::generate(2048);
  auto other = RsaKey::generate(2048);
  ASSERT_TRUE(key && other);
  VODInstanceIDKeyPair pair(key, key->publicKey(), key->publicKeyData(), key->privateKeyData());
  VODInstanceIDKeyPair otherPair(other, other->publicKey(), other->publicKeyData(), other->privateKeyData());
  const Bytes a(300, 'a');
  const Bytes b(300, 'b');
  // The order matters: the same text twice may reuse the kept signature, b must replace it, and a
  // must then be signed correctly again. The other pair signs a between two uses by the first,
  // which would expose a signature shared between pairs. Both texts have 300 bytes, so a
  // comparison by length would be caught.
  struct Case {
    const VODInstanceIDKeyPair* pair;
    const RsaKey* key;
    const Bytes* text;
  } cases[] = {{&pair, key.get(), &a},       {&pair, key.get(), &a},        {&pair, key.get(), &b},
               {&pair, key.get(), &a},       {&otherPair, other.get(), &a}, {&pair, key.get(), &a},
               {&otherPair, other.get(), &b}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::optional<Bytes> signature = cases[i].pair->signatureForData(*cases[i].text);
    ASSERT_TRUE(signature);
    // Signing is deterministic here, so a direct signature with the same key must match byte for
    // byte.
    EXPECT_EQ(*signature, cases[i].key->signSha256(*cases[i].text).value());
    EXPECT_TRUE(VODInstanceIDVerifyDataWithRSA(*cases[i].key->publicKey(), *cases[i].text, *signature));
  }
  VODInstanceIDKeyPair publicOnly(nullptr, key->publicKey(), key->publicKeyData(), Bytes());
  EXPECT_FALSE(publicOnly.signatureForData(a));
  // Empty input gives an empty signature, which is not the same as the missing one returned when
  // there is no private key.
  EXPECT_EQ(pair.signatureForData(Bytes()), Bytes());
}

TEST_F(VODInstanceIDOpensslTest, TheInstanceIDOfAFixtureKeyMatchesTheCommandLine) {
  ASSERT_EQ(run("openssl genrsa -traditional -out " + path("key.pem") + " 2048"), "0");
  ASSERT_EQ(run("openssl rsa -in " + path("key.pem") + " -traditional -outform DER -out " + path("key.der")),
            "0");
  // This writes the bare RSA public key structure, which is the form publicKeyData() must match.
  // The identity is a hash of exactly these bytes, so another encoding of the same key would give
  // another ID.
  ASSERT_EQ(
      run("openssl rsa -in " + path("key.pem") + " -RSAPublicKey_out -outform DER -out " + path("pub.der")),
      "0");
  ASSERT_EQ(run("openssl dgst -sha1 -binary -out " + path("digest") + " " + path("pub.der")), "0");

  auto privateKey = RsaKey::fromPrivateKeyData(readFile(dir_ / "key.der"));
  ASSERT_TRUE(privateKey);
  EXPECT_EQ(privateKey->publicKeyData(), readFile(dir_ / "pub.der"));
  VODInstanceIDKeyPair pair(privateKey, privateKey->publicKey(), privateKey->publicKeyData(),
                            privateKey->privateKeyData());

  Bytes digest = readFile(dir_ / "digest");
  ASSERT_EQ(digest.size(), 20u);
  // The identity is worked out here by hand: the high half of the first SHA-1 byte is replaced by
  // 7, so 0xAB would become 0x7B, and only the first 8 of the 20 bytes are kept.
  digest[0] = static_cast<uint8_t>(0x70 | (digest[0] & 0x0F));
  digest.resize(8);
  EXPECT_EQ(VODInstanceIDKeyPair::appIdentityWithKeyPair(pair), webSafeBase64Encode(digest, false));
}

TEST_F(VODInstanceIDOpensslTest, ASignatureVerifiesWithTheCommandLineAndFailsWithAByteFlipped) {
  auto key = RsaKey::generate(2048);
  ASSERT_TRUE(key);
  Bytes text(300);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  std::optional<Bytes> signature = VODInstanceIDSignData(*key, text);
  ASSERT_TRUE(signature);
  // A signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(VODInstanceIDVerifyDataWithRSA(*key->publicKey(), text, *signature));

  writeFile(dir_ / "text", text);
  writeFile(dir_ / "sig", *signature);
  writeFile(dir_ / "pub.der", key->publicKeyData());
  // The verify command expects a PEM public key, while the key data is the bare RSA structure, so
  // it is converted first.
  ASSERT_EQ(run("openssl rsa -RSAPublicKey_in -inform DER -in " + path("pub.der") + " -pubout -out " +
                path("pub.pem")),
            "0");
  std::string verify = "openssl dgst -sha256 -verify " + path("pub.pem") + " -signature " + path("sig") + " ";
  EXPECT_EQ(run(verify + path("text")), "0");

  Bytes flipped = text;
  // One bit is changed in the middle: byte 150 is a "u", since 150 % 26 is 20, and becomes a "t".
  // The untouched text was verified first, so a failure now comes from the change and not from a
  // broken command.
  flipped[150] ^= 0x01;
  writeFile(dir_ / "flipped", flipped);
  EXPECT_NE(run(verify + path("flipped")), "0");
  EXPECT_FALSE(VODInstanceIDVerifyDataWithRSA(*key->publicKey(), flipped, *signature));
}

} // namespace
} // namespace vod
