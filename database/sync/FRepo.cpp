/*
 * Joins user calls, the server connection, the disk store and two sync trees, one for server data
 * and one for the local .info values. A user write gets an id, is saved if there is a store, is
 * applied to the server tree at once and is then sent; the connection's answer later confirms or
 * reverts it by that id. Incoming data enters through the delegate methods, is applied to a tree,
 * and the resulting events go to the event raiser. deferredInit() has to run first on the worker
 * queue, where the trees are used; the lock guards the server clock and the owned database.
 */
#include "database/sync/FRepo.h"

#include "core/VODAppEnvironmentUtil.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/persistence/FCachePolicy.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/sync/FEventRaiser.h"
#include "database/sync/FListenProvider.h"
#include "database/sync/FOffsetClock.h"
#include "database/sync/FServerValues.h"
#include "database/sync/FSnapshotHolder.h"
#include "database/sync/FSparseSnapshotTree.h"
#include "database/sync/FSyncTree.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FPersistentConnection.h"
#include "platform/application/Application.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <chrono>
#include <limits>
#include <mutex>

namespace vod {
namespace {

// A part of the persistence folder must be one plain folder name.
bool isSinglePathSegment(const std::string& part) {
  // The parts are joined into a relative folder path, so an empty name, a dot name or a separator
  // would change which folder is meant. A name such as a..b is plain and passes.
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The configuration's connection when it names a maker, else the persistent connection.
std::shared_ptr<FRepoConnection> makeConnection(const std::shared_ptr<FRepoInfo>& repoInfo,
                                                const std::shared_ptr<VODDatabaseConfig>& config) {
  if (const auto& factory = config->connectionFactory())
    return factory(repoInfo, databaseWorkerQueue(), config);
  return FPersistentConnection::initWithRepoInfo(repoInfo, databaseWorkerQueue(), config);
}

void logError(std::string_view code, const std::string& message) {
  if (FLoggingEnabledAtLevel(3)) FLogWrite(FLogPriority::Error, code, message);
}

} // namespace

// Setup takes two steps because weak_from_this(), which deferredInit() hands to its callbacks,
// works only once a shared pointer owns the object. The queued job holds the repo, so it lives at
// least until it is set up. The job is queued before the caller gets the pointer, so work the
// caller queues comes after it.
std::shared_ptr<FRepo> FRepo::make(std::shared_ptr<FRepoInfo> repoInfo,
                                   std::shared_ptr<VODDatabaseConfig> config,
                                   std::weak_ptr<VODDatabase> database) {
  auto repo =
      std::make_shared<FRepo>(PrivateTag{}, std::move(repoInfo), std::move(config), std::move(database));
  databaseWorkerQueue()->async([repo] { repo->deferredInit(); });
  return repo;
}

// The arguments are moved into members, so the later initializers read repoInfo_ and config_, not
// the parameters. That needs these two declared before connection_ and eventRaiser_, because
// members are initialized in declaration order. The server clock has offset 0 until the server
// reports one.
FRepo::FRepo(PrivateTag, std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<VODDatabaseConfig> config,
             std::weak_ptr<VODDatabase> database)
    : repoInfo_(std::move(repoInfo)), config_(std::move(config)), database_(std::move(database)),
      serverClock_(std::make_shared<FOffsetClock>(FSystemClock::clock(), 0.0)),
      connection_(makeConnection(repoInfo_, config_)),
      eventRaiser_(std::make_shared<FEventRaiser>(config_->callbackQueue())),
      infoData_(std::make_unique<FSnapshotHolder>()), onDisconnect_(std::make_unique<FSparseSnapshotTree>()) {
}

FRepo::~FRepo() {
  // An observer id of 0 means that none was registered, as when there is no application.
  if (application_ && backgroundObserver_ != 0)
    application_->notificationCenter().removeObserver(backgroundObserver_);
}

// The order matters: the store is opened before the server tree that takes it, and both trees
// exist before restoreWrites() and updateInfo() apply data to them. The callbacks hold the repo
// weakly, because the repo owns the connection and the trees, and strong references back would
// keep it alive for good.
void FRepo::deferredInit() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  std::weak_ptr<FRepo> weakSelf = weak_from_this();
  if (const auto& provider = config_->authTokenProvider()) {
    provider->listenForTokenChanges([weakSelf](std::optional<std::string> token) {
      if (auto self = weakSelf.lock()) self->connection_->refreshAuthToken(std::move(token));
    });
  }
  connection_->setDelegate(weakSelf);
  connection_->open();

