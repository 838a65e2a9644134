// FTupleTransaction: the in-memory record of one transaction started on a repo, and the queue tree
// that holds the queued records by path. Transactions are never persisted.
//
// Threading: records and the queue tree are used only on the database worker queue.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/model/FTree.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

// A transaction's update as the engine runs it: given the current local value, the value to write,
// or none to abort. A vod::Exception thrown from it counts as an abort.
using FTransactionUpdateBlock = std::function<std::optional<FNodePtr>(const FNodePtr& current)>;
// A transaction's completion as the engine reports it: the error (none when committed or when the
// update aborted), whether the value was committed, and the value it ended with (null when aborted
// by another write). Runs on the callback queue.
using FTransactionCompletionBlock =
    std::function<void(const OptionalError& error, bool committed, const FNodePtr& node)>;

// The states of a transaction; the numbers are the status codes.
enum class FTransactionStatus : int {
  Created = 0,          // made; the update block has not produced a result yet
  Ready = 1,            // has a local result and write id; waits to be sent
  Sent = 2,             // its result is in flight in a conditional put
  Completed = 3,        // finished (committed or aborted); pruned from the queue tree
  SentAbortPending = 4, // abort requested while in flight; decided by the reply
  AbortPending = 5,     // aborted at the next rerun of its queue
};

struct FTupleTransaction {
  FPath path;
  FTransactionUpdateBlock update;
  FTransactionCompletionBlock onComplete; // may be empty
  FTransactionStatus status = FTransactionStatus::Created;
  int64_t order = 0;
  bool applyLocally = true;
  int32_t retryCount = 0;
  std::function<void()> unwatcher;
  std::optional<std::string> abortStatus;
  std::optional<std::string> abortReason;
  std::optional<int64_t> currentWriteId;
  FNodePtr currentInputSnapshot;
  FNodePtr currentOutputSnapshotRaw;
  FNodePtr currentOutputSnapshotResolved;

  void setAbortStatus(std::optional<std::string> status, std::optional<std::string> reason) {
    abortStatus = std::move(status);
    abortReason = std::move(reason);
  }
  // None without an abort status; otherwise the error of the status and reason.
  OptionalError abortError() const;
};

using FTupleTransactionPtr = std::shared_ptr<FTupleTransaction>;
// The transactions started at exactly one path, in start order.
using FTransactionQueue = std::vector<FTupleTransactionPtr>;
using FTransactionQueueTree = FTree<FTransactionQueue>;

} // namespace vod
