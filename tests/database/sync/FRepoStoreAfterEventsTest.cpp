// A repo with the offline store on: observers hear server data before it is written to the store,
// and the store still holds it by the time anything else reads it.
#include "RepoTestSupport.h"
#include "database/persistence/FInMemoryStorageEngine.h"

#include <gtest/gtest.h>

namespace vod::repotest {
namespace f_repo_store_after_events_test {

// A store that notes, at every server cache write, what the observers had heard by then (the
// callback queue runs what was handed to it before the note is taken).
class WatchingEngine : public FInMemoryStorageEngine {
 public:
  WatchingEngine(std::shared_ptr<DispatchQueue> callbacks, Recorder& heard)
      : callbacks_(std::move(callbacks)), heard_(heard) {}
  bool updateServerCache(const FNodePtr& node, const FPath& path, bool merge) override {
    note(path);
    return FInMemoryStorageEngine::updateServerCache(node, path, merge);
  }
  bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) override {
    note(path);
    return FInMemoryStorageEngine::updateServerCacheWithMerge(merge, path);
  }
  std::vector<std::string> notes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return notes_;
  }

 private:
  void note(const FPath& path) {
    callbacks_->sync([] {});
    std::vector<std::string> heard = heard_.entries();
    std::lock_guard<std::mutex> guard(lock_);
    notes_.push_back(path.toString() + " after " + (heard.empty() ? "nothing" : heard.back()));
  }
  std::shared_ptr<DispatchQueue> callbacks_;
  Recorder& heard_;
  mutable std::mutex lock_;
  std::vector<std::string> notes_;
};

class FRepoStoreAfterEventsTest : public RepoTest {
 protected:
  std::shared_ptr<FRepo> storeRepo() {
    return makeRepo([&](VODDatabaseConfig& config) {
      config.setPersistenceEnabled(true);
      config.setForceStorageEngine(engine_);
    });
  }
  void observe(const VODDatabaseQuery& query) {
    query.observeEventType(VODDataEventTypeValue,
                           [this](const VODDataSnapshot& snapshot) { heard_.add(json(snapshot.value())); });
    onWorker([] {});
  }
  void push(const std::string& path, const std::string& data, bool merge, std::optional<int64_t> tag) {
    Value value = parseJson(data).value();
    connection()->deliver(
        [&](FRepoConnectionDelegate& delegate) { delegate.onDataUpdate(path, value, merge, tag); });
  }

  Recorder heard_;
  std::shared_ptr<WatchingEngine> engine_ = std::make_shared<WatchingEngine>(callbacks_, heard_);
};

TEST_F(FRepoStoreAfterEventsTest, ObserversHearServerDataBeforeItIsStored) {
  auto repo = storeRepo();
  observe(VODDatabaseReference(repo, FPath("a")));
  observe(VODDatabaseReference(repo, FPath("b")).queryLimitedToFirst(2)); // tag 1
  push("a", R"({"x":1})", false, std::nullopt);
  push("a", R"({"y":2})", true, std::nullopt);
  push("b", R"({"p":1,"q":2})", false, 1);
  push("b", R"({"p":3})", true, 1);
  drain(callbacks_);
  EXPECT_EQ(engine_->notes(),
            (std::vector<std::string>{R"(/a after {"x":1})", R"(/a after {"x":1,"y":2})",
                                      R"(/b after {"p":1,"q":2})", R"(/b after {"p":3,"q":2})"}));
}

TEST_F(FRepoStoreAfterEventsTest, ANewObserverReadsWhatTheLastAnswerStored) {
  auto repo = storeRepo();
  VODDatabaseReference ref(repo, FPath("a"));
  VODDatabaseHandle handle = ref.observeEventType(VODDataEventTypeValue, [](const VODDataSnapshot&) {});
  onWorker([] {});
  push("a", R"({"x":1})", false, std::nullopt);
  connection()->replyListen(0, "ok");
  push("a", R"({"x":2})", false, std::nullopt);
  // The location's only observer goes: the next one starts from the store.
  ref.removeObserverWithHandle(handle);
  Recorder fresh;
  ref.observeSingleEventOfType(VODDataEventTypeValue, [&fresh](const VODDataSnapshot& snapshot) {
    fresh.add(json(snapshot.value()));
  });
  ASSERT_TRUE(fresh.waitFor(1));
  EXPECT_EQ(fresh.entries(), std::vector<std::string>{R"({"x":2})"});
}

} // namespace f_repo_store_after_events_test
} // namespace vod::repotest
