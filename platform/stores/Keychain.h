// Keychain: the app's private store of secret items (tokens, credentials, keys).
//
// An item has a class, a few attributes and a data value:
//  - generic passwords, addressed by service and account (and an access group);
//  - keys, addressed by application tag and key type (room for the instance identity's key pair).
// A query is a set of attributes; an item matches when every attribute the query names is equal
// (a query without a service matches items of any service). Two items of one class may not share
// their primary attributes (generic password: access group, service, account; key: access group,
// application tag, key type): adding such an item gives kKeychainDuplicateItem.
//
// Statuses are the keychain's numbers: kKeychainSuccess, kKeychainItemNotFound,
// kKeychainDuplicateItem, and the failures below.
//
// FileKeychain keeps the items of one app in one binary property-list file inside a private folder
// (the sandbox's keychain folder by default):
//  - the folder must be a real folder (not a symlink) owned by this user with no group or other
//    permission bits; otherwise every operation fails with kKeychainNotAvailable and nothing is read
//    or written;
//  - files are opened without following symlinks, must be owned by this user and are refused
//    (kKeychainNotAvailable) when group- or world-accessible;
//  - a change replaces the file atomically with one sync (exclusive temporary file, fsync, rename),
//    so a reader or a crash sees the old or the new items, never a torn file; the rename itself is
//    left to the file system's next commit (a killed process loses nothing; a power loss right
//    after a change may bring back the items before it); temporary files left by a writer that
//    died are removed by the next change;
//  - operations hold an flock on a lock file beside it, shared to read and exclusive to change, so
//    processes of one app do not lose each other's changes;
//  - a file that cannot be read as items gives kKeychainDecode and is never overwritten.
//
// InMemoryKeychain is the same contract in memory, plus what tests need: items inserted without the
// duplicate check, and scripted statuses for the next calls.
//
// Thread safety: every member of both stores may be called from any thread.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

inline constexpr int32_t kKeychainSuccess = 0;
inline constexpr int32_t kKeychainItemNotFound = -25300;
inline constexpr int32_t kKeychainDuplicateItem = -25299;
inline constexpr int32_t kKeychainParam = -50;           // a query or item that makes no sense
inline constexpr int32_t kKeychainIO = -36;              // reading or writing the store failed
inline constexpr int32_t kKeychainNotAvailable = -25291; // the store's folder or file is not private
inline constexpr int32_t kKeychainDecode = -26275;       // the stored items cannot be read
inline constexpr int32_t kKeychainBadRequest = -1301;    // a caller's request that lacks what it needs

// The access group of every item of this app that names no other (the app has no shared groups).
inline constexpr const char* kKeychainDefaultAccessGroup = "vod.app-default";

enum class KeychainItemClass { GenericPassword, Key };

enum class KeychainAccessibility {
  AfterFirstUnlockThisDeviceOnly,
  AlwaysThisDeviceOnly,
};

// The attributes of an item, or of a query (unset ones are not compared).
struct KeychainAttributes {
  std::optional<KeychainItemClass> itemClass;
  std::optional<std::string> accessGroup;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<Bytes> generic;
  std::optional<Bytes> applicationTag;
  std::optional<std::string> keyType;
  std::optional<KeychainAccessibility> accessible;

  // True when every attribute set here equals the item's.
  bool matches(const KeychainAttributes& item) const;
  // Sets every attribute that `changes` sets.
  void apply(const KeychainAttributes& changes);
  bool operator==(const KeychainAttributes& other) const = default;
};

struct KeychainItem {
  KeychainAttributes attributes;
  Bytes data;
  // When the item was added or last changed, seconds since 1970 (the shared Clock); 0 for items
  // stored before the stores kept it.
  double modificationDate = 0;
  bool operator==(const KeychainItem& other) const = default;
};

struct KeychainMatches {
  int32_t status = kKeychainSuccess;
  std::vector<KeychainItem> items; // empty unless status is kKeychainSuccess
};

