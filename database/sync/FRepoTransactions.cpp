// The repo's transactions: the queue tree, sending with the data hash, reruns and aborts.
#include "database/model/FChildrenNode.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FUtilities.h"
#include "database/sync/FEventRaiser.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FRepo.h"
#include "database/sync/FServerValues.h"
#include "database/sync/FSyncTree.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>

namespace vod {
namespace {

// Compared with retryCount, which grows by one at each send, so a transaction goes out at most 25
// times before the next rerun aborts it with "maxretry".
constexpr int32_t kTransactionMaxRetries = 25;

using Callbacks = std::vector<std::function<void()>>;

void appendTransactionEvents(FEventList& events, const FEventList& more) {
  events.insert(events.end(), more.begin(), more.end());
}

// Runs the caller's block on `input`: the value to write, or none when it aborted. A block that
// throws is treated as one that aborted, so a faulty block cannot take the worker queue down.
std::optional<FNodePtr> runUpdate(const FTupleTransaction& transaction, const FNodePtr& input) {
  // Two results count as an abort besides a throw: no value at all, and a value holding a null
  // node. Callers can therefore use the returned node without a null check.
  try {
    std::optional<FNodePtr> result = transaction.update(input);
    if (result && *result) return result;
  } catch (const Exception& exception) {
    FFWarn("I-RDB038107", "runTransactionBlock: at %@ failed: the update block threw %@", transaction.path,
           exception.reason());
  }
  return std::nullopt;
}

} // namespace

OptionalError FTupleTransaction::abortError() const {
  // No status means the update block itself chose to abort, which is not an error: the completion
  // then gets no error and a false committed flag.
  if (!abortStatus) return std::nullopt;
  return FUtilities::errorForStatus(*abortStatus, abortReason ? std::optional<std::string_view>(*abortReason)
                                                              : std::nullopt);
}

FNodePtr FRepo::latestStateAtPath(const FPath& path,
                                  const std::optional<std::vector<int64_t>>& excludeWriteIds) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // Writes listed in excludeWriteIds are left out of the result. Reruns and sends use this to see
  // the data as it would be without their own pending writes.
  FNodePtr node = serverSyncTree_->calcCompleteEventCacheAtPath(path, excludeWriteIds);
  return node ? node : FEmptyNode::emptyNode();
}

// Runs the block at once on the current local data. A value becomes a queued transaction with an
// optimistic local write, and is then offered for sending. An abort ends here: no write id is
// taken and nothing enters the queue, so there is no write to roll back.
void FRepo::startTransactionOnPath(const FPath& path, FTransactionUpdateBlock update,
                                   FTransactionCompletionBlock onComplete, bool applyLocally) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  if (config_->persistenceEnabled() && !loggedTransactionPersistenceWarning_) {
    // Set once and not cleared here, so the notice appears for the first transaction only.
    loggedTransactionPersistenceWarning_ = true;
    FFInfo("I-RDB038020",
           "runTransactionBlock: usage detected while persistence is enabled. Please be aware that "
           "transactions *will not* be persisted across app restarts. See the offline transactions "
           "section of the database guide for details.");
  }

  // A listener that does nothing keeps the location listened to while the transaction lives.
  const FQuerySpec watchQuery = FQuerySpec::defaultQueryAtPath(path);
  // The same handle goes into the fresh registration that the unwatcher builds for removal, so it
  // is what ties the two together.
  const auto handle = static_cast<int64_t>(FUtilities::LUIDGenerator());
  addEventRegistration(FValueEventRegistration::make(
                           handle, [](const FEventSnapshot&) {}, nullptr),
                       watchQuery);

  auto transaction = std::make_shared<FTupleTransaction>();
  transaction->path = path;
  transaction->update = std::move(update);
  transaction->onComplete = std::move(onComplete);
  transaction->status = FTransactionStatus::Created;
  transaction->order = static_cast<int64_t>(FUtilities::LUIDGenerator());
  transaction->applyLocally = applyLocally;
  transaction->retryCount = 0;
  // Removed in a later work item, as removing an observer from the public interface would be.
  transaction->unwatcher = [weakSelf = weak_from_this(), watchQuery, handle] {
    // The weak reference is taken again inside the work item, so a pending removal does not keep
    // the repo alive and does nothing once the repo is gone.
    databaseWorkerQueue()->async([weakSelf, watchQuery, handle] {
      if (auto self = weakSelf.lock())
        self->removeEventRegistration(FValueEventRegistration::make(handle, nullptr, nullptr), watchQuery);
    });
  };

  FNodePtr current = latestStateAtPath(path, std::nullopt);
  transaction->currentInputSnapshot = current;
  std::optional<FNodePtr> result = runUpdate(*transaction, current);
  if (result) {
    transaction->status = FTransactionStatus::Ready;
    FTransactionQueueTree node = transactionQueueTree_.subTree(path);
    // The queue is copied, extended and stored back. Appending at the end keeps the transactions
    // of one node in the order they were started.
    FTransactionQueue queue = node.getValue().value_or(FTransactionQueue());
    queue.push_back(transaction);
    node.setValue(std::move(queue));

    Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
    FNodePtr raw = *result;
    FNodePtr resolved = FServerValues::resolveDeferredValueSnapshot(raw, serverValues);
    // Both forms are kept because they go to different places: sendTransactionQueue sends the raw
    // one with its placeholders, while the local write and a successful completion use the
    // resolved one.
    transaction->currentOutputSnapshotRaw = raw;
    transaction->currentOutputSnapshotResolved = resolved;
    // The id must be set before the transaction can be sent, since sendTransactionQueue and the
    // reply and rerun code dereference it unchecked for queued transactions.
    transaction->currentWriteId = nextWriteId();
    raiseEvents(serverSyncTree_->applyUserOverwriteAtPath(path, resolved, *transaction->currentWriteId,
                                                          applyLocally));
    sendAllReadyTransactions();
  } else {
    transaction->unwatcher();
    transaction->currentOutputSnapshotRaw = nullptr;
    transaction->currentOutputSnapshotResolved = nullptr;
    // An abort on the first run reports no error, not committed, and the data the block was given.
    if (transaction->onComplete) {
      eventRaiser_->raiseCallback(
          [callback = transaction->onComplete, current] { callback(std::nullopt, false, current); });
    }
  }
}

