// Sync messages that come by both roads: recorded once, recognised the second time, purged.
#include "messaging/VODMessagingSyncMessageManager.h"

#include "messaging/VODMessagingPersistentSyncMessage.h"
#include "messaging/VODMessagingRmqManager.h"
#include "platform/threads/Clock.h"
#include "tests/instance_id/IIDTestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vod {
namespace {

// Feeds sync messages to the manager through its APNS and MCS entry points, then checks two
// things: the returned flag, true for a duplicate, and the record left in the store. The fixture
// builds a new store and manager for a test and keeps hold of the store, so that records can be
// read, or planted, without going through the manager. Free space comes from a fixture field and
// time from a fake clock, which lets tests set both to exact limits. The message id ties the two
// copies of one message together.
Dictionary syncMessage(const std::string& id) {
  return Dictionary{{"dcm.message_id", Value(id)},
                    {"aps", Value(Dictionary{{"content-available", Value(1)}})}};
}

class VODMessagingSyncMessageManagerTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    rmq_ = std::make_shared<VODMessagingRmqManager>("rmq2");
    // The callback reads the field when it is called, so a test can change the free space after
    // SetUp and the manager sees the new figure.
    sync_ = std::make_unique<VODMessagingSyncMessageManager>(rmq_, [this] { return freeMegabytes_; });
  }

  std::shared_ptr<VODMessagingRmqManager> rmq_;
  std::unique_ptr<VODMessagingSyncMessageManager> sync_;
  // Two values stop the saving of records: 0, and an empty optional, which gives no figure at all.
  // The 100 here lets the other tests save.
  std::optional<uint64_t> freeMegabytes_ = 100;
};