  setupPersistence();

  FListenProvider infoProvider;
  infoProvider.startListening = [weakSelf](const FQuerySpec& query, std::optional<int64_t>,
                                           const std::shared_ptr<const FSyncTreeHash>&,
                                           FListenCompletion onComplete) -> FEventList {
    auto self = weakSelf.lock();
    if (!self) return {};
    FNodePtr node = self->infoData_->getNode(query.path());
    // With no value known yet there are no events and no completion; a later updateInfo() for the
    // key brings the value in through the info tree.
    if (node->isEmpty()) return {};
    FEventList events = self->infoSyncTree_->applyServerOverwriteAtPath(query.path(), node);
    // The completion touches the info sync tree, so it runs on the worker queue, never on the
    // callback queue. Its events are not raised.
    databaseWorkerQueue()->async([weakSelf, onComplete = std::move(onComplete)] {
      if (weakSelf.lock()) onComplete("ok");
    });
    return events;
  };
  // The .info values are kept locally in infoData_, so there is nothing to stop.
  infoProvider.stopListening = [](const FQuerySpec&, std::optional<int64_t>) {};
  infoSyncTree_ = FSyncTree::make(std::move(infoProvider), databaseWorkerQueue());

  FListenProvider serverProvider;
  serverProvider.startListening = [weakSelf](const FQuerySpec& query, std::optional<int64_t> tagId,
                                             std::shared_ptr<const FSyncTreeHash> hash,
                                             FListenCompletion onComplete) -> FEventList {
    auto self = weakSelf.lock();
    if (!self) return {};
    // The listen is handed to the connection and no events are returned: data comes later through
    // the delegate methods. The final status goes to onComplete, and the events it gives are
    // raised at that time.
    self->connection_->listen(query, tagId, std::move(hash),
                              [weakSelf, onComplete = std::move(onComplete)](const std::string& status) {
                                auto self = weakSelf.lock();
                                if (!self) return;
                                self->raiseEvents(onComplete(status));
                              });
    return {};
  };
  serverProvider.stopListening = [weakSelf](const FQuerySpec& query, std::optional<int64_t> tagId) {
    if (auto self = weakSelf.lock()) self->connection_->unlisten(query, tagId);
  };
  // persistenceManager_ is null here when persistence is off or could not be set up; the tree is
  // then given no store.
  serverSyncTree_ = FSyncTree::make(persistenceManager_, std::move(serverProvider), databaseWorkerQueue());
  // Observers hear server data without waiting for its store write, which follows their events.
  serverSyncTree_->setStoresServerDataAfterEvents(true);