// ---- queues ----

// ---- sending ----

void FRepo::sendAllReadyTransactions() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // Completed transactions have to leave first: one left in a queue would fail the all-ready test
  // below and hold back the transactions queued with it.
  FTransactionTree::pruneCompletedBelowNode(transactionQueueTree_.root());
  sendReadyTransactionsForTree(transactionQueueTree_.root());
}

// Looks for the topmost nodes that hold a queue and sends each as one put. The walk stops at such
// a node and does not visit its children separately.
void FRepo::sendReadyTransactionsForTree(const FTransactionQueueTree& node) {
  if (node.getValue()) {
    FTransactionQueue queue = FTransactionTree::buildQueueAtNode(node);
    // One transaction that is not Ready holds back the whole queue. With one Sent and one Ready,
    // nothing goes out until the reply to the first has been handled.
    const bool allReady =
        !queue.empty() && std::all_of(queue.begin(), queue.end(), [](const FTupleTransactionPtr& t) {
          return t->status == FTransactionStatus::Ready;
        });
    if (allReady) sendTransactionQueue(queue, node.path());
  } else if (node.hasChildren()) {
    node.forEachChild([&](const FTransactionQueueTree& child) { sendReadyTransactionsForTree(child); });
  }
}

// Folds a whole queue into a single put at `path`, conditional on the hash of the data beneath it.
// For transactions at /a (write 7) and /a/b (write 8), the base state leaves out writes 7 and 8,
// the first output is placed at the empty relative path, the second at b, and one value is put at
// /a.
void FRepo::sendTransactionQueue(const FTransactionQueue& queue, const FPath& path) {
  std::vector<int64_t> setsToIgnore;
  for (const auto& transaction : queue) setsToIgnore.push_back(*transaction->currentWriteId);
  FNodePtr latestState = latestStateAtPath(path, setsToIgnore);
  FNodePtr snapToSend = latestState;
  // Taken before the loop layers the outputs on top, so the hash describes the data the
  // transactions build on and not the value being sent.
  const std::string latestHash = latestState->dataHash();
  for (const auto& transaction : queue) {
    FFLog("I-RDB038021", "Transaction at %@ set to SENT", transaction->path);
    // Marking them Sent makes the all-ready test fail, so a later sendAllReadyTransactions cannot
    // send the same queue twice while the reply is outstanding.
    transaction->status = FTransactionStatus::Sent;
    transaction->retryCount += 1;
    FPath relativePath = FPath::relativePathFrom(path, transaction->path);
    // Queue order matters here: where two outputs overlap, the later transaction's output replaces
    // the earlier one's.
    snapToSend = snapToSend->updateChild(relativePath, transaction->currentOutputSnapshotRaw);
  }
  // The closure owns the repo and a copy of the queue until the reply arrives. The copy shares the
  // transaction objects, so an abort that marks one in the meantime is seen by the reply handler.
  connection_->putData(snapToSend->valForExport(true), path.toString(), latestHash,
                       [self = shared_from_this(), queue, path](const std::string& status,
                                                                const std::optional<std::string>& reason) {
                         self->onTransactionPutReply(queue, path, status, reason);
                       });
}

