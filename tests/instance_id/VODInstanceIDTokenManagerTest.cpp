// The token cache, its archive and the token manager.
#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDTokenStore.h"
#include "tests/instance_id/IIDBackendFixture.h"

namespace vod {
namespace {

using testing::onMain;
using testing::pumpUntil;

// A token info written by hand, with a chosen "apns_info" entry.
struct HandWrittenTokenInfo : KeyedArchivable {
  // Set freely by each test, so that an entry can be archived which the real class would not
  // write.
  Value apnsInfo;
  // The archive names the real class, so that unarchiving treats this object as a genuine token
  // info.
  std::string archiveClassName() const override { return "VODInstanceIDTokenInfo"; }
  // Only these five entries are written. There is no app ID or cache time, and the first
  // hand-written case below still decodes, so neither is required.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeValue(Value("sender"), "authorized_entity");
    coder.encodeValue(Value("*"), "scope");
    coder.encodeValue(Value("tok"), "token");
    coder.encodeValue(Value("1.0"), "app_version");
    coder.encodeValue(apnsInfo, "apns_info");
  }
};

// The object is stored under the key "root", where unarchive() looks for it.
Bytes archive(const KeyedArchivable& object) {
  KeyedArchiver archiver;
  archiver.encodeObject(object, "root");
  return archiver.finishEncoding().value();
}

TEST(VODInstanceIDTokenInfoTest, RoundTripsAndSkipsWhatDoesNotDecode) {
  VODInstanceIDTokenInfo info("sender", "rcm", "tok", "1.0", std::nullopt);
  info.setAPNSInfo(std::make_shared<VODInstanceIDAPNSInfo>(Bytes{1, 2, 3}, true));
  // The half second is exact in binary and shows that fractions of a second survive the archive.
  info.setCacheTime(1'600'000'000.5);
  auto back = VODInstanceIDTokenInfo::unarchive(info.archivedData().value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value()->token(), "tok");
  EXPECT_EQ(back.value()->appVersion(), "1.0");
  // An app ID that was never set comes back as absent, not as an empty string.
  EXPECT_FALSE(back.value()->rivudizaAppID());
  ASSERT_TRUE(back.value()->APNSInfo());
  EXPECT_TRUE(back.value()->APNSInfo()->isEqualToAPNSInfo(VODInstanceIDAPNSInfo(Bytes{1, 2, 3}, true)));
  // The sandbox flag is part of the comparison: the same push token for the other environment is
  // not equal.
  EXPECT_FALSE(back.value()->APNSInfo()->isEqualToAPNSInfo(VODInstanceIDAPNSInfo(Bytes{1, 2, 3}, false)));
  EXPECT_DOUBLE_EQ(*back.value()->cacheTime(), 1'600'000'000.5);

  // Garbage push-service info: the rest of the token stays usable.
  HandWrittenTokenInfo garbage;
  // The entry has the right type, bytes, but the bytes are no archive. Only the push-service info
  // is lost then, whereas an entry of type text, further down, makes the whole token info fail.
  garbage.apnsInfo = Value(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'});
  auto kept = VODInstanceIDTokenInfo::unarchive(archive(garbage));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value()->token(), "tok");
  EXPECT_FALSE(kept.value()->APNSInfo());
  // Push-service info of the wrong type: nothing decodes.
  HandWrittenTokenInfo wrongType;
  wrongType.apnsInfo = Value("text");
  EXPECT_FALSE(VODInstanceIDTokenInfo::unarchive(archive(wrongType)).ok());
}

// A store that counts the writes it is asked for, over the file store of the sandbox.
class CountingKeychain : public KeychainStore {
 public:
  explicit CountingKeychain(std::shared_ptr<KeychainStore> inner) : inner_(std::move(inner)) {}
  KeychainMatches copyMatching(const KeychainAttributes& query, size_t matchLimit) override {
    return inner_->copyMatching(query, matchLimit);
  }
  // A write is counted when it is asked for, before the inner store answers, so a failed one
  // counts as well. The same holds for the other changing calls; lookups are not counted.
  int32_t add(const KeychainAttributes& attributes, const Bytes& data) override {
    ++writes;
    return inner_->add(attributes, data);
  }
  int32_t update(const KeychainAttributes& query, const KeychainAttributes& changes,
                 const std::optional<Bytes>& data) override {
    ++writes;
    return inner_->update(query, changes, data);
  }
  int32_t remove(const KeychainAttributes& query) override {
    ++writes;
    return inner_->remove(query);
  }
  int32_t replace(const KeychainAttributes& query, const KeychainAttributes& attributes,
                  const Bytes& data) override {
    ++writes;
    return inner_->replace(query, attributes, data);
  }
  // Public so that a test can set it back to zero between two steps.
  int writes = 0;

 private:
  std::shared_ptr<KeychainStore> inner_;
};

class VODInstanceIDTokenStoreTest : public testing::SandboxTest {};

// A token saved again replaces the cached one in a single write of the keychain file.
TEST_F(VODInstanceIDTokenStoreTest, SavingATokenAgainIsOneKeychainWrite) {
  auto counting = std::make_shared<CountingKeychain>(fileKeychain_);
  VODInstanceIDTokenStore store(VODInstanceIDAuthKeychain(kVODInstanceIDTokenKeychainIdentifier, counting));
  VODInstanceIDTokenInfo first("sender", "*", "token-1", "1.0", std::nullopt);
  ASSERT_FALSE(store.saveTokenInfo(first));
  // The first save is left out of the count, as only replacing an existing token is measured.
  counting->writes = 0;
  VODInstanceIDTokenInfo second("sender", "*", "token-2", "1.0", std::nullopt);
  ASSERT_FALSE(store.saveTokenInfo(second));
  // Removing the old item and adding the new one would count as two, and a stop between them would
  // leave no token at all.
  EXPECT_EQ(counting->writes, 1);
  // The result is read through a new store directly over the file keychain, so it cannot come from
  // anything the first store still holds in memory.
  auto cached =
      VODInstanceIDTokenStore(VODInstanceIDAuthKeychain(kVODInstanceIDTokenKeychainIdentifier, fileKeychain_))
          .cachedTokenInfos();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]->token(), "token-2");
}

class VODInstanceIDTokenManagerTest : public testing::IIDBackendTest {
 protected:
  std::shared_ptr<VODInstanceIDTokenStore> tokens() { return VODInstanceIDTokenStore::defaultStore(); }
  // The token text is built from its key, so "s" with "rcm" gives "token-s-rcm" and a test can
  // tell from the text which entry survived. The fatal assertion requires a void function and
  // leaves only this helper, not the calling test.
  void cache(const std::string& entity, const std::string& scope, std::optional<std::string> version,
             std::shared_ptr<VODInstanceIDAPNSInfo> apns = nullptr) {
    VODInstanceIDTokenInfo info(entity, scope, "token-" + entity + "-" + scope, std::move(version),
                                std::nullopt);
    info.setAPNSInfo(std::move(apns));
    ASSERT_FALSE(tokens()->saveTokenInfo(info));
  }
  // A set, so that tests do not depend on the order in which the store lists its tokens.
  std::set<std::string> cachedTokens() {
    std::set<std::string> out;
    for (const auto& info : tokens()->cachedTokenInfos()) out.insert(info->token());
    return out;
  }
};

TEST_F(VODInstanceIDTokenManagerTest, TheDefaultScopeNamesOneTokenOnly) {
  // The scope "*" must be taken literally. If it worked as a wildcard, looking up, replacing or
  // removing the default token would also touch the "rcm" token of the same sender.
  cache("s", "*", "1.0");
  cache("s", "rcm", "1.0");
  EXPECT_EQ(tokens()->tokenInfoWithAuthorizedEntity("s", "*")->token(), "token-s-*");
  EXPECT_EQ(tokens()->tokenInfoWithAuthorizedEntity("s", "rcm")->token(), "token-s-rcm");
  cache("s", "*", "1.0"); // replacing the default token keeps the other scope
  EXPECT_FALSE(tokens()->removeTokenWithAuthorizedEntity("s", "*"));
  EXPECT_EQ(cachedTokens(), (std::set<std::string>{"token-s-rcm"}));
}

TEST_F(VODInstanceIDTokenManagerTest, AStartUnderANewVersionDropsOlderTokens) {
  cache("a", "*", "1.0");
  // A token without a version cannot be shown to belong to the current one, so it is dropped like
  // the older token.
  cache("b", "*", std::nullopt);
  // The bundle takes its new version before the check runs. Of the three tokens only "c" was saved
  // with 1.1, so only that one stays.
  writeBundle("1.1");
  cache("c", "*", "1.1");
  auto manager = VODInstanceIDTokenManager::create();
  manager->checkForAppVersionChange();
  EXPECT_EQ(cachedTokens(), (std::set<std::string>{"token-c-*"}));
}

TEST_F(VODInstanceIDTokenManagerTest, TheSamePushTokenTwiceInvalidatesNothing) {
  auto manager = VODInstanceIDTokenManager::create();
  Bytes a{0xa}, b{0xb};
  // Two kinds of token are cached: one tied to push token b, and one with no push-service info,
  // which no change of push token may remove.
  cache("old", "*", "1.0", std::make_shared<VODInstanceIDAPNSInfo>(b, false));
  cache("plain", "*", "1.0");
  EXPECT_TRUE(onMain([&] { manager->updateToAPNSDeviceToken(a, false); }, kMainWait));
  EXPECT_EQ(cachedTokens(), (std::set<std::string>{"token-plain-*"}));
  // This token's info does not match the current push token either, yet repeating the same update
  // must leave it alone: the cache is compared only when something has changed.
  cache("other", "*", "1.0", std::make_shared<VODInstanceIDAPNSInfo>(b, true));
  EXPECT_TRUE(onMain([&] { manager->updateToAPNSDeviceToken(a, false); }, kMainWait));
  EXPECT_EQ(cachedTokens(), (std::set<std::string>{"token-plain-*", "token-other-*"}));
  // The bytes are the same and only the sandbox flag differs. That counts as a change, so the
  // token tied to b is now dropped.
  EXPECT_TRUE(onMain([&] { manager->updateToAPNSDeviceToken(a, true); }, kMainWait));
  EXPECT_EQ(cachedTokens(), (std::set<std::string>{"token-plain-*"}));
}

TEST_F(VODInstanceIDTokenManagerTest, AReinstallDeletesThePreviousRegistrationsOnce) {
  auto previous = checkIn();
  ASSERT_TRUE(previous);
  // The previous install's files are gone; its keychain items are not.
  VODInstanceIDCheckinStore store(kVODInstanceIDCheckinPlistFileName,
                                  kVODInstanceIDApplicationSupportSubDirectory);
  // Deleting the check-in plist and the stored library version imitates a reinstall: what lived in
  // files is gone, while the keychain still holds the items of the old install.
  ASSERT_FALSE(store.plist().deleteFile());
  UserDefaults::standard()->removeObject(kVODInstanceIDLibraryVersionKey);

  auto manager = VODInstanceIDTokenManager::create();
  // Creating the manager starts the deletion on its own operation queue. The requests can be
  // counted only when that queue is empty.
  ASSERT_TRUE(testing::waitUntil([&] { return manager->tokenOperations().operationCount() == 0; },
                                 std::chrono::seconds(30)));
  ASSERT_EQ(registrations().size(), 1u);
  backend::RegistrationRequest request = registrations()[0];
  EXPECT_EQ(request.item("X-scope"), "rcm");
  EXPECT_EQ(request.item("delete"), "true");
  // The device ID comes from the previous check-in. With no appid, pub2 or sig in the request, the
  // deletion is tied to the device and not to one key pair.
  EXPECT_EQ(request.item("device"), previous->deviceID());
  EXPECT_FALSE(request.item("appid"));
  EXPECT_FALSE(request.item("pub2"));
  EXPECT_FALSE(request.item("sig"));
  EXPECT_FALSE(store.cachedCheckinPreferences());
  // The version key is present again, so the next start does not take itself for a reinstall and
  // the count below stays at one.
  EXPECT_TRUE(UserDefaults::standard()->stringForKey(kVODInstanceIDLibraryVersionKey));
  // The next start is no reinstall.
  VODInstanceIDTokenManager::create();
  EXPECT_EQ(registrations().size(), 1u);
}

TEST_F(VODInstanceIDTokenManagerTest, FetchCachesAndDeleteSendsEvenWithoutACachedToken) {
  auto manager = VODInstanceIDTokenManager::create();
  // Atomic because this handler is not known to run on the main queue. The handlers below check
  // that they do, and so can set a plain bool.
  std::atomic<bool> checkedIn = false;
  // The check-in is completed first, so that the token requests below have a device to name.
  manager->authService()->fetchCheckinInfoWithHandler([&](auto, OptionalError) { checkedIn = true; });
  ASSERT_TRUE(testing::waitUntil([&] { return checkedIn.load(); }, std::chrono::seconds(30)));
  VODInstanceIDKeyPairStore keyPairs;
  auto keyPair = keyPairs.loadKeyPair().value();

  std::optional<std::string> fetched;
  bool done = false;
  manager->fetchNewTokenWithAuthorizedEntity("s", "scope", keyPair, Dictionary{},
                                             [&](auto token, OptionalError error) {
                                               EXPECT_TRUE(DispatchQueue::main()->isCurrent());
                                               EXPECT_FALSE(error);
                                               fetched = token;
                                               done = true;
                                             });
  ASSERT_TRUE(pumpUntil([&] { return done; }, kMainWait));
  ASSERT_TRUE(fetched);
  // The fetched token must be in the cache by the time the handler has run, so a caller can rely
  // on it from then on.
  EXPECT_EQ(manager->cachedTokenInfoWithAuthorizedEntity("s", "scope")->token(), *fetched);
  EXPECT_EQ(backend_->registration().tokenCount(), 1u);

  // The flag is reset before each request, because the wait would otherwise end at once on the
  // previous answer.
  done = false;
  manager->deleteTokenWithAuthorizedEntity("s", "scope", keyPair, [&](OptionalError error) {
    EXPECT_FALSE(error);
    done = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return done; }, kMainWait));
  EXPECT_FALSE(manager->cachedTokenInfoWithAuthorizedEntity("s", "scope"));
  EXPECT_EQ(backend_->registration().tokenCount(), 0u);
  done = false;
  // Nothing is cached any more, yet the deletion must still go to the server, which may know a
  // registration the cache has lost. It succeeds although there is nothing left to delete.
  manager->deleteTokenWithAuthorizedEntity("s", "scope", keyPair, [&](OptionalError error) {
    EXPECT_FALSE(error);
    done = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return done; }, kMainWait));
  // One fetch and two deletions make three requests.
  EXPECT_EQ(registrations().size(), 3u);
}

} // namespace
} // namespace vod
