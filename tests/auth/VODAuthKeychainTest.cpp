/*
 * Runs the keychain wrapper over two stores, one on files and one in memory, through a decorator
 * that records the read queries and can make the next read fail. Tests act through keychain_ and
 * seed or inspect inner_ directly, so their own lookups stay out of the record. They follow an
 * item from the current layout to the fallback on an older one and the move between them, then try
 * ambiguous matches, failed reads and empty keys. Write failures have a test of their own on the
 * in-memory store, which can be told to fail a chosen operation.
 */
#include "auth/VODAuthKeychain.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "platform/stores/Sandbox.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

// Wraps a store, records the queries it is asked, and fails the next copy when told to.
class RecordingStore : public KeychainStore {
 public:
  explicit RecordingStore(std::shared_ptr<KeychainStore> inner) : inner_(std::move(inner)) {}
  // The query is recorded before the failure is considered, so a failed read counts as well. The
  // planned status is cleared before the return and hits one read only.
  KeychainMatches copyMatching(const KeychainAttributes& query, size_t limit) override {
    queries.push_back(query);
    if (failNextCopyWith) {
      int32_t status = *failNextCopyWith;
      failNextCopyWith.reset();
      return KeychainMatches{status, {}};
    }
    return inner_->copyMatching(query, limit);
  }
  // Writes and removals pass through unrecorded, so the size of queries is a count of reads.
  int32_t add(const KeychainAttributes& a, const Bytes& d) override { return inner_->add(a, d); }
  int32_t update(const KeychainAttributes& q, const KeychainAttributes& c,
                 const std::optional<Bytes>& d) override {
    return inner_->update(q, c, d);
  }
  int32_t remove(const KeychainAttributes& q) override { return inner_->remove(q); }

  std::vector<KeychainAttributes> queries;
  std::optional<int32_t> failNextCopyWith;

 private:
  std::shared_ptr<KeychainStore> inner_;
};

// A missing entry gives an empty Value, so a comparison fails cleanly where a dereference would
// crash.
Value reason(const Error& error) {
  const Value* found = error.userInfo.find(kLocalizedFailureReasonErrorKey);
  return found ? *found : Value();
}

enum class StoreKind { File, Memory };

class VODAuthKeychainTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // A new root for each test keeps items of one test from reaching the next. It is made for the
    // memory store too, so TearDown needs no case of its own.
    root_ = Sandbox::makeTemporaryRoot();
    if (GetParam() == StoreKind::File) {
      inner_ = std::make_shared<FileKeychain>(root_ / "keychain");
    } else {
      inner_ = std::make_shared<InMemoryKeychain>();
    }
    recording_ = std::make_shared<RecordingStore>(inner_);
    keychain_ = std::make_unique<VODAuthKeychain>("rivudiza_auth_1:app", recording_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  // Asks for up to two items so that "exactly one" can be told from "several"; with a limit of 1 a
  // duplicate would look like a single item. None and two both give nullopt.
  std::optional<KeychainItem> onlyItem(const KeychainAttributes& query) {
    KeychainMatches matches = inner_->copyMatching(query, 2);
    if (matches.items.size() != 1) return std::nullopt;
    return matches.items.front();
  }

  std::filesystem::path root_;
  std::shared_ptr<KeychainStore> inner_;
  std::shared_ptr<RecordingStore> recording_;
  std::unique_ptr<VODAuthKeychain> keychain_;
};

// The first miss goes on to the old layout. After that the same wrapper object no longer asks
// there, so repeated reads of an unset key cost one query each.
TEST_P(VODAuthKeychainTest, AnUnwrittenKeyGivesNothingAndASecondReadAsksTheCurrentLayoutOnly) {
  auto first = keychain_->dataForKey("user");
  ASSERT_TRUE(first.ok()) << first.error().description();
  EXPECT_FALSE(first.value());
  ASSERT_EQ(recording_->queries.size(), 2u); // current, then old layout
  EXPECT_EQ(recording_->queries[0], keychain_->genericPasswordQueryWithKey("user"));
  EXPECT_EQ(recording_->queries[1], VODAuthKeychain::legacyGenericPasswordQueryWithKey("user"));
  recording_->queries.clear();
  auto second = keychain_->dataForKey("user");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  ASSERT_EQ(recording_->queries.size(), 1u);
  // The key isn't used bare as the account: "user" becomes "rivudiza_auth_1_user", while the
  // service is the string given to the constructor.
  EXPECT_EQ(recording_->queries[0].account, "rivudiza_auth_1_user");
  EXPECT_EQ(recording_->queries[0].service, "rivudiza_auth_1:app");
}

