// FRepoConnection: the requests a repo makes of its server connection, and FRepoConnectionDelegate,
// what the connection reports back. The persistent connection is the one implementation the app
// uses (FRepoConnection::persistentConnection); tests script their own to control every reply.
//
// Threading: every member is called on the database worker queue, and every delegate call and
// completion runs there.
#pragma once

#include "database/model/FPath.h"
#include "database/model/FTuples.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/sync_types/FRangeMerge.h"
#include "platform/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class FRepoInfo;
class FSyncTreeHash;
class VODDatabaseConfig;

class FRepoConnectionDelegate {
 public:
  virtual ~FRepoConnectionDelegate() = default;
  // Server data at `pathString`: an overwrite (any value) or a merge (a dictionary of relative child
  // paths to values), for the filtered listen `tagId` when given.
  virtual void onDataUpdate(const std::string& pathString, const Value& message, bool isMerge,
                            std::optional<int64_t> tagId) = 0;
  virtual void onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                            std::optional<int64_t> tagId) = 0;
  virtual void onConnect() = 0;
  virtual void onDisconnect() = 0;
  virtual void onServerInfoUpdate(const Dictionary& updates) = 0;
};

class FRepoConnection {
 public:
  using ListenCallback = std::function<void(const std::string& status)>;
  using Factory = std::function<std::shared_ptr<FRepoConnection>(std::shared_ptr<FRepoInfo> repoInfo,
                                                                 std::shared_ptr<DispatchQueue> queue,
                                                                 std::shared_ptr<VODDatabaseConfig> config)>;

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

  // A persistent connection for the endpoint (closed until open()).
  static std::shared_ptr<FRepoConnection> persistentConnection(std::shared_ptr<FRepoInfo> repoInfo,
                                                               std::shared_ptr<DispatchQueue> queue,
                                                               std::shared_ptr<VODDatabaseConfig> config);
  // The factory repos are made with: persistentConnection unless a test installed another. Safe on
  // any thread.
  static Factory factory();
  // Installs a factory (nullptr restores persistentConnection).
  static void setFactory(Factory factory);
};

} // namespace vod
