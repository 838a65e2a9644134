/*
 * Runs one set of contract tests against both the file store and the memory store, then tests what
 * is special to each. Attributes serve as items to add and as queries, where an attribute that is
 * not set matches anything, though the item class is required. The file tests share a temporary
 * root and look at modes, links, damaged content, two stores on one folder and a writer killed
 * part-way. The clock and the shared store are global, so the tests that set them clear them again
 * at the end.
 */
#include "platform/stores/Keychain.h"

#include "platform/stores/Sandbox.h"
#include "platform/threads/Clock.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vod {
namespace {

namespace fs = std::filesystem;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Names a generic password by service and account and leaves the rest unset, so the result works
// both as a new item and as a query that finds it whatever its other attributes are.
KeychainAttributes password(std::string service, std::string account) {
  KeychainAttributes a;
  a.itemClass = KeychainItemClass::GenericPassword;
  a.service = std::move(service);
  a.account = std::move(account);
  return a;
}

// The counterpart for key items, which are found by tag and key type instead of service and
// account.
KeychainAttributes key(std::string_view tag) {
  KeychainAttributes a;
  a.itemClass = KeychainItemClass::Key;
  a.applicationTag = bytes(tag);
  a.keyType = "RSA";
  return a;
}

// Owns a fresh folder for one test and deletes it at the end, together with what the test put in
// it.
class TempRoot {
 public:
  TempRoot() : path_(Sandbox::makeTemporaryRoot()) {}
  ~TempRoot() {
    std::error_code ec;
    // Tests change the mode of this folder, so the owner's rights are set again before the
    // removal. The error_code overloads keep the destructor from throwing when the folder is not
    // there, as with the memory store.
    fs::permissions(path_ / "keychain", fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Kind { File, Memory };

// The contract every store keeps.
class KeychainContractTest : public ::testing::TestWithParam<Kind> {
 protected:
  // gtest builds a new fixture for each test and parameter, so each run starts with an empty
  // store.
  void SetUp() override {
    if (GetParam() == Kind::File) {
      store_ = std::make_shared<FileKeychain>(root_.path() / "keychain");
    } else {
      store_ = std::make_shared<InMemoryKeychain>();
    }
  }
  // Declared before the store, so it is destroyed after it and the folder outlives the store that
  // uses it.
  TempRoot root_;
  std::shared_ptr<KeychainStore> store_;
};

TEST_P(KeychainContractTest, AddCopyUpdateRemove) {
  KeychainStore& s = *store_;
  EXPECT_EQ(s.copyMatching(password("svc", "a"), 1).status, kKeychainItemNotFound);
  ASSERT_EQ(s.add(password("svc", "a"), bytes("1")), kKeychainSuccess);
  ASSERT_EQ(s.add(password("other", "a"), bytes("2")), kKeychainSuccess);
  EXPECT_EQ(s.add(password("svc", "a"), bytes("3")), kKeychainDuplicateItem);

  // The second argument is the most items to return. Asking for 2 where one is expected would
  // bring a duplicate to light.
  KeychainMatches one = s.copyMatching(password("svc", "a"), 2);
  ASSERT_EQ(one.status, kKeychainSuccess);
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.items[0].data, bytes("1"));
  EXPECT_EQ(one.items[0].attributes, password("svc", "a"));

  // With no service set the query matches the items of both "svc" and "other"; the limit of 1
  // below then cuts the result short without an error.
  KeychainAttributes anyService;
  anyService.itemClass = KeychainItemClass::GenericPassword;
  anyService.account = "a";
  EXPECT_EQ(s.copyMatching(anyService, 2).items.size(), 2u);
  EXPECT_EQ(s.copyMatching(anyService, 1).items.size(), 1u);

  // Changes need no item class, and what they leave unset stays as it was: the item is still found
  // under its old service and account afterwards.
  KeychainAttributes changes;
  changes.accessible = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  ASSERT_EQ(s.update(password("svc", "a"), changes, bytes("new")), kKeychainSuccess);
  one = s.copyMatching(password("svc", "a"), 2);
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.items[0].data, bytes("new"));
  EXPECT_EQ(one.items[0].attributes.accessible, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(s.update(password("svc", "zzz"), changes, bytes("x")), kKeychainItemNotFound);
  // A change that would make two items share service and account is refused whole.
  KeychainAttributes rename;
  rename.service = "svc";
  EXPECT_EQ(s.update(password("other", "a"), rename, std::nullopt), kKeychainDuplicateItem);
  EXPECT_EQ(s.copyMatching(password("other", "a"), 1).items.at(0).data, bytes("2"));

  // Removal takes out everything that matches, here both items at once, so the second call finds
  // nothing.
  EXPECT_EQ(s.remove(anyService), kKeychainSuccess);
  EXPECT_EQ(s.remove(anyService), kKeychainItemNotFound);
  EXPECT_EQ(s.copyMatching(anyService, 2).status, kKeychainItemNotFound);
}

TEST_P(KeychainContractTest, KeyItemsAreAddressedByTagAndType) {
  ASSERT_EQ(store_->add(key("com.duzive.iid-|P|"), bytes("public")), kKeychainSuccess);
  ASSERT_EQ(store_->add(key("com.duzive.iid-|K|"), bytes("private")), kKeychainSuccess);
  // Tag and key type together identify a key item. The first two tags differ in one letter and can
  // stand side by side, while this one is already taken.
  EXPECT_EQ(store_->add(key("com.duzive.iid-|K|"), bytes("again")), kKeychainDuplicateItem);
  EXPECT_EQ(store_->copyMatching(key("com.duzive.iid-|K|"), 1).items.at(0).data, bytes("private"));
  // Items of another class never match.
  KeychainAttributes anyPassword;
  anyPassword.itemClass = KeychainItemClass::GenericPassword;
  EXPECT_EQ(store_->copyMatching(anyPassword, 5).status, kKeychainItemNotFound);
}

TEST_P(KeychainContractTest, ItemsKeepTheGenericAttributeGroupAndModificationDate) {
  // The fake clock replaces the global one, so the modification dates are exact values that the
  // test sets step by step.
  auto clock = std::make_shared<FakeClock>(1'600'000'000.5);
  Clock::setForTesting(clock);
  KeychainAttributes item = password("svc", "a");
  item.generic = bytes("com.duzive.iid");
  item.accessGroup = kKeychainDefaultAccessGroup;
  ASSERT_EQ(store_->add(item, bytes("1")), kKeychainSuccess);
  clock->setNow(1'600'000'100.0);
  ASSERT_EQ(store_->add(password("svc", "b"), bytes("2")), kKeychainSuccess);

  KeychainAttributes byGeneric;
  byGeneric.itemClass = KeychainItemClass::GenericPassword;
  byGeneric.generic = bytes("com.duzive.iid");
  KeychainMatches found = store_->copyMatching(byGeneric, 5);
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].attributes, item);
  EXPECT_EQ(found.items[0].modificationDate, 1'600'000'000.5);

  clock->setNow(1'600'000'200.0);
  // Empty changes with new data rewrite the data alone. The date moves to the time of the update
  // for the matching item, and "b" keeps its own.
  ASSERT_EQ(store_->update(byGeneric, {}, bytes("3")), kKeychainSuccess);
  EXPECT_EQ(store_->copyMatching(byGeneric, 1).items.at(0).modificationDate, 1'600'000'200.0);
  EXPECT_EQ(store_->copyMatching(password("svc", "b"), 1).items.at(0).modificationDate, 1'600'000'100.0);
  Clock::setForTesting(nullptr);
}

TEST_P(KeychainContractTest, AQueryWithoutAClassIsRefused) {
  KeychainAttributes noClass;
  // An account alone is not enough: without a class the call is refused as a bad parameter, which
  // is a different answer from finding nothing.
  noClass.account = "a";
  EXPECT_EQ(store_->copyMatching(noClass, 1).status, kKeychainParam);
  EXPECT_EQ(store_->add(noClass, bytes("x")), kKeychainParam);
  EXPECT_EQ(store_->remove(noClass), kKeychainParam);
}

TEST_P(KeychainContractTest, ReplaceDropsTheMatchingItemsAndAddsOne) {
  ASSERT_EQ(store_->add(password("svc", "a"), bytes("old")), kKeychainSuccess);
  ASSERT_EQ(store_->add(password("svc", "b"), bytes("other")), kKeychainSuccess);
  struct Case {
    std::string account;
    std::string data;
  };
  // An item that was there, then one that was not.
  for (const Case& c : {Case{"a", "new"}, Case{"c", "fresh"}}) {
    SCOPED_TRACE(c.account);
    KeychainAttributes item = password("svc", c.account);
    // Differs from the item stored before, so the comparison below shows that the attributes are
    // replaced along with the data.
    item.accessible = KeychainAccessibility::AlwaysThisDeviceOnly;
    ASSERT_EQ(store_->replace(password("svc", c.account), item, bytes(c.data)), kKeychainSuccess);
    // The limit of 5 leaves room for the old item to show up if replace had not dropped it.
    KeychainMatches found = store_->copyMatching(password("svc", c.account), 5);
    ASSERT_EQ(found.items.size(), 1u);
    EXPECT_EQ(found.items[0].data, bytes(c.data));
    EXPECT_EQ(found.items[0].attributes, item);
  }
  EXPECT_EQ(store_->copyMatching(password("svc", "b"), 5).items.at(0).data, bytes("other"));
  KeychainAttributes noClass;
  noClass.account = "a";
  // The query is checked even though the new item is complete, and the refusal comes before
  // anything is changed.
  EXPECT_EQ(store_->replace(noClass, password("svc", "a"), bytes("x")), kKeychainParam);
  EXPECT_EQ(store_->copyMatching(password("svc", "a"), 1).items.at(0).data, bytes("new"));
}

// The function turns the parameter into a readable suffix, so the tests end in /File or /Memory
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainContractTest, ::testing::Values(Kind::File, Kind::Memory),
                         [](const auto& info) { return info.param == Kind::File ? "File" : "Memory"; });

TEST(InMemoryKeychainTest, HoldsDuplicatesAndReturnsScriptedStatuses) {
  InMemoryKeychain store;
  // add would refuse the second of these as a duplicate; insertUnchecked lets a test set up a
  // state that add does not produce.
  store.insertUnchecked({password("svc", "a"), bytes("1")});
  store.insertUnchecked({password("svc", "a"), bytes("2")});
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 2).items.size(), 2u);
  // The status is used up by the next copyMatching, and the call after that works normally again.
  store.failNext(InMemoryKeychain::Operation::CopyMatching, -34018);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 2).status, -34018);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 2).status, kKeychainSuccess);
}

class FileKeychainTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder; the store does so when it first needs it, which lets
  // a test put a link in its place beforehand.
  fs::path folder() const { return root_.path() / "keychain"; }
  TempRoot root_;
};

// The removal and the add are one write: when the add is refused, the old item is still there.
TEST_F(FileKeychainTest, AReplaceWhoseAddIsRefusedKeepsTheOldItem) {
  FileKeychain store(folder());
  ASSERT_EQ(store.add(password("svc", "a"), bytes("old")), kKeychainSuccess);
  ASSERT_EQ(store.add(password("svc", "b"), bytes("taken")), kKeychainSuccess);
  // Once "a" is dropped, the new item still collides with "b", so the add fails after the removal
  // has been worked out.
  EXPECT_EQ(store.replace(password("svc", "a"), password("svc", "b"), bytes("x")), kKeychainDuplicateItem);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 1).items.at(0).data, bytes("old"));
  EXPECT_EQ(store.copyMatching(password("svc", "b"), 1).items.at(0).data, bytes("taken"));
}

TEST_F(FileKeychainTest, FilesArePrivate) {
  FileKeychain store(folder());
  ASSERT_EQ(store.add(password("svc", "a"), bytes("secret")), kKeychainSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The loop takes in whatever the store has put in the folder, so the lock file is held to the
  // same mode as the items.
  for (const auto& entry : fs::directory_iterator(folder())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
}

TEST_F(FileKeychainTest, AFolderOrFileOthersCanReachIsRefused) {
  FileKeychain store(folder());
  ASSERT_EQ(store.add(password("svc", "a"), bytes("secret")), kKeychainSuccess);
  fs::path items = folder() / FileKeychain::kItemsFileName;

  // This sets the whole mode, here 0750. The store is already open, so the refusal shows that the
  // folder is checked when it is used and not just when the store is made.
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 1).status, kKeychainNotAvailable);
  EXPECT_EQ(store.add(password("svc", "b"), bytes("x")), kKeychainNotAvailable);
  fs::permissions(folder(), fs::perms::owner_all);

  // The folder is private again and the file alone is at fault, with mode 0604. Once that is put
  // right the same store works again, so a refusal does not stick.
  fs::permissions(items, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 1).status, kKeychainNotAvailable);
  fs::permissions(items, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 1).status, kKeychainSuccess);
}