  restoreWrites();
  updateInfo("connected", Value(false));
  setupNotifications();
  started_ = true;
}

void FRepo::setupNotifications() {
  application_ = VODAppEnvironmentUtil::sharedApplication();
  if (!application_) {
    FFLog("I-RDB038016", "Skipped registering for background notification.");
    return;
  }
  FFLog("I-RDB038015", "Registering for background notification.");
  std::weak_ptr<FRepo> weakSelf = weak_from_this();
  // The observer holds a weak reference, so this registration does not keep the repo alive; the
  // destructor removes it.
  backgroundObserver_ = application_->notificationCenter().addObserver(
      kApplicationDidEnterBackgroundNotification, nullptr, nullptr, [weakSelf](const Notification&) {
        if (auto self = weakSelf.lock()) self->didEnterBackground();
      });
}

// Runs on the thread that posted the notification: holds a background task until the worker queue
// has run everything queued before it (the pending writes are then saved).
void FRepo::didEnterBackground() {
  if (!config_->persistenceEnabled() || !application_) return;
  FFLog("I-RDB038017", "Entering background.  Starting background task to finish work.");
  std::shared_ptr<Application> application = application_;
  // The queue reaching this point or the grant running out, whichever comes first, ends the task,
  // and either returns only once it is ended: the expiration handler must have ended it when it
  // returns, also when the queue is part-way through ending it on another thread. Nor does an
  // early expiration end the task before its identifier is known.
  struct Task {
    std::mutex mutex;
    BackgroundTaskIdentifier identifier = kBackgroundTaskInvalid;
    bool ended = false;
  };
  // Both copies of end share this one state, and the shared pointers keep it valid after this
  // method has returned.
  auto task = std::make_shared<Task>();
  auto end = [application, task] {
    std::lock_guard lock(task->mutex);
    if (task->ended) return;
    task->ended = true;
    application->endBackgroundTask(task->identifier);
  };
  {
    // end takes the same lock, so a call from another thread waits until the identifier has been
    // stored.
    std::lock_guard lock(task->mutex);
    task->identifier = application->beginBackgroundTask("FRepo.didEnterBackground", end);
  }
  auto start = std::chrono::steady_clock::now();
  // The time logged is this job's wait in the queue, which is how long the work ahead of it took.
  databaseWorkerQueue()->async([end, start] {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    FFLog("I-RDB038018", "Background task completed.  Queue time: %f", seconds);
    end();
  });
}

// A failure here leaves persistenceManager_ null and the repo goes on without a disk store. That
// is why the code that saves, restores or closes checks the pointer first.
void FRepo::setupPersistence() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  if (!config_->persistenceEnabled()) return;
  const std::string& session = config_->sessionIdentifier();
  if (!isSinglePathSegment(session) || !isSinglePathSegment(repoInfo_->host()) ||
      !isSinglePathSegment(repoInfo_->namespace_())) {
    logError(
        "I-RDB038101",
        format("Persistence disabled: the session identifier %@, host %@ and namespace %@ must each be a "
               "single folder name",
               session, repoInfo_->host(), repoInfo_->namespace_()));
    return;
  }
  // Session s1, host h1 and namespace shop give the folder s1/h1_shop.
  const std::string hostKey = format("%@_%@", repoInfo_->host(), repoInfo_->namespace_());
  const std::string directory = format("%@/%@", session, hostKey);
  auto cachePolicy = std::make_shared<FLRUCachePolicy>(config_->persistenceCacheSizeBytes());
  std::shared_ptr<FStorageEngine> engine = config_->forceStorageEngine();
  try {
    // A storage engine given by the configuration is used as it is: no folder is opened and no
    // legacy migration is run.
    if (!engine) {
      auto opened = FLevelDBStorageEngine::initWithPath(directory);
      if (!opened.ok()) {
        logError("I-RDB038102", format("Persistence disabled: the disk cache %@ could not be opened: %@",
                                       directory, opened.error()));
        return;
      }
      // The migration comes before the manager is made, so that the manager works on data already
      // migrated.
      opened.value()->runLegacyMigration(*repoInfo_);
      engine = opened.value();
    }
    persistenceManager_ = std::make_shared<FPersistenceManager>(engine, cachePolicy, databaseWorkerQueue());
  } catch (const Exception& exception) {
    logError("I-RDB038103", format("Persistence disabled: setting up the disk cache %@ failed: %@", directory,
                                   exception.reason()));
    persistenceManager_ = nullptr;
  }
}

