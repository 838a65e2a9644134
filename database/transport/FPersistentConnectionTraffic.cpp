// The data traffic of FPersistentConnection: listens, puts and merges with their acknowledgement,
// on-disconnect requests, purge, and the server's pushes.
#include "database/model/FCompoundHash.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "database/sync_types/FRangeMerge.h"
#include "database/sync_types/FSyncTreeHash.h"
#include "database/transport/FPersistentConnection.h"
#include "platform/text/NumberRange.h"
#include "platform/text/Strings.h"

#include <exception>

namespace vod {
namespace {

// The reply's status: its "s" when that is a string. A reply without one counts as "error" (never
// as success), so the completion still runs exactly once.
std::string replyStatus(const Dictionary& reply) {
  const Value* status = reply.find("s");
  return status && status->isString() ? status->asString() : std::string("error");
}

// The reply's reason: its "d" when that is a string.
std::optional<std::string> replyReason(const Dictionary& reply) {
  const Value* reason = reply.find("d");
  if (reason && reason->isString()) return reason->asString();
  return std::nullopt;
}

// A tag of a push: absent (no tag), or a whole number within int64 range. Anything else makes the
// push malformed.
bool readTag(const Dictionary& body, std::optional<int64_t>* tag) {
  // An explicit null counts as no tag as well. In that case *tag is left untouched, so the caller
  // must pass an optional that is still empty.
  const Value* value = body.find("t");
  if (!value || value->isNull()) return true;
  *tag = exactInt64(*value);
  return tag->has_value();
}

// The push's "p" when it is a path a reference can name (empty: the root).
const std::string* readPath(const Dictionary& body) {
  // The pointer returned points into `body`, so it may be used only while `body` lives and stays
  // unchanged.
  const Value* path = body.find("p");
  if (!path || !path->isString() || !FValidation::isValidServerPath(path->asString())) return nullptr;
  return &path->asString();
}

// Server data is held to the keys caller data may have: a merge's keys are paths below the push's
// path, every value's keys are keys.
bool isValidPushData(const Value& data, bool isMerge) {
  // For a merge, `data` must already be known to be a dictionary. onDataUpdatePush tests
  // isDictionary earlier in the same condition, and short-circuiting keeps this call from running
  // otherwise. An empty merge passes here and is dropped later.
  if (!isMerge) return FValidation::isValidServerData(data);
  for (const auto& [path, update] : data.asDictionary()) {
    if (path.empty() || !FValidation::isValidServerPath(path) || !FValidation::isValidServerData(update))
      return false;
  }
  return true;
}

// One line per dropped push, naming its action and path; never its data.
void logMalformedPush(const std::string& action, const Dictionary& body) {
  // The path is itself checked again, because a missing or non-string "p" is one of the reasons a
  // push ends up here.
  const Value* path = body.find("p");
  FFLog("I-RDB034046", "Dropping a malformed push from the server: %@ at %@", action,
        path && path->isString() ? path->asString() : std::string("(no path)"));
}

} // namespace

// ---- listens ----

void FPersistentConnection::listen(const FQuerySpec& query, std::optional<int64_t> tagId,
                                   std::shared_ptr<const FSyncTreeHash> hash, FStatusCompletion onComplete) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  FFLog("I-RDB034001", "Listen called for %@", query.description());
  if (refusedInsecureHost_) {
    // Later, on the queue: the caller may be in the middle of registering the listen.
    dispatchQueue_->async([onComplete = std::move(onComplete)] {
      if (onComplete) onComplete(kStatusTlsRequired);
    });
    return;
  }
  auto outstanding =
      std::make_shared<FOutstandingQuery>(query, tagId, std::move(hash), std::move(onComplete));
  // The listen is recorded whether or not it can be sent now. An entry for an equal query is
  // replaced by the new object, so a reply to the older request no longer matches the pointer
  // comparison in sendListen.
  listens_.insert_or_assign(query, outstanding);
  if (connected()) sendListen(outstanding);
}

