/*
 * Keeps secrets as a list of items with attributes and answers copy, add, update and remove
 * requests with status codes. The rules live in functions that work on a plain vector. The file
 * store takes its locks, reads the whole list from disk, runs one of those functions and, for
 * changes that succeed, writes the whole list back. The in-memory store runs the same functions on
 * its own vector, unless a scripted status is waiting for that operation. A process-wide store is
 * created on first request and can be replaced.
 */
#include "platform/stores/Keychain.h"

#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"
#include "platform/threads/Clock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod {
namespace {

template <class T> bool sameOrUnset(const std::optional<T>& query, const std::optional<T>& item) {
  // A field unset in the query accepts anything, but a field set in the query never matches an
  // item that lacks it.
  return !query || (item && *query == *item);
}

// Two items of one class that agree on these may not both be stored.
bool samePrimaryKey(const KeychainAttributes& a, const KeychainAttributes& b) {
  // Unset optionals compare equal, so two passwords in the same group with neither service nor
  // account collide. The generic and accessible fields take no part: items differing only there
  // count as the same.
  if (a.itemClass != b.itemClass || a.accessGroup != b.accessGroup) return false;
  if (a.itemClass == KeychainItemClass::Key)
    return a.applicationTag == b.applicationTag && a.keyType == b.keyType;
  return a.service == b.service && a.account == b.account;
}

bool hasDuplicates(const std::vector<KeychainItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = i + 1; j < items.size(); ++j) {
      if (samePrimaryKey(items[i].attributes, items[j].attributes)) return true;
    }
  }
  return false;
}

// The operations on a list of items, shared by both stores.
KeychainMatches copyFrom(const std::vector<KeychainItem>& items, const KeychainAttributes& query,
                         size_t limit) {
  KeychainMatches result;
  // A query must name a class, or it could match items of both kinds. A limit of 0 is a parameter
  // error, not an empty result.
  if (!query.itemClass || limit == 0) {
    result.status = kKeychainParam;
    return result;
  }
  for (const KeychainItem& item : items) {
    // Tested before each push, so the result is the first matches in list order: with limit 1, the
    // earliest stored match is returned.
    if (result.items.size() >= limit) break;
    if (query.matches(item.attributes)) result.items.push_back(item);
  }
  if (result.items.empty()) result.status = kKeychainItemNotFound;
  return result;
}

int32_t addTo(std::vector<KeychainItem>& items, const KeychainAttributes& attributes, const Bytes& data) {
  if (!attributes.itemClass) return kKeychainParam;
  for (const KeychainItem& item : items) {
    // Nothing is overwritten here: a caller that wants a new value for an existing key must use
    // update or replace.
    if (samePrimaryKey(item.attributes, attributes)) return kKeychainDuplicateItem;
  }
  items.push_back(KeychainItem{attributes, data, Clock::shared()->now()});
  return kKeychainSuccess;
}

int32_t updateIn(std::vector<KeychainItem>& items, const KeychainAttributes& query,
                 const KeychainAttributes& changes, const std::optional<Bytes>& data) {
  // An item's class cannot be changed, since it decides which fields form the primary key; naming
  // the same class again is accepted.
  if (!query.itemClass || (changes.itemClass && changes.itemClass != query.itemClass)) return kKeychainParam;
  // Changes go to a copy, so a refused update leaves the caller's list untouched. This matters for
  // the in-memory store, whose live vector is passed in.
  std::vector<KeychainItem> changed = items;
  bool any = false;
  for (KeychainItem& item : changed) {
    if (!query.matches(item.attributes)) continue;
    any = true;
    item.attributes.apply(changes);
    if (data) item.data = *data;
    item.modificationDate = Clock::shared()->now();
  }
  if (!any) return kKeychainItemNotFound;
  // If accounts "a" and "b" of one service are both set to "c", they collide and the update is
  // refused. A list that already held duplicates skips the refusal, so its items can still be
  // updated.
  if (hasDuplicates(changed) && !hasDuplicates(items)) return kKeychainDuplicateItem;
  items = std::move(changed);
  return kKeychainSuccess;
}

