// FRepo: the hub of one database endpoint for one configuration. It owns the server connection (and
// is its delegate), the server sync tree and the ".info" sync tree, the optional persistence
// manager, the event raiser, the server clock and the on-disconnect tree. It turns user writes into
// write ids, local events and wire requests, and the connection's pushes and replies into sync-tree
// operations and events.
//
// Threading: made on any thread (FRepoManager holds its lock then); everything else runs on the
// database worker queue ("RivudizaWorker"), except serverTime(), name(), description(), repoInfo(),
// config() and database(), which are safe on any thread. Events and user completions run on the
// configuration's callback queue.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync/FEvent.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FRepoConnection.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/sync_types/FQuerySpec.h"
#include "platform/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class FClock;
class FEventRaiser;
class FPersistenceManager;
class FRepoInfo;
class FSnapshotHolder;
class FSparseSnapshotTree;
class FSyncTree;
class VODDatabase;
class VODDatabaseConfig;

class FRepo final : public FRepoConnectionDelegate, public std::enable_shared_from_this<FRepo> {
  struct PrivateTag {};

 public:
  static constexpr const char* kInterruptReason = "repo_interrupt";

  // Makes the repo and queues its deferred start on the worker queue. The connection comes from
  // FRepoConnection::factory().
  static std::shared_ptr<FRepo> make(std::shared_ptr<FRepoInfo> repoInfo,
                                     std::shared_ptr<VODDatabaseConfig> config,
                                     std::weak_ptr<VODDatabase> database);
  FRepo(PrivateTag, std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<VODDatabaseConfig> config,
        std::weak_ptr<VODDatabase> database);
  ~FRepo() override;
  FRepo(const FRepo&) = delete;
  FRepo& operator=(const FRepo&) = delete;

  // ---- lifetime (worker queue) ----
  void interrupt();
  void resume();
  // Interrupts the connection and closes the persistence manager; nothing reopens the repo.
  void dispose();

  // ---- identity (any thread) ----
  std::string name() const;
  std::string description() const;
  const std::shared_ptr<FRepoInfo>& repoInfo() const { return repoInfo_; }
  const std::shared_ptr<VODDatabaseConfig>& config() const { return config_; }
  std::shared_ptr<VODDatabase> database() const;
  // Keeps a database made only to own this repo alive with it.
  void setOwnedDatabase(std::shared_ptr<VODDatabase> database);
  // The server clock's time, seconds since 1970.
  double serverTime() const;

  // ---- user writes (worker queue) ----
  void set(const FPath& path, const FNodePtr& node, VODDatabaseCompletionBlock onComplete);
  void update(const FPath& path, const FCompoundWrite& nodes, VODDatabaseCompletionBlock onComplete);
  void onDisconnectSet(const FPath& path, const FNodePtr& node, VODDatabaseCompletionBlock onComplete);
  void onDisconnectUpdate(const FPath& path, const FCompoundWrite& nodes,
                          VODDatabaseCompletionBlock onComplete);
  void onDisconnectCancel(const FPath& path, VODDatabaseCompletionBlock onComplete);
  void purgeOutstandingWrites();

  // ---- listening (worker queue) ----
  void addEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query);
  void removeEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query);
  void keepQuery(const FQuerySpec& query, bool synced);

  // ---- FRepoConnectionDelegate (worker queue) ----
  void onDataUpdate(const std::string& pathString, const Value& message, bool isMerge,
                    std::optional<int64_t> tagId) override;
  void onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                    std::optional<int64_t> tagId) override;
  void onConnect() override;
  void onDisconnect() override;
  void onServerInfoUpdate(const Dictionary& updates) override;

  // ---- internals shared with the on-disconnect operations and tests (worker queue) ----
  int64_t nextWriteId() { return writeIdCounter_++; }
  void updateInfo(const std::string& key, const Value& value);
  void callOnComplete(const VODDatabaseCompletionBlock& onComplete, const std::string& status,
                      const std::optional<std::string>& errorReason, const FPath& path);
  void ackWrite(int64_t writeId, const FPath& path, const std::string& status);
  void warnIfWriteFailed(const FPath& path, const std::string& status, const std::string& message) const;
  void runOnDisconnectEvents();
  std::string dumpListens() const;

  const std::shared_ptr<FSyncTree>& serverSyncTree() const { return serverSyncTree_; }
  const std::shared_ptr<FSyncTree>& infoSyncTree() const { return infoSyncTree_; }
  const std::shared_ptr<FPersistenceManager>& persistenceManager() const { return persistenceManager_; }
  const std::shared_ptr<FRepoConnection>& connection() const { return connection_; }
  const std::shared_ptr<FEventRaiser>& eventRaiser() const { return eventRaiser_; }
  const FSparseSnapshotTree& onDisconnectTree() const { return *onDisconnect_; }
  bool started() const { return started_; }

 private:
  void deferredInit();
  void setupPersistence();
  void restoreWrites();
  std::shared_ptr<const FClock> serverClock() const;
  void raiseEvents(const FEventList& events) const;

  const std::shared_ptr<FRepoInfo> repoInfo_;
  const std::shared_ptr<VODDatabaseConfig> config_;
  const std::weak_ptr<VODDatabase> database_;
  std::shared_ptr<VODDatabase> ownedDatabase_;
  mutable std::mutex lock_; // guards serverClock_ and ownedDatabase_
  std::shared_ptr<const FClock> serverClock_;
  std::shared_ptr<FRepoConnection> connection_;
  std::shared_ptr<FEventRaiser> eventRaiser_;
  std::shared_ptr<FPersistenceManager> persistenceManager_;
  std::shared_ptr<FSyncTree> infoSyncTree_;
  std::shared_ptr<FSyncTree> serverSyncTree_;
  std::unique_ptr<FSnapshotHolder> infoData_;
  std::unique_ptr<FSparseSnapshotTree> onDisconnect_;
  int64_t writeIdCounter_ = 0;
  bool started_ = false;
  bool disposed_ = false;
};

} // namespace vod
