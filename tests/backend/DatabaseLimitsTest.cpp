// What one connection can make the realtime database service hold: listens, on-disconnect
// operations and their bytes stay within their bounds however many requests arrive; a request past
// a bound is refused with "limit_exceeded" and a reason, logged once, and the connection goes on.
#include "tests/backend/DatabaseFixture.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace vod::testing {
namespace {

constexpr const char* kLimitExceeded = "limit_exceeded";

class DatabaseLimitsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    openRules();
  }

  // Sends `count` requests made by `body(i)`, pipelined in batches, and returns the replies' bodies.
  std::vector<Value> sendMany(DatabaseClient& client, const std::string& action, int count,
                              const std::function<Value(int)>& body) {
    std::vector<Value> replies;
    constexpr int kBatch = 500;
    for (int start = 0; start < count; start += kBatch) {
      int64_t last = 0;
      int end = std::min(count, start + kBatch);
      for (int i = start; i < end; ++i) last = client.send(action, body(i));
      for (const Value& message : client.untilReply(last)) {
        if (isReply(message)) replies.push_back(message["d"]["b"]);
      }
    }
    return replies;
  }

  size_t countStatus(const std::vector<Value>& replies, const std::string& wanted) {
    return static_cast<size_t>(std::count_if(
        replies.begin(), replies.end(), [&](const Value& reply) { return status(reply) == Value(wanted); }));
  }

  size_t logLinesWith(const std::string& text) {
    std::vector<std::string> lines = logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
};

TEST_F(DatabaseLimitsTest, TwentyThousandOnDisconnectsAndListensStayWithinTheDefaultBounds) {
  backend::BackendOptions defaults;
  DatabaseClient client(port(), kNamespace);
  std::string session = client.handshake()["s"].asString();
  const std::string kilobyte(1024, 'x');

  std::vector<Value> writes = sendMany(client, "o", 20000, [&](int i) {
    return Value(Dictionary{{"p", "/presence/" + std::to_string(i)}, {"d", kilobyte}});
  });
  ASSERT_EQ(writes.size(), 20000u);
  EXPECT_EQ(countStatus(writes, "ok"), defaults.maxOnDisconnectPerConnection);
  EXPECT_EQ(countStatus(writes, kLimitExceeded), 20000u - defaults.maxOnDisconnectPerConnection);
  EXPECT_TRUE(writes.back()["d"].isString() && !writes.back()["d"].asString().empty());

  std::vector<Value> listens = sendMany(client, "q", 20000, [&](int i) {
    return Value(Dictionary{{"p", "/items/" + std::to_string(i)}});
  });
  ASSERT_EQ(listens.size(), 20000u);
  EXPECT_EQ(countStatus(listens, "ok"), defaults.maxListensPerConnection);
  EXPECT_EQ(countStatus(listens, kLimitExceeded), 20000u - defaults.maxListensPerConnection);

  std::optional<backend::DatabaseService::Holding> held = db().holding(session);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->onDisconnect, defaults.maxOnDisconnectPerConnection);
  EXPECT_EQ(held->listens, defaults.maxListensPerConnection);
  EXPECT_LE(held->bytes, defaults.maxHeldBytesPerConnection);
  EXPECT_GE(held->bytes, defaults.maxOnDisconnectPerConnection * kilobyte.size());
  EXPECT_EQ(logLinesWith("Too many on-disconnect operations"), 1u);
  EXPECT_EQ(logLinesWith("Too many listens"), 1u);

  // The connection goes on: ending a listen makes room for another, writes still work, and the
  // kept on-disconnect operations run when it ends.
  EXPECT_EQ(status(client.call("n", Dictionary{{"p", "/items/0"}})), Value("ok"));
  EXPECT_EQ(status(client.call("q", Dictionary{{"p", "/items/19999"}})), Value("ok"));
  EXPECT_EQ(status(client.call("p", Dictionary{{"p", "/items/1"}, {"d", 1}})), Value("ok"));
  client.drop();
  ASSERT_TRUE(client.waitClosed());
  // The service runs a connection's on-disconnect operations as it forgets the session.
  ASSERT_TRUE(waitUntil([&] { return !db().holding(session); }, kDatabaseWait));
  EXPECT_EQ(db().read(kNamespace, "/presence/999"), Value(kilobyte));
  EXPECT_TRUE(db().read(kNamespace, "/presence/1000").isNull());
}

class DatabaseByteLimitTest : public DatabaseLimitsTest {
 protected:
  void configure(backend::BackendOptions& options) override { options.maxHeldBytesPerConnection = 64 * 1024; }
};

TEST_F(DatabaseByteLimitTest, HeldBytesBoundBothOperationsAndListensAndAreGivenBackOnCancel) {
  DatabaseClient client(port(), kNamespace);
  std::string session = client.handshake()["s"].asString();
  const std::string kilobyte(1024, 'x');

  std::vector<Value> writes = sendMany(client, "om", 200, [&](int i) {
    return Value(Dictionary{{"p", "/presence"}, {"d", Dictionary{{std::to_string(i), kilobyte}}}});
  });
  size_t kept = countStatus(writes, "ok");
  EXPECT_GT(kept, 30u);
  EXPECT_LT(kept, 64u);
  EXPECT_EQ(countStatus(writes, kLimitExceeded), 200u - kept);
  std::optional<backend::DatabaseService::Holding> held = db().holding(session);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->onDisconnect, kept);
  EXPECT_LE(held->bytes, 64u * 1024);

  // The bytes bound covers listens too: with the operations' bytes held, few listens fit.
  std::string longPath = "/" + std::string(700, 'l');
  std::vector<Value> listens = sendMany(client, "q", 200, [&](int i) {
    return Value(Dictionary{{"p", longPath + std::to_string(i)}});
  });
  EXPECT_GT(countStatus(listens, kLimitExceeded), 0u);
  held = db().holding(session);
  EXPECT_LE(held->bytes, 64u * 1024);
  EXPECT_EQ(logLinesWith("holds too much"), 1u);

  // Cancelling gives the bytes back.
  EXPECT_EQ(status(client.call("oc", Dictionary{{"p", "/"}})), Value("ok"));
  for (int i = 0; i < 200; ++i) client.call("n", Dictionary{{"p", longPath + std::to_string(i)}});
  held = db().holding(session);
  EXPECT_EQ(held->onDisconnect, 0u);
  EXPECT_EQ(held->listens, 0u);
  EXPECT_EQ(held->bytes, 0u);
  EXPECT_EQ(status(client.call("o", Dictionary{{"p", "/presence/a"}, {"d", kilobyte}})), Value("ok"));
}

} // namespace
} // namespace vod::testing