int32_t removeFrom(std::vector<KeychainItem>& items, const KeychainAttributes& query) {
  if (!query.itemClass) return kKeychainParam;
  size_t before = items.size();
  // Removes every match, not just the first; the size comparison then tells whether there was one.
  std::erase_if(items, [&](const KeychainItem& item) { return query.matches(item.attributes); });
  return items.size() == before ? kKeychainItemNotFound : kKeychainSuccess;
}

// The stored form: {"version": 1, "items": [{...}, ...]} as a binary property list.
constexpr int64_t kFormatVersion = 1;

// Unset attributes are left out instead of written as empty, so itemFromValue() can tell an unset
// field from an empty one. Both functions must know the same keys and strings.
Value itemToValue(const KeychainItem& item) {
  const KeychainAttributes& a = item.attributes;
  Dictionary d;
  d.set("class", Value(a.itemClass == KeychainItemClass::Key ? "key" : "generic-password"));
  if (a.accessGroup) d.set("group", Value(*a.accessGroup));
  if (a.service) d.set("service", Value(*a.service));
  if (a.account) d.set("account", Value(*a.account));
  if (a.generic) d.set("generic", Value(*a.generic));
  if (a.applicationTag) d.set("tag", Value(*a.applicationTag));
  if (a.keyType) d.set("keyType", Value(*a.keyType));
  if (a.accessible) {
    d.set("accessible", Value(*a.accessible == KeychainAccessibility::AlwaysThisDeviceOnly
                                  ? "always-this-device"
                                  : "after-first-unlock-this-device"));
  }
  d.set("data", Value(item.data));
  d.set("mdate", Value(item.modificationDate));
  return Value(std::move(d));
}

// Strict about types: a known field of the wrong type rejects the item, and readItems() then
// rejects the whole file. Keys it does not know are ignored.
std::optional<KeychainItem> itemFromValue(const Value& v) {
  if (!v.isDictionary()) return std::nullopt;
  KeychainItem item;
  KeychainAttributes& a = item.attributes;
  const std::string& itemClass = v["class"].asString();
  if (itemClass == "key") {
    a.itemClass = KeychainItemClass::Key;
  } else if (itemClass == "generic-password") {
    a.itemClass = KeychainItemClass::GenericPassword;
  } else {
    return std::nullopt;
  }
  // Returns false only for a value of the wrong type; a missing key is fine and leaves the output
  // unset.
  auto text = [&](const char* key, std::optional<std::string>& out) {
    const Value* found = v.find(key);
    if (!found) return true;
    if (!found->isString()) return false;
    out = found->asString();
    return true;
  };
  auto bytes = [&](const char* key, std::optional<Bytes>& out) {
    const Value* found = v.find(key);
    if (!found) return true;
    if (!found->isData()) return false;
    out = found->asData();
    return true;
  };
  if (!text("group", a.accessGroup) || !text("service", a.service) || !text("account", a.account) ||
      !text("keyType", a.keyType) || !bytes("generic", a.generic) || !bytes("tag", a.applicationTag)) {
    return std::nullopt;
  }
  std::optional<std::string> accessible;
  if (!text("accessible", accessible)) return std::nullopt;
  // An unset optional equals neither string and is false in the last test, so a missing key passes
  // through, while an unknown string rejects the item.
  if (accessible == "always-this-device") {
    a.accessible = KeychainAccessibility::AlwaysThisDeviceOnly;
  } else if (accessible == "after-first-unlock-this-device") {
    a.accessible = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  } else if (accessible) {
    return std::nullopt;
  }
  const Value* data = v.find("data");
  if (!data || !data->isData()) return std::nullopt;
  item.data = data->asData();
  // The date may be missing, and the item then keeps its default one; the data above may not.
  if (const Value* date = v.find("mdate")) {
    if (!date->isNumber()) return std::nullopt;
    item.modificationDate = date->asDouble();
  }
  return item;
}

