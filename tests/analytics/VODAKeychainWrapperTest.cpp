/*
 * Runs the wrapper's upsert, read and delete against a store that the test passes in. The
 * parameterised fixture repeats its tests on a file store and on an in-memory one, building a new
 * store and temporary root for each test so that no item carries over. The two plain tests need
 * one particular kind: injected failures use the in-memory store, and survival across processes
 * uses the file store.
 */
#include "analytics/model/VODAKeychainWrapper.h"

#include "platform/stores/Sandbox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vod {
namespace {

class VODAKeychainWrapperTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    if (GetParam()) {
      store_ = std::make_shared<FileKeychain>(root_ / "keychain");
    } else {
      store_ = std::make_shared<InMemoryKeychain>();
    }
  }
  void TearDown() override {
    // Passing an error code selects the overload that reports a failed removal instead of throwing
    // out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Service and account stay unset so that the search is not narrowed to one app ID; an item filed
  // under a wrong key still shows up in the count.
  std::vector<KeychainItem> allItems() {
    KeychainAttributes all;
    all.itemClass = KeychainItemClass::GenericPassword;
    return store_->copyMatching(all, 100).items;
  }

  std::filesystem::path root_;
  std::shared_ptr<KeychainStore> store_;
};

TEST_P(VODAKeychainWrapperTest, UpsertAddsThenUpdatesInPlace) {
  ASSERT_TRUE(VODAKeychainWrapper::upsertKeychainValue("1", "_pfo", "com.example.app", store_));
  ASSERT_TRUE(VODAKeychainWrapper::upsertKeychainValue("2", "_pfo", "com.example.app", store_));
  std::vector<KeychainItem> items = allItems();
  // The second upsert has to rewrite the first item; one that merely added would leave two here.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes.service, "com.example.app");
  EXPECT_EQ(items[0].attributes.account, "_pfo");
  EXPECT_EQ(items[0].attributes.generic, (Bytes{'_', 'p', 'f', 'o'}));
  EXPECT_EQ(items[0].attributes.accessible, KeychainAccessibility::AlwaysThisDeviceOnly);
  EXPECT_EQ(VODAKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.app", store_), "2");
  // Another app ID is another item.
  EXPECT_EQ(VODAKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.other", store_),
            std::nullopt);
  VODAKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", "com.example.app", store_);
  EXPECT_TRUE(allItems().empty());
}

TEST_P(VODAKeychainWrapperTest, EmptyValueIdentifierOrAppIDIsRefusedAndChangesNothing) {
  ASSERT_TRUE(VODAKeychainWrapper::upsertKeychainValue("1", "_pfo", "app", store_));
  struct Case {
    const char* value;
    const char* identifier;
    const char* appID;
  };
  // Each row blanks one field and keeps the other two valid, so a refusal can come only from the
  // blank one. The "1" stored beforehand must survive all three.
  for (const Case& c : {Case{"", "_pfo", "app"}, Case{"2", "", "app"}, Case{"2", "_pfo", ""}}) {
    SCOPED_TRACE(std::string(c.value) + "|" + c.identifier + "|" + c.appID);
    EXPECT_FALSE(VODAKeychainWrapper::upsertKeychainValue(c.value, c.identifier, c.appID, store_));
  }
  EXPECT_EQ(VODAKeychainWrapper::keychainValueWithIdentifier("_pfo", "", store_), std::nullopt);
  EXPECT_EQ(VODAKeychainWrapper::searchDirectoryForIdentifier("_pfo", ""), std::nullopt);
  EXPECT_EQ(VODAKeychainWrapper::keychainValueWithIdentifier("_pfo", "app", store_), "1");
  EXPECT_EQ(allItems().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, VODAKeychainWrapperTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(VODAKeychainWrapperFileTest, FailingStoreAnswersNoAndNil) {
  auto store = std::make_shared<InMemoryKeychain>();
  store->failNext(InMemoryKeychain::Operation::CopyMatching, kKeychainIO);
  store->failNext(InMemoryKeychain::Operation::Add, kKeychainIO);
  EXPECT_FALSE(VODAKeychainWrapper::upsertKeychainValue("1", "_pfo", "app", store));
  // Looks at the store's items directly, since the search is an operation this test makes fail.
  EXPECT_TRUE(store->items().empty());
  store->failNext(InMemoryKeychain::Operation::CopyMatching, kKeychainIO);
  EXPECT_EQ(VODAKeychainWrapper::keychainDataWithIdentifier("_pfo", "app", store), std::nullopt);
}

TEST(VODAKeychainWrapperFileTest, ItemSurvivesANewProcess) {
  std::filesystem::path root = Sandbox::makeTemporaryRoot();
  // The child writes and the parent reads, so nothing held in the writer's memory can help the
  // reader: the value has to come from the file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status and leaves by _exit, which skips the exit handlers
    // and buffered output inherited from the test runner.
    auto store = std::make_shared<FileKeychain>(root / "keychain");
    ::_exit(VODAKeychainWrapper::upsertKeychainValue("1", "_pfo", "app", store) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Opened only after the child has been waited for, so the write is complete by now.
  auto store = std::make_shared<FileKeychain>(root / "keychain");
  EXPECT_EQ(VODAKeychainWrapper::keychainValueWithIdentifier("_pfo", "app", store), "1");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

} // namespace
} // namespace vod
