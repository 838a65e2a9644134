// What one client can make the backend hold or do for others: listens bounded per connection,
// per account and in all; a write judges again only the listens it can change; gzip log bodies
// that inflate to 63 MiB are decoded no further than their bound.
#include "tests/backend/BackendProcess.h"
#include "tests/backend/DatabaseFixture.h"
#include "tests/backend/TestClient.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod::testing {
namespace {

// The gzip form of a log request whose one event holds a packed array of `bytes` one-byte
// numbers: a small body that reads as tens of millions of values.
std::string logBomb(size_t bytes) {
  auto varint = [](uint64_t value) {
    std::string out;
    while (value >= 0x80) {
      out += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
  };
  std::string event = "\xa2\x01" + varint(bytes) + std::string(bytes, '\x01'); // field 20, packed
  std::string request = "\x10\x89\x01";                                        // log_source 137
  request += "\x1a" + varint(event.size()) + event;                            // log_event
  return backend::testing::gzip(request);
}

class DatabaseListenTotalsTest : public DatabaseTest {
 protected:
  void configure(backend::BackendOptions& options) override {
    options.maxListensPerConnection = 5;
    options.maxListensPerAccount = 8;
    options.maxListens = 12;
  }
};

// Listens are bounded per connection, per account over all its connections, and for the whole
// service; a listen ended (or a connection closed) makes room again.
TEST_F(DatabaseListenTotalsTest, ListensAreBoundedPerConnectionPerAccountAndInAll) {
  openRules();
  auto signedIn = [&](const std::string& uid) {
    auto client = connect();
    EXPECT_EQ(status(client->call("auth", Dictionary{{"cred", db().mintIdToken(uid)}})), Value("ok"));
    return client;
  };
  std::unique_ptr<DatabaseClient> clients[] = {signedIn("ana"), signedIn("ana"), signedIn("luis"), connect()};
  int next = 0;
  auto listen = [&](int client) {
    return status(clients[client]->call("q", Dictionary{{"p", "/items/" + std::to_string(next++)}}));
  };
  const Value ok("ok");
  const Value refused("limit_exceeded");
  struct Step {
    const char* what;
    int client;
    int listens;
    Value status;
  } steps[] = {
      {"ana's first connection fills its bound", 0, 5, ok},
      {"one more on that connection", 0, 1, refused},
      {"ana's second connection up to the account's bound", 1, 3, ok},
      {"one more for ana", 1, 1, refused},
      {"luis up to the service's bound", 2, 4, ok},
      {"one more for luis", 2, 1, refused},
      {"a connection without a sign-in", 3, 1, refused},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < step.listens; ++i) EXPECT_EQ(listen(step.client), step.status);
  }
  // Ana's second connection goes: its three listens are given back to her and to the service (9
  // held).
  clients[1]->close();
  ASSERT_TRUE(clients[1]->waitClosed());
  ASSERT_TRUE(waitUntil([&] { return db().sessions().size() == 3u; }, kDatabaseWait));
  EXPECT_EQ(listen(3), ok);
  EXPECT_EQ(listen(2), ok);
  EXPECT_EQ(status(clients[0]->call("n", Dictionary{{"p", "/items/0"}})), ok);
  EXPECT_EQ(listen(0), ok);
  // The service is at its bound again.
  EXPECT_EQ(listen(3), ok);
  EXPECT_EQ(listen(2), refused);
  bool logged = false;
  for (const std::string& line : logLines())
    logged = logged || line.find("over all its connections") != std::string::npos;
  EXPECT_TRUE(logged);
}

class DatabaseRejudgingTest : public DatabaseTest {
 protected:
  void configure(backend::BackendOptions& options) override { options.appRules = true; }
};

// Under the app's rules a write judges again only the listens whose reading it may decide: a
// seller's device token none, a level change the listens of that user under tasks/global, a new
// task those of that task; thousands of other listens cost it nothing.
TEST_F(DatabaseRejudgingTest, AWriteJudgesAgainOnlyTheListensItCanChange) {
  const char* users[] = {"boss", "ana", "luis"};
  for (const char* uid : users) {
    std::string level = std::string(uid) == "boss" ? "1" : "10";
    ASSERT_FALSE(db().write(kNamespace, std::string("/us3r1nf0/") + uid,
                            parse(R"({"Correo":"x@t.mx","Nombre":"N","Type":"T","TypeID":)" + level + "}")));
  }
  // Many listens by other accounts on the list of users.
  constexpr int kConnections = 8;
  constexpr int kListens = 500;
  std::vector<std::unique_ptr<DatabaseClient>> others;
  for (int c = 0; c < kConnections; ++c) {
    auto client = connect();
    ASSERT_EQ(
        status(client->call("auth", Dictionary{{"cred", db().mintIdToken("other" + std::to_string(c))}})),
        Value("ok"));
    int64_t last = 0;
    for (int i = 0; i < kListens; ++i)
      last = client->send("q", Dictionary{{"p", "/us3r1nf0/u" + std::to_string(i)}});
    ASSERT_FALSE(client->untilReply(last).empty());
    others.push_back(std::move(client));
  }
  auto ana = connect();
  ASSERT_EQ(status(ana->call("auth", Dictionary{{"cred", db().mintIdToken("ana")}})), Value("ok"));
  ASSERT_EQ(status(ana->call("q", Dictionary{{"p", "/tasks/by-user/ana"}})), Value("ok"));
  auto boss = connect();
  ASSERT_EQ(status(boss->call("auth", Dictionary{{"cred", db().mintIdToken("boss")}})), Value("ok"));
  ASSERT_EQ(status(boss->call("q", Dictionary{{"p", "/tasks/global"}})), Value("ok"));

  struct Case {
    const char* name;
    DatabaseClient* writer;
    const char* path;
    std::string json;
    uint64_t judged; // at most
  } cases[] = {
      {"a seller's device token", ana.get(), "/us3r1nf0/ana/notificationTokens/tok1", R"("true")", 0},
      {"a level change", boss.get(), "/us3r1nf0/luis/TypeID", "5", 0},
      {"the boss's own level, read by the boss's listen of all tasks", boss.get(), "/us3r1nf0/boss/TypeID",
       "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = db().listenJudgements();
    EXPECT_EQ(status(c.writer->call("p", Dictionary{{"p", c.path}, {"d", parse(c.json)}})), Value("ok"));
    EXPECT_LE(db().listenJudgements() - before, c.judged);
  }
}

// The same log bodies sent to the program as it ships: decoding stops at its bound, so the
// program's peak resident size stays far below what reading them whole would take.
TEST(DatabaseStallProgramTest, LogBodiesThatInflateTo63MiBLeaveThePeakResidentSizeSmall) {
  DatabaseTempDir dir;
  BackendProcess program(dir.path() / "data");
  ASSERT_GT(program.port(), 0);
  std::optional<size_t> before = program.peakResidentBytes();
  ASSERT_TRUE(before);
  const std::string bomb = logBomb(size_t{63} << 20);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      auto response = backend::testing::request(program.port(), nullptr, "POST", "/log", bomb,
                                                {"Content-Encoding: gzip"});
      ASSERT_TRUE(response);
      EXPECT_NE(response->status, 200);
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::optional<size_t> peak = program.peakResidentBytes();
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, *before + (size_t{150} << 20))
      << "from " << (*before >> 20) << " MiB to " << (*peak >> 20) << " MiB";
}

} // namespace
} // namespace vod::testing