// Sends one recorded listen and ties its reply to that very record. The request is counted in
// unackedListensCount_ until its reply arrives, and sendPut holds back write acknowledgements
// during that time.
void FPersistentConnection::sendListen(const std::shared_ptr<FOutstandingQuery>& listenSpec) {
  const FQuerySpec& query = listenSpec->query();
  FFLog("I-RDB034026", "Listen for %@", query.description());
  Dictionary body{{"p", query.path().toString()}};
  // Query parameters and tag travel together: an untagged listen sends just its path and hash,
  // even if the query has parameters.
  if (listenSpec->tagId()) {
    body.set("q", query.params()->wireProtocolParams());
    body.set("t", *listenSpec->tagId());
  }
  const auto& hash = listenSpec->syncTreeHash();
  body.set("h", hash ? hash->simpleHash() : std::string());
  // The compound hash goes out only if the hash asks for it and can also supply one; otherwise
  // "ch" is left out and the simple hash stands alone.
  if (hash && hash->includeCompoundHash()) {
    std::shared_ptr<const FCompoundHash> compoundHash = hash->compoundHash();
    if (compoundHash) {
      Array posts;
      for (const FPath& post : compoundHash->posts()) posts.emplace_back(post.wireFormat());
      Array hashes;
      for (const std::string& rangeHash : compoundHash->hashes()) hashes.emplace_back(rangeHash);
      body.set("ch", Dictionary{{"ps", std::move(posts)}, {"hs", std::move(hashes)}});
    }
  }

  // A weak pointer keeps a pending reply from prolonging the connection's life. The record is
  // captured strongly instead, so its query and completion stay usable after it has left listens_.
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  int64_t number = sendAction("q", body, false, [weak, listenSpec](const Dictionary& reply) {
    auto self = weak.lock();
    if (!self) return;
    FFLog("I-RDB034027", "Listen response %@", Value(reply));
    self->warnOnListenWarningsForQuery(listenSpec->query(), reply.find("d"));
    auto it = self->listens_.find(listenSpec->query());
    // The query alone is not enough to match. If it is unlistened and listened to again before the
    // first reply comes, listens_ holds a different object under the same key, and the late reply
    // must neither remove that one nor complete it.
    if (it != self->listens_.end() && it->second == listenSpec) {
      std::string status = replyStatus(reply);
      // Removal comes before the completion because the completion may listen to the same query
      // again; removing afterwards would delete that new entry.
      if (status != "ok") self->removeListen(listenSpec->query());
      if (listenSpec->onComplete()) listenSpec->onComplete()(status);
    }
    // This runs even for a listen that has since been removed, since its request was counted when
    // sent. With two listens sent the count is 2; a put reply arriving now is held, the first
    // listen reply lowers the count to 1, and the second brings it to 0 and releases the put. The
    // listen's own completion has already run by then.
    if (self->unackedListensCount_ > 0) self->unackedListensCount_ -= 1;
    if (self->unackedListensCount_ == 0) self->ackPuts();
  });
  // A result of 0 means nothing was sent and no reply will lower the count, so counting it would
  // keep write acknowledgements held. The increment follows the call, which relies on the reply
  // handler running later and not inside sendAction.
  if (number != 0) unackedListensCount_ += 1;
}

// Accepts whatever the reply's "d" held, including nothing: a payload that is no dictionary, or
// whose "w" is no array, gives no warning.
void FPersistentConnection::warnOnListenWarningsForQuery(const FQuerySpec& query, const Value* payload) {
  if (!payload || !payload->isDictionary()) return;
  const Value* warnings = payload->find("w");
  if (!warnings || !warnings->isArray()) return;
  for (const Value& warning : warnings->asArray()) {
    if (warning.isString() && warning.asString() == "no_index") {
      // For an index whose definition is height, the text becomes ".indexOn": "height", quotes
      // included, ready to paste into the rules. The return below limits the output to one warning
      // per reply, even if "no_index" is repeated.
      std::string indexSpec = format("\".indexOn\": \"%@\"", query.index()->queryDefinition());
      FFWarn("I-RDB034028",
             "Using an unspecified index. Your data will be downloaded and filtered on the client. Consider "
             "adding %@ at %@ to your security rules for better performance",
             indexSpec, query.path().description());
      return;
    }
  }
}

std::string FPersistentConnection::dumpListens() const {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  std::string text;
  // The line break is put before each entry except the first, so the text has no trailing newline
  // and is empty when there are no listens.
  for (const auto& [query, outstanding] : listens_) {
    if (!text.empty()) text += "\n";
    text += query.description();
  }
  return text;
}