// Replays the user writes saved in the store. Each one goes to the connection again and into the
// server tree under its old id, so that ackWrite() can match the answer to it. It needs the server
// tree and does nothing without a store.
void FRepo::restoreWrites() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  if (!persistenceManager_) return;
  std::vector<FWriteRecord> writes = persistenceManager_->userWrites();
  // One set of server values serves all restored writes, so their deferred values resolve against
  // the same clock reading.
  Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  // Starting from the lowest value lets the first write pass with any id above it.
  int64_t lastWriteId = std::numeric_limits<int64_t>::min();
  for (const FWriteRecord& write : writes) {
    const int64_t writeId = write.writeId();
    // Ids must rise strictly, so a duplicate is skipped too. Saved ids 3, 5, 4 restore 3 and 5 and
    // skip 4; the counter ends at 6, above the restored ids.
    if (writeId <= lastWriteId) {
      // A damaged store must not stop every launch: the write is left out.
      logError("I-RDB038104", format("Restored writes were not in order! Skipping write %@ after %@",
                                     std::to_string(writeId), std::to_string(lastWriteId)));
      continue;
    }
    lastWriteId = writeId;
    writeIdCounter_ = writeId + 1;
    const FPath path = write.path();
    // The answer acknowledges the write by its id. There is no user callback to call, because
    // callbacks are not saved with a write.
    auto onComplete = [self = shared_from_this(), writeId, path](const std::string& status,
                                                                 const std::optional<std::string>&) {
      self->warnIfWriteFailed(path, status, "Persisted write");
      self->ackWrite(writeId, path, status);
    };
    if (write.isOverwrite()) {
      FFLog("I-RDB038001", "Restoring overwrite with id %ld", writeId);
      // The connection gets the write with its deferred values still in place, for the server to
      // fill in. The local tree gets an estimate, resolved from the local idea of the server's
      // time.
      connection_->putData(write.overwrite()->valForExport(true), path.toString(), std::nullopt, onComplete);
      FNodePtr resolved = FServerValues::resolveDeferredValueSnapshot(write.overwrite(), serverValues);
      // The returned events are not raised: no listener can be registered yet, because
      // deferredInit() is queued before make() gives out the repo.
      serverSyncTree_->applyUserOverwriteAtPath(path, resolved, writeId, true);
    } else {
      FFLog("I-RDB038002", "Restoring merge with id %ld", writeId);
      Value exported = write.merge()->valForExport(true);
      // An export that is not a dictionary is sent as an empty one, since mergeData() is given a
      // dictionary of children.
      connection_->mergeData(exported.isDictionary() ? exported.asDictionary() : Dictionary(),
                             path.toString(), onComplete);
      FCompoundWrite resolved =
          FServerValues::resolveDeferredValueCompoundWrite(*write.merge(), serverValues);
      serverSyncTree_->applyUserMergeAtPath(path, resolved, writeId);
    }
  }
}

// ---- lifetime ----

void FRepo::interrupt() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  connection_->interruptForReason(kInterruptReason);
}

void FRepo::resume() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  connection_->resumeForReason(kInterruptReason);
}

void FRepo::dispose() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  connection_->interruptForReason(kInterruptReason);
  // Pending transactions hold the repo through their references: they end here, so it can go.
  endAllTransactionsForDispose();
  // The tree is null if deferredInit() has not run. Held server data has to be written out while
  // the store is still open, so this comes before close().
  if (serverSyncTree_) serverSyncTree_->storeHeldServerData();
  if (persistenceManager_) persistenceManager_->close();
  disposed_ = true;
  std::lock_guard<std::mutex> guard(lock_);
  ownedDatabase_ = nullptr;
}

std::string FRepo::name() const {
  return repoInfo_->namespace_();
}

std::string FRepo::description() const {
  return repoInfo_->description();
}

// Prefers the weakly held database and falls back to the owned one, which setOwnedDatabase()
// stores and dispose() drops. The result is null when neither is there.
std::shared_ptr<VODDatabase> FRepo::database() const {
  if (auto database = database_.lock()) return database;
  std::lock_guard<std::mutex> guard(lock_);
  return ownedDatabase_;
}

void FRepo::setOwnedDatabase(std::shared_ptr<VODDatabase> database) {
  std::lock_guard<std::mutex> guard(lock_);
  ownedDatabase_ = std::move(database);
}