// Turns the server's answer into new statuses and leaves the rest to the rerun at the end. "ok"
// completes the queue, "datastale" makes it Ready to run again on newer data, and anything else
// marks it AbortPending so that the rerun rolls it back and reports the error.
void FRepo::onTransactionPutReply(const FTransactionQueue& queue, const FPath& path,
                                  const std::string& status, const std::optional<std::string>& reason) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  FFLog("I-RDB038022", "Transaction put response: %@ : %@", path, status);
  FEventList events;
  if (status == "ok") {
    Callbacks callbacks;
    for (const auto& transaction : queue) {
      // This applies to SentAbortPending too: once the server has accepted the put, the abort
      // requested meanwhile no longer counts and the completion reports success.
      transaction->status = FTransactionStatus::Completed;
      // The first false confirms the write, where the abort paths pass true to take it back out.
      appendTransactionEvents(events, serverSyncTree_->ackUserWriteWithWriteId(*transaction->currentWriteId,
                                                                               false, false, *serverClock()));
      if (transaction->onComplete) {
        callbacks.push_back(
            [callback = transaction->onComplete, node = transaction->currentOutputSnapshotResolved] {
              callback(std::nullopt, true, node);
            });
      }
      transaction->unwatcher();
    }
    // The finished transactions must leave the tree before sending, so that others held back by
    // them can go out now.
    FTransactionTree::pruneCompletedBelowNode(transactionQueueTree_.subTree(path));
    sendAllReadyTransactions();
    eventRaiser_->raiseCallbacks(callbacks);
  } else if (status == "datastale") {
    for (const auto& transaction : queue) {
      // An abort requested while in flight takes effect now, as the put was not applied. The abort
      // status recorded at that time is kept for the completion.
      transaction->status = transaction->status == FTransactionStatus::SentAbortPending
                                ? FTransactionStatus::AbortPending
                                : FTransactionStatus::Ready;
    }
  } else {
    FFWarn("I-RDB038023", "runTransactionBlock: at %@ failed: %@", path, status);
    for (const auto& transaction : queue) {
      transaction->status = FTransactionStatus::AbortPending;
      // Replaces a status left by an earlier abort, so every transaction of the queue reports the
      // server's answer.
      transaction->setAbortStatus(status, reason);
    }
  }
  // Raised before the rerun, whose newer events must come last.
  raiseEvents(events);
  // Runs after all three outcomes. After a failure, this is the step that completes the
  // AbortPending transactions; after "datastale", it runs the blocks again and sends them.
  rerunTransactionsForPath(path);
}

// ---- reruns ----

FPath FRepo::rerunTransactionsForPath(const FPath& changedPath) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  // With no transactions there is nothing to rerun, and the caller gets its own path back.
  if (transactionQueueTree_.isEmpty()) return changedPath;
  // Transactions queued above the changed path depend on its data as well, so the rerun starts
  // from the node found for it. The returned path may therefore lie above changedPath.
  FTransactionQueueTree rootMostTransactionNode = transactionQueueTree_.ancestorNodeForPath(changedPath);
  FPath path = rootMostTransactionNode.path();
  rerunTransactionQueue(FTransactionTree::buildQueueAtNode(rootMostTransactionNode), path);
  return path;
}

