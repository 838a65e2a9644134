// FRepoInfo: the identity of one database endpoint: the configured host (lower case, with any
// port), the secure flag, the namespace, and the host currently used for connections (which the
// server may redirect; remembered across launches in a host cache under "rivudiza:host:<host>").
//
// Immutable apart from the internal host, which is behind a lock: all members may be called on
// any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// Where remembered connection hosts are kept: string values by key, persisted across launches.
// Implementations must be safe for concurrent use.
class FHostCache {
 public:
  virtual ~FHostCache() = default;
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  // Stores the value and makes it durable.
  virtual void setString(const std::string& key, const std::string& value) = 0;
  // Removes the key and makes that durable.
  virtual void removeKey(const std::string& key) = 0;

  // The cache every FRepoInfo uses: the app's standard user defaults unless a test installed
  // another.
  static std::shared_ptr<FHostCache> shared();
  // Installs the process-wide cache (nullptr restores the user-defaults one).
  static void setShared(std::shared_ptr<FHostCache> cache);
};

class FRepoInfo {
 public:
  // Stores the three values and the domain; the internal host starts as the cached host for
  // `host` when one is stored (with the configured port if it names none), else `host` itself.
  FRepoInfo(std::string host, bool secure, std::string namespaceName);
  FRepoInfo(const FRepoInfo&) = delete;
  FRepoInfo& operator=(const FRepoInfo&) = delete;

  const std::string& host() const { return host_; }
  bool secure() const { return secure_; }
  // The database name, sent as "ns".
  const std::string& namespace_() const { return namespace_name_; }
  // The host text after its first "." (the whole host when it has none).
  const std::string& domain() const { return domain_; }
  std::string internalHost() const;

  // Uses `serverHost` for the next connections and remembers it in the host cache; an equal
  // value changes nothing. A host without a port takes the configured host's port, if any.
  void setInternalHost(const std::string& serverHost);
  // Goes back to the configured host and forgets the remembered one.
  void clearInternalHostCache();

  // "wss://<internalHost>/.ws?v=5&ns=<namespace>" ("ws" when not secure), with "&ls=<id>" when a
  // last session id is given.
  std::string connectionURL() const { return connectionURLWithLastSessionID(std::nullopt); }
  std::string connectionURLWithLastSessionID(const std::optional<std::string>& lastSessionID) const;

  // "https://<host>" or "http://<host>".
  std::string description() const;

 private:
  std::string cacheKey() const;
  // `host` with the configured port appended when it names none and the configured host does.
  std::string withConfiguredPort(const std::string& host) const;

  const std::string host_;
  const bool secure_;
  const std::string namespace_name_;
  const std::string domain_;
  mutable std::mutex lock_;
  std::string internalHost_;
};

} // namespace vod
