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
#include "database/sync/FTransactionTree.h"
#include "database/sync/FTupleTransaction.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/transport/FRepoConnection.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class Application;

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

// The completion of a write or on-disconnect operation as the engine reports it: the error, none on
// success. Runs on the callback queue.
using FRepoCompletionBlock = std::function<void(const OptionalError& error)>;

class FRepo final : public FRepoConnectionDelegate, public std::enable_shared_from_this<FRepo> {
  struct PrivateTag {};

 public:
  static constexpr const char* kInterruptReason = "repo_interrupt";

  // Makes the repo and queues its deferred start on the worker queue. The connection is the
  // configuration's (VODDatabaseConfig::connectionFactory), else a persistent connection.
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
  void set(const FPath& path, const FNodePtr& node, FRepoCompletionBlock onComplete);
  void update(const FPath& path, const FCompoundWrite& nodes, FRepoCompletionBlock onComplete);
  void onDisconnectSet(const FPath& path, const FNodePtr& node, FRepoCompletionBlock onComplete);
  void onDisconnectUpdate(const FPath& path, const FCompoundWrite& nodes, FRepoCompletionBlock onComplete);
  void onDisconnectCancel(const FPath& path, FRepoCompletionBlock onComplete);
  void purgeOutstandingWrites();

  // ---- transactions (worker queue) ----
  // Starts a transaction at `path`: runs `update` on the latest local value, applies its result
  // (visible to observers when `applyLocally`) and sends it as a conditional put once its queue is
  // ready. `onComplete` (may be empty) runs exactly once on the callback queue.
  void startTransactionOnPath(const FPath& path, FTransactionUpdateBlock update,
                              FTransactionCompletionBlock onComplete, bool applyLocally);
  // Reruns the queue that covers `path`; returns the path of its node (`path` without transactions).
  FPath rerunTransactionsForPath(const FPath& path);
  // Aborts the transactions at `path`, above and below it with `abortStatus`; returns the path to
  // rerun. Transactions in flight are only marked and decided by their reply.
  FPath abortTransactionsAtPath(const FPath& path, const std::string& abortStatus);
  // Prunes completed transactions and sends every queue whose transactions are all ready.
  void sendAllReadyTransactions();
  // The local value at `path` with the writes `excludeWriteIds` left out (the empty node when
  // unknown).
  FNodePtr latestStateAtPath(const FPath& path, const std::optional<std::vector<int64_t>>& excludeWriteIds);
  const FTransactionTree& transactionQueueTree() const { return transactionQueueTree_; }

  // ---- listening (worker queue) ----
  void addEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query);
  void removeEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query);
  void keepQuery(const FQuerySpec& query, bool synced);

  // ---- FRepoConnectionDelegate (worker queue) ----
  void onDataUpdate(const std::string& pathString, const Value& message, bool isMerge,
                    std::optional<int64_t> tagId) override;
  void onServerDataUpdate(const std::string& pathString, const FServerData& data,
                          std::optional<int64_t> tagId) override;
  void onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                    std::optional<int64_t> tagId) override;
  void onConnect() override;
  void onDisconnect() override;
  void onServerInfoUpdate(const Dictionary& updates) override;

  // ---- internals shared with the on-disconnect operations and tests (worker queue) ----
  int64_t nextWriteId() { return writeIdCounter_++; }
  void updateInfo(const std::string& key, const Value& value);
  // Applies server data (an overwrite, or a merge of at least one child) and raises its events.
  void applyServerData(const std::string& pathString, const FServerData& data, std::optional<int64_t> tagId);
  void callOnComplete(const FRepoCompletionBlock& onComplete, const std::string& status,
                      const std::optional<std::string>& errorReason);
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
  void setupNotifications();
  void didEnterBackground();
  std::shared_ptr<const FClock> serverClock() const;
  void raiseEvents(const FEventList& events) const;
  void sendReadyTransactionsForTree(const FTransactionQueueTree& node);
  void sendTransactionQueue(const FTransactionQueue& queue, const FPath& path);
  void onTransactionPutReply(const FTransactionQueue& queue, const FPath& path, const std::string& status,
                             const std::optional<std::string>& reason);
  void rerunTransactionQueue(const FTransactionQueue& queue, const FPath& path);
  // Ends every queued transaction, in flight or not, with the disconnect error and empties the
  // tree: what dispose does, so no transaction keeps the repo alive.
  void endAllTransactionsForDispose();
  void abortTransactionsAtNode(const FTransactionQueueTree& node, const std::string& abortStatus);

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
  FTransactionTree transactionQueueTree_;
  bool loggedTransactionPersistenceWarning_ = false;
  bool started_ = false;
  bool disposed_ = false;
  // The application whose did-enter-background notification the repo observes (none in an app
  // extension), and the observer's token; set by the deferred start.
  std::shared_ptr<Application> application_;
  uint64_t backgroundObserver_ = 0;
};

} // namespace vod
