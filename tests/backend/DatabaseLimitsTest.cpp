// What one connection can make the realtime database service hold: listens, on-disconnect
// operations and their bytes stay within their bounds however many requests arrive; a request past
// a bound is refused with "limit_exceeded" and a reason, logged once, and the connection goes on. A
// request whose message is too large is answered "too_big" and the connection goes on, unless the
// service cannot tell which request it is or stops reading it.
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

// A database that takes 16 KiB a message, less than a piece of a counted message may be, so that it
// reads at most 256 KiB of one.
class DatabaseTooLargeTest : public DatabaseTest {
 protected:
  static constexpr size_t kBound = 16u << 10;

  void configure(backend::BackendOptions& options) override { options.maxDatabaseMessageBytes = kBound; }
  void SetUp() override {
    DatabaseTest::SetUp();
    openRules();
  }

  // The text of request `r` as DatabaseClient::send writes it.
  static std::string requestText(int64_t r, const std::string& action, const Value& body) {
    return writeJson(Value(Dictionary{{"t", "d"}, {"d", Dictionary{{"r", r}, {"a", action}, {"b", body}}}}))
        .value();
  }

  // `text` as counted pieces of 16384 characters (ASCII here), the count first.
  static std::vector<std::string> counted(const std::string& text) {
    constexpr size_t kPiece = 16384;
    std::vector<std::string> frames{std::to_string((text.size() + kPiece - 1) / kPiece)};
    for (size_t at = 0; at < text.size(); at += kPiece) frames.push_back(text.substr(at, kPiece));
    return frames;
  }
};

TEST_F(DatabaseTooLargeTest, ARequestPastTheBoundIsAnsweredTooBigAndTheConnectionGoesOn) {
  const std::string past(40000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> frames; // request 100
  } cases[] = {
      {"put in counted pieces", counted(requestText(100, "p", Dictionary{{"p", "/big/put"}, {"d", past}}))},
      {"merge in counted pieces",
       counted(requestText(100, "m", Dictionary{{"p", "/big"}, {"d", Dictionary{{"merge", past}}}}))},
      {"on-disconnect put in counted pieces",
       counted(requestText(100, "o", Dictionary{{"p", "/big/gone"}, {"d", past}}))},
      {"put far past the bound, within what is read",
       counted(requestText(100, "p", Dictionary{{"p", "/big/far"}, {"d", std::string(200000, 'x')}}))},
      {"put as one frame",
       {requestText(100, "p", Dictionary{{"p", "/big/frame"}, {"d", past.substr(0, 30000)}})}},
  };
  DatabaseClient client(port(), kNamespace);
  std::string session = client.handshake()["s"].asString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& frame : c.frames) client.sendFrame(frame);
    std::vector<Value> messages = client.untilReply(100);
    ASSERT_FALSE(messages.empty());
    const Value& reply = messages.back()["d"]["b"];
    EXPECT_EQ(status(reply), Value("too_big"));
    EXPECT_EQ(reply["d"], Value("Message too large (at most 16384 bytes)."));
  }
  EXPECT_TRUE(db().read(kNamespace, "/big").isNull());
  std::optional<backend::DatabaseService::Holding> held = db().holding(session);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->onDisconnect, 0u);
  // The same connection goes on: a request within the bound is carried out.
  EXPECT_EQ(status(client.call("p", Dictionary{{"p", "/big/small"}, {"d", "landed"}})), Value("ok"));
  EXPECT_EQ(db().read(kNamespace, "/big/small"), Value("landed"));
  EXPECT_EQ(db().sessions(), std::vector<std::string>{session});
}

// Past what the service reads of a message, or when its head does not name its request, or in one
// frame past the websocket's bound, the connection is closed (after the request's answer when it is
// known); another client is served all along.
TEST_F(DatabaseTooLargeTest, WhatTheServiceStopsReadingOrCannotNameClosesTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool answered; // request 7 gets "too_big" before the close
    uint16_t closeCode;
  } cases[] = {
      {"counted pieces past what is read",
       counted(requestText(7, "p", Dictionary{{"p", "/big/x"}, {"d", std::string(300000, 'x')}})), true,
       1008},
      {"counted pieces whose head names no request",
       counted(R"({"t":"d","d":{"b":{"p":"/big/x","d":")" + std::string(40000, 'x') +
               R"("},"a":"p","r":7}})"),
       false, 1008},
      {"one frame past the websocket's bound",
       {requestText(7, "p", Dictionary{{"p", "/big/x"}, {"d", std::string(60000, 'x')}})},
       false,
       1009},
  };
  DatabaseClient bystander(port(), kNamespace);
  bystander.handshake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseClient client(port(), kNamespace);
    client.handshake();
    for (const std::string& frame : c.frames) client.sendFrame(frame);
    ASSERT_TRUE(client.waitClosed());
    std::vector<Value> replies;
    while (std::optional<Value> message = client.next(std::chrono::milliseconds(0))) {
      if (isReply(*message)) replies.push_back((*message)["d"]);
    }
    if (c.answered) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0]["r"], Value(7));
      EXPECT_EQ(status(replies[0]["b"]), Value("too_big"));
    } else {
      EXPECT_TRUE(replies.empty());
    }
    EXPECT_EQ(client.closeCode(), c.closeCode);
    EXPECT_EQ(status(bystander.call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
  }
  EXPECT_TRUE(db().read(kNamespace, "/big").isNull());
}

} // namespace
} // namespace vod::testing