// A descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, by then perhaps belonging to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isPrivate(const struct stat& st) {
  // Owned by the effective user, with no bits for group or others: 0600 & 077 is 0, but 0640 & 077
  // is 040 and fails.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int32_t checkFolder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat looks at the item itself, so a symbolic link in the folder's place fails the directory
  // test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return kKeychainIO;
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    // Only this last folder is made with 0700. EEXIST is accepted because another process may have
    // created it since the first lstat; the second one fetches what is really there, and the
    // checks below judge it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return kKeychainIO;
    if (::lstat(folder.c_str(), &st) != 0) return kKeychainIO;
  }
  if (!S_ISDIR(st.st_mode) || !isPrivate(st)) return kKeychainNotAvailable;
  return kKeychainSuccess;
}

// Opens a file of the store without following a symlink and checks that it is private.
int32_t openPrivate(const std::filesystem::path& path, int flags, int& fd) {
  fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A missing file has its own status so that readItems() can treat it as an empty store. ELOOP
    // is what O_NOFOLLOW gives for a symbolic link.
    if (errno == ENOENT) return kKeychainItemNotFound;
    return errno == ELOOP ? kKeychainNotAvailable : kKeychainIO;
  }
  struct stat st {};
  // Examines the open descriptor, so the file checked is the one that will be used even if the
  // name is pointed elsewhere meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !isPrivate(st)) {
    ::close(fd);
    fd = -1;
    return kKeychainNotAvailable;
  }
  return kKeychainSuccess;
}

// On failure the list may be partly filled, so callers must look at the status first. withItems()
// returns before running its body, which keeps a file that could not be decoded from being
// overwritten.
int32_t readItems(const std::filesystem::path& path, std::vector<KeychainItem>& items) {
  items.clear();
  int raw = -1;
  int32_t status = openPrivate(path, O_RDONLY, raw);
  if (status == kKeychainItemNotFound) return kKeychainSuccess; // nothing stored yet
  if (status != kKeychainSuccess) return status;
  Fd fd(raw);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kKeychainIO;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer of 16384 bytes is held beyond the limit.
    if (bytes.size() > kMaxPlistFileSize) return kKeychainDecode;
  }
  Result<Value> root = readPlist(bytes);
  if (!root.ok() || !root.value().isDictionary()) return kKeychainDecode;
  const Value& version = root.value()["version"];
  const Value* list = root.value().find("items");
  // Any version but 1 is refused, so a file in another format is neither misread nor written back
  // in this one.
  if (!version.isInteger() || version.asInt64() != kFormatVersion || !list || !list->isArray())
    return kKeychainDecode;
  for (const Value& entry : list->asArray()) {
    std::optional<KeychainItem> item = itemFromValue(entry);
    if (!item) return kKeychainDecode;
    items.push_back(std::move(*item));
  }
  return kKeychainSuccess;
}

// Removes the temporary files that writers killed part-way left beside the items file: they hold
// copies of secrets, some perhaps deleted since. REQUIRES: the exclusive lock is held, so no live
// writer owns one.
void removeLeftoverTemporaryFiles(const std::filesystem::path& path) {
  // For a file named "x" the prefix is ".x.", two characters longer than the name, so the items
  // file itself can never match.
  std::string prefix = "." + path.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

int32_t writeItems(const std::filesystem::path& path, const std::vector<KeychainItem>& items) {
  // Runs before this writer creates a temporary file of its own, which the sweep could otherwise
  // remove.
  removeLeftoverTemporaryFiles(path);
  Array list;
  list.reserve(items.size());
  for (const KeychainItem& item : items) list.push_back(itemToValue(item));
  Result<Bytes> bytes = writePlistBinary(
      Value(Dictionary{{"version", Value(kFormatVersion)}, {"items", Value(std::move(list))}}));
  if (!bytes.ok()) return kKeychainParam;
  const Bytes& b = bytes.value();
  OptionalError error =
      writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 0600,
                          FolderSync::kRenameOnly);
  return error ? kKeychainIO : kKeychainSuccess;
}

} // namespace