// Goes through the queue in order: AbortPending transactions are finished, Ready ones run again on
// fresh data, and others, such as Sent ones, are left alone. Say two transactions each add 1 to a
// counter at 5, with writes 7 and 8. The first ignores both, sees 5 and writes 6 as write 9; 7
// then leaves the ignore list, so the second sees 6 and writes 7 as write 10.
void FRepo::rerunTransactionQueue(const FTransactionQueue& queue, const FPath& path) {
  (void)path;
  if (queue.empty()) return;
  Callbacks callbacks;
  // Starts with every write of the queue, so the first block does not see its own old result or
  // those of the transactions after it.
  std::vector<int64_t> setsToIgnore;
  for (const auto& transaction : queue) {
    if (transaction->currentWriteId) setsToIgnore.push_back(*transaction->currentWriteId);
  }
  for (const auto& transaction : queue) {
    bool aborted = false;
    FEventList events;
    if (transaction->status == FTransactionStatus::AbortPending) {
      aborted = true;
      // A canceled write is already gone from the write tree, so there is nothing to roll back.
      // For any other status the optimistic value must be taken out here.
      if (transaction->abortStatus != "write_canceled") {
        appendTransactionEvents(events, serverSyncTree_->ackUserWriteWithWriteId(
                                            *transaction->currentWriteId, true, false, *serverClock()));
      }
    } else if (transaction->status == FTransactionStatus::Ready) {
      // Checked before the block runs, so a transaction that has used up its sends is not given
      // another run.
      if (transaction->retryCount >= kTransactionMaxRetries) {
        aborted = true;
        transaction->setAbortStatus("maxretry", std::nullopt);
        appendTransactionEvents(events, serverSyncTree_->ackUserWriteWithWriteId(
                                            *transaction->currentWriteId, true, false, *serverClock()));
      } else {
        FNodePtr current = latestStateAtPath(transaction->path, setsToIgnore);
        transaction->currentInputSnapshot = current;
        std::optional<FNodePtr> result = runUpdate(*transaction, current);
        if (result) {
          Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
          FNodePtr raw = *result;
          FNodePtr resolved = FServerValues::resolveDeferredValueSnapshot(raw, serverValues);
          transaction->currentOutputSnapshotRaw = raw;
          transaction->currentOutputSnapshotResolved = resolved;
          // Remembered before the new id replaces it, because the old write still has to be
          // dropped from the ignore list and rolled back below.
          const int64_t oldWriteId = *transaction->currentWriteId;
          transaction->currentWriteId = nextWriteId();
          // Later transactions of the queue see this new result.
          setsToIgnore.erase(std::remove(setsToIgnore.begin(), setsToIgnore.end(), oldWriteId),
                             setsToIgnore.end());
          // The new write goes in before the old one is rolled back. The other way round, the
          // local view would fall back to the value without the transaction for a moment and raise
          // events for it.
          appendTransactionEvents(events, serverSyncTree_->applyUserOverwriteAtPath(
                                              transaction->path, resolved, *transaction->currentWriteId,
                                              transaction->applyLocally));
          appendTransactionEvents(
              events, serverSyncTree_->ackUserWriteWithWriteId(oldWriteId, true, false, *serverClock()));
        } else {
          aborted = true;
          // Clears any status so that abortError yields none: the block's own abort is reported
          // without an error.
          transaction->setAbortStatus(std::nullopt, std::nullopt);
          appendTransactionEvents(events, serverSyncTree_->ackUserWriteWithWriteId(
                                              *transaction->currentWriteId, true, false, *serverClock()));
        }
      }
    }
    raiseEvents(events);
    if (aborted) {
      // Completed is what lets the prune after the loop take the transaction out of the tree.
      transaction->status = FTransactionStatus::Completed;
      transaction->unwatcher();
      if (transaction->onComplete) {
        // The error and the snapshot are captured now, so the callback reports the state at the
        // time of the abort. The snapshot is the input of the block's last run.
        callbacks.push_back([callback = transaction->onComplete, error = transaction->abortError(),
                             node = transaction->currentInputSnapshot] { callback(error, false, node); });
      }
    }
  }
  FTransactionTree::pruneCompletedBelowNode(transactionQueueTree_.root());
  eventRaiser_->raiseCallbacks(callbacks);
  // Closes the retry loop: transactions left Ready by the rerun go out again, with a hash of the
  // newer data.
  sendAllReadyTransactions();
}

// ---- aborts ----

FPath FRepo::abortTransactionsAtPath(const FPath& path, const std::string& abortStatus) {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  if (transactionQueueTree_.isEmpty()) return path;
  // Worked out before anything is aborted, since emptying nodes changes what this lookup would
  // find.
  FPath affectedPath = transactionQueueTree_.ancestorNodeForPath(path).path();
  FTransactionQueueTree transactionNode = transactionQueueTree_.subTree(path);
  // Aborts reach the path's ancestors, the path itself and its descendants, as all of these
  // overlap the data there. For /a/b that takes in transactions at /a and /a/b/c, but not at /a/d.
  transactionNode.forEachAncestor([&](const FTransactionQueueTree& ancestor) {
    abortTransactionsAtNode(ancestor, abortStatus);
    return false;
  });
  abortTransactionsAtNode(transactionNode, abortStatus);
  // Aborting may detach nodes, so the descendants are listed before any is changed.
  std::vector<FTransactionQueueTree> descendants;
  transactionNode.forEachDescendant([&](const FTransactionQueueTree& node) { descendants.push_back(node); });
  for (const auto& node : descendants) abortTransactionsAtNode(node, abortStatus);
  return affectedPath;
}