// The four operations every store offers.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  // Up to `matchLimit` (at least 1) items matching `query`, with data and attributes, in the order
  // they were added. kKeychainItemNotFound when none matches. REQUIRES: query sets itemClass.
  virtual KeychainMatches copyMatching(const KeychainAttributes& query, size_t matchLimit) = 0;
  // Adds an item. kKeychainDuplicateItem when one with the same primary attributes exists.
  // REQUIRES: attributes set itemClass.
  virtual int32_t add(const KeychainAttributes& attributes, const Bytes& data) = 0;
  // Changes every item matching `query`: the attributes `changes` sets, and the data when given.
  // kKeychainItemNotFound when none matches; kKeychainDuplicateItem when the change would make two
  // items share their primary attributes (nothing is changed then).
  virtual int32_t update(const KeychainAttributes& query, const KeychainAttributes& changes,
                         const std::optional<Bytes>& data) = 0;
  // Deletes every item matching `query`. kKeychainItemNotFound when none matches.
  virtual int32_t remove(const KeychainAttributes& query) = 0;
  // Deletes every item matching `query`, then adds one: the status of the add, or that of the
  // removal when it failed other than with kKeychainItemNotFound. A store that can does both in
  // one write, so that an interruption leaves the old items or the new one, never neither.
  virtual int32_t replace(const KeychainAttributes& query, const KeychainAttributes& attributes,
                          const Bytes& data);
};

class FileKeychain : public KeychainStore {
 public:
  // A store in `folder`, created (mode 0700) when missing.
  explicit FileKeychain(std::filesystem::path folder);
  FileKeychain(const FileKeychain&) = delete;
  FileKeychain& operator=(const FileKeychain&) = delete;

  KeychainMatches copyMatching(const KeychainAttributes& query, size_t matchLimit) override;
  int32_t add(const KeychainAttributes& attributes, const Bytes& data) override;
  int32_t update(const KeychainAttributes& query, const KeychainAttributes& changes,
                 const std::optional<Bytes>& data) override;
  int32_t remove(const KeychainAttributes& query) override;
  int32_t replace(const KeychainAttributes& query, const KeychainAttributes& attributes,
                  const Bytes& data) override;

  const std::filesystem::path& folder() const { return folder_; }
  // The file of the items inside the folder.
  static constexpr const char* kItemsFileName = "keychain.items";
  static constexpr const char* kLockFileName = "keychain.lock";

 private:
  const std::filesystem::path folder_;
  std::mutex mutex_; // the flock excludes other processes; this, other threads of this one
};

class InMemoryKeychain : public KeychainStore {
 public:
  enum class Operation { CopyMatching, Add, Update, Remove };

  InMemoryKeychain() = default;
  InMemoryKeychain(const InMemoryKeychain&) = delete;
  InMemoryKeychain& operator=(const InMemoryKeychain&) = delete;

  KeychainMatches copyMatching(const KeychainAttributes& query, size_t matchLimit) override;
  int32_t add(const KeychainAttributes& attributes, const Bytes& data) override;
  int32_t update(const KeychainAttributes& query, const KeychainAttributes& changes,
                 const std::optional<Bytes>& data) override;
  int32_t remove(const KeychainAttributes& query) override;

  // Adds an item without the duplicate check.
  void insertUnchecked(KeychainItem item);
  // The next call of `operation` returns `status` without doing anything; calls queue up.
  void failNext(Operation operation, int32_t status);
  // A copy of every item.
  std::vector<KeychainItem> items() const;

 private:
  std::optional<int32_t> scripted(Operation operation);

  mutable std::mutex mutex_;
  std::vector<KeychainItem> items_;
  std::deque<std::pair<Operation, int32_t>> scripted_;
};

// The app's keychain: a FileKeychain in Sandbox::keychains(), made on first use, unless a store was
// set (tests set an InMemoryKeychain or a FileKeychain in a temporary folder).
class Keychain {
 public:
  Keychain() = delete;
  static std::shared_ptr<KeychainStore> shared();
  // nullptr goes back to the file store of the current sandbox.
  static void setShared(std::shared_ptr<KeychainStore> store);
};

} // namespace vod
