// UserDefaults: the app's persistent key-value settings.
//
// The standard defaults live in the sandbox at Library/Preferences/<bundle id>.plist (a binary
// property list, mode 0600). The file is read on first use in a process; every change is written
// through at once (atomic replace), so nothing acknowledged is lost when the process ends. A file
// that cannot be read as a dictionary is moved aside to "<name>.corrupt" and the defaults start
// empty.
//
// Thread safety: every member may be called from any thread; calls are serialised by a mutex.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class UserDefaults {
 public:
  // The defaults of this app, created on first use from the sandbox root and bundle id then in
  // force.
  static std::shared_ptr<UserDefaults> standard();
  // Forgets the standard defaults so the next standard() reads the file again (after the sandbox
  // root or bundle id changed). Objects already handed out keep their old file.
  static void resetStandardForTesting();

  // Defaults stored in the given file.
  explicit UserDefaults(std::filesystem::path file);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The value for key; null when absent.
  Value objectForKey(std::string_view key) const;
  // Stores the value (a null value removes the key) and writes the file. The value must be
  // writable to a property list; otherwise nothing changes and an error is returned, as for a
  // failed write (the value then stays in memory and is written by the next successful write).
  OptionalError setObject(std::string_view key, Value value);
  OptionalError removeObject(std::string_view key);
  // Removes every key and writes the (now empty) file.
  OptionalError removeAllObjects();

  // Typed reads with Value's conversions (asBool, asInt64, asDouble): numbers and bools convert
  // between each other, number texts and "YES"/"true" convert. A missing or unconvertible value
  // gives false or 0.
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  // Strings as they are, numbers as their text; nullopt for other types or a missing key.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;

  // Makes sure the current values are in the file: writes them when a change has not been written
  // (a failed write) or the file is gone; otherwise the write-through has already stored them and
  // nothing is written again.
  OptionalError synchronize();

  const std::filesystem::path& path() const { return path_; }

 private:
  void loadLocked() const;
  OptionalError writeLocked();

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false; // guarded by mutex_
  mutable Dictionary values_;   // guarded by mutex_
  bool written_ = false;        // guarded by mutex_: the file holds values_ as this object wrote them
};

} // namespace vod