TEST_F(FileKeychainTest, SymlinksAreNotFollowed) {
  fs::create_directories(root_.path() / "elsewhere");
  // The target has the mode the store asks of its own folder, so the refusal can only come from
  // the link.
  fs::permissions(root_.path() / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(root_.path() / "elsewhere", folder());
  FileKeychain linkedFolder(folder());
  EXPECT_EQ(linkedFolder.add(password("svc", "a"), bytes("x")), kKeychainNotAvailable);
  EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));
  // Removes the link itself and not the folder it points to, which clears the way for a real
  // folder.
  fs::remove(folder());

  FileKeychain store(folder());
  ASSERT_EQ(store.add(password("svc", "a"), bytes("x")), kKeychainSuccess);
  fs::path items = folder() / FileKeychain::kItemsFileName;
  fs::path target = root_.path() / "target";
  // A rename keeps the file's mode and content, so what the link leads to would be accepted if it
  // lay in place.
  fs::rename(items, target);
  fs::create_symlink(target, items);
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 1).status, kKeychainNotAvailable);
}

TEST_F(FileKeychainTest, AnUnreadableFileIsReportedAndNeverOverwritten) {
  FileKeychain store(folder());
  ASSERT_EQ(store.add(password("svc", "a"), bytes("x")), kKeychainSuccess);
  fs::path items = folder() / FileKeychain::kItemsFileName;
  {
    std::ofstream out(items, std::ios::binary | std::ios::trunc);
    out << "not a keychain";
  }
  EXPECT_EQ(store.copyMatching(password("svc", "a"), 1).status, kKeychainDecode);
  // Treating the unreadable file as an empty store would let this add succeed and wipe out what
  // was there, so it has to fail with the same status as the read.
  EXPECT_EQ(store.add(password("svc", "b"), bytes("y")), kKeychainDecode);
  std::ifstream in(items, std::ios::binary);
  std::string left((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(left, "not a keychain");
}

TEST_F(FileKeychainTest, TwoStoresOnOneFolderSeeEachOthersChanges) {
  FileKeychain first(folder());
  FileKeychain second(folder());
  // The two threads add under different services, so no add is a duplicate. If one store wrote
  // back an old view of the items, additions of the other would be lost and the total would fall
  // short of 80.
  constexpr int kEach = 40;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(first.add(password("a", std::to_string(i)), bytes("a")), kKeychainSuccess);
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(second.add(password("b", std::to_string(i)), bytes("b")), kKeychainSuccess);
  });
  a.join();
  b.join();
  KeychainAttributes all;
  all.itemClass = KeychainItemClass::GenericPassword;
  EXPECT_EQ(first.copyMatching(all, 1000).items.size(), 2u * kEach);
}