void FPersistentConnection::unlisten(const FQuerySpec& query, std::optional<int64_t> tagId) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  FFLog("I-RDB034002", "Unlistening for %@", query.description());
  std::vector<std::shared_ptr<FOutstandingQuery>> removed = removeListen(query);
  // The server is told only if a record existed. Without a connection, dropping the record is all
  // that happens.
  if (!removed.empty() && connected()) sendUnlisten(query.path(), query.params(), tagId);
}

// `queryParams` must not be null, as it is dereferenced even for the log line. Parameters and tag
// are added under the same condition as in sendListen, so the request describes the listen in the
// same form.
void FPersistentConnection::sendUnlisten(const FPath& path, const FQueryParamsPtr& queryParams,
                                         std::optional<int64_t> tagId) {
  FFLog("I-RDB034023", "Unlisten on %@ for %@", path.description(), queryParams->description());
  Dictionary body{{"p", path.toString()}};
  if (tagId) {
    body.set("q", queryParams->wireProtocolParams());
    body.set("t", *tagId);
  }
  // No reply handler is given: the record is already gone and nothing waits for the outcome.
  sendAction("n", body, false, nullptr);
}

// Answers zero or one record, in a vector like removeAllListensAtPath. It runs no completion and
// leaves unackedListensCount_ alone, because the reply to a request already sent still lowers that
// count.
std::vector<std::shared_ptr<FOutstandingQuery>> FPersistentConnection::removeListen(const FQuerySpec& query) {
  auto it = listens_.find(query);
  if (it == listens_.end()) {
    FFLog("I-RDB034039", "Trying to remove listener for query %@ but no listener exists",
          query.description());
    return {};
  }
  std::vector<std::shared_ptr<FOutstandingQuery>> removed{it->second};
  listens_.erase(it);
  return removed;
}

