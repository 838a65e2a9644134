// The database client end to end against the local backend's realtime database: two clients, each
// with its own app, database and connection, reading and writing through the public interface.
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/model/FRepoInfo.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/sync/VODServerValue.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/database/e2e/E2ETestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod::e2e {
namespace database_e2_e_test {

// Runs database clients against a local backend and checks both what each client observes and what
// the backend stores. Observer and completion callbacks append short texts to a Recorder; the test
// thread polls it for up to kWait, then compares entries. Most steps wait for an acknowledgement
// or a first event before the next one starts, because the order of these steps is what makes an
// expected sequence definite. The restart tests open a second client under the same app name, so
// that it finds the writes the first one left on disk. One of them runs its first client in a
// child process, which gets the storage root, backend URL and token through its environment.
constexpr std::chrono::milliseconds kWait{30000};

class Recorder {
 public:
  // Callbacks run on a queue while the test thread reads, so every access to the entries takes the
  // lock.
  void add(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(text));
  }
  // Returns a copy made under the lock, so a caller can index or compare it while further entries
  // arrive.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  // Gives an empty string both when nothing was recorded and when the newest entry is itself
  // empty, so waiting for an empty last entry proves nothing.
  std::string last() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.empty() ? std::string() : entries_.back();
  }
  // Satisfied by count or more entries; a test that needs an exact number compares entries()
  // afterwards. The lock is taken anew at each poll and never held while waiting, so callbacks can
  // still add.
  bool waitFor(size_t count) const {
    return waitUntil([&] { return entries().size() >= count; }, kWait);
  }
  // Looks at the newest entry alone, so intermediate states may come and go unseen. It suits a
  // state that then stays; one that is replaced between two polls is missed.
  bool waitForLast(const std::string& text) const {
    return waitUntil([&] { return last() == text; }, kWait);
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

// The block keeps a reference, so the recorder must live until the write completes. Success is
// recorded as "ok", a failure with code 1 as "error 1".
VODDatabaseCompletionBlock record(Recorder& recorder) {
  return [&recorder](const OptionalError& error, const VODDatabaseReference&) {
    recorder.add(error ? "error " + std::to_string(error->code) : "ok");
  };
}

class DatabaseE2ETest : public LocalDatabaseTest {
 protected:
  // Waits until `database` reports ".info/connected" as 1.
  void waitConnected(const std::shared_ptr<VODDatabase>& database) {
    Recorder connected;
    auto ref = database->referenceWithPath(".info/connected");
    auto handle = ref.observeEventType(
        VODDataEventTypeValue, [&connected](const VODDataSnapshot& s) { connected.add(json(s.value())); });
    // EXPECT rather than ASSERT, because returning here would leave an observer registered that
    // refers to the local recorder.
    EXPECT_TRUE(connected.waitForLast("1"));
    ref.removeObserverWithHandle(handle);
    // A callback may already be on its way when the observer is removed. Draining the worker queue
    // first, then the callback queue it feeds, lets that callback finish while the recorder still
    // exists.
    databaseWorkerQueue()->sync([] {});
    callbacks_->sync([] {});
  }

  // Runs this test program again, as another process, with only `test` and the given environment.
  static int runChild(const std::string& test, const std::vector<std::string>& environment) {
    char exe[4096];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return -1;
    exe[length] = 0;
    std::string filter = "--gtest_filter=" + test;
    std::vector<char*> argv{exe, filter.data(), nullptr};
    // posix_spawn takes mutable char pointers, so the strings are copied into a vector that is no
    // longer changed once pointers into it are collected. The child sees just these entries and
    // inherits nothing from this process's environment.
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    // Waiting for the child to end also means that it has stopped using its files before the
    // caller opens the same storage.
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives -1, so a crash can't be taken for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Dictionary task(const std::string& title, int64_t timeStamp) {
  return Dictionary{{"Title", Value(title)}, {"TimeStamp", Value(timeStamp)}};
}

TEST_F(DatabaseE2ETest, AWriteOnAReachesBsChildAddedObserverOrderedByTimeStamp) {
  auto a = client("e2e-order-a", "alice");
  auto b = client("e2e-order-b", "bob");
  Recorder writes;
  auto tasks = a->reference().child("tasks/global");
  // The stamps 30, 10, 20 agree with neither key order nor write order, so sorting by anything but
  // TimeStamp would show.
  tasks.child("k1").setValue(Value(task("first", 30)), record(writes));
  tasks.child("k2").setValue(Value(task("second", 10)), record(writes));
  tasks.child("k3").setValue(Value(task("third", 20)), record(writes));
  // B starts observing only after all three writes are acknowledged. Were it listening already,
  // events would follow the writes, with k1 reported first and without a predecessor.
  ASSERT_TRUE(writes.waitFor(3));
  EXPECT_EQ(writes.entries(), (std::vector<std::string>{"ok", "ok", "ok"}));

  Recorder added;
  b->reference()
      .child("tasks/global")
      .queryOrderedByChild("TimeStamp")
      .observeEventTypeAndPreviousSiblingKey(
          VODDataEventTypeChildAdded,
          [&added](const VODDataSnapshot& s, const std::optional<std::string>& previous) {
            // Records "key<predecessor", with "-" for the first child in the order.
            added.add(*s.key() + "<" + previous.value_or("-"));
          });
  ASSERT_TRUE(added.waitFor(3));
  tasks.child("k4").setValue(Value(task("fourth", 15)));
  ASSERT_TRUE(added.waitFor(4));
  // k4 has stamp 15, between k2 at 10 and k3 at 20, so its predecessor is k2. k3 gets no second
  // event although its predecessor has changed, since only additions are observed.
  EXPECT_EQ(added.entries(), (std::vector<std::string>{"k2<-", "k3<k2", "k1<k3", "k4<k2"}));
}

TEST_F(DatabaseE2ETest, OneUpdateAtThreePathsAppearsInThreeQueries) {
  auto a = client("e2e-update-a", "alice");
  auto b = client("e2e-update-b", "bob");
  Recorder global, byUser, byOwner;
  // The inner lambda captures the recorder parameter by reference, which binds to the caller's
  // object and so stays valid after this helper returns.
  auto observe = [&](const std::string& path, Recorder& recorder) {
    b->reference()
        .child(path)
        .queryOrderedByChild("TimeStamp")
        .observeEventType(VODDataEventTypeChildAdded, [&recorder](const VODDataSnapshot& s) {
          recorder.add(*s.key() + "=" + json(s.value()));
        });
  };
  observe("tasks/global", global);
  observe("tasks/by-user/bob", byUser);
  observe("tasks/by-owner/alice", byOwner);
  // Only the key is taken from this reference. Using one key at all three paths lets one expected
  // string serve all three queries.
  std::string key = *a->reference().child("tasks").childByAutoId().key();
  Recorder done;
  // The three paths go in a single update with a single completion, so done receives one entry for
  // all of them.
  a->reference().updateChildValues(Dictionary{{"/tasks/global/" + key, Value(task("t", 1))},
                                              {"/tasks/by-user/bob/" + key, Value(task("t", 1))},
                                              {"/tasks/by-owner/alice/" + key, Value(task("t", 1))}},
                                   record(done));
  // The JSON text has its keys in sorted order, TimeStamp before Title, whatever order task()
  // lists them in.
  const std::string expected = key + "={\"TimeStamp\":1,\"Title\":\"t\"}";
  ASSERT_TRUE(global.waitFor(1));
  ASSERT_TRUE(byUser.waitFor(1));
  ASSERT_TRUE(byOwner.waitFor(1));
  EXPECT_EQ(global.entries()[0], expected);
  EXPECT_EQ(byUser.entries()[0], expected);
  EXPECT_EQ(byOwner.entries()[0], expected);
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.entries()[0], "ok");
}

TEST_F(DatabaseE2ETest, ALimitedWindowOnBFollowsAsWrites) {
  auto a = client("e2e-window-a", "alice");
  auto b = client("e2e-window-b", "bob");
  Recorder windows;
  b->reference()
      .child("feed")
      .queryOrderedByChild("TimeStamp")
      .queryLimitedToLast(2)
      .observeEventType(VODDataEventTypeValue, [&windows](const VODDataSnapshot& s) {
        // Joins the keys in the snapshot's order, each followed by a comma; a window without
        // children gives an empty string.
        std::string keys;
        auto children = s.children();
        while (auto child = children.nextObject()) keys += *child->key() + ",";
        windows.add(keys);
      });
  // Counts entries instead of waiting for an empty last one, which would hold before any event
  // came. The listen is thus active before A writes.
  ASSERT_TRUE(windows.waitFor(1)); // the empty window
  auto feed = a->reference().child("feed");
  feed.child("x1").setValue(Value(task("1", 1)));
  feed.child("x3").setValue(Value(task("3", 3)));
  feed.child("x2").setValue(Value(task("2", 2)));
  // The window passes through x1, then x1 and x3, before x2 with stamp 2 pushes out x1 with stamp
  // 1. Only the settled state is checked.
  ASSERT_TRUE(windows.waitForLast("x2,x3,"));
  feed.child("x4").setValue(Value(task("4", 4)));
  ASSERT_TRUE(windows.waitForLast("x3,x4,"));
  feed.child("x3").removeValue();
  // With x3 gone the stamps left are 1, 2 and 4, so x2, pushed out by x4 earlier, has to come back
  // into the window.
  ASSERT_TRUE(windows.waitForLast("x2,x4,"));
}

TEST_F(DatabaseE2ETest, AnOnDisconnectRemoveRunsWhenTheBackendDropsA) {
  auto a = client("e2e-presence-a", "alice");
  auto b = client("e2e-presence-b", "bob");
  Recorder done, seen;
  auto mine = a->reference().child("presence/alice");
  mine.setValue(Value(true), record(done));
  mine.onDisconnectRemoveValue(record(done));
  // Both acknowledgements are needed before the drop: the backend can run the removal only once it
  // has been registered there.
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_EQ(done.entries(), (std::vector<std::string>{"ok", "ok"}));
  b->reference()
      .child("presence/alice")
      .observeEventType(VODDataEventTypeValue,
                        [&seen](const VODDataSnapshot& s) { seen.add(json(s.value())); });
  // B must see the value first; otherwise the "null" awaited at the end could simply mean that it
  // was never there.
  ASSERT_TRUE(seen.waitForLast("true"));

  std::string session;
  // Both clients have a session, so the one to drop is chosen by its user; dropping Bob's would
  // leave Alice's presence in place.
  for (const auto& s : server().sessions()) {
    if (server().sessionUid(s) == std::string("alice")) session = s;
  }
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(server().dropConnection(session));
  ASSERT_TRUE(seen.waitForLast("null"));
}

TEST_F(DatabaseE2ETest, AServerTimestampWrittenByAReadsBackOnBAsServerMilliseconds) {
  auto a = client("e2e-stamp-a", "alice");
  auto b = client("e2e-stamp-b", "bob");
  Recorder done;
  // Both bounds come from the backend's clock, the one that sets the stamp, so a difference from
  // the device's clock can't matter. The second is read after the acknowledgement, which puts the
  // stamp between them.
  const int64_t before = server().serverTimeMillis();
  a->reference().child("stamp").setValue(Value(Dictionary{{"at", Value(VODServerValue::timestamp())}}),
                                         record(done));
  ASSERT_TRUE(done.waitFor(1));
  const int64_t after = server().serverTimeMillis();
  Recorder read;
  b->reference()
      .child("stamp/at")
      .observeSingleEventOfType(VODDataEventTypeValue,
                                [&read](const VODDataSnapshot& s) { read.add(json(s.value())); });
  ASSERT_TRUE(read.waitFor(1));
  // Comparing with the stored value shows that B received the resolved number and not the
  // placeholder A wrote.
  EXPECT_EQ(read.entries()[0], json(server().read("vod-local", "/stamp/at")));
  const int64_t at = std::stoll(read.entries()[0]);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

TEST_F(DatabaseE2ETest, WritesMadeOfflineAreSentAfterARestart) {
  {
    auto a = client("e2e-offline-a", "alice", /*persistence=*/true);
    // Connecting first makes goOffline end a working connection, not merely hold back a first
    // attempt.
    waitConnected(a);
    a->goOffline();
    Recorder offline;
    a->reference().child("offline/x").setValue(Value("written offline"), record(offline));
    a->reference().child("offline").updateChildValues(Dictionary{{"y", Value(2)}});
    // Lets the work already queued for both writes run before the backend is checked and the app
    // deleted.
    databaseWorkerQueue()->sync([] {});
    EXPECT_TRUE(server().read("vod-local", "/offline").isNull());
    // The app goes away with its writes unsent ("restart").
    deleteApp("e2e-offline-a");
  }
  // Checked again because deleting the app must not send the writes either.
  EXPECT_TRUE(server().read("vod-local", "/offline").isNull());
  auto again = client("e2e-offline-a", "alice", /*persistence=*/true);
  // Opens the database without writing or observing anything, so whatever reaches the backend can
  // only come from the stored writes.
  again->reference();
  ASSERT_TRUE(waitUntil(
      [&] {
        return server().read("vod-local", "/offline") ==
               Value(Dictionary{{"x", Value("written offline")}, {"y", Value(2)}});
      },
      kWait));
}

// The first life of client A in the restart test: runs only as the child process that test starts.
// It writes with persistence on while offline and then ends abruptly, its writes unsent.
TEST(DatabaseE2EChild, WriteOfflineAndEndAbruptly) {
  const char* root = std::getenv("VOD_E2E_ROOT");
  const char* url = std::getenv("VOD_E2E_URL");
  const char* token = std::getenv("VOD_E2E_TOKEN");
  if (!root || !url || !token)
    GTEST_SKIP() << "runs only as the child of WritesMadeOfflineAreSentAfterAProcessRestart";
  // Set before the app and database exist, so that their files land under the root where the
  // parent test looks for them.
  Sandbox::setRoot(root);
  auto options = VODOptions::initWithDuziveAppID(std::string("1:123456789012:ios:abcdef"),
                                                 std::string("com.vod.test"), std::string("123456789012"),
                                                 std::string("key"), std::nullopt, std::nullopt, std::nullopt,
                                                 std::string(url), std::nullopt, std::nullopt);
  // The parent opens its client under this same name; with another one it would not find these
  // writes.
  auto app = VODApp::initInstanceWithName("e2e-process-a", *options);
  std::string idToken = token;
  app->setGetTokenImplementation(
      [idToken](bool, VODApp::TokenCallback callback) { callback(idToken, std::nullopt); });
  auto database = VODDatabase::databaseForApp(app);
  // Persistence, callback queue and offline state are all set before the first reference is taken,
  // so no write can be sent or escape storage.
  database->setPersistenceEnabled(true);
  database->setCallbackQueue(DispatchQueue::serial("test.database.e2e.child"));
  database->goOffline();
  auto ref = database->reference().child("restart");
  ref.child("first").setValue(Value(1));
  // The timestamp is still a placeholder when stored; it becomes a number once the backend takes
  // the write.
  ref.child("second").setValue(Value(Dictionary{{"at", Value(VODServerValue::timestamp())}}));
  ref.updateChildValues(Dictionary{{"third", Value("three")}});
  // The exit below runs no destructors and waits for no queue, so writes still waiting here would
  // be lost.
  databaseWorkerQueue()->sync([] {});
  // If persistence is not in use, the assertion returns before the exit below and the failed test
  // gives the process a nonzero status, which the parent sees.
  ASSERT_TRUE(database->repo()->persistenceManager());
  std::_Exit(0); // no orderly shutdown, as when the process is killed
}

TEST_F(DatabaseE2ETest, WritesMadeOfflineAreSentAfterAProcessRestart) {
  ASSERT_EQ(runChild("DatabaseE2EChild.WriteOfflineAndEndAbruptly",
                     {"VOD_E2E_ROOT=" + root_.string(), "VOD_E2E_URL=" + url_,
                      "VOD_E2E_TOKEN=" + server().mintIdToken("alice")}),
            0);
  // Shows that the child sent nothing, so what arrives later comes from the disk.
  EXPECT_TRUE(server().read("vod-local", "/restart").isNull());
  auto again = client("e2e-process-a", "alice", /*persistence=*/true);
  Recorder seen;
  again->reference()
      .child("restart/first")
      .observeEventType(VODDataEventTypeValue,
                        [&seen](const VODDataSnapshot& s) { seen.add(json(s.value())); });
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(seen.entries()[0], "1"); // restored locally at once
  // The writes may land one after another, so this waits for all three children: first, second and
  // third.
  ASSERT_TRUE(waitUntil(
      [&] {
        Value stored = server().read("vod-local", "/restart");
        return stored.isDictionary() && stored.size() == 3;
      },
      kWait));
  Value stored = server().read("vod-local", "/restart");
  EXPECT_EQ(stored["first"], Value(1));
  EXPECT_EQ(stored["third"], Value("three"));
  // The backend chooses the time when it takes the write, so only its being a number can be
  // checked.
  EXPECT_TRUE(stored["second"]["at"].isNumber());
}

TEST_F(DatabaseE2ETest, WithoutATokenBsListenIsCancelled) {
  auto b = client("e2e-anonymous-b", std::nullopt);
  Recorder cancels, values;
  b->reference().child("tasks").observeEventType(
      VODDataEventTypeValue, [&values](const VODDataSnapshot& s) { values.add(json(s.value())); },
      [&cancels](const Error& error) { cancels.add(error.domain + " " + std::to_string(error.code)); });
  ASSERT_TRUE(cancels.waitFor(1));
  EXPECT_EQ(cancels.entries()[0], "com.rivudiza 1");
  // A refused listen delivers no value at all, not even a null one. Checked after the
  // cancellation, when the outcome is known.
  EXPECT_TRUE(values.entries().empty());
}

// A database that takes 64 KiB a message, so that it reads at most 1 MiB of one.
class DatabaseTooLargeE2ETest : public DatabaseE2ETest {
 protected:
  void configure(backend::BackendOptions& options) override { options.maxDatabaseMessageBytes = 64u << 10; }

  // The backend's session signed in as `uid` other than `other`, once there is one; empty if none
  // comes.
  std::string sessionOf(const std::string& uid, const std::string& other = {}) {
    std::string found;
    waitUntil(
        [&] {
          for (const std::string& session : server().sessions()) {
            // After a drop the old session may still be listed, so passing it as other makes this
            // wait for its replacement.
            if (session != other && server().sessionUid(session) == uid) {
              found = session;
              return true;
            }
          }
          return false;
        },
        kWait);
    return found;
  }
};

// A write larger than the database takes fails: its completion gets the database's refusal once,
// its value is undone on the device, it is kept neither for the next connection nor on disk, and
// the device's later writes land. Within what the database reads of it the connection goes on;
// past that the connection is made anew.
TEST_F(DatabaseTooLargeE2ETest, AWriteTooLargeFailsOnceIsUndoneAndLaterWritesLand) {
  // Atomic and shared, since the log sink may be called on the backend's threads and keeps its own
  // hold on the counter.
  auto refusals = std::make_shared<std::atomic<int>>(0);
  server().setLogSink([refusals](const std::string& line) {
    if (line.find("refusing request") != std::string::npos) ++*refusals;
  });
  // The first size is 102400 bytes, over the 65536 bound but under the 1048576 read of one
  // message; the second is 1150976, over both.
  struct Case {
    const char* name;
    size_t bytes;
    bool connectionKept;
  } cases[] = {
      {"past the bound", 100u << 10, true},
      {"past what the database reads of a message", (1u << 20) + (100u << 10), false},
  };
  // Counts the refusals expected so far and also numbers the user and app, giving writer0 and then
  // writer1, so that neither case finds the other's stored writes.
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "writer" + std::to_string(refused);
    auto a = client("e2e-too-large-" + std::to_string(refused), uid, /*persistence=*/true);
    waitConnected(a);
    const std::string session = sessionOf(uid);
    ASSERT_FALSE(session.empty());
    auto place = a->reference().child("comments").child(uid);
    // Observers hold these recorders by shared pointer, because a failed ASSERT returns while they
    // are still registered.
    auto values = std::make_shared<Recorder>();
    auto done = std::make_shared<Recorder>();
    auto after = std::make_shared<Recorder>();
    auto links = std::make_shared<Recorder>();
    auto connected = a->referenceWithPath(".info/connected");
    auto linkHandle = connected.observeEventType(
        VODDataEventTypeValue, [links](const VODDataSnapshot& s) { links->add(json(s.value())); });
    ASSERT_TRUE(links->waitFor(1));
    auto handle =
        place.child("big").observeEventType(VODDataEventTypeValue, [values](const VODDataSnapshot& s) {
          // Records the length instead of the text, such as "text of 102400", to keep failure
          // messages readable.
          values->add(s.value().isString() ? "text of " + std::to_string(s.value().asString().size())
                                           : json(s.value()));
        });
    ASSERT_TRUE(values->waitForLast("null"));

    place.child("big").setValue(Value(std::string(c.bytes, 'x')), [done](const OptionalError& error,
                                                                         const VODDatabaseReference&) {
      done->add(error
                    ? error->domain + " " + std::to_string(error->code) + " " + error->localizedDescription()
                    : "ok");
    });
    // Issued without waiting for the refusal, so it shows that a write queued behind the failing
    // one still lands.
    place.child("after").setValue(Value("landed"), record(*after));
    ASSERT_TRUE(done->waitFor(1));
    ASSERT_TRUE(after->waitFor(1));
    ++refused;
    EXPECT_EQ(done->entries()[0], "com.rivudiza 9999 Message too large (at most 65536 bytes).");
    EXPECT_EQ(after->entries()[0], "ok");
    EXPECT_EQ(server().read("vod-local", "/comments/" + uid + "/after"), Value("landed"));
    EXPECT_TRUE(server().read("vod-local", "/comments/" + uid + "/big").isNull());
    ASSERT_TRUE(values->waitForLast("null"));
    // The initial null, the value shown locally before the backend answers, and the null once it
    // is undone. Exactly three entries means that it never reappears.
    EXPECT_EQ(values->entries(),
              (std::vector<std::string>{"null", "text of " + std::to_string(c.bytes), "null"}));
    if (c.connectionKept) {
      EXPECT_EQ(links->entries(), std::vector<std::string>{"1"});
    } else {
      EXPECT_EQ(links->entries().size(), 3u); // "1", "0", "1"
      EXPECT_TRUE(server().waitForSessionEnd(session, kWait));
    }

    // A new connection sends nothing of it again.
    std::string current = c.connectionKept ? session : sessionOf(uid, session);
    ASSERT_FALSE(current.empty());
    ASSERT_TRUE(server().dropConnection(current));
    ASSERT_FALSE(sessionOf(uid, current).empty());
    auto again = std::make_shared<Recorder>();
    // This write travels over the newest connection. Once it completes, a resend of the large one
    // would show as a second completion or a higher refusal count.
    place.child("again").setValue(Value("landed"), record(*again));
    ASSERT_TRUE(again->waitFor(1));
    EXPECT_EQ(again->entries()[0], "ok");
    EXPECT_EQ(done->entries().size(), 1u);
    EXPECT_EQ(refusals->load(), refused);
    // Starts at a value that can't pass for zero, so the check holds only if the block really read
    // the stored writes. They are read on the database's worker queue, in turn with its other
    // work.
    size_t kept = SIZE_MAX;
    databaseWorkerQueue()->sync([&] { kept = a->repo()->persistenceManager()->userWrites().size(); });
    EXPECT_EQ(kept, 0u);
    place.child("big").removeObserverWithHandle(handle);
    connected.removeObserverWithHandle(linkHandle);
  }
}

} // namespace database_e2_e_test
} // namespace vod::e2e
