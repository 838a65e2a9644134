/*
 * Holds settings as a dictionary in memory, backed by one property-list file. A read or change
 * takes the mutex, loads the file if this object has not tried yet, then copies a value out or
 * changes the dictionary and writes the whole of it back before returning. The typed getters read
 * through objectForKey(). loadLocked() and writeLocked() expect mutex_ to be held already; it is
 * not recursive, so no path may lock it twice.
 */
#include "platform/stores/UserDefaults.h"

#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"

#include <sys/stat.h>
#include <system_error>

namespace vod {
namespace {

std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard; // guarded by gStandardMutex

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard<std::mutex> lock(gStandardMutex);
  if (!gStandard) {
    gStandard =
        std::make_shared<UserDefaults>(Sandbox::preferencesPath() / (Sandbox::bundleIdentifier() + ".plist"));
  }
  return gStandard;
}

void UserDefaults::resetStandardForTesting() {
  std::lock_guard<std::mutex> lock(gStandardMutex);
  gStandard.reset();
}

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {}

void UserDefaults::loadLocked() const {
  if (loaded_) return;
  // Set before the read, so a missing or unreadable file is tried once per object and a later call
  // cannot replace changes made in memory.
  loaded_ = true;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  auto read = readPlistDictionaryFile(path_);
  if (read.ok()) {
    values_ = std::move(read.value());
    return;
  }
  // Keep the unreadable file for inspection rather than overwrite it with the next change.
  std::filesystem::path aside = path_;
  aside += ".corrupt";
  std::filesystem::rename(path_, aside, ec);
}

OptionalError UserDefaults::writeLocked() {
  // Cleared first, so that a failure at either step below leaves synchronize() knowing the file is
  // behind.
  written_ = false;
  auto bytes = writePlistBinary(Value(values_));
  if (!bytes.ok()) return bytes.error();
  // The folder is made by the first write, so that a program that only reads leaves no trace.
  std::filesystem::path partial;
  // For "/a/b/c.plist" this tries "/", "/a" and "/a/b" in turn. mkdir fails harmlessly on folders
  // that exist, so its result is ignored.
  for (const auto& part : path_.parent_path()) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
  const Bytes& b = bytes.value();
  OptionalError failed =
      writeFileAtomically(path_, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 0600);
  written_ = !failed;
  return failed;
}

Value UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // The pointer leads into values_, so the value is copied while the lock is still held.
  const Value* v = values_.find(key);
  return v ? *v : Value();
}

OptionalError UserDefaults::setObject(std::string_view key, Value value) {
  // Handed over before locking, because removeObject() takes the same mutex.
  if (value.isNull()) return removeObject(key);
  // Check first that the value can be stored, so a bad value never reaches memory.
  if (auto check = writePlistBinary(value); !check.ok()) return check.error();
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  values_.set(std::string(key), std::move(value));
  return writeLocked();
}

OptionalError UserDefaults::removeObject(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // An absent key counts as success and causes no write.
  if (!values_.erase(key)) return std::nullopt;
  return writeLocked();
}

OptionalError UserDefaults::removeAllObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  values_ = Dictionary();
  return writeLocked();
}

bool UserDefaults::boolForKey(std::string_view key) const {
  return objectForKey(key).asBool();
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  return objectForKey(key).asInt64();
}

double UserDefaults::doubleForKey(std::string_view key) const {
  return objectForKey(key).asDouble();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (v.isString()) return v.asString();
  if (v.isNumber()) return v.description();
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (v.isDictionary()) return v.asDictionary();
  return std::nullopt;
}

OptionalError UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  std::error_code ec;
  // written_ starts false, so the first synchronize() of an object that has written nothing yet
  // writes the file even without a change.
  if (written_ && std::filesystem::exists(path_, ec)) return std::nullopt;
  return writeLocked();
}

} // namespace vod
