// The realtime database keeps its data across restarts, including a SIGKILL of the backend process
// right after it acknowledged writes.
#include "backend/accounts/IdTokens.h"
#include "platform/text/Json.h"
#include "tests/backend/BackendProcess.h"
#include "tests/backend/DatabaseFixture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vod::testing {
namespace {

class DatabasePersistenceTest : public DatabaseTest {};

TEST_F(DatabasePersistenceTest, DataSurvivesARestart) {
  openRules();
  {
    auto client = connect();
    ASSERT_EQ(status(client->call(
                  "p", Dictionary{{"p", "/a"}, {"d", parse(R"({"x":1,"y":{"z":"s",".priority":3}})")}})),
              Value("ok"));
    // The merge's keys are paths below /a: y/w lands beside z, the null removes x, and n/m creates
    // n. So /a ends with y holding z, w and its priority, and n holding m.
    ASSERT_EQ(status(client->call(
                  "m", Dictionary{{"p", "/a"}, {"d", parse(R"({"y/w":true,"x":null,"n/m":1.5})")}})),
              Value("ok"));
    // This is 2^53 + 1, which a double cannot hold, so the comparisons below fail if storing or
    // reloading passes the integer through one.
    ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/b/c"}, {"d", 9007199254740993LL}})), Value("ok"));
    ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/b/.priority"}, {"d", "p"}})), Value("ok"));
    ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/gone"}, {"d", 1}})), Value("ok"));
    // Putting null deletes, so /gone must be absent both before and after the restart.
    ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/gone"}, {"d", Value()}})), Value("ok"));
  }
  ASSERT_FALSE(db().write("second-ns", "/k", "v"));
  Value before = db().read(kNamespace, "/");
  // Checked against a literal first, so that the comparison after the restart cannot pass on data
  // that was already wrong.
  EXPECT_EQ(before, parse(R"({"a":{"y":{"z":"s","w":true,".priority":3},"n":{"m":1.5}},)"
                          R"("b":{"c":9007199254740993,".priority":"p"}})"));
  stopBackend();
  startBackend();
  EXPECT_EQ(db().read(kNamespace, "/"), before);
  EXPECT_EQ(db().read("second-ns", "/k"), Value("v"));
}

TEST_F(DatabasePersistenceTest, TheLogFoldsIntoSnapshotsWithoutLosingWrites) {
  std::string filler(1000, 'f');
  // 2500 writes of about 1 KB land on 700 keys, so most are superseded: keys 0 to 399 are written
  // four times, the others three.
  for (int i = 0; i < 2500; ++i) {
    ASSERT_FALSE(
        db().write(kNamespace, "/items/" + std::to_string(i % 700), Value(filler + std::to_string(i))));
    // This deletes keys 0, 500, 300 and 100, each rewritten 700 steps later. A delete at i = 2000
    // would remove key 600, whose next write would be i = 2700, past the end, leaving 699 items.
    if (i % 500 == 0 && i < 2000) { // each deleted item is written again later
      ASSERT_FALSE(db().write(kNamespace, "/items/" + std::to_string(i % 700), Value()));
    }
  }
  Value before = db().read(kNamespace, "/");
  EXPECT_EQ(before["items"].size(), 700u);
  stopBackend();
  startBackend();
  EXPECT_EQ(db().read(kNamespace, "/"), before);
}

TEST_F(DatabasePersistenceTest, AcknowledgedWritesSurviveSigkill) {
  // Leaves the data directory to the child process, so that two backends do not use it at once.
  stopBackend();
  constexpr int kWrites = 1000;
  {
    BackendProcess process(dataDir());
    ASSERT_NE(process.port(), 0);
    DatabaseClient client(process.port(), kNamespace);
    client.handshake();
    // The local developer's token, issued by the process's account service at start.
    std::string token = process.devToken();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(status(client.call("auth", Dictionary{{"cred", token}})), Value("ok"));
    for (int i = 0; i < kWrites; ++i) {
      // Odd numbers put and even ones merge, but both leave i at /w/<i>/i. Nothing waits for a
      // reply here, so many writes are in flight together.
      client.send(i % 2 ? "p" : "m",
                  i % 2 ? Value(Dictionary{{"p", "/w/" + std::to_string(i)}, {"d", Dictionary{{"i", i}}}})
                        : Value(Dictionary{{"p", "/w"}, {"d", Dictionary{{std::to_string(i) + "/i", i}}}}));
    }
    int acknowledged = 0;
    // The kill comes only after all 1000 replies, so each write checked below had been
    // acknowledged.
    while (acknowledged < kWrites) {
      std::optional<Value> message = client.next();
      ASSERT_TRUE(message) << acknowledged;
      if (isReply(*message)) {
        ASSERT_EQ((*message)["d"]["b"]["s"], Value("ok"));
        ++acknowledged;
      }
    }
    process.kill();
  }
  startBackend();
  Value all = db().read(kNamespace, "/w");
  ASSERT_EQ(all.size(), static_cast<size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(db().read(kNamespace, "/w/" + std::to_string(i) + "/i"), Value(i)) << i;
  }
}

} // namespace
} // namespace vod::testing