// Ends the node's transactions that are not in flight and marks those that are. `value` refers to
// the queue stored in the node, so the node may only be given its new queue after the loop.
void FRepo::abortTransactionsAtNode(const FTransactionQueueTree& node, const std::string& abortStatus) {
  const auto& value = node.getValue();
  if (!value) return;
  FEventList events;
  Callbacks callbacks;
  // Transactions in flight stay queued until their reply decides them, including those an earlier
  // abort already marked: dropping those would lose their completion and leave their value applied.
  FTransactionQueue inFlight;
  for (const auto& transaction : *value) {
    switch (transaction->status) {
    // Keeps the status of the first abort; a second one does not overwrite it.
    case FTransactionStatus::SentAbortPending:
      inFlight.push_back(transaction);
      break;
    case FTransactionStatus::Sent:
      // The server may still accept the put, so no completion is raised yet. onTransactionPutReply
      // later either completes it as committed or lets the abort through.
      transaction->status = FTransactionStatus::SentAbortPending;
      transaction->setAbortStatus(abortStatus, std::nullopt);
      inFlight.push_back(transaction);
      break;
    case FTransactionStatus::Completed:
      // Already reported; only waiting to be pruned.
      break;
    default: {
      // Such a transaction was waiting for a rerun to finish it, and its write has already left
      // the write tree. Rolling it back again is skipped.
      const bool writePurged = transaction->status == FTransactionStatus::AbortPending &&
                               transaction->abortStatus == "write_canceled";
      transaction->status = FTransactionStatus::Completed;
      transaction->unwatcher();
      // Only a "set" abort rolls the optimistic write back here; with any other status the write
      // tree is not touched.
      if (abortStatus == "set" && !writePurged && transaction->currentWriteId) {
        appendTransactionEvents(events, serverSyncTree_->ackUserWriteWithWriteId(
                                            *transaction->currentWriteId, true, false, *serverClock()));
      }
      if (transaction->onComplete) {
        callbacks.push_back([callback = transaction->onComplete,
                             error = FUtilities::errorForStatus(abortStatus, std::nullopt)] {
          // Unlike an abort during a rerun, this one hands over no snapshot.
          callback(error, false, nullptr);
        });
      }
      break;
    }
    }
  }
  if (inFlight.empty()) {
    // Clearing the value, rather than storing an empty queue, makes the node count as having no
    // queue in later walks.
    node.setValue(std::nullopt);
  } else {
    node.setValue(std::move(inFlight));
  }
  raiseEvents(events);
  eventRaiser_->raiseCallbacks(callbacks);
}

// Ends every transaction with one shared "disconnect" error, those in flight included, and empties
// the tree. Local writes are not rolled back here.
void FRepo::endAllTransactionsForDispose() {
  VOD_DCHECK_ON_QUEUE(databaseWorkerQueue());
  if (transactionQueueTree_.isEmpty()) return;
  OptionalError error = FUtilities::errorForStatus(
      "disconnect", std::string_view("Client was disconnected while running a transaction"));
  // The nodes are listed before any is changed, with the root added by hand next to its
  // descendants.
  std::vector<FTransactionQueueTree> nodes{transactionQueueTree_.root()};
  transactionQueueTree_.root().forEachDescendant(
      [&](const FTransactionQueueTree& node) { nodes.push_back(node); });
  std::vector<std::function<void()>> callbacks;
  for (const auto& node : nodes) {
    const auto& value = node.getValue();
    if (!value) continue;
    for (const auto& transaction : *value) {
      // Its completion has already been raised or queued; going on would raise it a second time.
      if (transaction->status == FTransactionStatus::Completed) continue;
      transaction->status = FTransactionStatus::Completed;
      if (transaction->unwatcher) transaction->unwatcher();
      if (transaction->onComplete) {
        callbacks.push_back([callback = transaction->onComplete, error] { callback(error, false, nullptr); });
      }
    }
  }
  // Cleared only now, because the loop above reads the queues through references into the nodes.
  for (const auto& node : nodes) node.setValue(std::nullopt);
  eventRaiser_->raiseCallbacks(callbacks);
}

} // namespace vod
