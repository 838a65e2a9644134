// The doubles of the persistent connection's tests, free of the test framework so that the
// connection's fuzz target uses them too: an in-memory host cache, a scripted token provider, a
// delegate that records what the connection reports, a timer fired by hand, and a database server
// peer scripted on the local backend's websocket endpoint.
#pragma once

#include "backend/http/WebSocketEndpoint.h"
#include "database/model/FCompoundHash.h"
#include "database/model/FRepoInfo.h"
#include "database/sync_types/FClock.h"
#include "database/sync_types/FRangeMerge.h"
#include "database/sync_types/FSyncTreeHash.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FPersistentConnection.h"
#include "database/transport/VODRetryHelper.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod::testing {

// The time-out of this suite's waits (waitUntil, tests/support/WaitUntil.h).
constexpr std::chrono::milliseconds kConnWait{20000};

class InMemoryHostCache : public FHostCache {
 public:
  std::optional<std::string> stringForKey(const std::string& key) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void setString(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> guard(lock_);
    values_[key] = value;
  }
  void removeKey(const std::string& key) override {
    std::lock_guard<std::mutex> guard(lock_);
    values_.erase(key);
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> values_;
};

// Wall time the test moves by hand.
class TestClock : public FClock {
 public:
  explicit TestClock(double now) : now_(now) {}
  double currentTime() const override { return now_.load(); }
  void advance(double seconds) { now_ = now_.load() + seconds; }

 private:
  std::atomic<double> now_;
};

// A fixed listen hash.
class TestHash : public FSyncTreeHash {
 public:
  explicit TestHash(std::string simple, std::shared_ptr<const FCompoundHash> compound = nullptr)
      : simple_(std::move(simple)), compound_(std::move(compound)) {}
  std::string simpleHash() const override { return simple_; }
  std::shared_ptr<const FCompoundHash> compoundHash() const override { return compound_; }
  bool includeCompoundHash() const override { return compound_ != nullptr; }

 private:
  std::string simple_;
  std::shared_ptr<const FCompoundHash> compound_;
};

// Answers every fetch at once with `token` (on the queue), or holds the callbacks when `hold` is set.
class ScriptedTokenProvider : public FAuthTokenProvider {
 public:
  explicit ScriptedTokenProvider(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

  void fetchTokenForcingRefresh(bool forceRefresh, TokenCallback callback) override {
    std::lock_guard<std::mutex> guard(lock_);
    forced_.push_back(forceRefresh);
    if (hold_) {
      held_.push_back(std::move(callback));
      return;
    }
    std::optional<std::string> token = forceRefresh && refreshedToken_ ? refreshedToken_ : token_;
    OptionalError error = error_;
    queue_->async([callback, token, error] { callback(token, error); });
  }
  void listenForTokenChanges(TokenListener) override {}

  void setToken(std::optional<std::string> token) {
    std::lock_guard<std::mutex> guard(lock_);
    token_ = std::move(token);
  }
  // The token answered to a forced refresh.
  void setRefreshedToken(std::optional<std::string> token) {
    std::lock_guard<std::mutex> guard(lock_);
    refreshedToken_ = std::move(token);
  }
  void setError(OptionalError error) {
    std::lock_guard<std::mutex> guard(lock_);
    error_ = std::move(error);
  }
  void setHold(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = hold;
  }
  // Answers the held fetch `index` on the queue.
  void answer(size_t index, std::optional<std::string> token) {
    TokenCallback callback;
    {
      std::lock_guard<std::mutex> guard(lock_);
      callback = held_.at(index);
    }
    queue_->async([callback, token] { callback(token, std::nullopt); });
  }
  std::vector<bool> forced() {
    std::lock_guard<std::mutex> guard(lock_);
    return forced_;
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
  }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::mutex lock_;
  std::optional<std::string> token_;
  std::optional<std::string> refreshedToken_;
  OptionalError error_;
  bool hold_ = false;
  std::vector<bool> forced_;
  std::vector<TokenCallback> held_;
};

// Everything the connection reported to its delegate, in order.
class RecordingConnectionDelegate : public FRepoConnectionDelegate {
 public:
  struct Event {
    std::string kind; // "data", "merge", "range", "connect", "disconnect", "info"
    std::string path;
    Value value;
    std::optional<int64_t> tag;
    std::vector<FRangeMerge> ranges;
    bool asNodes = false; // the data came as nodes read from the message text (its value: exported)
  };

