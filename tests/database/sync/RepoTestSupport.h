// Helpers of the repo and public-interface tests: a connection whose replies the test scripts, a
// fixture that makes repos over it with their own configuration and callback queue, and a
// thread-safe recorder of what callbacks saw.
#pragma once

#include "database/model/FRepoInfo.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FRepoConnection.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod::repotest {

constexpr std::chrono::milliseconds kWait{20000};

using vod::testing::waitUntil;

// Runs `task` on the worker queue and waits for it.
inline void onWorker(const std::function<void()>& task) {
  databaseWorkerQueue()->sync(task);
}

// Waits until everything queued on the worker queue and then on `queue` has run.
inline void drain(const std::shared_ptr<DispatchQueue>& queue) {
  onWorker([] {});
  queue->sync([] {});
  onWorker([] {});
  queue->sync([] {});
}

// One request the repo made.
struct ScriptedRequest {
  std::string action; // "p", "m", "o", "om", "oc", "listen", "unlisten"
  std::string path;
  Value data;
  FCompletionStatusBlock callback;
  FRepoConnection::ListenCallback listenCallback;
  std::optional<int64_t> tag;
};

// A connection that records every request and replies only when the test says so. Requests arrive
// on the worker queue; the test reads them from its own thread (locked).
class ScriptedConnection final : public FRepoConnection {
 public:
  void setDelegate(std::weak_ptr<FRepoConnectionDelegate> delegate) override {
    std::lock_guard<std::mutex> guard(lock_);
    delegate_ = std::move(delegate);
  }
  void open() override { opened_ = true; }
  void listen(const FQuerySpec& query, std::optional<int64_t> tagId, std::shared_ptr<const FSyncTreeHash>,
              ListenCallback onComplete) override {
    record({"listen", query.path().toString(), Value(), nullptr, std::move(onComplete), tagId});
  }
  void unlisten(const FQuerySpec& query, std::optional<int64_t> tagId) override {
    record({"unlisten", query.path().toString(), Value(), nullptr, nullptr, tagId});
  }
  void putData(const Value& data, const std::string& pathString, std::optional<std::string>,
               FCompletionStatusBlock callback) override {
    record({"p", FPath(pathString).toString(), data, std::move(callback), nullptr, std::nullopt});
  }
  void mergeData(const Dictionary& data, const std::string& pathString,
                 FCompletionStatusBlock callback) override {
    record({"m", FPath(pathString).toString(), Value(data), std::move(callback), nullptr, std::nullopt});
  }
  void onDisconnectPutData(const Value& data, const FPath& path, FCompletionStatusBlock callback) override {
    record({"o", path.toString(), data, std::move(callback), nullptr, std::nullopt});
  }
  void onDisconnectMergeData(const Dictionary& data, const FPath& path,
                             FCompletionStatusBlock callback) override {
    record({"om", path.toString(), Value(data), std::move(callback), nullptr, std::nullopt});
  }
  void onDisconnectCancelPath(const FPath& path, FCompletionStatusBlock callback) override {
    record({"oc", path.toString(), Value(), std::move(callback), nullptr, std::nullopt});
  }
  // Fails every unanswered write with "write_canceled", as the persistent connection does.
  void purgeOutstandingWrites() override {
    std::vector<FCompletionStatusBlock> callbacks;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto& request : requests_) {
        if ((request.action == "p" || request.action == "m") && request.callback) {
          callbacks.push_back(std::move(request.callback));
          request.callback = nullptr;
        }
      }
      ++purges_;
    }
    for (auto& callback : callbacks) callback("write_canceled", std::nullopt);
  }
  void refreshAuthToken(std::optional<std::string>) override {}
  void interruptForReason(const std::string& reason) override {
    std::lock_guard<std::mutex> guard(lock_);
    interrupts_.push_back(reason);
  }
  void resumeForReason(const std::string& reason) override {
    std::lock_guard<std::mutex> guard(lock_);
    resumes_.push_back(reason);
  }
  std::string dumpListens() const override { return ""; }

  // ---- for the test thread ----
  // Drops every unanswered request with its callback, as a connection that went away would; the
  // callbacks hold their repo, so this lets a finished test's repo go.
  void forgetRequests() {
    std::vector<ScriptedRequest> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      dropped.swap(requests_);
    }
  }
  std::vector<ScriptedRequest> requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  size_t count(const std::string& action) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& request : requests_) n += request.action == action;
    return n;
  }
  // Answers the index-th request (a write or on-disconnect request) on the worker queue.
  void reply(size_t index, const std::string& status, std::optional<std::string> reason = std::nullopt) {
    onWorker([&] {
      FCompletionStatusBlock callback;
      {
        std::lock_guard<std::mutex> guard(lock_);
        callback = std::move(requests_.at(index).callback);
        requests_.at(index).callback = nullptr;
      }
      if (callback) callback(status, reason);
    });
  }
  void replyListen(size_t index, const std::string& status) {
    onWorker([&] {
      FRepoConnection::ListenCallback callback;
      {
        std::lock_guard<std::mutex> guard(lock_);
        callback = requests_.at(index).listenCallback;
      }
      if (callback) callback(status);
    });
  }
  // Calls the delegate on the worker queue.
  void deliver(const std::function<void(FRepoConnectionDelegate&)>& call) {
    onWorker([&] {
      std::shared_ptr<FRepoConnectionDelegate> delegate;
      {
        std::lock_guard<std::mutex> guard(lock_);
        delegate = delegate_.lock();
      }
      if (delegate) call(*delegate);
    });
  }
  std::vector<std::string> interrupts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return interrupts_;
  }
  std::vector<std::string> resumes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resumes_;
  }
  bool opened() const { return opened_; }

 private:
  void record(ScriptedRequest request) {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(std::move(request));
  }

  mutable std::mutex lock_;
  std::weak_ptr<FRepoConnectionDelegate> delegate_;
  std::vector<ScriptedRequest> requests_;
  std::vector<std::string> interrupts_;
  std::vector<std::string> resumes_;
  int purges_ = 0;
  std::atomic<bool> opened_{false};
};