std::vector<std::shared_ptr<FOutstandingQuery>>
FPersistentConnection::removeAllListensAtPath(const FPath& path) {
  FFLog("I-RDB034040", "Removing all listens at path %@", path.description());
  std::vector<std::shared_ptr<FOutstandingQuery>> removed;
  for (auto it = listens_.begin(); it != listens_.end();) {
    // The paths must be equal. For /a/b, every query at /a/b is removed, whatever its parameters,
    // while a listen at /a/b/c stays.
    if (it->first.path() == path) {
      removed.push_back(it->second);
      it = listens_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void FPersistentConnection::onListenRevoked(const FPath& path) {
  // The records are taken out of listens_ before the first completion runs, so a completion may
  // add or remove listens without disturbing this loop.
  for (const auto& outstanding : removeAllListensAtPath(path)) {
    if (outstanding->onComplete()) outstanding->onComplete()("permission_denied");
  }
}

// ---- writes ----

void FPersistentConnection::putData(const Value& data, const std::string& pathString,
                                    std::optional<std::string> hash, FCompletionStatusBlock callback) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // The hash, when given, becomes the request's "h". Its presence is what cancelSentTransactions
  // later uses to recognise a transaction.
  putInternal(data, "p", pathString, std::move(hash), std::move(callback));
}

void FPersistentConnection::mergeData(const Dictionary& data, const std::string& pathString,
                                      FCompletionStatusBlock callback) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // Merges pass no hash, so cancelSentTransactions does not pick them.
  putInternal(Value(data), "m", pathString, std::nullopt, std::move(callback));
}

void FPersistentConnection::putInternal(const Value& data, const std::string& action,
                                        const std::string& pathString, std::optional<std::string> hash,
                                        FCompletionStatusBlock callback) {
  Dictionary request{{"p", pathString}, {"d", data}};
  if (hash) request.set("h", *hash);
  auto put = std::make_shared<FOutstandingPut>();
  put->action = action;
  put->request = std::move(request);
  put->onCompleteBlock = std::move(callback);
  // This check comes before an id is drawn, so a refused write does not enter outstandingPuts_.
  // Its callback is queued and runs after the caller's own call has returned.
  if (refusedInsecureHost_) {
    dispatchQueue_->async([callback = std::move(put->onCompleteBlock)] {
      if (callback) callback(kStatusTlsRequired, std::nullopt);
    });
    return;
  }
  uint64_t putId = putCounter_.getAndIncrement();
  // The write must be stored before sendPut, which looks it up by id. If writes cannot be sent
  // now, it stays here with `sent` unset.
  outstandingPuts_[putId] = put;
  if (canSendWrites()) {
    FFLog("I-RDB034024", "Was connected, and added as index: %@", putId);
    sendPut(putId);
  } else {
    FFLog("I-RDB034025", "Wasn't connected or writes paused, so added to outstanding puts only. Path: %@",
          pathString);
  }
}

void FPersistentConnection::sendPut(uint64_t putId) {
  auto found = outstandingPuts_.find(putId);
  // An id whose write has been removed in the meantime is passed over without an error.
  if (found == outstandingPuts_.end()) return;
  std::shared_ptr<FOutstandingPut> put = found->second;
  // Marks the write as possibly known to the server. cancelSentTransactions relies on this to tell
  // such transactions from those that are merely waiting.
  put->sent = true;
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  sendAction(put->action, put->request, false, [weak, put, putId](const Dictionary& reply) {
    auto self = weak.lock();
    if (!self) return;
    // Purging, cancelling and the insecure-host failure remove the entry and run its callback
    // themselves. A reply that comes after that must be ignored, or the callback would run twice.
    auto it = self->outstandingPuts_.find(putId);
    if (it == self->outstandingPuts_.end() || it->second != put) {
      FFLog("I-RDB034022", "Ignoring on complete for put %@ because it was already removed", putId);
      return;
    }
    self->outstandingPuts_.erase(it);
    if (!put->onCompleteBlock) return;
    std::string status = replyStatus(reply);
    std::optional<std::string> reason = replyReason(reply);
    // While a listen is unanswered, the result is held so that the write's completion runs after
    // the listen replies have been handled. The entry has already left outstandingPuts_, so from
    // here on only ackPuts delivers it.
    if (self->unackedListensCount_ > 0) {
      self->putsToAck_.push_back(FTupleCallbackStatus{put->onCompleteBlock, status, reason});
    } else {
      put->onCompleteBlock(status, reason);
    }
  });
}

void FPersistentConnection::ackPuts() {
  // The records are moved out first, so a completion that leads to another call of ackPuts finds
  // them gone and cannot deliver them again. The clear makes the moved-from vector reliably empty.
  std::vector<FTupleCallbackStatus> held = std::move(putsToAck_);
  putsToAck_.clear();
  for (const FTupleCallbackStatus& record : held) {
    if (record.block) record.block(record.status, record.errorReason);
  }
}

void FPersistentConnection::cancelSentTransactions() {
  std::vector<std::shared_ptr<FOutstandingPut>> cancelled;
  for (auto it = outstandingPuts_.begin(); it != outstandingPuts_.end();) {
    // Both conditions are needed. Given a sent transaction, a waiting transaction and a sent plain
    // put, only the first is cancelled; the other two stay in outstandingPuts_.
    if (it->second->request.contains("h") && it->second->sent) {
      cancelled.push_back(it->second);
      it = outstandingPuts_.erase(it);
    } else {
      ++it;
    }
  }
  // Callbacks wait until the walk over the map is finished, because a callback may start a new
  // write and so change outstandingPuts_.
  for (const auto& put : cancelled) {
    if (put->onCompleteBlock) {
      put->onCompleteBlock("disconnect", std::string("Client was disconnected while running a transaction"));
    }
  }
}

void FPersistentConnection::failRequestsForInsecureHost() {
  // Taken out first: a completion may make new requests, which then fail on their own.
  auto listens = std::move(listens_);
  listens_.clear();
  auto puts = std::move(outstandingPuts_);
  outstandingPuts_.clear();
  auto queued = std::move(onDisconnectQueue_);
  onDisconnectQueue_.clear();
  // Listens are answered first, then writes, then the waiting on-disconnect requests. The loops go
  // over local containers, so new requests cannot affect them.
  for (const auto& [query, listen] : listens) {
    if (listen->onComplete()) listen->onComplete()(kStatusTlsRequired);
  }
  for (const auto& [id, put] : puts) {
    if (put->onCompleteBlock) put->onCompleteBlock(kStatusTlsRequired, std::nullopt);
  }
  for (const auto& tuple : queued) {
    if (tuple.onComplete) tuple.onComplete(kStatusTlsRequired, std::nullopt);
  }
}

void FPersistentConnection::purgeOutstandingWrites() {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // Held writes already have the server's answer, so they are completed with that real status
  // first. They are no longer in outstandingPuts_, and the loops below would not reach them.
  ackPuts();
  // Taken out first, so that a write a completion makes is kept and not purged with the others.
  auto puts = std::move(outstandingPuts_);
  outstandingPuts_.clear();
  auto queued = std::move(onDisconnectQueue_);
  onDisconnectQueue_.clear();
  for (const auto& entry : puts) {
    if (entry.second->onCompleteBlock) entry.second->onCompleteBlock("write_canceled", std::nullopt);
  }
  // Only on-disconnect requests that are still waiting are cancelled here. Those already sent are
  // kept in sentOnDisconnects_ and are not touched.
  for (const auto& tuple : queued) {
    if (tuple.onComplete) tuple.onComplete("write_canceled", std::nullopt);
  }
}

// ---- on-disconnect requests ----

void FPersistentConnection::onDisconnectPutData(const Value& data, const FPath& path,
                                                FCompletionStatusBlock callback) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  queueOrSendOnDisconnect("o", path, data, std::move(callback));
}

