// The persistent connection's resume: a reason that was not interrupting it leaves the attempt it
// has scheduled as it is (a client told to go online while its first attempt waits for the queue
// must not wait for a failure's back-off); a resume after a real interrupt tries again at once.
#include "ScriptedDatabasePeer.h"
#include "database/model/FRepoInfo.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FPersistentConnection.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/support/WaitUntil.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace vod::testing {
namespace f_persistent_connection_resume_test {

constexpr std::chrono::seconds kWait{20};

// A connection that cannot get a token (every attempt fails), whose attempts the test fires.
struct ResumeFixture {
  ResumeFixture() {
    FHostCache::setShared(hostCache);
    tokens->setError(Error("TestDomain", 1));
    auto config = std::make_shared<VODDatabaseConfig>("", nullptr);
    config->setAuthTokenProvider(tokens);
    FPersistentConnectionOptions options;
    options.monitorReachability = false;
    options.observeForeground = false;
    connection = FPersistentConnection::initWithRepoInfo(
        std::make_shared<FRepoInfo>("localhost:9", false, "vod-local"), queue, config, options);
    connection->setDelegate(delegate);
    connection->retryHelper()->setScheduler(scheduler.scheduler());
    connection->retryHelper()->setRandomSource([] { return 0.5; });
  }
  ~ResumeFixture() {
    queue->sync([&] { connection->interruptForReason("test_over"); });
    connection.reset();
    queue->sync([] {});
    FHostCache::setShared(nullptr);
  }
  void onQueue(const std::function<void()>& task) { queue->sync(task); }
  // Fires attempt `index` and waits for the attempt its failure schedules.
  void fail(size_t index) {
    size_t before = scheduler.count();
    scheduler.fire(index);
    ASSERT_TRUE(waitUntil([&] { return scheduler.count() > before; }, kWait));
  }
  // The delays of every attempt scheduled so far, in seconds: "0 0.65".
  std::string delays() {
    queue->sync([] {});
    std::ostringstream text;
    for (double delay : scheduler.delays()) text << (text.tellp() > 0 ? " " : "") << delay;
    return text.str();
  }

  std::shared_ptr<InMemoryHostCache> hostCache = std::make_shared<InMemoryHostCache>();
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("test.database.resume");
  std::shared_ptr<ScriptedTokenProvider> tokens = std::make_shared<ScriptedTokenProvider>(queue);
  std::shared_ptr<RecordingConnectionDelegate> delegate = std::make_shared<RecordingConnectionDelegate>();
  ManualScheduler scheduler{queue};
  std::shared_ptr<FPersistentConnection> connection;
};

struct ResumeCase {
  const char* name;
  std::function<void(ResumeFixture&)> steps;
  const char* delays;
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ResumeCase> resumeCases() {
  return {
      {"NotInterruptedWhileTheFirstAttemptWaits",
       [](ResumeFixture& f) { f.onQueue([&] { f.connection->resumeForReason("repo_interrupt"); }); }, "0"},
      {"NotInterruptedDuringTheBackOff",
       [](ResumeFixture& f) {
         f.fail(0);
         f.onQueue([&] { f.connection->resumeForReason("repo_interrupt"); });
       },
       "0 0.65"},
      {"InterruptedThenResumed",
       [](ResumeFixture& f) {
         f.onQueue([&] {
           f.connection->interruptForReason("repo_interrupt");
           f.connection->resumeForReason("repo_interrupt");
         });
       },
       "0 0"},
      {"ResumedTwice",
       [](ResumeFixture& f) {
         f.fail(0);
         f.onQueue([&] {
           f.connection->interruptForReason("repo_interrupt");
           f.connection->resumeForReason("repo_interrupt");
           f.connection->resumeForReason("repo_interrupt");
         });
       },
       "0 0.65 0"},
  };
}

class FPersistentConnectionResumeTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(FPersistentConnectionResumeTest, ScheduledAttempts) {
  const ResumeCase& c = GetParam();
  ResumeFixture f;
  f.onQueue([&] { f.connection->open(); });
  ASSERT_EQ(f.delays(), "0");
  c.steps(f);
  EXPECT_EQ(f.delays(), c.delays);
}

INSTANTIATE_TEST_SUITE_P(Cases, FPersistentConnectionResumeTest, ::testing::ValuesIn(resumeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace f_persistent_connection_resume_test
} // namespace vod::testing