TEST_P(VODAuthKeychainTest, WritingTwiceReplacesAndRemovingWorksEvenWhenAbsent) {
  // setData and removeDataForKey return an optional error, so false means success.
  ASSERT_FALSE(keychain_->setData(bytes("one"), "user"));
  ASSERT_FALSE(keychain_->setData(bytes("two"), "user"));
  auto read = keychain_->dataForKey("user");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), bytes("two"));
  // A single item after two writes shows that the second one replaced the first and didn't add a
  // neighbour.
  std::optional<KeychainItem> item = onlyItem(keychain_->genericPasswordQueryWithKey("user"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->attributes.accessible, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_FALSE(keychain_->removeDataForKey("user"));
  EXPECT_FALSE(keychain_->dataForKey("user").value());
  EXPECT_FALSE(keychain_->removeDataForKey("never-written"));
}

TEST_P(VODAuthKeychainTest, AnOldLayoutItemMovesToTheCurrentLayout) {
  KeychainAttributes old;
  old.itemClass = KeychainItemClass::GenericPassword;
  old.account = "user";
  // The old query is made from the key alone, so an item under a foreign service must still be
  // found.
  old.service = "some-other-service";
  ASSERT_EQ(inner_->add(old, bytes("legacy")), kKeychainSuccess);
  auto read = keychain_->dataForKey("user");
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(read.value(), bytes("legacy"));
  std::optional<KeychainItem> moved = onlyItem(keychain_->genericPasswordQueryWithKey("user"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->data, bytes("legacy"));
  EXPECT_EQ(moved->attributes.accessible, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  // The old copy must be gone after the move; otherwise the same data would stay in two places.
  EXPECT_EQ(inner_->copyMatching(VODAuthKeychain::legacyGenericPasswordQueryWithKey("user"), 2).status,
            kKeychainItemNotFound);
}

// The two items differ only in access group, which the wrapper's query doesn't name, so it matches
// both. The status in the reason is 0 because the read itself succeeded; it is the number of
// matches that makes it an error.
TEST_P(VODAuthKeychainTest, TwoMatchesAreAKeychainError) {
  KeychainAttributes attributes = keychain_->genericPasswordQueryWithKey("user");
  for (const char* group : {"group.a", "group.b"}) {
    attributes.accessGroup = group;
    ASSERT_EQ(inner_->add(attributes, bytes(group)), kKeychainSuccess);
  }
  auto read = keychain_->dataForKey("user");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, 17995);
  EXPECT_EQ(reason(read.error()), Value("SecItemCopyMatching (0)"));
}

TEST_P(VODAuthKeychainTest, AFailedFirstReadMakesNoOldLayoutQuery) {
  // An item waits in the old layout, so a wrong fallback after the failed read would return data
  // and be noticed. Only "not found" may lead to the old layout.
  KeychainAttributes old = VODAuthKeychain::legacyGenericPasswordQueryWithKey("user");
  ASSERT_EQ(inner_->add(old, bytes("old data")), kKeychainSuccess);
  recording_->failNextCopyWith = kKeychainIO;
  auto read = keychain_->dataForKey("user");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(reason(read.error()), Value("SecItemCopyMatching (-36)"));
  EXPECT_EQ(recording_->queries.size(), 1u);
  EXPECT_FALSE(onlyItem(keychain_->genericPasswordQueryWithKey("user"))); // nothing was moved
}

TEST_P(VODAuthKeychainTest, AnEmptyKeyRaises) {
  for (auto call : std::vector<std::function<void()>>{[&] { (void)keychain_->dataForKey(""); },
                                                      [&] { (void)keychain_->setData(bytes("x"), ""); },
                                                      [&] { (void)keychain_->removeDataForKey(""); }}) {
    try {
      call();
      // Not fatal, so the remaining calls are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), kInvalidArgumentException);
      EXPECT_EQ(e.reason(), "The key cannot be nil or empty.");
    }
  }
  // The key is checked before the store is asked, so no read got through.
  EXPECT_TRUE(recording_->queries.empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, VODAuthKeychainTest, ::testing::Values(StoreKind::File, StoreKind::Memory),
                         [](const auto& info) { return info.param == StoreKind::File ? "File" : "Memory"; });

// A write to an unset key fails in the add and a write to an existing one in the update. The
// successful setData between them creates the item that the update and the removal need.
TEST(VODAuthKeychainFailureTest, WriteFailuresNameTheFunction) {
  auto store = std::make_shared<InMemoryKeychain>();
  VODAuthKeychain keychain("svc", store);
  store->failNext(InMemoryKeychain::Operation::Add, kKeychainIO);
  OptionalError add = keychain.setData(Bytes{1}, "k");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->userInfo[kLocalizedFailureReasonErrorKey], Value("SecItemAdd (-36)"));
  ASSERT_FALSE(keychain.setData(Bytes{1}, "k"));
  store->failNext(InMemoryKeychain::Operation::Update, kKeychainParam);
  OptionalError update = keychain.setData(Bytes{2}, "k");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->userInfo[kLocalizedFailureReasonErrorKey], Value("SecItemUpdate (-50)"));
  store->failNext(InMemoryKeychain::Operation::Remove, kKeychainIO);
  OptionalError remove = keychain.removeDataForKey("k");
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->userInfo[kLocalizedFailureReasonErrorKey], Value("SecItemDelete (-36)"));
  // Still 1, not 2: neither the failed update nor the failed removal touched the stored data.
  EXPECT_EQ(keychain.dataForKey("k").value(), Bytes{1});
}

} // namespace
} // namespace vod