// Thread-safe list of texts that callbacks append to.
class Recorder {
 public:
  void add(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(text));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  size_t size() const { return entries().size(); }
  bool waitFor(size_t count) const {
    return waitUntil([&] { return size() >= count; }, kWait);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

inline std::string json(const Value& value) {
  auto text = writeJson(value);
  return text.ok() ? text.value() : std::string("<unwritable>");
}

// Makes repos with a fresh configuration (session "<test>-<n>") whose callbacks run on a serial queue
// of the test and whose connections are scripted ones.
class RepoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& config : configs_) FRepoManager::disposeRepos(config);
    drain(callbacks_);
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& connection : connections_) connection->forgetRequests();
  }

  // Makes every repo of `config` over a new scripted connection (connection() is the latest).
  void useScriptedConnections(VODDatabaseConfig& config) {
    config.setConnectionFactory([this](std::shared_ptr<FRepoInfo>, std::shared_ptr<DispatchQueue>,
                                       std::shared_ptr<VODDatabaseConfig>) {
      auto connection = std::make_shared<ScriptedConnection>();
      std::lock_guard<std::mutex> guard(lock_);
      connections_.push_back(connection);
      return connection;
    });
  }

  std::shared_ptr<VODDatabaseConfig> makeConfig() {
    static std::atomic<int> counter{0};
    auto config = std::make_shared<VODDatabaseConfig>("repo-test-" + std::to_string(counter++),
                                                      std::make_shared<VODNoopAuthTokenProvider>());
    config->setCallbackQueue(callbacks_);
    useScriptedConnections(*config);
    configs_.push_back(config);
    return config;
  }
  static std::shared_ptr<FRepoInfo> repoInfo() {
    return std::make_shared<FRepoInfo>("test-ns.db.localhost", true, "test-ns");
  }
  // A started repo on a fresh configuration (optionally adjusted first).
  std::shared_ptr<FRepo> makeRepo(const std::function<void(VODDatabaseConfig&)>& adjust = nullptr) {
    auto config = makeConfig();
    if (adjust) adjust(*config);
    auto repo = FRepoManager::getRepo(repoInfo(), config);
    onWorker([] {});
    return repo;
  }
  std::shared_ptr<ScriptedConnection> connection() {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_.back();
  }

  std::shared_ptr<DispatchQueue> callbacks_ = DispatchQueue::serial("test.database.callbacks");
  std::vector<std::shared_ptr<VODDatabaseConfig>> configs_;
  std::mutex lock_;
  std::vector<std::shared_ptr<ScriptedConnection>> connections_;
};

} // namespace vod::repotest