void FPersistentConnection::onDisconnectMergeData(const Dictionary& data, const FPath& path,
                                                  FCompletionStatusBlock callback) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  queueOrSendOnDisconnect("om", path, Value(data), std::move(callback));
}

void FPersistentConnection::onDisconnectCancelPath(const FPath& path, FCompletionStatusBlock callback) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // A cancel has no data of its own, but the request still carries "d", since
  // sendOnDisconnectAction builds the same body for all three actions.
  queueOrSendOnDisconnect("oc", path, Value(), std::move(callback));
}

void FPersistentConnection::queueOrSendOnDisconnect(const std::string& action, const FPath& path,
                                                    const Value& data, FCompletionStatusBlock callback) {
  if (refusedInsecureHost_) {
    dispatchQueue_->async([callback = std::move(callback)] {
      if (callback) callback(kStatusTlsRequired, std::nullopt);
    });
    return;
  }
  // Uses the same test as putInternal, so on-disconnect requests are held back under the same
  // conditions as writes.
  if (canSendWrites()) {
    sendOnDisconnectAction(action, path.description(), data, std::move(callback));
  } else {
    onDisconnectQueue_.push_back(FTupleOnDisconnect{path.description(), action, data, std::move(callback)});
  }
}

void FPersistentConnection::sendOnDisconnectAction(const std::string& action, const std::string& pathString,
                                                   const Value& data, FCompletionStatusBlock callback) {
  Dictionary body{{"p", pathString}, {"d", data}};
  FFLog("I-RDB034021", "onDisconnect %@: %@", action, Value(body));
  // The reply handler needs the request number, which is known only once sendAction returns.
  // Sharing the integer lets the handler see the value assigned afterwards.
  auto number = std::make_shared<int64_t>(0);
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  *number = sendAction(action, body, false, [weak, number, callback](const Dictionary& reply) {
    auto self = weak.lock();
    if (!self) return;
    // The record is dropped before the callback runs, so an answered request is no longer listed
    // as sent when the callback makes new ones.
    self->sentOnDisconnects_.erase(*number);
    if (callback) callback(replyStatus(reply), replyReason(reply));
  });
  if (*number != 0) {
    // The handler captured its own copy of the callback, so moving the original into the record
    // does not empty it. The record keeps path, action and data together, which is the whole
    // request.
    sentOnDisconnects_.emplace(*number, FTupleOnDisconnect{pathString, action, data, std::move(callback)});
  } else {
    // Not sent (no connection): it waits for the next restoration.
    onDisconnectQueue_.push_back(FTupleOnDisconnect{pathString, action, data, std::move(callback)});
  }
}

// ---- server pushes ----

