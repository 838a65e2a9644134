// The repo's handling of server data: each input is a JSON message as the persistent connection
// decodes it ({"a":"d"|"m","b":{"p":path,"d":data,"t":tag}}), handed to a repo's connection
// delegate on the worker queue while a listen at the root walks every snapshot it is given, child
// by child. Nothing may crash or throw, whatever keys, paths or values the server sends.
#include "database/model/FRepoInfo.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FRepoConnection.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/fuzz/FuzzCheck.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace vod;

// A connection that never reaches a server: requests are dropped, their callbacks with them.
class SilentConnection final : public FRepoConnection {
 public:
  void setDelegate(std::weak_ptr<FRepoConnectionDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void open() override {}
  void listen(const FQuerySpec&, std::optional<int64_t>, std::shared_ptr<const FSyncTreeHash>,
              ListenCallback) override {}
  void unlisten(const FQuerySpec&, std::optional<int64_t>) override {}
  void putData(const Value&, const std::string&, std::optional<std::string>,
               FCompletionStatusBlock) override {}
  void mergeData(const Dictionary&, const std::string&, FCompletionStatusBlock) override {}
  void onDisconnectPutData(const Value&, const FPath&, FCompletionStatusBlock) override {}
  void onDisconnectMergeData(const Dictionary&, const FPath&, FCompletionStatusBlock) override {}
  void onDisconnectCancelPath(const FPath&, FCompletionStatusBlock) override {}
  void purgeOutstandingWrites() override {}
  void refreshAuthToken(std::optional<std::string>) override {}
  void interruptForReason(const std::string&) override {}
  void resumeForReason(const std::string&) override {}
  std::string dumpListens() const override { return ""; }

  std::weak_ptr<FRepoConnectionDelegate> delegate_; // used on the worker queue only
};

// Reads every child of `snapshot`, as an app listing the data would.
size_t walk(const VODDataSnapshot& snapshot, int depth) {
  size_t seen = 1;
  if (depth > 40) return seen;
  VODDataSnapshotEnumerator children = snapshot.children();
  while (std::optional<VODDataSnapshot> child = children.nextObject()) {
    (void)child->valueInExportFormat();
    seen += walk(*child, depth + 1);
  }
  return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::atomic<int> counter{0};
  static std::shared_ptr<DispatchQueue> callbacks = DispatchQueue::serial("fuzz.repo.callbacks");
  Result<Value> parsed = parseJson(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() || !parsed.value().isDictionary()) return 0;
  const Value& message = parsed.value();

  auto config = std::make_shared<VODDatabaseConfig>("fuzz-repo-" + std::to_string(counter++),
                                                    std::make_shared<VODNoopAuthTokenProvider>());
  config->setCallbackQueue(callbacks);
  auto connection = std::make_shared<SilentConnection>();
  config->setConnectionFactory([connection](std::shared_ptr<FRepoInfo>, std::shared_ptr<DispatchQueue>,
                                            std::shared_ptr<VODDatabaseConfig>) { return connection; });
  auto repo =
      FRepoManager::getRepo(std::make_shared<FRepoInfo>("fuzz-ns.db.localhost", true, "fuzz-ns"), config);
  std::atomic<size_t> walked{0};
  VODDatabaseReference root(repo, FPath::empty());
  root.observeEventType(VODDataEventTypeValue,
                        [&walked](const VODDataSnapshot& snapshot) { walked += walk(snapshot, 0); });

  databaseWorkerQueue()->sync([&] {
    std::shared_ptr<FRepoConnectionDelegate> delegate = connection->delegate_.lock();
    if (!delegate) return;
    const Value* action = message.find("a");
    const Value* body = message.find("b");
    if (!action || !action->isString() || !body || !body->isDictionary()) return;
    const Value* path = body->find("p");
    const Value* payload = body->find("d");
    const Value* tag = body->find("t");
    if (!path || !path->isString() || !payload) return;
    std::optional<int64_t> tagId;
    if (tag && tag->type() == Value::Type::Int) tagId = tag->asInt64();
    bool isMerge = action->asString() == "m";
    // The connection hands on merges only as non-empty objects.
    if (isMerge && (!payload->isDictionary() || payload->asDictionary().empty())) return;
    delegate->onDataUpdate(path->asString(), *payload, isMerge, tagId);
  });
  databaseWorkerQueue()->sync([] {});
  callbacks->sync([] {});
  FRepoManager::disposeRepos(config);
  databaseWorkerQueue()->sync([] {});
  callbacks->sync([] {});
  return 0;
}
