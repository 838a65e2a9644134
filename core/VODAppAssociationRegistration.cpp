/*
 * Lazily creates one object per host and key, stores it in the host's own table, and hands the
 * stored object to later requests that name the same type.
 */
#include "core/VODAppAssociationRegistration.h"

#include "platform/text/Error.h"
#include "platform/text/Format.h"

#include <mutex>

namespace vod {
namespace {

// One lock serves all hosts. It is recursive because create runs while it is held and may itself
// register an object under another key or host.
std::recursive_mutex& registrationLock() {
  static std::recursive_mutex lock;
  return lock;
}

} // namespace

std::shared_ptr<void>
VODAppAssociationRegistration::registeredObject(VODAssociationHost& host, std::string_view key,
                                                std::type_index type,
                                                const std::function<std::shared_ptr<void>()>& create) {
  std::lock_guard lock(registrationLock());
  auto& table = host.associations_;
  if (auto it = table.find(key); it != table.end()) {
    // An entry without an object means create for this key is still running further up this
    // thread's stack.
    if (!it->second.object) {
      throw Exception("Reentering registeredObjectWithHost:key:creationBlock: not allowed",
                      format("host: %p key: %@", static_cast<const void*>(&host), key));
    }
    if (it->second.type != type) {
      throw Exception(kInternalInconsistencyException,
                      format("The object registered under key %@ has another type.", key));
    }
    return it->second.object;
  }
  std::string ownedKey(key);
  table.emplace(ownedKey, VODAssociationHost::Entry{}); // the in-construction marker
  std::shared_ptr<void> object;
  try {
    object = create ? create() : nullptr;
  } catch (...) {
    // Drops the marker so that a later request can retry instead of being reported as reentrant.
    table.erase(ownedKey);
    throw;
  }
  if (object) {
    table[ownedKey] = VODAssociationHost::Entry{object, type};
  } else {
    // A null result is not remembered, so the next request runs create again.
    table.erase(ownedKey);
  }
  return object;
}

} // namespace vod
