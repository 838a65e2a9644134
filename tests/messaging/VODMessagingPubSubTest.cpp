// Topic subscriptions without a server: the topic pattern, the pending list's batches and rules
// driven by a scripted client, its stored form across a restart, the check-in guard, the options
// checks and the topic endpoint's choice.
#include "messaging/VODMessagingPubSub.h"

#include "messaging/VODMessagingPendingTopicsList.h"
#include "messaging/VODMessagingRegistrar.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/network/Http.h"
#include "platform/stores/UserDefaults.h"
#include "tests/messaging/MessagingTestSupport.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/WaitUntil.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::drainMain;
using testing::pumpUntil;
using testing::waitUntil;

// The pattern has to hold at both ends. "x/topics/a" fails only if the start is anchored, and the
// case with a line break fails only if the end is the end of the string and not of a line.
// "/topics/" shows that at least one character must follow the prefix, while "%20" passes because
// the percent sign is itself an allowed character.
TEST(VODMessagingTopicPatternTest, WholeTopicMustMatch) {
  struct Case {
    const char* topic;
    bool valid;
  } cases[] = {
      {"/topics/a", true},
      {"/topics/Tareas-2024_x.y~z%20", true},
      {"/topics/", false},
      {"topics/a", false},
      {"/topics/a b", false},
      {"/topics/a/b", false},
      {"/topics/a\n/topics/b", false},
      {"x/topics/a", false},
      {"/topics/é", false},
      {"/topics/a&sender=x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VODMessagingPubSub::isValidTopicWithPrefix(c.topic), c.valid) << c.topic;
  // The prefix is added only where it is missing and the result is then checked: "tareas" becomes
  // "/topics/tareas", a prefixed topic comes back unchanged instead of doubled, and "con espacio"
  // gives nullopt because of its space.
  EXPECT_EQ(VODMessaging::normalizeTopic("tareas"), "/topics/tareas");
  EXPECT_EQ(VODMessaging::normalizeTopic("/topics/tareas"), "/topics/tareas");
  EXPECT_EQ(VODMessaging::normalizeTopic("con espacio"), std::nullopt);
  EXPECT_EQ(VODMessagingPubSub::addPrefixToTopic("/topics/x"), "/topics/x");
}

TEST(VODMessagingDictionaryHelpersTest, NonStringValuesAreFoundAndTrimmed) {
  Dictionary options{{"a", Value("1")}, {"n", Value(2)}, {"b", Value("x")}};
  // One number among strings is enough for the whole dictionary to be reported. An empty
  // dictionary has nothing to report, and trimming removes the "n" entry alone.
  EXPECT_TRUE(VODMessagingHasNonStringKeysOrValues(options));
  EXPECT_FALSE(VODMessagingHasNonStringKeysOrValues(Dictionary()));
  Dictionary trimmed = VODMessagingTrimNonStringValues(options);
  EXPECT_EQ(trimmed, (Dictionary{{"a", Value("1")}, {"b", Value("x")}}));
}

// A client whose requests a test answers by hand.
class ScriptedClient : public VODMessagingSubscriptionClient {
 public:
  // One call's arguments, copied, together with its handler: as long as the handler is kept here
  // and not run, the list sees the topic as in flight.
  struct Request {
    std::string token, topic;
    Dictionary options;
    bool shouldDelete;
    VODMessagingTopicOperationCompletion handler;
  };
  // Only records the call and returns, so a request ends when a test calls answer() and not
  // before. The lock is needed because the list asks from its background steps while the test
  // thread reads the requests.
  void updateSubscriptionWithToken(const std::string& token, const std::string& topic,
                                   const Dictionary& options, bool shouldDelete,
                                   VODMessagingTopicOperationCompletion handler) override {
    std::lock_guard lock(mutex);
    requests.push_back({token, topic, options, shouldDelete, std::move(handler)});
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  // Returns a copy, so the caller can go on using it after the lock is released even if a new
  // request makes the vector move its elements. An index that has not arrived throws, which is why
  // tests wait with requestsReach() first.
  Request at(size_t i) {
    std::lock_guard lock(mutex);
    return requests.at(i);
  }
  // Runs the handler on the calling thread and after at() has released the mutex: a handler that
  // leads straight to another request would otherwise block on it. The request stays in the
  // vector, so count() never falls and an index keeps naming the same request.
  void answer(size_t i, VODMessagingTopicOperationResult result, OptionalError error = std::nullopt) {
    at(i).handler(result, std::move(error));
  }
  std::mutex mutex;
  std::vector<Request> requests;
};

class VODMessagingPubSubTest : public testing::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    UserDefaults::resetStandardForTesting();
  }
  void TearDown() override {
    // The list's background steps hold it, and the object that stores it, while they run: once
    // both are gone nothing of this test can store a list into the next test's defaults.
    std::weak_ptr<VODMessagingPubSub> pubsub = pubsub_;
    // Both weak pointers are taken before the reset below, while the list can still be reached. A
    // test that never called make(), or has released pubsub_ itself, leaves them empty; they then
    // count as expired and the wait ends at once.
    std::weak_ptr<VODMessagingPendingTopicsList> list =
        pubsub_ ? pubsub_->pendingTopicUpdates() : std::shared_ptr<VODMessagingPendingTopicsList>();
    pubsub_.reset();
    EXPECT_TRUE(waitUntil([&] { return pubsub.expired() && list.expired(); }, std::chrono::seconds(10)));
    // Drained after the wait and not before it, because a background step that was still running
    // could put one more handler on the main queue.
    EXPECT_TRUE(drainMain(kMainWait));
    UserDefaults::resetStandardForTesting();
    MessagingTest::TearDown();
  }
  // Left to the tests instead of SetUp, so that a test can first clear the token or store an
  // archive: the pending list is restored from the user defaults when the object is built. A
  // second call after a reset therefore stands for a restart.
  void make() {
    // The list's background steps may ask for the token after the test is over: they hold the
    // token's state, not the test.
    pubsub_ = VODMessagingPubSub::initWithClient(client_, [token = token_]() -> std::optional<std::string> {
      std::lock_guard lock(token->mutex);
      return token->value;
    });
  }
  // Changes only what the next question for the token is answered with. Nothing tells the list
  // about it, so a test that sets a token late must also call scheduleSync().
  void setToken(std::optional<std::string> token) {
    std::lock_guard lock(token_->mutex);
    token_->value = std::move(token);
  }
  // Waits for at least n, as another request may arrive between two looks. A test that must rule
  // out extra requests compares count() exactly afterwards.
  bool requestsReach(size_t n) {
    return waitUntil([&] { return client_->count() >= n; }, std::chrono::seconds(10));
  }
  // Compares for equality because the number also goes down: a batch leaves the list when its last
  // topic is done, and 0 means nothing is pending.
  bool batchesReach(size_t n) {
    return waitUntil([&] { return pubsub_->pendingTopicUpdates()->numberOfBatches() == n; },
                     std::chrono::seconds(10));
  }
  // How many batches the stored list holds; nullopt when no list is stored. The list is read once:
  // it may be rewritten between two reads.
  std::optional<size_t> storedBatches() {
    std::shared_ptr<VODMessagingPendingTopicsList> list = stored();
    if (!list) return std::nullopt;
    return list->numberOfBatches();
  }
  // What the user defaults hold now, read as a restart would.
  std::shared_ptr<VODMessagingPendingTopicsList> stored() {
    UserDefaults::resetStandardForTesting();
    return VODMessagingPendingTopicsList::initWithArchive(
        UserDefaults::standard()->objectForKey(kVODMessagingPendingSubscriptionsKey));
  }

  // The object under test is given its client as a weak pointer, so the fixture has to keep the
  // client alive.
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<VODMessagingPubSub> pubsub_;
  struct Token {
    std::mutex mutex;
    std::optional<std::string> value = "rcm-token-1";
  };
  std::shared_ptr<Token> token_ = std::make_shared<Token>();
};

// Three calls give two batches: neighbours with the same action share one, and a change of action
// opens the next. "/topics/a" stays in both, since the unsubscribe does not cancel the subscribe
// ahead of it; only the order of the batches makes the topic end up unsubscribed.
TEST_F(VODMessagingPubSubTest, BatchesRunInOrderAndTheSecondWaitsForTheWholeFirst) {
  make();
  pubsub_->subscribeToTopic("/topics/a");
  pubsub_->subscribeToTopic("/topics/b");
  pubsub_->unsubscribeFromTopic("/topics/a");
  ASSERT_TRUE(requestsReach(2));
  using Batches = std::vector<std::pair<VODMessagingTopicAction, std::set<std::string>>>;
  EXPECT_EQ(pubsub_->pendingTopicUpdates()->batches(),
            (Batches{{kVODMessagingTopicActionSubscribe, {"/topics/a", "/topics/b"}},
                     {kVODMessagingTopicActionUnsubscribe, {"/topics/a"}}}));
  // Compared as a set because the requests of one batch have no promised order. The answers below
  // go by index for the same reason: either topic may be request 0.
  std::set<std::string> first{client_->at(0).topic, client_->at(1).topic};
  EXPECT_EQ(first, (std::set<std::string>{"/topics/a", "/topics/b"}));
  EXPECT_FALSE(client_->at(0).shouldDelete);
  EXPECT_EQ(client_->at(0).token, "rcm-token-1");

  client_->answer(0, kVODMessagingTopicOperationResultSucceeded);
  // The condition is never true, so this simply keeps the main loop running for 100 ms, time in
  // which a request sent too early would show up in the count.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(client_->count(), 2u) << "the unsubscribe waits for both requests of the first batch";
  client_->answer(1, kVODMessagingTopicOperationResultSucceeded);
  ASSERT_TRUE(requestsReach(3));
  EXPECT_EQ(client_->at(2).topic, "/topics/a");
  EXPECT_TRUE(client_->at(2).shouldDelete);
  client_->answer(2, kVODMessagingTopicOperationResultSucceeded);
  ASSERT_TRUE(batchesReach(0));
  // Storing lags behind the list in memory, hence a second wait. A missing list reads as nullopt,
  // which is not equal to 0, so this passes only once an empty list has really been stored.
  ASSERT_TRUE(waitUntil([&] { return storedBatches() == 0u; }, std::chrono::seconds(10)));
}

TEST_F(VODMessagingPubSubTest, NothingIsRequestedBeforeATokenAndTheTokenStartsTheBatch) {
  // Cleared before make(), so that the list finds no token at its very first attempt. The topic is
  // kept as pending, and neither subscribing nor an explicit sync may reach the client.
  setToken(std::nullopt);
  make();
  pubsub_->subscribeToTopic("/topics/a");
  pubsub_->scheduleSync(true);
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(client_->count(), 0u);
  setToken("rcm-token-2");
  pubsub_->scheduleSync(true);
  ASSERT_TRUE(requestsReach(1));
  // The token is asked for when the request is sent and not when the topic is added: the topic was
  // queued without one and goes out with the value set later.
  EXPECT_EQ(client_->at(0).token, "rcm-token-2");
}

TEST_F(VODMessagingPubSubTest, ALoadingErrorKeepsTheTopicAnyOtherOutcomeEndsIt) {
  make();
  pubsub_->subscribeToTopic("/topics/a");
  ASSERT_TRUE(requestsReach(1));
  // A lost connection says nothing about the topic itself, so the topic must stay in its batch for
  // another attempt.
  client_->answer(0, kVODMessagingTopicOperationResultError,
                  Error(kURLErrorDomain, kURLErrorNetworkConnectionLost));
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(client_->count(), 1u) << "no timer: the next resume sends it again";
  EXPECT_EQ(pubsub_->pendingTopicUpdates()->numberOfBatches(), 1u);
  // The error comes back on a background step: until it has, the topic is still in flight and a
  // resume leaves it alone.
  ASSERT_TRUE(waitUntil(
      [&] {
        // Called again on each look, because a sync made while the topic is still in flight has no
        // effect. Repeating it must not send the topic twice either, which the exact count of 2
        // after the wait confirms.
        pubsub_->scheduleSync(true);
        return client_->count() >= 2;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(client_->count(), 2u);
  EXPECT_EQ(client_->at(1).topic, "/topics/a");
  // An error from messaging's own domain is final: the topic is dropped although the request
  // failed, and its batch, now empty, goes with it.
  client_->answer(1, kVODMessagingTopicOperationResultError, VODMessagingError(0));
  ASSERT_TRUE(batchesReach(0));
}

// Requests are cancelled when messaging goes away, whatever the server did with them: the change is
// not confirmed, so it stays pending and stored for the next start, and whoever asked hears of the
// cancellation. (Dropping it lost the change whenever the app ended before the server answered.)
TEST_F(VODMessagingPubSubTest, ACancelledRequestKeepsTheTopicPendingAndStored) {
  make();
  std::atomic<int> calls = 0;
  std::atomic<bool> heardCancel = false;
  // Added on the list itself in order to pass a handler, which the subscribeToTopic() calls in
  // these tests do not do.
  pubsub_->pendingTopicUpdates()->addOperationForTopic(
      "/topics/a", kVODMessagingTopicActionSubscribe,
      [&](VODMessagingTopicOperationResult result, OptionalError error) {
        // A cancellation arrives without an error, so a handler can recognise it by the result
        // alone.
        heardCancel = result == kVODMessagingTopicOperationResultCancelled && !error;
        // Raised last, here and in the next test: the wait looks at this counter, so once it reads
        // 1 the other values are already set.
        ++calls;
      });
  ASSERT_TRUE(requestsReach(1));
  ASSERT_TRUE(waitUntil([&] { return storedBatches() == 1u; }, std::chrono::seconds(10)));
  client_->answer(0, kVODMessagingTopicOperationResultCancelled);
  ASSERT_TRUE(pumpUntil([&] { return calls.load() == 1; }, kMainWait));
  EXPECT_TRUE(heardCancel.load());
  using Batches = std::vector<std::pair<VODMessagingTopicAction, std::set<std::string>>>;
  EXPECT_EQ(pubsub_->pendingTopicUpdates()->batches(),
            (Batches{{kVODMessagingTopicActionSubscribe, {"/topics/a"}}}));
  std::shared_ptr<VODMessagingPendingTopicsList> restored = stored();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->batches(), (Batches{{kVODMessagingTopicActionSubscribe, {"/topics/a"}}}));
  // The next start sends it again.
  pubsub_->scheduleSync(true);
  // A second request for the same topic also shows that the cancellation cleared its in-flight
  // state; a topic still marked as in flight would be passed over by the sync.
  ASSERT_TRUE(requestsReach(2));
  EXPECT_EQ(client_->at(1).topic, "/topics/a");
}

TEST_F(VODMessagingPubSubTest, HandlersHearTheOutcomeOnTheMainQueueOnceTheListIsStored) {
  make();
  std::atomic<int> calls = 0;
  std::atomic<bool> onMain = false;
  // Starts at -1, which the handler also writes when it finds no stored list, so that 0 can only
  // mean a stored list without batches.
  std::atomic<int> storedBatches = -1;
  pubsub_->pendingTopicUpdates()->addOperationForTopic(
      "/topics/a", kVODMessagingTopicActionSubscribe,
      [&](VODMessagingTopicOperationResult result, OptionalError error) {
        onMain = DispatchQueue::main()->isCurrent() && result == kVODMessagingTopicOperationResultSucceeded &&
                 !error;
        // Read inside the handler on purpose. Read after the wait, the list might have been stored
        // later than the handler ran, and a wrong order would go unnoticed.
        auto list = VODMessagingPendingTopicsList::initWithArchive(
            UserDefaults::standard()->objectForKey(kVODMessagingPendingSubscriptionsKey));
        storedBatches = list ? static_cast<int>(list->numberOfBatches()) : -1;
        ++calls;
      });
  ASSERT_TRUE(requestsReach(1));
  client_->answer(0, kVODMessagingTopicOperationResultSucceeded);
  ASSERT_TRUE(pumpUntil([&] { return calls.load() == 1; }, kMainWait));
  EXPECT_TRUE(onMain.load());
  EXPECT_EQ(storedBatches.load(), 0) << "the handler ran before the list without the topic was stored";
}

// A client that answers inside the request, on the thread that asked: the list must not hold its
// lock while it asks.
class AnsweringClient : public VODMessagingSubscriptionClient {
 public:
  void updateSubscriptionWithToken(const std::string&, const std::string& topic, const Dictionary&, bool,
                                   VODMessagingTopicOperationCompletion handler) override {
    ++requests;
    if (list) list->numberOfBatches(); // re-enters the list
    // "/topics/bad" fails with an error that is not a loading error, so it ends its topic just as
    // a success does and the batch can finish.
    handler(topic == "/topics/bad" ? kVODMessagingTopicOperationResultError
                                   : kVODMessagingTopicOperationResultSucceeded,
            topic == "/topics/bad" ? OptionalError(VODMessagingError(0)) : std::nullopt);
  }
  // Set after construction, since the list exists only once the object has been given this client.
  std::shared_ptr<VODMessagingPendingTopicsList> list;
  std::atomic<int> requests = 0;
};

TEST_F(VODMessagingPubSubTest, AClientAnsweringAtOnceAndReenteringTheListDoesNotDeadlock) {
  // Held by this frame, because the object under test takes it weakly. Its strong reference to the
  // list goes when the test body ends, before TearDown waits for the list to expire.
  auto answering = std::make_shared<AnsweringClient>();
  pubsub_ = VODMessagingPubSub::initWithClient(answering, [] { return std::optional<std::string>("t"); });
  answering->list = pubsub_->pendingTopicUpdates();
  for (const char* topic : {"/topics/a", "/topics/bad", "/topics/c"}) pubsub_->subscribeToTopic(topic);
  pubsub_->unsubscribeFromTopic("/topics/a");
  ASSERT_TRUE(batchesReach(0));
  // Four requests however the topics fall into batches: three subscribes and one unsubscribe. More
  // would mean that "/topics/bad" was sent again.
  EXPECT_EQ(answering->requests.load(), 4);
}

TEST_F(VODMessagingPubSubTest, ARestartRestoresThePendingListWithoutEmptyBatches) {
  // Without a token nothing is sent, so all three batches are still pending when the object is
  // released.
  setToken(std::nullopt);
  make();
  pubsub_->subscribeToTopic("/topics/a");
  pubsub_->unsubscribeFromTopic("/topics/b");
  pubsub_->subscribeToTopic("/topics/c");
  pubsub_.reset();

  // The stored form, with an empty batch and a batch of another shape added as an old version might.
  Value archive = UserDefaults::standard()->objectForKey(kVODMessagingPendingSubscriptionsKey);
  ASSERT_TRUE(archive.isDictionary());
  ASSERT_TRUE(archive.asDictionary().find("ts") && archive.asDictionary().find("ts")->isNumber());
  Dictionary edited = archive.asDictionary();
  Array batches = edited.find("batches")->asArray();
  ASSERT_EQ(batches.size(), 3u);
  // Fixes the stored form: unsubscribe is written as 1 and the topics as an array. A change to
  // either would make lists already stored unreadable.
  EXPECT_EQ(batches[1],
            Value(Dictionary{{"action", Value(1)}, {"topics", Value(Array{Value("/topics/b")})}}));
  // With this and the next line the archive holds five batches, of which three must come back: the
  // empty one goes, and so does the one with the unknown action 7 and a string for its topics,
  // without taking the valid ones along.
  batches.insert(batches.begin() + 1, Value(Dictionary{{"action", Value(0)}, {"topics", Value(Array{})}}));
  batches.push_back(Value(Dictionary{{"action", Value(7)}, {"topics", Value("not a list")}}));
  edited.set("batches", Value(batches));
  ASSERT_FALSE(UserDefaults::standard()->setObject(kVODMessagingPendingSubscriptionsKey, Value(edited)));

  UserDefaults::resetStandardForTesting();
  setToken("rcm-token-3");
  make();
  using Batches = std::vector<std::pair<VODMessagingTopicAction, std::set<std::string>>>;
  EXPECT_EQ(pubsub_->pendingTopicUpdates()->batches(),
            (Batches{{kVODMessagingTopicActionSubscribe, {"/topics/a"}},
                     {kVODMessagingTopicActionUnsubscribe, {"/topics/b"}},
                     {kVODMessagingTopicActionSubscribe, {"/topics/c"}}}));
  EXPECT_TRUE(pubsub_->pendingTopicUpdates()->archiveDate().has_value());
  pubsub_->scheduleSync(true);
  // Only the first batch may start, so its one topic is request 0; "/topics/b" and "/topics/c"
  // wait their turn.
  ASSERT_TRUE(requestsReach(1));
  EXPECT_EQ(client_->at(0).topic, "/topics/a");
}

TEST_F(VODMessagingPubSubTest, AStoredValueThatIsNoListGivesAnEmptyList) {
  // A string where the archive should be a dictionary: restoring must fall back to an empty list.
  ASSERT_FALSE(UserDefaults::standard()->setObject(kVODMessagingPendingSubscriptionsKey, Value("garbage")));
  make();
  EXPECT_EQ(pubsub_->pendingTopicUpdates()->numberOfBatches(), 0u);
}

TEST_F(VODMessagingPubSubTest, InvalidTopicsMissingClientAndBadOptionsAreReported) {
  make();
  // The code is -1 when no error was given, because 0 is a code an error can have.
  struct Outcome {
    VODMessagingTopicOperationResult result;
    int64_t code;
  };
  // Returns only what was reported before subscribeWithToken() came back; nullopt means that the
  // request went on to the client. The handler refers to this call's frame, so a request left with
  // the scripted client in this test must not be answered.
  auto run = [&](VODMessagingPubSub& pubsub, const std::string& topic, const Dictionary& options) {
    std::optional<Outcome> outcome;
    pubsub.subscribeWithToken("t", topic, options,
                              [&](VODMessagingTopicOperationResult result, OptionalError error) {
                                outcome = Outcome{result, error ? error->code : -1};
                              });
    return outcome;
  };
  auto invalid = run(*pubsub_, "/topics/a b", Dictionary());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->result, kVODMessagingTopicOperationResultError);
  EXPECT_EQ(invalid->code, kVODMessagingErrorCodePubSubInvalidTopic);

  // No outcome is expected here: the number under "n" is trimmed and the request is sent on with
  // the remaining options instead of being refused.
  EXPECT_FALSE(run(*pubsub_, "/topics/a", Dictionary{{"k", Value("v")}, {"n", Value(1)}}));
  ASSERT_EQ(client_->count(), 1u);
  EXPECT_EQ(client_->at(0).options, (Dictionary{{"k", Value("v")}}));

  // An empty weak pointer stands for a client that is gone. The token provider can be null because
  // the token is passed with the call.
  auto orphan = VODMessagingPubSub::initWithClient(std::weak_ptr<VODMessagingSubscriptionClient>(), nullptr);
  auto missing = run(*orphan, "/topics/a", Dictionary());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, kVODMessagingErrorCodePubSubClientNotSetup);
}

TEST_F(VODMessagingPubSubTest, WithoutCheckinATopicRequestFailsWith501AndSendsNothing) {
  auto instanceID = std::make_shared<testing::FakeInstanceID>();
  installInstanceID(instanceID);
  VODMessagingRegistrar registrar;
  std::optional<std::pair<VODMessagingTopicOperationResult, int64_t>> outcome;
  // Taken before the call and compared afterwards, so the check does not depend on the count being
  // zero at the start.
  size_t transfers = Http::activeTransferCount();
  registrar.updateSubscriptionToTopic("/topics/a", "t", Dictionary(), false,
                                      [&](VODMessagingTopicOperationResult result, OptionalError error) {
                                        outcome = std::make_pair(result, error ? error->code : 0);
                                      });
  // Checked without running any loop: the refusal has to reach the handler before the call
  // returns.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->first, kVODMessagingTopicOperationResultError);
  EXPECT_EQ(outcome->second, kVODMessagingErrorCodeNoCheckin);
  EXPECT_EQ(Http::activeTransferCount(), transfers);

  // A check-in cached later is picked up by the next request.
  {
    std::lock_guard lock(instanceID->mutex);
    instanceID->checkin = VODInstanceIDCheckinValues{"42", "7", "info", "digest", true};
  }
  EXPECT_TRUE(registrar.tryToLoadValidCheckinInfo());
  EXPECT_EQ(registrar.deviceAuthID(), "42");
}

// The topic endpoint with RCM_SERVER_ENDPOINT set for one scope (the endpoint is read once and kept,
// so it is forgotten on the way in and out).
class ScopedTopicEndpoint {
 public:
  // The member is initialised before the constructor's body runs, so the variable is already set
  // when the kept endpoint is forgotten, and the next read takes the new value.
  explicit ScopedTopicEndpoint(const char* value) : environment_("RCM_SERVER_ENDPOINT", value) {
    VODMessagingResetTopicEndpointForTesting();
  }
  // The body runs before environment_ is destroyed. That is enough as long as nothing reads the
  // endpoint in between: the next read happens after the variable has been restored.
  ~ScopedTopicEndpoint() { VODMessagingResetTopicEndpointForTesting(); }

 private:
  testing::ScopedEnvironment environment_;
};

TEST(VODMessagingTopicEndpointTest, OnlyAnHttpsOverrideIsTaken) {
  struct Case {
    // A null pointer leaves the variable unset. An empty value must give the same default
    // endpoint.
    const char* value;
    const char* endpoint;
  } cases[] = {
      {nullptr, "https://localhost/iid/register"},
      {"", "https://localhost/iid/register"},
      {"https://topics.localhost:8443/iid/register", "https://topics.localhost:8443/iid/register"},
      {"http://topics.localhost/iid/register", "https://localhost/iid/register"},
      {"file:///etc/passwd", "https://localhost/iid/register"},
      {"not a url", "https://localhost/iid/register"},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that each case forgets the endpoint read by the one before;
    // otherwise the first answer would be kept for the whole table.
    ScopedTopicEndpoint endpoint(c.value);
    EXPECT_EQ(VODMessagingTopicEndpoint(), c.endpoint) << (c.value ? c.value : "(unset)");
  }
}

} // namespace
} // namespace vod
