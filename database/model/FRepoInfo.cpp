/*
 * Decides which host a database connection uses and remembers that choice. The constructor starts
 * from the host cache, setInternalHost() and clearInternalHostCache() change the value in memory
 * and then in the cache, and the connection URL reads it under the lock. Cache entries are keyed
 * by the configured host alone, so endpoints that differ only in namespace or secure flag share
 * one.
 */
#include "database/model/FRepoInfo.h"

#include "platform/stores/UserDefaults.h"
#include "platform/text/Format.h"

#include <unordered_map>

namespace vod {
namespace {

std::mutex& sharedCacheLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// The standard user defaults of the app, looked up on every call so that a changed sandbox (tests)
// is followed.
class UserDefaultsHostCache : public FHostCache {
 public:
  std::optional<std::string> stringForKey(const std::string& key) override {
    return UserDefaults::standard()->stringForKey(key);
  }
  void setString(const std::string& key, const std::string& value) override {
    auto defaults = UserDefaults::standard();
    defaults->setObject(key, Value(value));
    // FHostCache promises that a stored value is durable when the call returns, hence the explicit
    // synchronize.
    defaults->synchronize();
  }
  void removeKey(const std::string& key) override {
    auto defaults = UserDefaults::standard();
    defaults->removeObject(key);
    defaults->synchronize();
  }
};

// The returned reference is to be read or replaced only while sharedCacheLock() is held.
std::shared_ptr<FHostCache>& sharedCacheSlot() {
  static auto* slot = new std::shared_ptr<FHostCache>(std::make_shared<UserDefaultsHostCache>());
  return *slot;
}

// Any port stays in the result: "a.b.c:90" gives "b.c:90".
std::string domainOf(const std::string& host) {
  size_t dot = host.find('.');
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

// The port of "<name>:<port>" or "[<v6>]:<port>"; empty when the host names none.
std::string_view portOf(std::string_view host) {
  size_t start = 0;
  if (!host.empty() && host.front() == '[') {
    // Searching from the bracket skips the colons inside the address.
    start = host.find(']');
    if (start == std::string_view::npos) return {};
  }
  size_t colon = host.find(':', start);
  // Without brackets, a second colon means a bare IPv6 address, so "::1" has no port while "h:90"
  // has "90".
  if (colon == std::string_view::npos || (start == 0 && host.find(':', colon + 1) != std::string_view::npos))
    return {};
  return host.substr(colon + 1);
}

} // namespace

std::shared_ptr<FHostCache> FHostCache::shared() {
  std::lock_guard<std::mutex> guard(sharedCacheLock());
  // The caller gets its own reference, so a cache replaced by setShared() meanwhile stays alive
  // until the caller is done.
  return sharedCacheSlot();
}

void FHostCache::setShared(std::shared_ptr<FHostCache> cache) {
  std::lock_guard<std::mutex> guard(sharedCacheLock());
  sharedCacheSlot() = cache ? std::move(cache) : std::make_shared<UserDefaultsHostCache>();
}

FRepoInfo::FRepoInfo(std::string host, bool secure, std::string namespaceName)
    : host_(std::move(host)), secure_(secure), namespace_name_(std::move(namespaceName)),
      domain_(domainOf(host_)) {
  // An empty cached string counts as none. No lock is needed for `internalHost_` here, as no other
  // thread can see the object yet.
  auto cached = FHostCache::shared()->stringForKey(cacheKey());
  internalHost_ = cached && !cached->empty() ? withConfiguredPort(*cached) : host_;
}

std::string FRepoInfo::withConfiguredPort(const std::string& host) const {
  std::string_view port = portOf(host_);
  // With "h:90" configured, "s1" becomes "s1:90" but "s1:91" is kept.
  if (port.empty() || !portOf(host).empty()) return host;
  return host + ":" + std::string(port);
}

std::string FRepoInfo::cacheKey() const {
  return format("rivudiza:host:%@", host_);
}

std::string FRepoInfo::internalHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return internalHost_;
}

void FRepoInfo::setInternalHost(const std::string& serverHost) {
  // The server names hosts without our port when it serves on a non-default one.
  std::string internalHost = withConfiguredPort(serverHost);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Compared after the port is added, so a server repeating "s1" matches the held "s1:90" and
    // causes no cache write.
    if (internalHost_ == internalHost) return;
    internalHost_ = internalHost;
  }
  FHostCache::shared()->setString(cacheKey(), internalHost);
}

void FRepoInfo::clearInternalHostCache() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    internalHost_ = host_;
  }
  FHostCache::shared()->removeKey(cacheKey());
}

std::string FRepoInfo::connectionURLWithLastSessionID(const std::optional<std::string>& lastSessionID) const {
  // internalHost() takes `lock_`, which is not recursive, so this must not be called with it held.
  std::string url =
      format("%@://%@/.ws?%@=%@&ns=%@", secure_ ? "wss" : "ws", internalHost(), "v", "5", namespace_name_);
  if (lastSessionID) url = format("%@&ls=%@", url, *lastSessionID);
  return url;
}

std::string FRepoInfo::description() const {
  return format("http%@://%@", secure_ ? "s" : "", host_);
}

} // namespace vod
