// The queue's steps of the messaging facade: start, and the notification road's recording step.
#include "messaging/VODMessagingQueueSetup.h"

#include "messaging/VODMessagingRmqManager.h"
#include "messaging/VODMessagingSyncMessageManager.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/support/MainLoop.h"

#include <gtest/gtest.h>
#include <memory>

namespace vod {
namespace {

using namespace std::chrono_literals;

// The "aps" part is added only when a value is passed, and that value may be of whatever type, so
// tests can also build messages whose content-available is a boolean or text.
Dictionary notification(const std::string& id, std::optional<Value> contentAvailable = std::nullopt) {
  Dictionary message{{"dcm.message_id", Value(id)}, {"duzive.data", Value("x")}};
  if (contentAvailable) message.set("aps", Value(Dictionary{{"content-available", *contentAvailable}}));
  return message;
}

class VODMessagingQueueSetupTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    VODMessagingSetupApplicationSupportSubDirectory();
    // The sync manager is built on this store, so what either of them writes can be checked
    // through rmq_.
    rmq_ = VODMessagingSetupRmqManager(nullptr);
    sync_ = VODMessagingSetupSyncMessageManager(rmq_);
  }
  std::shared_ptr<VODMessagingRmqManager> rmq_;
  std::shared_ptr<VODMessagingSyncMessageManager> sync_;
};

// False means that the message goes on to be processed. A repeated id is recorded again, giving
// two "m1" entries, while a missing or empty id is not recorded but does not stop the message
// either.
TEST_F(VODMessagingQueueSetupTest, EveryReceivedIdIsRecordedForAcknowledgement) {
  EXPECT_FALSE(VODMessagingRecordReceivedMessage(notification("m1"), *rmq_, *sync_));
  EXPECT_FALSE(VODMessagingRecordReceivedMessage(notification("m1"), *rmq_, *sync_));
  EXPECT_FALSE(VODMessagingRecordReceivedMessage(Dictionary{{"duzive.data", Value("no id")}}, *rmq_, *sync_));
  EXPECT_FALSE(VODMessagingRecordReceivedMessage(notification(""), *rmq_, *sync_));
  EXPECT_EQ(rmq_->unackedS2dRmqIds(), (std::vector<std::string>{"m1", "m1"}));
}

TEST_F(VODMessagingQueueSetupTest, SyncMessageSeenOnTheDirectChannelIsRecordedAndSkipped) {
  EXPECT_FALSE(sync_->didReceiveMCSSyncMessage(notification("seen", Value(1))));
  // The second copy of a sync message is skipped, yet its id is still recorded, so that it too
  // gets acknowledged.
  EXPECT_TRUE(VODMessagingRecordReceivedMessage(notification("seen", Value(1)), *rmq_, *sync_));
  // A first copy by notification is processed; so is a message that is not a sync message.
  EXPECT_FALSE(VODMessagingRecordReceivedMessage(notification("new", Value(true)), *rmq_, *sync_));
  EXPECT_FALSE(sync_->didReceiveMCSSyncMessage(notification("plain")));
  EXPECT_FALSE(VODMessagingRecordReceivedMessage(notification("plain"), *rmq_, *sync_));
  // The ids were recorded as seen, new, plain but are expected in alphabetical order, so this list
  // does not show the order of arrival.
  EXPECT_EQ(rmq_->unackedS2dRmqIds(), (std::vector<std::string>{"new", "plain", "seen"}));
}

TEST_F(VODMessagingQueueSetupTest, ContentAvailableMakesASyncMessage) {
  struct Case {
    const char* name;
    Dictionary message;
    bool sync;
  };
  // Only a number other than 0 or a true boolean counts: the text "1" does not, and an "aps" that
  // is a string is not searched for the key.
  const Case cases[] = {
      {"no aps", Dictionary{}, false},
      {"aps not a dictionary", Dictionary{{"aps", Value("content-available")}}, false},
      {"no content-available", Dictionary{{"aps", Value(Dictionary{{"alert", Value("hi")}})}}, false},
      {"1", notification("a", Value(1)), true},
      {"true", notification("a", Value(true)), true},
      {"0", notification("a", Value(0)), false},
      {"false", notification("a", Value(false)), false},
      {"text", notification("a", Value("1")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(VODMessagingIsAPNSSyncMessage(c.message), c.sync) << c.name;
}

TEST_F(VODMessagingQueueSetupTest, ExpiredSyncMessagesArePurgedAfterStartOnTheMainQueue) {
  // The clock stands 100,000,000 past the expiry given to the messages below, so they are expired
  // whenever the test is run.
  ScopedFakeClock clock(1'700'000'000);
  ASSERT_TRUE(rmq_->saveSyncMessageWithRmqID("expired", 1'600'000'000, true, false, nullptr));
  ASSERT_TRUE(rmq_->saveSyncMessageWithRmqID("kept-by-released", 1'600'000'000, true, false, nullptr));

  // A manager released before its purge time purges nothing.
  auto otherRmq = std::make_shared<VODMessagingRmqManager>("other");
  ASSERT_TRUE(otherRmq->saveSyncMessageWithRmqID("kept", 1'600'000'000, true, false, nullptr));
  VODMessagingSetupSyncMessageManager(otherRmq, 1ms); // released at once
  // Kept in a variable because the purge happens only if the manager is still alive when its 1 ms
  // have passed.
  auto purging = VODMessagingSetupSyncMessageManager(rmq_, 1ms);

  auto later = std::make_shared<bool>(false); // outlives a wait that gives up
  // Due on the main queue well after both 1 ms purges, so once the flag is set each of them has
  // had its turn, including the one that must do nothing.
  DispatchQueue::main()->after(20ms, [later] { *later = true; });
  ASSERT_TRUE(RunLoop::main().runUntil([later] { return *later; }, 10s));
  EXPECT_EQ(rmq_->querySyncMessageWithRmqID("expired"), nullptr);
  EXPECT_NE(otherRmq->querySyncMessageWithRmqID("kept"), nullptr);
}

// The facade's road: every step on the main queue, where the store checks its calls run.
TEST_F(VODMessagingQueueSetupTest, FacadeStepsRunOnTheMainQueue) {
  // Both are released before the database is removed, as the sync manager was built on the same
  // store.
  rmq_.reset();
  sync_.reset();
  VODMessagingRmqManager::removeDatabaseWithName(kVODMessagingRmqDatabaseName);
  // What the main-queue task finds, held apart from this frame: it outlives a wait that gives up.
  struct Found {
    std::vector<std::string> recorded;
    bool skipped = false;
  };
  auto found = std::make_shared<Found>();
  ASSERT_TRUE(testing::onMain(
      [found] {
        VODMessagingSetupApplicationSupportSubDirectory();
        auto rmq = VODMessagingSetupRmqManager(DispatchQueue::main());
        auto sync = VODMessagingSetupSyncMessageManager(rmq, 1ms);
        // The expected 2 is the value for a newly created store, which is why the fixture's
        // database was removed first.
        EXPECT_EQ(rmq->nextRmqId(), 2);
        // The first copy comes over the direct channel and does not record the id itself; the
        // single "both" expected at the end comes from the notification copy, which is recorded
        // and then skipped.
        sync->didReceiveMCSSyncMessage(notification("both", Value(true)));
        found->skipped = VODMessagingRecordReceivedMessage(notification("both", Value(true)), *rmq, *sync);
        found->recorded = rmq->unackedS2dRmqIds();
      },
      10s));
  EXPECT_TRUE(found->skipped);
  EXPECT_EQ(found->recorded, std::vector<std::string>{"both"});
}

} // namespace
} // namespace vod