// Gives out a copy of the pointer taken under the lock. A clock never changes, so the caller can
// go on reading its copy after updateInfo() has put a new one in place.
std::shared_ptr<const FClock> FRepo::serverClock() const {
  std::lock_guard<std::mutex> guard(lock_);
  return serverClock_;
}

double FRepo::serverTime() const {
  return serverClock()->currentTime();
}

std::string FRepo::dumpListens() const {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  return connection_->dumpListens();
}

void FRepo::raiseEvents(const FEventList& events) const {
  if (!events.empty()) eventRaiser_->raiseEvents(events);
}

// ---- user writes ----

void FRepo::set(const FPath& path, const FNodePtr& node, FRepoCompletionBlock onComplete) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  Value exported = node->valForExport(true);
  FFLog("I-RDB038003", "Setting: %@ with %@ pri: %@", path, exported, node->getPriority()->val());
  Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  FNodePtr resolved = FServerValues::resolveDeferredValueSnapshot(node, serverValues);
  const int64_t writeId = nextWriteId();
  // The store keeps the unresolved node, so that a restored write can be sent again with its
  // deferred values intact.
  if (persistenceManager_) persistenceManager_->saveUserOverwrite(node, path, writeId);
  raiseEvents(serverSyncTree_->applyUserOverwriteAtPath(path, resolved, writeId, true));
  connection_->putData(exported, path.toString(), std::nullopt,
                       [self = shared_from_this(), path, writeId, onComplete = std::move(onComplete)](
                           const std::string& status, const std::optional<std::string>& reason) {
                         self->warnIfWriteFailed(path, status, "setValue: or removeValue:");
                         self->ackWrite(writeId, path, status);
                         self->callOnComplete(onComplete, status, reason);
                       });
  // A plain write aborts the transactions at its path, and the rerun starts from the path that the
  // abort returns.
  rerunTransactionsForPath(abortTransactionsAtPath(path, "set"));
}

void FRepo::update(const FPath& path, const FCompoundWrite& nodes, FRepoCompletionBlock onComplete) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  Value exported = nodes.valForExport(true);
  FFLog("I-RDB038004", "Updating: %@ with %@", path, exported);
  Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  FCompoundWrite resolved = FServerValues::resolveDeferredValueCompoundWrite(nodes, serverValues);
  // There is nothing to write, so this reports success without using up a write id and without
  // saving or sending.
  if (resolved.isEmpty()) {
    FFLog("I-RDB038006", "update called with empty data. Doing nothing");
    callOnComplete(onComplete, "ok", std::nullopt);
    return;
  }
  const int64_t writeId = nextWriteId();
  if (persistenceManager_) persistenceManager_->saveUserMerge(nodes, path, writeId);
  raiseEvents(serverSyncTree_->applyUserMergeAtPath(path, resolved, writeId));
  connection_->mergeData(exported.isDictionary() ? exported.asDictionary() : Dictionary(), path.toString(),
                         [self = shared_from_this(), path, writeId, onComplete = std::move(onComplete)](
                             const std::string& status, const std::optional<std::string>& reason) {
                           self->warnIfWriteFailed(path, status, "updateChildValues:");
                           self->ackWrite(writeId, path, status);
                           self->callOnComplete(onComplete, status, reason);
                         });
  // Transactions are aborted at each written path and not at the whole update path, which spares
  // those on untouched siblings. An update at users that writes a/name aborts at users/a/name, not
  // at users.
  nodes.enumerateWrites([&](const FPath& relativePath, const FNodePtr&, bool*) {
    FPath affected = path.child(relativePath);
    FFLog("I-RDB038005", "Cancelling transactions at path: %@", affected);
    rerunTransactionsForPath(abortTransactionsAtPath(affected, "set"));
  });
}