bool KeychainAttributes::matches(const KeychainAttributes& item) const {
  // All fields must agree, and a query with nothing set matches every item; the list functions
  // therefore insist on a class first.
  return sameOrUnset(itemClass, item.itemClass) && sameOrUnset(accessGroup, item.accessGroup) &&
         sameOrUnset(service, item.service) && sameOrUnset(account, item.account) &&
         sameOrUnset(generic, item.generic) && sameOrUnset(applicationTag, item.applicationTag) &&
         sameOrUnset(keyType, item.keyType) && sameOrUnset(accessible, item.accessible);
}

void KeychainAttributes::apply(const KeychainAttributes& changes) {
  // Changes can set or overwrite a field but never clear one, because unset means "leave as it
  // is".
  if (changes.itemClass) itemClass = changes.itemClass;
  if (changes.accessGroup) accessGroup = changes.accessGroup;
  if (changes.service) service = changes.service;
  if (changes.account) account = changes.account;
  if (changes.generic) generic = changes.generic;
  if (changes.applicationTag) applicationTag = changes.applicationTag;
  if (changes.keyType) keyType = changes.keyType;
  if (changes.accessible) accessible = changes.accessible;
}

int32_t KeychainStore::replace(const KeychainAttributes& query, const KeychainAttributes& attributes,
                               const Bytes& data) {
  // Finding nothing to remove is no failure: the call then amounts to a plain add.
  int32_t removed = remove(query);
  if (removed != kKeychainSuccess && removed != kKeychainItemNotFound) return removed;
  return add(attributes, data);
}

// FileKeychain

