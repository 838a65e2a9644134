// FRepoConnection: the requests a repo makes of its server connection, and FRepoConnectionDelegate,
// what the connection reports back. FPersistentConnection is the one implementation the app uses;
// tests script their own to control every reply and hand it in through the database configuration
// (VODDatabaseConfig::setConnectionFactory).
//
// Threading: every member is called on the database worker queue, and every delegate call and
// completion runs there.
#pragma once

#include "database/model/FPath.h"
#include "database/model/FTuples.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/sync_types/FRangeMerge.h"
#include "database/transport/FServerDataPush.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class FSyncTreeHash;

class FRepoConnectionDelegate {
 public:
  virtual ~FRepoConnectionDelegate() = default;
  // Server data at `pathString`: an overwrite (`isMerge` false; `message` any value, null included)
  // or a merge (`message` a non-empty dictionary of relative child paths to values), for the
  // filtered listen `tagId` when given.
  virtual void onDataUpdate(const std::string& pathString, const Value& message, bool isMerge,
                            std::optional<int64_t> tagId) = 0;
  // Server data at `pathString` that came as nodes (FServerData): an overwrite, or a merge of at
  // least one child, as onDataUpdate. The default passes the data on as values to onDataUpdate.
  virtual void onServerDataUpdate(const std::string& pathString, const FServerData& data,
                                  std::optional<int64_t> tagId) {
    onDataUpdate(pathString, data.toValue(), data.isMerge, tagId);
  }
  virtual void onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                            std::optional<int64_t> tagId) = 0;
  // Delivered asynchronously, after the work item in which the connection became ready.
  virtual void onConnect() = 0;
  virtual void onDisconnect() = 0;
  // Only "serverTimeOffset" (milliseconds, a double) is sent.
  virtual void onServerInfoUpdate(const Dictionary& updates) = 0;
};

class FRepoConnection {
 public:
  using ListenCallback = std::function<void(const std::string& status)>;

  virtual ~FRepoConnection() = default;

  virtual void setDelegate(std::weak_ptr<FRepoConnectionDelegate> delegate) = 0;
  virtual void open() = 0;
  // Listens to `query`; `onComplete` gets the server's status once.
  virtual void listen(const FQuerySpec& query, std::optional<int64_t> tagId,
                      std::shared_ptr<const FSyncTreeHash> hash, ListenCallback onComplete) = 0;
  virtual void unlisten(const FQuerySpec& query, std::optional<int64_t> tagId) = 0;
  // Each callback runs exactly once with the reply's status and reason ("write_canceled" on purge).
  virtual void putData(const Value& data, const std::string& pathString, std::optional<std::string> hash,
                       FCompletionStatusBlock callback) = 0;
  virtual void mergeData(const Dictionary& data, const std::string& pathString,
                         FCompletionStatusBlock callback) = 0;
  virtual void onDisconnectPutData(const Value& data, const FPath& path, FCompletionStatusBlock callback) = 0;
  virtual void onDisconnectMergeData(const Dictionary& data, const FPath& path,
                                     FCompletionStatusBlock callback) = 0;
  virtual void onDisconnectCancelPath(const FPath& path, FCompletionStatusBlock callback) = 0;
  virtual void purgeOutstandingWrites() = 0;
  virtual void refreshAuthToken(std::optional<std::string> token) = 0;
  virtual void interruptForReason(const std::string& reason) = 0;
  virtual void resumeForReason(const std::string& reason) = 0;
  // A diagnostic description of the outstanding listens.
  virtual std::string dumpListens() const = 0;
};

} // namespace vod