// Status ok confirms the write; any other status that gets past the first check, such as
// permission_denied, reverts it, so listeners go back to the data without it.
void FRepo::ackWrite(int64_t writeId, const FPath& path, const std::string& status) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // A canceled write needs no acknowledgement: purgeOutstandingWrites() takes the writes out of
  // the tree before it tells the connection to drop them.
  if (status == "write_canceled") return;
  FEventList events = serverSyncTree_->ackUserWriteWithWriteId(writeId, status != "ok", true, *serverClock());
  // The change's own events go first: a rerun raises newer ones that must not be followed by these.
  raiseEvents(events);
  // No events means that the acknowledgement changed nothing listeners see, so the transactions
  // are not run again.
  if (!events.empty()) rerunTransactionsForPath(path);
}

void FRepo::warnIfWriteFailed(const FPath& path, const std::string& status,
                              const std::string& message) const {
  if (status == "ok" || status == "write_canceled") return;
  FFWarn("I-RDB038012", "%@ at %@ failed: %@", message, path, status);
}

// A null callback is allowed and ignored. The error is worked out here on the worker queue; only
// the user's block is passed to the event raiser, which was built with the configuration's
// callback queue.
void FRepo::callOnComplete(const FRepoCompletionBlock& onComplete, const std::string& status,
                           const std::optional<std::string>& errorReason) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  if (!onComplete) return;
  OptionalError error = FUtilities::errorForStatus(
      status, errorReason ? std::optional<std::string_view>(*errorReason) : std::nullopt);
  eventRaiser_->raiseCallback([onComplete, error] { onComplete(error); });
}

// The writes leave the tree first, and listeners get the events of that. The transactions are then
// aborted from the root down and, unlike in set(), not run again. The connection comes last, so
// answers it gives while purging find the writes already gone from the tree.
void FRepo::purgeOutstandingWrites() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038010", "Purging outstanding writes");
  raiseEvents(serverSyncTree_->removeAllWrites());
  abortTransactionsAtPath(FPath::empty(), "write_canceled");
  connection_->purgeOutstandingWrites();
}

// ---- on-disconnect operations ----

void FRepo::onDisconnectSet(const FPath& path, const FNodePtr& node, FRepoCompletionBlock onComplete) {
  // The operation is remembered only once the server has accepted it, so runOnDisconnectEvents()
  // imitates just what the server is going to do. A failure is logged and not remembered; the
  // callback gets the status either way.
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  connection_->onDisconnectPutData(
      node->valForExport(true), path,
      [self = shared_from_this(), path, node, onComplete = std::move(onComplete)](
          const std::string& status, const std::optional<std::string>& reason) {
        if (status == "ok") {
          self->onDisconnect_->rememberData(node, path);
        } else {
          FFWarn("I-RDB038008", "onDisconnectSetValue: or onDisconnectRemoveValue: at %@ failed: %@", path,
                 status);
        }
        self->callOnComplete(onComplete, status, reason);
      });
}

void FRepo::onDisconnectUpdate(const FPath& path, const FCompoundWrite& nodes,
                               FRepoCompletionBlock onComplete) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // An empty update succeeds at once, without a call to the connection.
  if (nodes.isEmpty()) {
    callOnComplete(onComplete, "ok", std::nullopt);
    return;
  }
  Value exported = nodes.valForExport(true);
  connection_->onDisconnectMergeData(
      exported.isDictionary() ? exported.asDictionary() : Dictionary(), path,
      [self = shared_from_this(), path, nodes, onComplete = std::move(onComplete)](
          const std::string& status, const std::optional<std::string>& reason) {
        if (status == "ok") {
          // Writes are remembered one by one under their full paths: for an update at users, a
          // write to a/online is kept at users/a/online. A later cancel can then forget part of
          // the update.
          nodes.enumerateWrites([&](const FPath& relativePath, const FNodePtr& node, bool*) {
            self->onDisconnect_->rememberData(node, path.child(relativePath));
          });
        } else {
          FFWarn("I-RDB038009", "onDisconnectUpdateChildValues: at %@ failed %@", path, status);
        }
        self->callOnComplete(onComplete, status, reason);
      });
}