namespace {

// Runs `body` on the stored items under the store's locks; writes them back when `write` is set
// and the body succeeded.
template <class Body>
int32_t withItems(const std::filesystem::path& folder, std::mutex& mutex, bool write, Body body) {
  std::lock_guard lock(mutex);
  // Must come before the lock file is opened, since it creates the folder that file lives in.
  int32_t status = checkFolder(folder);
  if (status != kKeychainSuccess) return status;
  int lockFd = -1;
  // Created for reads too, so even a first lookup makes the folder and the lock file. The lock is
  // not on the items file, which may not exist yet.
  status = openPrivate(folder / FileKeychain::kLockFileName, O_RDWR | O_CREAT, lockFd);
  if (status != kKeychainSuccess) return status;
  Fd lockGuard(lockFd);
  // Readers share the lock and a writer holds it alone; a wait interrupted by a signal starts
  // again.
  while (::flock(lockFd, write ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return kKeychainIO;
  }
  std::vector<KeychainItem> items;
  std::filesystem::path path = folder / FileKeychain::kItemsFileName;
  // Read only once the lock is held, so a writer builds on the latest list and cannot lose another
  // process's change.
  status = readItems(path, items);
  if (status != kKeychainSuccess) return status;
  status = body(items);
  // A body that fails, such as a remove that finds nothing, leaves the file as it was.
  if (write && status == kKeychainSuccess) status = writeItems(path, items);
  return status; // the flock goes with the descriptor
}

} // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

KeychainMatches FileKeychain::copyMatching(const KeychainAttributes& query, size_t matchLimit) {
  KeychainMatches result;
  int32_t status = withItems(folder_, mutex_, false, [&](std::vector<KeychainItem>& items) {
    result = copyFrom(items, query, matchLimit);
    return result.status;
  });
  // When locking or reading fails, the body never ran and result does not hold the failure, so it
  // is rebuilt from the returned status with no items.
  if (status != kKeychainSuccess) result = KeychainMatches{status, {}};
  return result;
}

int32_t FileKeychain::add(const KeychainAttributes& attributes, const Bytes& data) {
  return withItems(folder_, mutex_, true,
                   [&](std::vector<KeychainItem>& items) { return addTo(items, attributes, data); });
}

int32_t FileKeychain::update(const KeychainAttributes& query, const KeychainAttributes& changes,
                             const std::optional<Bytes>& data) {
  return withItems(folder_, mutex_, true,
                   [&](std::vector<KeychainItem>& items) { return updateIn(items, query, changes, data); });
}

int32_t FileKeychain::remove(const KeychainAttributes& query) {
  return withItems(folder_, mutex_, true,
                   [&](std::vector<KeychainItem>& items) { return removeFrom(items, query); });
}

int32_t FileKeychain::replace(const KeychainAttributes& query, const KeychainAttributes& attributes,
                              const Bytes& data) {
  // Removal and addition share one lock and one write. If the add is refused, for example as a
  // duplicate of an item the query missed, nothing is written and the old items stay on disk.
  return withItems(folder_, mutex_, true, [&](std::vector<KeychainItem>& items) {
    int32_t removed = removeFrom(items, query);
    if (removed != kKeychainSuccess && removed != kKeychainItemNotFound) return removed;
    return addTo(items, attributes, data);
  });
}

// InMemoryKeychain

std::optional<int32_t> InMemoryKeychain::scripted(Operation operation) {
  // Takes the oldest entry for this operation and uses it up, leaving those for other operations
  // in place. Two failures queued for Add thus hit the next two adds in order. REQUIRES: mutex_ is
  // held.
  auto it =
      std::find_if(scripted_.begin(), scripted_.end(), [&](const auto& s) { return s.first == operation; });
  if (it == scripted_.end()) return std::nullopt;
  int32_t status = it->second;
  scripted_.erase(it);
  return status;
}

KeychainMatches InMemoryKeychain::copyMatching(const KeychainAttributes& query, size_t matchLimit) {
  std::lock_guard lock(mutex_);
  // A scripted status is returned before the list is looked at, so the items stay unchanged and
  // none are returned.
  if (auto status = scripted(Operation::CopyMatching)) return KeychainMatches{*status, {}};
  return copyFrom(items_, query, matchLimit);
}

int32_t InMemoryKeychain::add(const KeychainAttributes& attributes, const Bytes& data) {
  std::lock_guard lock(mutex_);
  if (auto status = scripted(Operation::Add)) return *status;
  return addTo(items_, attributes, data);
}

int32_t InMemoryKeychain::update(const KeychainAttributes& query, const KeychainAttributes& changes,
                                 const std::optional<Bytes>& data) {
  std::lock_guard lock(mutex_);
  if (auto status = scripted(Operation::Update)) return *status;
  return updateIn(items_, query, changes, data);
}

int32_t InMemoryKeychain::remove(const KeychainAttributes& query) {
  std::lock_guard lock(mutex_);
  if (auto status = scripted(Operation::Remove)) return *status;
  return removeFrom(items_, query);
}

// Skips the class and duplicate checks of add(), so the list can hold items that add() would
// refuse.
void InMemoryKeychain::insertUnchecked(KeychainItem item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

void InMemoryKeychain::failNext(Operation operation, int32_t status) {
  std::lock_guard lock(mutex_);
  scripted_.emplace_back(operation, status);
}

std::vector<KeychainItem> InMemoryKeychain::items() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so later changes to the store do not reach the caller's
  // list.
  return items_;
}

// Keychain

namespace {
std::mutex gSharedMutex;
std::shared_ptr<KeychainStore>& sharedStore() {
  // Never deleted, so the pointer stays usable while other static objects are destroyed at exit.
  // REQUIRES: gSharedMutex is held by the caller.
  static auto* store = new std::shared_ptr<KeychainStore>();
  return *store;
}
} // namespace

std::shared_ptr<KeychainStore> Keychain::shared() {
  std::lock_guard lock(gSharedMutex);
  std::shared_ptr<KeychainStore>& store = sharedStore();
  // Also runs after setShared() was given a null pointer, which thus brings back a file store on
  // the next call.
  if (!store) store = std::make_shared<FileKeychain>(Sandbox::keychains());
  return store;
}

void Keychain::setShared(std::shared_ptr<KeychainStore> store) {
  std::lock_guard lock(gSharedMutex);
  // Callers that already hold the previous store keep it alive and go on using it; only later
  // shared() calls see the new one.
  sharedStore() = std::move(store);
}

} // namespace vod