void FPersistentConnection::onDataPushWithAction(const std::string& action, const Dictionary& body) {
  FFLog("I-RDB034029", "handleServerMessage: %@, %@", action, Value(body));
  if (action == "d" || action == "m") {
    onDataUpdatePush(action, body);
  } else if (action == "rm") {
    onRangeMergePush(body);
  } else if (action == "c") {
    const std::string* path = readPath(body);
    if (!path) {
      logMalformedPush(action, body);
      return;
    }
    onListenRevoked(FPath(*path));
  } else if (action == "ac") {
    const Value* status = body.find("s");
    const Value* reason = body.find("d");
    // The status is required, but the reason may be missing or null and is then passed on as empty
    // text. A reason of another type, such as a number, makes the push malformed.
    if (!status || !status->isString() || (reason && !reason->isString() && !reason->isNull())) {
      logMalformedPush(action, body);
      return;
    }
    onAuthRevokedWithStatus(status->asString(),
                            reason && reason->isString() ? reason->asString() : std::string());
  } else if (action == "sd") {
    const Value* message = body.find("msg");
    if (!message || !message->isString()) {
      logMalformedPush(action, body);
      return;
    }
    // Each line becomes its own warning. It is passed as an argument and not as the format, so
    // percent signs in the server's text are printed as they are.
    for (const std::string& line : split(message->asString(), '\n')) FFWarn("I-RDB034031", "%@", line);
  } else {
    // An unknown action is logged and ignored, so it does not disturb the handling of later
    // pushes.
    FFLog("I-RDB034032", "Unsupported action from server: %@", action);
  }
}

void FPersistentConnection::onDataUpdatePush(const std::string& action, const Dictionary& body,
                                             const FServerData* nodes) {
  // When `nodes` is given, the body comes from FServerDataPush with null standing in for the data.
  // "d" must still be present, but its value is not used; the real content is in `nodes`.
  const Value* data = body.find("d");
  if (!body.find("p") || !data) {
    FFLog("I-RDB034030", "Malformed data response from server missing path or data: %@", action);
    return;
  }
  bool isMerge = action == "m";
  std::optional<int64_t> tag;
  const std::string* path = readPath(body);
  // Data that came as nodes was checked as isValidPushData checks values when it was read.
  if (!path || !readTag(body, &tag) ||
      (!nodes && ((isMerge && !data->isDictionary()) || !isValidPushData(*data, isMerge)))) {
    logMalformedPush(action, body);
    return;
  }
  auto delegate = delegate_.lock();
  if (nodes) {
    // A merge without children changes nothing, and the delegate is promised at least one child.
    // An overwrite is passed on even when its value is null.
    if (isMerge && nodes->children.empty()) return;
    if (delegate) delegate->onServerDataUpdate(*path, *nodes, tag);
    return;
  }
  if (isMerge && data->asDictionary().empty()) return;
  // The delegate is held weakly; once it is gone, a valid push is dropped without a log line.
  if (delegate) delegate->onDataUpdate(*path, *data, isMerge, tag);
}

// Takes a push completely or not at all. Ranges are collected in `merges` and handed over at the
// end, so if the second of three lacks "m", the first is not delivered either.
void FPersistentConnection::onRangeMergePush(const Dictionary& body) {
  const std::string* path = readPath(body);
  const Value* ranges = body.find("d");
  std::optional<int64_t> tag;
  if (!path || !ranges || !ranges->isArray() || !readTag(body, &tag)) {
    logMalformedPush("rm", body);
    return;
  }
  std::vector<FRangeMerge> merges;
  try {
    for (const Value& range : ranges->asArray()) {
      const Value* start = range.find("s");
      const Value* end = range.find("e");
      const Value* update = range.find("m");
      // "s" and "e" may each be absent, but when present they must be valid paths. "m" is
      // required, though its value may be any valid server data.
      if (!range.isDictionary() || !update || (start && !start->isString()) || (end && !end->isString()) ||
          (start && !FValidation::isValidServerPath(start->asString())) ||
          (end && !FValidation::isValidServerPath(end->asString())) ||
          !FValidation::isValidServerData(*update)) {
        logMalformedPush("rm", body);
        return;
      }
      // An absent bound stays an empty optional, which keeps it distinct from an empty path, the
      // root.
      std::optional<FPath> startPath;
      if (start) startPath = FPath(start->asString());
      std::optional<FPath> endPath;
      if (end) endPath = FPath(end->asString());
      merges.emplace_back(std::move(startPath), std::move(endPath), FSnapshotUtilities::nodeFrom(*update));
    }
  } catch (const std::exception& error) {
    FFLog("I-RDB034049", "Dropping a malformed push from the server: rm at %@ (%@)", *path, error.what());
    return;
  }
  // The call stands outside the try block, so an exception thrown by the delegate is not mistaken
  // for a malformed push. An empty "d" array still reaches the delegate, as an empty list.
  if (auto delegate = delegate_.lock()) delegate->onRangeMerge(merges, *path, tag);
}

} // namespace vod