void FRepo::onDisconnectCancel(const FPath& path, FRepoCompletionBlock onComplete) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  connection_->onDisconnectCancelPath(
      path, [self = shared_from_this(), path, onComplete = std::move(onComplete)](
                const std::string& status, const std::optional<std::string>& reason) {
        // Until the cancel is confirmed the server may still run the operation, so it is forgotten
        // only on ok.
        if (status == "ok") {
          self->onDisconnect_->forgetPath(path);
        } else {
          FFLog("I-RDB038007", "cancelDisconnectOperations: at %@ failed: %@", path, status);
        }
        self->callOnComplete(onComplete, status, reason);
      });
}

// Applies the accepted disconnect operations to the server tree as if the server had sent their
// results, since a cut connection cannot deliver them.
void FRepo::runOnDisconnectEvents() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038019", "Running onDisconnectEvents");
  // Deferred values are resolved now, at the disconnect and not when the operation was set up, and
  // one clock reading serves the whole tree.
  Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  std::unique_ptr<FSparseSnapshotTree> resolved =
      FSparseSnapshotTree::resolveDeferredValueTree(*onDisconnect_, serverValues);
  FEventList events;
  resolved->forEachTreeAtPath(FPath::empty(), [&](const FPath& path, const FNodePtr& node) {
    FEventList more = serverSyncTree_->applyServerOverwriteAtPath(path, node);
    events.insert(events.end(), more.begin(), more.end());
    rerunTransactionsForPath(abortTransactionsAtPath(path, "set"));
  });
  // Starting again with an empty tree makes each operation run once; a second disconnect does not
  // repeat it.
  onDisconnect_ = std::make_unique<FSparseSnapshotTree>();
  raiseEvents(events);
  // The overwrites above count as server data, whose store writes the tree holds back until after
  // the events.
  serverSyncTree_->storeHeldServerData();
}

// ---- listening ----

void FRepo::addEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // Only the first key decides: .info/connected goes to the info tree, users/.info to the server
  // tree.
  const bool isInfo = query.path().getFront() == ".info";
  const auto& tree = isInfo ? infoSyncTree_ : serverSyncTree_;
  raiseEvents(tree->addEventRegistration(registration, query));
}

void FRepo::removeEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038011", "Removing event registration with hande: %lu", registration->handle());
  // This has to be the same choice as in addEventRegistration(); otherwise the removal would look
  // in a tree that never had the registration.
  const bool isInfo = query.path().getFront() == ".info";
  const auto& tree = isInfo ? infoSyncTree_ : serverSyncTree_;
  raiseEvents(tree->removeEventRegistration(registration, query, std::nullopt));
}

void FRepo::keepQuery(const FQuerySpec& query, bool synced) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  serverSyncTree_->keepQuery(query, synced);
}

// ---- connection delegate ----

void FRepo::onDataUpdate(const std::string& pathString, const Value& message, bool isMerge,
                         std::optional<int64_t> tagId) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038013", "onDataUpdateForPath: %@ withMessage: %@", pathString, message);
  // A merge lists children by key, so a value that is not a dictionary has nothing to merge and is
  // ignored.
  if (isMerge && !message.isDictionary()) return;
  FServerData data;
  data.isMerge = isMerge;
  // The whole message is converted before any of it is applied, so one child that cannot be
  // converted drops the message and leaves the tree as it was.
  try {
    if (isMerge) {
      data.children.reserve(message.asDictionary().size());
      for (const auto& [key, value] : message.asDictionary())
        data.children.emplace_back(key, FSnapshotUtilities::nodeFrom(value));
    } else {
      data.node = FSnapshotUtilities::nodeFrom(message);
    }
  } catch (const Exception& exception) {
    FFWarn("I-RDB038105", "Dropped server data at %@ that cannot be stored: %@", pathString,
           exception.reason());
    return;
  }
  applyServerData(pathString, data, tagId);
}

void FRepo::onServerDataUpdate(const std::string& pathString, const FServerData& data,
                               std::optional<int64_t> tagId) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038013", "onDataUpdateForPath: %@ withMessage: %@", pathString, data.toValue());
  applyServerData(pathString, data, tagId);
}