// The roads a message takes, in order, and whether each arrival is a duplicate.
TEST_F(VODMessagingSyncMessageManagerTest, SecondCopyIsADuplicate) {
  enum Road { APNS, MCS };
  struct Case {
    const char* name;
    std::vector<Road> roads;
    // Runs parallel to roads: entry i is the expected answer for arrival i, so both lists need the
    // same length.
    std::vector<bool> duplicates;
    bool recordLeft;
  };
  // A record goes once both roads have delivered, while a repeat on one road leaves it waiting for
  // the other. In the last case MCS records, APNS completes the pair and deletes the record, and
  // the second MCS copy finds nothing, so it counts as new and is recorded again.
  const Case cases[] = {
      {"apns then mcs", {APNS, MCS}, {false, true}, false},
      {"mcs then apns", {MCS, APNS}, {false, true}, false},
      {"apns twice", {APNS, APNS}, {false, true}, true},
      {"after both, a new first copy", {MCS, APNS, MCS}, {false, true, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the id carries the case name; a record left by one case cannot
    // turn up as a duplicate in another.
    std::string id = std::string("m-") + c.name;
    for (size_t i = 0; i < c.roads.size(); ++i) {
      bool duplicate = c.roads[i] == APNS ? sync_->didReceiveAPNSSyncMessage(syncMessage(id))
                                          : sync_->didReceiveMCSSyncMessage(syncMessage(id));
      EXPECT_EQ(duplicate, c.duplicates[i]) << "arrival " << i;
    }
    EXPECT_EQ(rmq_->querySyncMessageWithRmqID(id) != nullptr, c.recordLeft);
  }
}

TEST_F(VODMessagingSyncMessageManagerTest, FirstCopyIsRecordedWithItsRoadAndExpiry) {
  // The half second shows that the expiry is kept in whole seconds: 1'700'000'000.5 plus 60 is
  // expected as 1'700'000'060.
  ScopedFakeClock clock(1'700'000'000.5);
  EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(syncMessage("a")));
  Dictionary withTtl = syncMessage("b");
  // The time to live is text here and a number in the purge test; both forms have to be
  // understood.
  withTtl.set("dcm.ttl", Value("60"));
  EXPECT_FALSE(sync_->didReceiveMCSSyncMessage(withTtl));

  auto a = rmq_->querySyncMessageWithRmqID("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->apnsReceived());
  EXPECT_FALSE(a->mcsReceived());
  // Without a time to live the record lasts 2'419'200 seconds, which is 28 days.
  EXPECT_EQ(a->expirationTime(), 1'700'000'000 + 2'419'200);
  auto b = rmq_->querySyncMessageWithRmqID("b");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->apnsReceived());
  EXPECT_TRUE(b->mcsReceived());
  EXPECT_EQ(b->expirationTime(), 1'700'000'060);
  EXPECT_EQ(b->description(), "VODMessagingPersistentSyncMessage: (rmqID: b, apns: 0, mcs: 1, expiry: "
                              "2023-11-14 22:14:20 +0000");
}

TEST_F(VODMessagingSyncMessageManagerTest, PurgeRemovesExpiredAndFinishedRecords) {
  ScopedFakeClock clock(1'700'000'000);
  EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(syncMessage("no-ttl")));
  Dictionary shortLived = syncMessage("ttl-60");
  shortLived.set("dcm.ttl", Value(60));
  EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(shortLived));
  // Planted straight in the store with an expiry far ahead of the clock, so only its two set flags
  // can be the reason for its removal.
  ASSERT_TRUE(rmq_->saveSyncMessageWithRmqID("both", 1'800'000'000, true, true, nullptr));

  clock->advance(std::chrono::seconds(60));
  sync_->removeExpiredSyncMessages(); // "ttl-60" expires at 60 s: not before it
  EXPECT_NE(rmq_->querySyncMessageWithRmqID("ttl-60"), nullptr);
  EXPECT_EQ(rmq_->querySyncMessageWithRmqID("both"), nullptr);

  clock->advance(std::chrono::seconds(1));
  sync_->removeExpiredSyncMessages();
  EXPECT_EQ(rmq_->querySyncMessageWithRmqID("ttl-60"), nullptr);
  EXPECT_NE(rmq_->querySyncMessageWithRmqID("no-ttl"), nullptr);

  // With the 61 seconds already passed this lands exactly on the expiry of "no-ttl", where the
  // record still stays; one second more removes it.
  clock->advance(std::chrono::seconds(2'419'200 - 61));
  sync_->removeExpiredSyncMessages();
  EXPECT_NE(rmq_->querySyncMessageWithRmqID("no-ttl"), nullptr);
  clock->advance(std::chrono::seconds(1));
  sync_->removeExpiredSyncMessages();
  EXPECT_EQ(rmq_->querySyncMessageWithRmqID("no-ttl"), nullptr);
}

TEST_F(VODMessagingSyncMessageManagerTest, WithoutFreeSpaceNothingIsSavedAndNothingIsADuplicate) {
  for (std::optional<uint64_t> free : {std::optional<uint64_t>(0), std::optional<uint64_t>()}) {
    freeMegabytes_ = free;
    EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(syncMessage("full")));
    // The first copy left no record, so the second has nothing to match and is also reported as
    // new.
    EXPECT_FALSE(sync_->didReceiveMCSSyncMessage(syncMessage("full")));
    EXPECT_EQ(rmq_->querySyncMessageWithRmqID("full"), nullptr);
  }
}

TEST_F(VODMessagingSyncMessageManagerTest, MessageWithoutIdIsNeverADuplicate) {
  testing::CapturedLogs logs;
  for (const Dictionary& message :
       {Dictionary{}, Dictionary{{"dcm.message_id", Value("")}}, Dictionary{{"dcm.message_id", Value(5)}}}) {
    EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(message));
    EXPECT_FALSE(sync_->didReceiveMCSSyncMessage(message));
  }
  size_t logged = 0;
  for (const std::string& line : logs.lines()) logged += line.find("I-RCM016002") != std::string::npos;
  // Three messages (no id, an empty id, an id that is not a string) on two roads give six log
  // lines.
  EXPECT_EQ(logged, 6u);
}

// An id is a value, never part of a statement: quotes in it match only that id.
TEST_F(VODMessagingSyncMessageManagerTest, QuotedIdMatchesNothingElse) {
  EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(syncMessage("a")));
  EXPECT_FALSE(sync_->didReceiveAPNSSyncMessage(syncMessage("b")));
  // Pasted into a quoted SQL condition, this text would make the condition true for all rows.
  const std::string hostile = "x' OR '1'='1";
  EXPECT_FALSE(sync_->didReceiveMCSSyncMessage(syncMessage(hostile)));
  for (const char* id : {"a", "b"}) {
    auto record = rmq_->querySyncMessageWithRmqID(id);
    ASSERT_NE(record, nullptr) << id;
    // A lookup or update that matched too widely would have set the MCS flag on these APNS
    // records.
    EXPECT_FALSE(record->mcsReceived()) << id;
  }
  auto record = rmq_->querySyncMessageWithRmqID(hostile);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->rmqID(), hostile);
  // The second road completes the pair and deletes the record; "a" and "b" must outlive that
  // delete.
  EXPECT_TRUE(sync_->didReceiveAPNSSyncMessage(syncMessage(hostile)));
  EXPECT_EQ(rmq_->querySyncMessageWithRmqID(hostile), nullptr);
  EXPECT_NE(rmq_->querySyncMessageWithRmqID("a"), nullptr);
  EXPECT_NE(rmq_->querySyncMessageWithRmqID("b"), nullptr);
}

} // namespace
} // namespace vod
