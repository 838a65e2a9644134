// VODDatabase: the entry object of the database client: one per configured app, made on first
// request, holding the parsed database URL, its configuration and, from the first real use on, its
// repo. It hands out references, switches its connection off and on, drops queued writes, and
// carries the settings that may only be changed before first use. The instances live until their
// app is deleted ("VODAppDeleteNotification").
//
// Thread safety: the instance table is locked; making the repo on first use is locked, so first
// uses from several threads make one repo. The settings are meant to be set once, before first use,
// from one thread.
#pragma once

#include "database/sync/VODDatabaseReference.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vod {

class DispatchQueue;
class FRepo;
class FRepoInfo;
class VODApp;
class VODDatabaseConfig;

class VODDatabase : public std::enable_shared_from_this<VODDatabase> {
 public:
  VODDatabase(std::weak_ptr<VODApp> app, std::shared_ptr<FRepoInfo> repoInfo,
              std::shared_ptr<VODDatabaseConfig> config);
  VODDatabase(const VODDatabase&) = delete;
  VODDatabase& operator=(const VODDatabase&) = delete;

  // Installs the app-delete observer (once; also done by the first databaseForApp).
  static void load();
  // The default app's instance. Throws "VODAppNotConfigured" without a default app.
  static std::shared_ptr<VODDatabase> database();
  // The app's instance, the same object until the app is deleted. Throws "InvalidVODApp" for a null
  // app, "MissingDatabaseURL" without a database URL, "InvalidDatabaseURL" for a URL with a path.
  static std::shared_ptr<VODDatabase> databaseForApp(const std::shared_ptr<VODApp>& app);
  static std::string sdkVersion();
  static std::string buildVersion();
  static void setLoggingEnabled(bool enabled);
  // An instance without an app whose repo is made at once (the repo manager's getRepo).
  static std::shared_ptr<VODDatabase> createDatabaseForTests(std::shared_ptr<FRepoInfo> repoInfo,
                                                             std::shared_ptr<VODDatabaseConfig> config);

  VODDatabaseReference reference();
  // Throws "InvalidPathValidation" (name "referenceWithPath"); a leading ".info" is allowed.
  VODDatabaseReference referenceWithPath(std::string_view path);
  // Throws "InvalidDatabaseURL" for a null URL or another host, and the path checks of the URL.
  VODDatabaseReference referenceFromURL(const std::optional<std::string>& databaseUrl);
  void purgeOutstandingWrites();
  void goOnline();
  void goOffline();

  // Settings: throw "VODDatabaseAlreadyInUse" once the repo exists, and as the configuration's
  // setters do.
  void setPersistenceEnabled(bool enabled);
  bool persistenceEnabled() const;
  void setPersistenceCacheSizeBytes(uint64_t bytes);
  uint64_t persistenceCacheSizeBytes() const;
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);
  std::shared_ptr<DispatchQueue> callbackQueue() const;

  std::shared_ptr<VODApp> app() const { return app_.lock(); }
  const std::shared_ptr<FRepoInfo>& repoInfo() const { return repoInfo_; }
  const std::shared_ptr<VODDatabaseConfig>& config() const { return config_; }
  // The repo, or null before first use.
  std::shared_ptr<FRepo> repo() const;

 private:
  std::shared_ptr<FRepo> ensureRepo();
  void assertUnfrozen(std::string_view methodName) const;

  const std::weak_ptr<VODApp> app_;
  const std::shared_ptr<FRepoInfo> repoInfo_;
  const std::shared_ptr<VODDatabaseConfig> config_;
  mutable std::mutex repoLock_;
  std::shared_ptr<FRepo> repo_;
};

} // namespace vod