// A child process rewrites one item as fast as it can and is killed part-way: the item then holds
// one of the values written, whole.
TEST_F(FileKeychainTest, AChildKilledDuringRewritesLeavesAnOldOrANewValue) {
  // A value is one letter repeated 2048 times, so a mixture of two values would show as differing
  // bytes and a partial one as a shorter length. Letters repeat after 26 steps: valueFor(27) is
  // again all B.
  auto valueFor = [](int i) { return Bytes(2048, static_cast<uint8_t>('A' + i % 26)); };
  {
    // This store is gone before the fork, so parent and child each open their own.
    FileKeychain store(folder());
    ASSERT_EQ(store.add(password("svc", "user"), valueFor(0)), kKeychainSuccess);
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not run the parent's test code or exit handlers. If
  // an update fails before the signal is sent, the pipe closes and the parent's read returns 0
  // instead of waiting.
  if (child == 0) {
    ::close(report[0]);
    FileKeychain store(folder());
    for (int i = 1; i <= 1000; ++i) {
      if (store.update(password("svc", "user"), {}, valueFor(i)) != kKeychainSuccess) ::_exit(2);
      // Sent after 20 of 1000 rewrites, so that the kill is likely to land while many are still to
      // come.
      if (i == 20) (void)!::write(report[1], "x", 1);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1); // the child is well into its rewrites
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that no rewrite is still going on when the store is read
  // below.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);

  FileKeychain store(folder());
  KeychainMatches matches = store.copyMatching(password("svc", "user"), 2);
  ASSERT_EQ(matches.status, kKeychainSuccess);
  ASSERT_EQ(matches.items.size(), 1u);
  const Bytes& value = matches.items[0].data;
  ASSERT_EQ(value.size(), 2048u);
  EXPECT_EQ(std::count(value.begin(), value.end(), value[0]), 2048);
  // The next change removes any temporary file the killed writer left (it holds secrets).
  std::ofstream(folder() / (std::string(".") + FileKeychain::kItemsFileName + ".Zz9Yy8")) << "old secret";
  // The leftover is planted by hand just above because the kill may have come at a moment that
  // left none. This update must both succeed after the killed writer and clear the planted file
  // away.
  EXPECT_EQ(store.update(password("svc", "user"), {}, valueFor(5)), kKeychainSuccess);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder()))
    names.push_back(entry.path().filename().string());
  // Directory order is not defined, so the names are sorted before they are compared with the
  // list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{FileKeychain::kItemsFileName, FileKeychain::kLockFileName}));
}

TEST(KeychainSharedTest, TheSharedStoreCanBeReplaced) {
  auto memory = std::make_shared<InMemoryKeychain>();
  Keychain::setShared(memory);
  // Compares pointers, so shared() has to hand out the very store that was set and not another
  // with the same content.
  EXPECT_EQ(Keychain::shared(), memory);
  Keychain::setShared(nullptr);
}

} // namespace
} // namespace vod
