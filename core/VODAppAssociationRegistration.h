// VODAppAssociationRegistration: one object per host and key, created on first request and kept by
// the host for as long as the host lives (authentication keeps one VODAuth per VODApp this way).
//
// A host is any object deriving from VODAssociationHost; the table lives inside it, so the
// registered objects die with the host.
//
// Thread safety: all hosts are serialised on one process-wide lock, which is held while a creation
// callback runs. A creation callback that asks for its own host and key raises; asking for another
// key (of any host) from a creation callback works.
//
// A registered object that refers to its host should do so weakly; a strong reference would keep
// both alive for ever.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace vod {

class VODAssociationHost {
 public:
  VODAssociationHost() = default;
  VODAssociationHost(const VODAssociationHost&) = delete;
  VODAssociationHost& operator=(const VODAssociationHost&) = delete;

 protected:
  ~VODAssociationHost() = default;

 private:
  friend class VODAppAssociationRegistration;
  struct Entry {
    std::shared_ptr<void> object; // null while under construction
    std::type_index type = typeid(void);
  };
  std::map<std::string, Entry, std::less<>> associations_; // guarded by the registration lock
};

class VODAppAssociationRegistration {
 public:
  VODAppAssociationRegistration() = delete;

  // The object of type T registered on `host` under `key`; when there is none, the result of
  // `creationBlock` (called under the registration lock) is registered and returned. A null result
  // registers nothing. Raises an Exception named "Reentering registeredObjectWithHost:key:creationBlock:
  // not allowed" (reason "host: <host> key: <key>") when called for a host and key whose creation
  // callback is running, and NSInternalInconsistencyException when the key holds another type.
  // An exception from the callback propagates and registers nothing.
  template <typename T>
  static std::shared_ptr<T>
  registeredObjectWithHost(VODAssociationHost& host, std::string_view key,
                           const std::function<std::shared_ptr<T>()>& creationBlock) {
    std::shared_ptr<void> object = registeredObject(
        host, key, typeid(T), [&creationBlock]() -> std::shared_ptr<void> { return creationBlock(); });
    return std::static_pointer_cast<T>(object);
  }

 private:
  static std::shared_ptr<void> registeredObject(VODAssociationHost& host, std::string_view key,
                                                std::type_index type,
                                                const std::function<std::shared_ptr<void>()>& create);
};

} // namespace vod
