// The repo's connection over the persistent connection of the transport.
#include "database/sync/FRepoConnection.h"
#include "database/transport/FPersistentConnection.h"
#include "platform/Format.h"

#include <mutex>

namespace vod {
namespace {

// Forwards the persistent connection's reports to the repo (held weakly).
class DelegateBridge final : public FPersistentConnectionDelegate {
 public:
  explicit DelegateBridge(std::weak_ptr<FRepoConnectionDelegate> target) : target_(std::move(target)) {}
  // The connection argument is dropped, as a bridge serves a single target and the repo's
  // interface has no place for it.
  void onDataUpdate(FPersistentConnection&, const std::string& pathString, const Value& message, bool isMerge,
                    std::optional<int64_t> tagId) override {
    // Locking the weak pointer keeps the target alive until the call returns. Once the target is
    // gone the report is silently discarded, as in the other methods here.
    if (auto target = target_.lock()) target->onDataUpdate(pathString, message, isMerge, tagId);
  }
  void onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                    std::optional<int64_t> tagId) override {
    if (auto target = target_.lock()) target->onRangeMerge(ranges, pathString, tagId);
  }
  void onConnect(FPersistentConnection&) override {
    if (auto target = target_.lock()) target->onConnect();
  }
  void onDisconnect(FPersistentConnection&) override {
    if (auto target = target_.lock()) target->onDisconnect();
  }
  void onServerInfoUpdate(FPersistentConnection&, const Dictionary& updates) override {
    if (auto target = target_.lock()) target->onServerInfoUpdate(updates);
  }

 private:
  // Weak to avoid an ownership cycle: the repo owns its connection, the connection owns this
  // bridge, and a strong pointer back would keep all three alive for good.
  std::weak_ptr<FRepoConnectionDelegate> target_;
};

// Adapts the transport's connection to the interface the repo uses. Requests pass straight through
// with their callbacks, so the status and timing of replies are the transport's own; only the
// delegate and the listen dump are translated.
class PersistentRepoConnection final : public FRepoConnection {
 public:
  explicit PersistentRepoConnection(std::shared_ptr<FPersistentConnection> connection)
      : connection_(std::move(connection)) {}

  void setDelegate(std::weak_ptr<FRepoConnectionDelegate> delegate) override {
    // Each call makes a new bridge and replaces the old one. Holding it in `bridge_` keeps it
    // alive as long as this adapter, without relying on the transport to own its delegate. Set the
    // delegate before open(), so that the first connect report has somewhere to go.
    bridge_ = std::make_shared<DelegateBridge>(std::move(delegate));
    connection_->setDelegate(bridge_);
  }
  void open() override { connection_->open(); }
  void listen(const FQuerySpec& query, std::optional<int64_t> tagId,
              std::shared_ptr<const FSyncTreeHash> hash, ListenCallback onComplete) override {
    connection_->listen(query, tagId, std::move(hash), std::move(onComplete));
  }
  void unlisten(const FQuerySpec& query, std::optional<int64_t> tagId) override {
    connection_->unlisten(query, tagId);
  }
  void putData(const Value& data, const std::string& pathString, std::optional<std::string> hash,
               FCompletionStatusBlock callback) override {
    // The optional hash is forwarded as it is, so an absent hash stays distinct from an empty
    // string.
    connection_->putData(data, pathString, std::move(hash), std::move(callback));
  }
  void mergeData(const Dictionary& data, const std::string& pathString,
                 FCompletionStatusBlock callback) override {
    connection_->mergeData(data, pathString, std::move(callback));
  }
  void onDisconnectPutData(const Value& data, const FPath& path, FCompletionStatusBlock callback) override {
    connection_->onDisconnectPutData(data, path, std::move(callback));
  }
  void onDisconnectMergeData(const Dictionary& data, const FPath& path,
                             FCompletionStatusBlock callback) override {
    connection_->onDisconnectMergeData(data, path, std::move(callback));
  }
  void onDisconnectCancelPath(const FPath& path, FCompletionStatusBlock callback) override {
    connection_->onDisconnectCancelPath(path, std::move(callback));
  }
  void purgeOutstandingWrites() override { connection_->purgeOutstandingWrites(); }
  void refreshAuthToken(std::optional<std::string> token) override {
    connection_->refreshAuthToken(std::move(token));
  }
  void interruptForReason(const std::string& reason) override { connection_->interruptForReason(reason); }
  void resumeForReason(const std::string& reason) override { connection_->resumeForReason(reason); }
  // Lists one query description per line, using only the key of each entry. The newline goes in
  // before every entry but the first, so two listens give "a\nb" with no trailing newline, and no
  // listens give an empty string.
  std::string dumpListens() const override {
    std::string text;
    for (const auto& [query, outstanding] : connection_->dumpListens()) {
      if (!text.empty()) text += "\n";
      text += query.description();
    }
    return text;
  }

 private:
  std::shared_ptr<FPersistentConnection> connection_;
  std::shared_ptr<DelegateBridge> bridge_;
};

std::mutex& factoryLock() {
  static std::mutex lock;
  return lock;
}
// Empty until setFactory installs something, and empty means the persistent connection. Access it
// only with factoryLock() held.
FRepoConnection::Factory& installedFactory() {
  static FRepoConnection::Factory factory;
  return factory;
}

} // namespace

std::shared_ptr<FRepoConnection>
FRepoConnection::persistentConnection(std::shared_ptr<FRepoInfo> repoInfo,
                                      std::shared_ptr<DispatchQueue> queue,
                                      std::shared_ptr<VODDatabaseConfig> config) {
  // Only builds the connection and its adapter; the caller still has to set the delegate and then
  // call open().
  return std::make_shared<PersistentRepoConnection>(
      FPersistentConnection::initWithRepoInfo(std::move(repoInfo), std::move(queue), std::move(config)));
}

// Returns a copy, so the caller runs the factory after the lock is released, and a later
// setFactory does not affect a copy already handed out.
FRepoConnection::Factory FRepoConnection::factory() {
  std::lock_guard<std::mutex> guard(factoryLock());
  // An empty std::function tests false, which covers both a factory never installed and one reset
  // with nullptr.
  if (installedFactory()) return installedFactory();
  return &FRepoConnection::persistentConnection;
}

void FRepoConnection::setFactory(Factory factory) {
  std::lock_guard<std::mutex> guard(factoryLock());
  // Affects only later factory() calls; connections already made stay as they are. Assigning a
  // null factory leaves the function empty, which brings back the default above.
  installedFactory() = std::move(factory);
}

} // namespace vod
