/*
 * Turns calls on a database location into work for the repo. A public write overload forwards to
 * an internal method together with its own selector-style name, which the checks receive as the
 * caller's name. The internal method checks the path, converts the values to nodes or a compound
 * write, wraps the completion block and queues a lambda through dispatchToWorker, so the repo call
 * happens later on the worker queue. Navigation builds new references on the same repo and leaves
 * the current one unchanged. Transactions bridge the repo's nodes to VODMutableData and
 * VODDataSnapshot through the helpers at the top.
 */
#include "database/sync/VODDatabaseReference.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FNextPushId.h"
#include "database/model/FParsedUrl.h"
#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

namespace vod {
namespace {

// The engine's completion for `block`: runs it with a reference to the written location.
FRepoCompletionBlock completionFor(const std::shared_ptr<FRepo>& repo, const FPath& path,
                                   VODDatabaseCompletionBlock block) {
  // An empty block stays a null function. Wrapped in the lambda it would look callable, and
  // running it would throw std::bad_function_call.
  if (!block) return nullptr;
  // The reference is built now and held by value, so it shares ownership of the repo for as long
  // as the completion exists, whatever happens to the caller's reference.
  return [block = std::move(block), ref = VODDatabaseReference(repo, path)](const OptionalError& error) {
    block(error, ref);
  };
}

// The engine's update for `block`: the value it commits, none when it aborts.
FTransactionUpdateBlock updateFor(VODTransactionUpdateBlock block) {
  return [block = std::move(block)](const FNodePtr& current) -> std::optional<FNodePtr> {
    // Each attempt gets a new holder filled from the current node, so edits made by an earlier
    // attempt do not leak into the next one.
    VODMutableData data(current);
    VODTransactionResult result = block(data);
    // abort() carries no data, so it ends here with no value. Testing update() as well protects
    // the dereference below.
    if (!result.isSuccess() || !result.update()) return std::nullopt;
    // The node is read at the prefix of the view that was returned, which need not be the root
    // view. If the block returns the child view "a", the node under "a" becomes the new value of
    // the whole transaction path.
    return result.update()->nodeValue();
  };
}

// The engine's transaction completion for `block`: a snapshot of `path` when a value is given.
FTransactionCompletionBlock transactionCompletionFor(const std::shared_ptr<FRepo>& repo, const FPath& path,
                                                     VODTransactionCompletionBlock block) {
  if (!block) return nullptr;
  return [block = std::move(block), repo, path](const OptionalError& error, bool committed,
                                                const FNodePtr& node) {
    std::optional<VODDataSnapshot> snapshot;
    // Without a node the optional stays empty, and that is how the block learns that there is no
    // final value to look at.
    if (node) snapshot.emplace(VODDatabaseReference(repo, path), FIndexedNode::indexedNodeWithNode(node));
    block(error, committed, snapshot);
  };
}

} // namespace

// Leaves params null and orderByCalled false, so a reference starts as an unfiltered query to
// which an ordering can still be applied.
VODDatabaseReference::VODDatabaseReference(std::shared_ptr<FRepo> repo, FPath path)
    : VODDatabaseQuery(std::move(repo), std::move(path)) {}

VODDatabaseReference VODDatabaseReference::initWithConfig(const std::shared_ptr<VODDatabaseConfig>& config) {
  // The configured test comes first, so defaultApp() is not called without a default app. The null
  // pointer then leads to the named exception below.
  std::shared_ptr<VODApp> app = VODApp::isDefaultAppConfigured() ? VODApp::defaultApp() : nullptr;
  if (!app) {
    throw Exception("VODAppNotConfigured",
                    "Failed to get default Rivudiza Database instance. Must call `[VODApp configure]` "
                    "(`RivudizaApp.configure()` in Swift) before using Rivudiza Database.");
  }
  std::optional<std::string> url = app->options()->databaseURL();
  if (!url) {
    throw Exception(
        "MissingDatabaseURL",
        "Failed to get VODDatabase instance: VODApp object has no databaseURL in its RivudizaOptions "
        "object.");
  }
  FParsedUrl parsed = FUtilities::parseUrl(*url);
  FValidation::validateFromValidURL("initWithUrl:", parsed);
  // The repo is requested last, after the URL has been parsed and checked, so a bad URL throws
  // before getRepo runs. Keeping parsed.path means that a database URL with a path gives a
  // reference at that path, not at the root.
  return VODDatabaseReference(FRepoManager::getRepo(parsed.repoInfo, config), parsed.path);
}

std::shared_ptr<VODDatabaseConfig> VODDatabaseReference::defaultConfig() {
  return VODDatabaseConfig::defaultConfig();
}

// ---- navigation ----

std::optional<VODDatabaseReference> VODDatabaseReference::parent() const {
  std::optional<FPath> parentPath = path_.parent();
  if (!parentPath) return std::nullopt;
  return VODDatabaseReference(repo_, *parentPath);
}

VODDatabaseReference VODDatabaseReference::root() const {
  return VODDatabaseReference(repo_, FPath::empty());
}

std::shared_ptr<VODDatabase> VODDatabaseReference::database() const {
  return repo_->database();
}

VODDatabaseReference VODDatabaseReference::child(std::string_view pathString) const {
  // This reference's own path selects the check, not the argument: ".info" can be entered from the
  // root, but not from a location such as "a".
  if (path_.isEmpty()) {
    FValidation::validateFromValidRootPathString("child:", pathString);
  } else {
    FValidation::validateFromValidPathString("child:", pathString);
  }
  return VODDatabaseReference(repo_, path_.childFromString(pathString));
}

VODDatabaseReference VODDatabaseReference::childByAutoId() const {
  // Nothing is written or queued here. The call only names a location, which receives data once a
  // write is made through the returned reference.
  FValidation::validateFromWritablePath("childByAutoId:", path_);
  return child(FNextPushId::get(repo_->serverTime()));
}

std::string VODDatabaseReference::URL() const {
  // Recurses up to the root, whose text comes from the repo. For the path "x/y" the root text
  // gains "/x" and then "/y". Encoding one key per level keeps the separating slashes out of the
  // encoding. key() can be dereferenced below because a location with a parent has a last key.
  std::optional<VODDatabaseReference> parentRef = parent();
  if (!parentRef) return repo_->description();
  return format("%@/%@", parentRef->URL(), FStringUtilities::urlEncoded(*key()));
}

// ---- writes ----

void VODDatabaseReference::setValueInternal(std::string_view fn, const Value& value, const Value& priority,
                                            VODDatabaseCompletionBlock block) const {
  // Both the path check and the conversion come before the dispatch, so a failure throws to the
  // caller with nothing queued. The task carries the finished node, not the caller's Value.
  FValidation::validateFromWritablePath(fn, path_);
  FNodePtr node = FSnapshotUtilities::nodeFrom(value, priority, fn);
  // Local copies let the lambda capture the repo and path by value instead of `this`, since the
  // reference may be destroyed before the worker runs the task.
  std::shared_ptr<FRepo> repo = repo_;
  FPath path = path_;
  dispatchToWorker([repo, path, node, block = completionFor(repo, path, std::move(block))] {
    repo->set(path, node, block);
  });
}

void VODDatabaseReference::setValue(const Value& value) const {
  setValueInternal("setValue:", value, Value(), nullptr);
}
void VODDatabaseReference::setValue(const Value& value, VODDatabaseCompletionBlock block) const {
  setValueInternal("setValue:withCompletionBlock:", value, Value(), std::move(block));
}
void VODDatabaseReference::setValueAndPriority(const Value& value, const Value& priority) const {
  setValueInternal("setValue:andPriority:", value, priority, nullptr);
}
void VODDatabaseReference::setValueAndPriority(const Value& value, const Value& priority,
                                               VODDatabaseCompletionBlock block) const {
  setValueInternal("setValue:andPriority:withCompletionBlock:", value, priority, std::move(block));
}
void VODDatabaseReference::removeValue() const {
  // A removal is a set with a null value and null priority, so it takes the same checks and the
  // same queue as setValue.
  setValueInternal("removeValue:", Value(), Value(), nullptr);
}
void VODDatabaseReference::removeValue(VODDatabaseCompletionBlock block) const {
  setValueInternal("removeValueWithCompletionBlock:", Value(), Value(), std::move(block));
}

// ---- transactions ----

void VODDatabaseReference::runTransactionBlock(VODTransactionUpdateBlock block) const {
  // Checked here as well as in the full overload, so that a failure is reported under the name of
  // the method that was called. The later check would report the longer name.
  FValidation::validateFromWritablePath("runTransactionBlock:", path_);
  runTransactionBlock(std::move(block), nullptr, true);
}

void VODDatabaseReference::runTransactionBlock(VODTransactionUpdateBlock block,
                                               VODTransactionCompletionBlock completionBlock) const {
  FValidation::validateFromWritablePath("runTransactionBlock:andCompletionBlock:", path_);
  runTransactionBlock(std::move(block), std::move(completionBlock), true);
}

void VODDatabaseReference::runTransactionBlock(VODTransactionUpdateBlock block,
                                               VODTransactionCompletionBlock completionBlock,
                                               bool localEvents) const {
  FValidation::validateFromWritablePath("runTransactionBlock:andCompletionBlock:withLocalEvents:", path_);
  // updateFor wraps the block without testing it, so an empty one has to be refused here.
  // Otherwise it would fail on the worker queue, out of the caller's reach. An empty completion
  // block is allowed and becomes null.
  if (!block) {
    throw Exception(kInvalidArgumentException,
                    "runTransactionBlock:andCompletionBlock:withLocalEvents: needs an update block");
  }
  std::shared_ptr<FRepo> repo = repo_;
  FPath path = path_;
  // The two adapters are created while the lambda is being built, on the caller's thread. The
  // user's update block itself runs later, when the repo calls the adapter.
  dispatchToWorker([repo, path, update = updateFor(std::move(block)),
                    completion = transactionCompletionFor(repo, path, std::move(completionBlock)),
                    localEvents] { repo->startTransactionOnPath(path, update, completion, localEvents); });
}

void VODDatabaseReference::setPriorityInternal(std::string_view fn, const Value& priority,
                                               VODDatabaseCompletionBlock block) const {
  FValidation::validateFromWritablePath(fn, path_);
  // Converted here, like setValue:andPriority:, so a bad priority throws on the caller's thread.
  FValidation::validateFromIsValidPriorityValue(fn, priority, {});
  FNodePtr node = FSnapshotUtilities::nodeFromWithValidationFrom(priority, fn);
  std::shared_ptr<FRepo> repo = repo_;
  // A priority is stored by an ordinary set on the ".priority" child, which leaves the value out
  // of the write. The writable check above ran on the location itself, before this key was
  // appended. The completion is built from this longer path too, so its reference ends in
  // ".priority".
  FPath path = path_.childFromString(".priority");
  dispatchToWorker([repo, path, node, block = completionFor(repo, path, std::move(block))] {
    repo->set(path, node, block);
  });
}

void VODDatabaseReference::setPriority(const Value& priority) const {
  setPriorityInternal("setPriority:", priority, nullptr);
}
void VODDatabaseReference::setPriority(const Value& priority, VODDatabaseCompletionBlock block) const {
  setPriorityInternal("setPriority:withCompletionBlock:", priority, std::move(block));
}

void VODDatabaseReference::updateChildValuesInternal(std::string_view fn, const Dictionary& values,
                                                     VODDatabaseCompletionBlock block) const {
  FValidation::validateFromWritablePath(fn, path_);
  // The whole dictionary is converted before anything is queued, so one bad entry rejects the call
  // and none of the others is sent. The repo receives the entries together in a single update.
  FCompoundWrite write = FSnapshotUtilities::compoundWriteFromDictionary(values, fn);
  std::shared_ptr<FRepo> repo = repo_;
  FPath path = path_;
  dispatchToWorker([repo, path, write, block = completionFor(repo, path, std::move(block))] {
    repo->update(path, write, block);
  });
}

void VODDatabaseReference::updateChildValues(const Dictionary& values) const {
  updateChildValuesInternal("updateChildValues:", values, nullptr);
}
void VODDatabaseReference::updateChildValues(const Dictionary& values,
                                             VODDatabaseCompletionBlock block) const {
  updateChildValuesInternal("updateChildValues:withCompletionBlock:", values, std::move(block));
}

// ---- on-disconnect operations ----

void VODDatabaseReference::onDisconnectSetValueInternal(std::string_view fn, const Value& value,
                                                        const Value& priority,
                                                        VODDatabaseCompletionBlock block) const {
  // Follows the same steps as setValueInternal, but passes the node to onDisconnectSet instead of
  // set. Changes to checking or conversion usually belong in both methods.
  FValidation::validateFromWritablePath(fn, path_);
  FNodePtr node = FSnapshotUtilities::nodeFrom(value, priority, fn);
  std::shared_ptr<FRepo> repo = repo_;
  FPath path = path_;
  dispatchToWorker([repo, path, node, block = completionFor(repo, path, std::move(block))] {
    repo->onDisconnectSet(path, node, block);
  });
}

void VODDatabaseReference::onDisconnectSetValue(const Value& value) const {
  onDisconnectSetValueInternal("onDisconnectSetValue:", value, Value(), nullptr);
}
void VODDatabaseReference::onDisconnectSetValue(const Value& value, VODDatabaseCompletionBlock block) const {
  onDisconnectSetValueInternal("onDisconnectSetValue:withCompletionBlock:", value, Value(), std::move(block));
}
void VODDatabaseReference::onDisconnectSetValueAndPriority(const Value& value, const Value& priority) const {
  onDisconnectSetValueInternal("onDisconnectSetValue:andPriority:", value, priority, nullptr);
}
void VODDatabaseReference::onDisconnectSetValueAndPriority(const Value& value, const Value& priority,
                                                           VODDatabaseCompletionBlock block) const {
  onDisconnectSetValueInternal("onDisconnectSetValue:andPriority:withCompletionBlock:", value, priority,
                               std::move(block));
}
void VODDatabaseReference::onDisconnectRemoveValue() const {
  // As with removeValue, removing is expressed as setting a null value with a null priority.
  onDisconnectSetValueInternal("onDisconnectRemoveValue:", Value(), Value(), nullptr);
}
void VODDatabaseReference::onDisconnectRemoveValue(VODDatabaseCompletionBlock block) const {
  onDisconnectSetValueInternal("onDisconnectRemoveValueWithCompletionBlock:", Value(), Value(),
                               std::move(block));
}

void VODDatabaseReference::onDisconnectUpdateInternal(std::string_view fn, const Dictionary& values,
                                                      VODDatabaseCompletionBlock block) const {
  // The on-disconnect twin of updateChildValuesInternal: one compound write, converted in full
  // before the dispatch.
  FValidation::validateFromWritablePath(fn, path_);
  FCompoundWrite write = FSnapshotUtilities::compoundWriteFromDictionary(values, fn);
  std::shared_ptr<FRepo> repo = repo_;
  FPath path = path_;
  dispatchToWorker([repo, path, write, block = completionFor(repo, path, std::move(block))] {
    repo->onDisconnectUpdate(path, write, block);
  });
}

void VODDatabaseReference::onDisconnectUpdateChildValues(const Dictionary& values) const {
  onDisconnectUpdateInternal("onDisconnectUpdateChildValues:", values, nullptr);
}
void VODDatabaseReference::onDisconnectUpdateChildValues(const Dictionary& values,
                                                         VODDatabaseCompletionBlock block) const {
  onDisconnectUpdateInternal("onDisconnectUpdateChildValues:withCompletionBlock:", values, std::move(block));
}

void VODDatabaseReference::cancelDisconnectOperations() const {
  cancelDisconnectOperations(nullptr);
}

void VODDatabaseReference::cancelDisconnectOperations(VODDatabaseCompletionBlock block) const {
  // There is no value to convert. Cancelling uses the same worker queue as the registrations, so a
  // cancel issued after onDisconnectSetValue on one thread also reaches the repo after it.
  std::shared_ptr<FRepo> repo = repo_;
  FPath path = path_;
  dispatchToWorker([repo, path, block = completionFor(repo, path, std::move(block))] {
    repo->onDisconnectCancel(path, block);
  });
}

// ---- switches ----

void VODDatabaseReference::goOffline() {
  // Goes straight to the manager without dispatchToWorker, because a static call has no repo or
  // query to hold on to.
  FRepoManager::interruptAll();
}

void VODDatabaseReference::goOnline() {
  FRepoManager::resumeAll();
}

VODDatabaseHandle VODDatabaseReference::observeEventType(int64_t eventType, VODDataEventBlock block) const {
  // The three-argument overload is not virtual, so this cannot come back to the override. A call
  // made through a VODDatabaseQuery reference to this object also lands here.
  return VODDatabaseQuery::observeEventType(eventType, std::move(block), nullptr);
}

VODDatabaseHandle
VODDatabaseReference::observeEventTypeAndPreviousSiblingKey(int64_t eventType,
                                                            VODDataEventWithPreviousKeyBlock block) const {
  // Forwards in the same way, with a null cancel block for observers that do not ask about
  // cancellation.
  return VODDatabaseQuery::observeEventTypeAndPreviousSiblingKey(eventType, std::move(block), nullptr);
}

} // namespace vod
