// The reliable message queue against a plain reference over seeded random operations: saves,
// acknowledgements (of queued, already acknowledged and unknown ids), downstream ids recorded and
// confirmed, and relaunches. After every step the queue holds what the reference holds, and no id
// is ever handed out twice.
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "tests/instance_id/IIDTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vod {
namespace {

class VODMessagingRmqModelTest : public testing::SandboxTest {};

TEST_F(VODMessagingRmqModelTest, QueueMatchesThePlainReference) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    VODMessagingRmqManager::removeDatabaseWithName("rmq2");
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

    std::set<int64_t> queued;              // outgoing ids the server has not acknowledged
    std::set<int64_t> handedOut;           // every id ever handed out
    std::multiset<std::string> downstream; // unconfirmed downstream ids (text order)

    auto manager = std::make_unique<VODMessagingRmqManager>("rmq2");
    manager->loadRmqId();
    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE(step);
      int op = static_cast<int>(random() % 100);
      if (op < 40) {
        DtalkDataMessageStanza stanza;
        stanza.set_from("f");
        stanza.set_category("c");
        ASSERT_TRUE(manager->saveRmqMessage(stanza, nullptr));
        int64_t id = std::stoll(stanza.persistent_id());
        ASSERT_TRUE(handedOut.insert(id).second) << "id " << id << " handed out twice";
        queued.insert(id);
      } else if (op < 65) {
        // Some of the queue at random, or all of it but the oldest (a message the server is slow on).
        std::vector<std::string> acked;
        bool allButOldest = chance(30);
        for (int64_t id : queued) {
          if (allButOldest ? id != *queued.begin() : chance(40)) acked.push_back(std::to_string(id));
        }
        if (chance(20) && !handedOut.empty()) acked.push_back(std::to_string(*handedOut.begin())); // again
        if (chance(10)) acked.push_back("not-a-number");
        std::shuffle(acked.begin(), acked.end(), random);
        int64_t expected = 0;
        for (const std::string& id : acked) {
          if (id != "not-a-number" && queued.erase(std::stoll(id))) ++expected;
        }
        EXPECT_EQ(manager->removeRmqMessagesWithRmqIds(acked), expected);
      } else if (op < 80) {
        std::string id = std::to_string(random() % 50) + ":" + std::to_string(random() % 3);
        ASSERT_TRUE(manager->saveS2dMessageWithRmqId(id));
        downstream.insert(id);
      } else if (op < 90) {
        std::vector<std::string> confirmed;
        std::set<std::string> distinct(downstream.begin(), downstream.end());
        for (const std::string& id : distinct) {
          if (chance(50)) confirmed.push_back(id);
        }
        int64_t expected = 0;
        for (const std::string& id : confirmed) expected += static_cast<int64_t>(downstream.erase(id));
        EXPECT_EQ(manager->removeS2dIds(confirmed), expected);
      } else {
        manager = std::make_unique<VODMessagingRmqManager>("rmq2");
        manager->loadRmqId();
      }

      std::vector<int64_t> stored;
      manager->scanWithRmqMessageHandler(
          [&](int64_t id, int32_t, const std::string&) { stored.push_back(id); }, nullptr);
      ASSERT_EQ(stored, std::vector<int64_t>(queued.begin(), queued.end()));
      ASSERT_EQ(manager->unackedS2dRmqIds(), std::vector<std::string>(downstream.begin(), downstream.end()));
    }
  }
}

} // namespace
} // namespace vod