  void onDataUpdate(const std::string& pathString, const Value& message, bool isMerge,
                    std::optional<int64_t> tagId) override {
    add(Event{isMerge ? "merge" : "data", pathString, message, tagId, {}});
  }
  void onServerDataUpdate(const std::string& pathString, const FServerData& data,
                          std::optional<int64_t> tagId) override {
    add(Event{data.isMerge ? "merge" : "data", pathString, data.toValue(), tagId, {}, true});
  }
  void onRangeMerge(const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                    std::optional<int64_t> tagId) override {
    add(Event{"range", pathString, Value(), tagId, ranges});
  }
  void onConnect() override { add(Event{"connect", "", Value(), std::nullopt, {}}); }
  void onDisconnect() override { add(Event{"disconnect", "", Value(), std::nullopt, {}}); }
  void onServerInfoUpdate(const Dictionary& updates) override {
    add(Event{"info", "", Value(updates), std::nullopt, {}});
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  size_t count(const std::string& kind) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& event : events_) n += event.kind == kind;
    return n;
  }
  bool waitForCount(const std::string& kind, size_t n) {
    return waitUntil([&] { return count(kind) >= n; }, kConnWait);
  }
  std::optional<Event> last(const std::string& kind) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    return std::nullopt;
  }

 private:
  void add(Event event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(std::move(event));
  }
  std::mutex lock_;
  std::vector<Event> events_;
};

// A retry timer the test fires by hand: records each delay and task.
class ManualScheduler {
 public:
  explicit ManualScheduler(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

  VODRetryHelper::Scheduler scheduler() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      std::lock_guard<std::mutex> guard(lock_);
      delays_.push_back(std::chrono::duration<double>(delay).count());
      tasks_.push_back(std::move(task));
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock_);
    return tasks_.size();
  }
  std::vector<double> delays() {
    std::lock_guard<std::mutex> guard(lock_);
    return delays_;
  }
  // Runs task `index` on the queue.
  void fire(size_t index) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> guard(lock_);
      task = tasks_.at(index);
    }
    queue_->async(task);
  }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::mutex lock_;
  std::vector<double> delays_;
  std::vector<std::function<void()>> tasks_;
};

// A database server played on one websocket connection: reads the client's requests, answers
// them and pushes whatever the script says. Safe on one thread at a time.
class ScriptedDatabasePeer {
 public:
  explicit ScriptedDatabasePeer(std::shared_ptr<backend::WebSocketPeer> peer) : peer_(std::move(peer)) {}

  backend::WebSocketPeer& peer() { return *peer_; }

  // The next request {"r", "a", "b"} the client sent (keep-alives skipped); null on time-out or
  // when the message was no JSON. A message that is not a data message, or no JSON, is described
  // in `problem` when given (left alone otherwise).
  Value nextRequest(std::chrono::milliseconds timeout, std::string* problem) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Value();
      std::optional<backend::WebSocketMessage> message = peer_->nextMessage(left);
      if (!message) return Value();
      if (message->data == "0") continue;
      Result<Value> parsed = parseJson(message->data);
      if (!parsed.ok()) {
        if (problem) *problem = "not JSON: " + message->data;
        return Value();
      }
      if (parsed.value()["t"] != Value("d") && problem) *problem = "not a data message: " + message->data;
      return parsed.value()["d"];
    }
  }
  void reply(const Value& request, const std::string& status, Value data = Value()) {
    Dictionary body{{"s", status}};
    if (!data.isNull()) body.set("d", std::move(data));
    sendData(Dictionary{{"r", request["r"]}, {"b", body}});
  }
  void push(const std::string& action, Dictionary body) {
    sendData(Dictionary{{"a", action}, {"b", std::move(body)}});
  }
  void sendData(Dictionary message) { sendEnvelope(Dictionary{{"t", "d"}, {"d", std::move(message)}}); }
  void sendControl(const std::string& type, Value payload) {
    sendEnvelope(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", type}, {"d", std::move(payload)}}}});
  }
  void sendEnvelope(const Value& envelope) { peer_->sendText(writeJson(envelope).value()); }

 private:
  std::shared_ptr<backend::WebSocketPeer> peer_;
};

} // namespace vod::testing