// Both data delegate methods end here. With a tag, the data belongs to the one query known by that
// tag; without one, it holds for the path itself. Data the tree rejects with an exception is
// dropped, and no events, store writes or reruns follow.
void FRepo::applyServerData(const std::string& pathString, const FServerData& data,
                            std::optional<int64_t> tagId) {
  FPath path(pathString);
  FEventList events;
  try {
    if (data.isMerge) {
      FCompoundWrite merge = FCompoundWrite::compoundWriteWithNodeDictionary(data.children);
      events = tagId ? serverSyncTree_->applyTaggedQueryMergeAtPath(path, merge, *tagId)
                     : serverSyncTree_->applyServerMergeAtPath(path, merge);
    } else {
      events = tagId ? serverSyncTree_->applyTaggedQueryOverwriteAtPath(path, data.node, *tagId)
                     : serverSyncTree_->applyServerOverwriteAtPath(path, data.node);
    }
  } catch (const Exception& exception) {
    FFWarn("I-RDB038105", "Dropped server data at %@ that cannot be stored: %@", pathString,
           exception.reason());
    return;
  }
  // The change's own events go first: a rerun raises newer ones that must not be followed by these.
  raiseEvents(events);
  // setStoresServerDataAfterEvents(true) makes the tree hold its store writes back; this call lets
  // them go now that the events have been raised.
  serverSyncTree_->storeHeldServerData();
  if (!events.empty()) rerunTransactionsForPath(path);
}

// Keeps the order of applyServerData(): events, then held store writes, then the transactions at
// the path, which run again only if there were events.
void FRepo::onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                         std::optional<int64_t> tagId) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038014", "onRangeMerge: %@ => %@", pathString, std::to_string(ranges.size()));
  FPath path(pathString);
  FEventList events = tagId ? serverSyncTree_->applyTaggedServerRangeMergeAtPath(path, ranges, *tagId)
                            : serverSyncTree_->applyServerRangeMergeAtPath(path, ranges);
  // The change's own events go first: a rerun raises newer ones that must not be followed by these.
  raiseEvents(events);
  serverSyncTree_->storeHeldServerData();
  if (!events.empty()) rerunTransactionsForPath(path);
}

void FRepo::onConnect() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  updateInfo("connected", Value(1));
}

// Listeners of .info/connected hear 0 before the disconnect operations change any data.
void FRepo::onDisconnect() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  updateInfo("connected", Value(0));
  runOnDisconnectEvents();
}

void FRepo::onServerInfoUpdate(const Dictionary& updates) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  for (const auto& [key, value] : updates) updateInfo(key, value);
}

void FRepo::updateInfo(const std::string& key, const Value& value) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // The offset arrives in milliseconds and the clock takes seconds: 2500 becomes 2.5. The clock is
  // built before the lock is taken, so the lock covers just the swap; it is needed because
  // serverClock() does not require the worker queue.
  if (key == "serverTimeOffset" && value.isNumber()) {
    auto clock = std::make_shared<FOffsetClock>(FSystemClock::clock(), value.asDouble() / 1000.0);
    std::lock_guard<std::mutex> guard(lock_);
    serverClock_ = std::move(clock);
  }
  FPath path(format("%@/%@", ".info", key));
  FNodePtr node;
  // A value that cannot become a node is dropped here, before infoData_ and the info tree are
  // touched.
  try {
    node = FSnapshotUtilities::nodeFrom(value);
  } catch (const Exception& exception) {
    FFWarn("I-RDB038106", "Dropped server info %@: %@", key, exception.reason());
    return;
  }
  // infoData_ answers listens that start later, while the info tree brings the change to listeners
  // already registered. Both need the value, or a new listener would start from an old one.
  infoData_->updateSnapshot(path, node);
  raiseEvents(infoSyncTree_->applyServerOverwriteAtPath(path, node));
}

} // namespace vod
