// The data message manager with a scripted client and the real reliable queue: the upstream limits
// and codes, persistent messages kept until acknowledged and resent, delays; downstream parsing,
// the filtered keys, deleted messages and the instance-identity road.
#include "messaging/VODMessagingDataMessageManager.h"

#include "messaging/VODMessaging.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/VODMessagingSyncMessageManager.h"
#include "messaging/base/VODMessagingLogger.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/threads/Clock.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/messaging/MessagingTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::pumpUntil;

// Plays the connection. It keeps copies of what the manager hands over, so a test can inspect a
// stanza after the original is gone.
class FakeClient : public VODMessagingDataMessageClient {
 public:
  bool isConnectionActive() const override { return active; }
  void sendMessage(DtalkMessage& message) override {
    // The cast is unchecked and valid only because these tests send nothing but data message
    // stanzas. Another message type would need a checked conversion here.
    sent.push_back(static_cast<DtalkDataMessageStanza&>(message));
  }
  void sendOnConnectOrDrop(std::unique_ptr<DtalkMessage> message) override {
    onConnect.push_back(static_cast<DtalkDataMessageStanza&>(*message));
  }
  void retryConnectionImmediately(bool) override { ++retries; }
  // Tests clear this to act out a lost connection.
  bool active = true;
  std::vector<DtalkDataMessageStanza> sent, onConnect;
  int retries = 0;
};

// Records each kind of callback in its own list, so the order within one kind can be checked but
// not the order between kinds.
class RecordingManagerDelegate : public VODMessagingDataMessageManagerDelegate {
 public:
  void didReceiveMessage(const Dictionary& message, const std::string& identifier) override {
    received.emplace_back(message, identifier);
  }
  void willSendDataMessageWithID(const std::string& messageID, OptionalError error) override {
    willSend.emplace_back(messageID, error ? error->code : 0);
  }
  void didSendDataMessageWithID(const std::string& messageID) override { didSend.push_back(messageID); }
  void didDeleteMessagesOnServer() override { ++deleted; }
  std::vector<std::pair<Dictionary, std::string>> received;
  std::vector<std::pair<std::string, int64_t>> willSend; // id, error code (0: none)
  std::vector<std::string> didSend;
  int deleted = 0;
};

// Timers that never fire by themselves: the test reads what was asked.
class HeldDelayedCalls : public VODMessagingDelayedCalls {
 public:
  // The callback is dropped, not stored. In these tests a delayed message can leave the queue only
  // when the manager itself flushes it.
  void perform(const std::string&, std::chrono::nanoseconds delay, std::function<void()>) override {
    delays.push_back(delay);
  }
  void cancel(const std::string&) override { ++cancels; }
  std::vector<std::chrono::nanoseconds> delays;
  int cancels = 0;
};

// Joins a real message store to a fake client, delegate and timer source. Tests drive the manager
// directly and read the results from the fakes and from the store's row count.
class VODMessagingDataMessageManagerTest : public testing::SandboxTest {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  void SetUp() override {
    SandboxTest::SetUp();
    rmq_ = std::make_shared<VODMessagingRmqManager>("rmq2");
    rmq_->loadRmqId();
    make();
  }
  void TearDown() override {
    // The manager is released before the store it was given, and both go before the base class
    // takes the sandbox down.
    manager_.reset();
    rmq_.reset();
    SandboxTest::TearDown();
  }
  // Builds a manager on the current store, client and delegate. A second call acts as a restart:
  // stored rows remain, while what the old manager held in memory is gone.
  void make() {
    VODMessagingDataMessageManager::Environment environment;
    environment.iidSender = "duzive.com/iid";
    environment.socketHost = "pushsocket.localhost";
    environment.category = "org.vod.tareas";
    // Reads the field at each call, so a test can switch the network off after the manager has
    // been built.
    environment.isNetworkAvailable = [this] { return network_; };
    environment.delayedCalls = delayedCalls_;
    manager_ = std::make_shared<VODMessagingDataMessageManager>(
        delegate_, client_, rmq_, std::weak_ptr<VODMessagingSyncMessageManager>(), environment);
    manager_->refreshDelayedMessages();
    // Logs the manager in. With empty values, sends are refused with
    // kVODMessagingErrorCodeMissingSecret.
    manager_->setDeviceAuthID("42", "7");
  }
  // Builds an upstream message as the app would. Without `ttl` or `id` the key is left out
  // altogether, which differs from sending zero or an empty string: an absent time to live makes
  // the message non-persistent.
  static Dictionary upstream(Dictionary data, std::optional<Value> ttl, int delay = 0,
                             std::string to = "server", std::optional<std::string> id = "m1") {
    Dictionary message{
        {"duzive.to", Value(to)}, {"duzive.delay", Value(delay)}, {"duzive.data", Value(data)}};
    if (id) message.set("duzive.msg_id", Value(*id));
    if (ttl) message.set("duzive.ttl", *ttl);
    return message;
  }
  // Counts by scanning the store, so it sees the rows themselves and not the manager's own view of
  // them.
  size_t storedRows() {
    size_t rows = 0;
    rmq_->scanWithRmqMessageHandler([&](int64_t, int32_t, const std::string&) { ++rows; }, nullptr);
    return rows;
  }

  std::shared_ptr<VODMessagingRmqManager> rmq_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<RecordingManagerDelegate> delegate_ = std::make_shared<RecordingManagerDelegate>();
  std::shared_ptr<HeldDelayedCalls> delayedCalls_ = std::make_shared<HeldDelayedCalls>();
  std::shared_ptr<VODMessagingDataMessageManager> manager_;
  bool network_ = true;
};

// A time to live outside the range, too large or negative, becomes 86400 seconds, which is one
// day. A message with a time to live gets a row in the store; one without is sent with 0 and
// leaves none.
TEST_F(VODMessagingDataMessageManagerTest, UpstreamTimeToLiveRecipientAndLogin) {
  struct Case {
    const char* name;
    std::optional<Value> ttl;
    int32_t sentTTL;
    size_t rows;
  } cases[] = {
      {"above the largest", Value(100000), 86400, 1},
      {"negative", Value(-5), 86400, 1},
      {"in range", Value(60), 60, 1},
      {"absent", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty database; otherwise storedRows() would also count the rows of
    // the cases before it.
    VODMessagingRmqManager::removeDatabaseWithName("rmq2");
    rmq_ = std::make_shared<VODMessagingRmqManager>("rmq2");
    rmq_->loadRmqId();
    client_->sent.clear();
    make();
    manager_->sendDataMessageStanza(upstream({{"a", Value("1")}}, c.ttl));
    ASSERT_EQ(client_->sent.size(), 1u);
    EXPECT_EQ(client_->sent[0].ttl(), c.sentTTL);
    EXPECT_EQ(client_->sent[0].category(), "org.vod.tareas");
    EXPECT_EQ(storedRows(), c.rows);
  }
  // The comparison below is exact, so anything recorded during the loop has to go first.
  delegate_->willSend.clear();
  // The two refusals are kept apart: here the login is valid and the recipient is empty, and in
  // the next send the recipient is valid and the login is gone.
  manager_->sendDataMessageStanza(upstream({}, Value(10), 0, ""));
  manager_->setDeviceAuthID("", "");
  manager_->sendDataMessageStanza(upstream({}, Value(10)));
  EXPECT_EQ(delegate_->willSend,
            (std::vector<std::pair<std::string, int64_t>>{{"m1", kVODMessagingErrorCodeMissingTo},
                                                          {"m1", kVODMessagingErrorCodeMissingSecret}}));
}

TEST_F(VODMessagingDataMessageManagerTest, TheSizeLimitCountsUtf16UnitsAndRawDataBytes) {
  // Returns 0 if the message reached the client, otherwise the first error code the delegate was
  // given. Both records are cleared first so that each call judges its own message.
  auto sizeOf = [&](Dictionary data) {
    delegate_->willSend.clear();
    client_->sent.clear();
    manager_->sendDataMessageStanza(upstream(std::move(data), std::nullopt));
    return client_->sent.size() == 1 ? 0 : delegate_->willSend.at(0).second;
  };
  // "k" (1) + 4095 units; "é" is one unit (two bytes), "😀" two units (four bytes).
  EXPECT_EQ(sizeOf({{"k", Value(std::string(4092, 'x') + "é😀")}}), 0);
  // The message before this one comes to 1 + 4092 + 1 + 2 = 4096 units, the most allowed; here one
  // more "x" makes 4097. As UTF-8 the accepted one is 4099 bytes, so counting bytes would wrongly
  // refuse it.
  EXPECT_EQ(sizeOf({{"k", Value(std::string(4093, 'x') + "é😀")}}), kVODMessagingErrorCodeSizeExceeded);
  // Raw data counts by its bytes and its key is left out: 4000 + 1 for "n" + 95 is exactly 4096.
  // The seven letters of "rawData" would already put it over the limit.
  EXPECT_EQ(sizeOf({{"rawData", Value(Bytes(4000, 1))}, {"n", Value(std::string(95, 'x'))}}), 0);
  EXPECT_EQ(sizeOf({{"rawData", Value(Bytes(4000, 1))}, {"n", Value(std::string(96, 'x'))}}),
            kVODMessagingErrorCodeSizeExceeded);
}

TEST_F(VODMessagingDataMessageManagerTest, DelaysAreCappedAndTheEleventhFlushesTheQueue) {
  // The queue's time-out counts from whole seconds: a second ticking between the message's due time
  // and its wait would shorten the wait it reports.
  ScopedFakeClock clock(1'700'000'000.0);
  // Ten messages fit in the queue without anything being sent. Each asks for 7200 seconds, twice
  // the largest delay.
  for (int i = 0; i < 10; ++i)
    manager_->sendDataMessageStanza(upstream({{"i", Value(i)}}, std::nullopt, 7200));
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_EQ(manager_->delayedMessagesQueue()->messageCount(), 10u);
  ASSERT_FALSE(delayedCalls_->delays.empty());
  EXPECT_EQ(delayedCalls_->delays.front(), std::chrono::seconds(3600));
  // The eleventh does not fit, so the ten waiting messages are sent first and this one follows.
  // The order of sending stays the order in which they were queued.
  manager_->sendDataMessageStanza(upstream({{"i", Value(10)}}, std::nullopt, 7200));
  ASSERT_EQ(client_->sent.size(), 11u);
  // The cap shows in the stanza as well as in the timer, so the server is told 3600 and not the
  // 7200 asked for.
  EXPECT_EQ(client_->sent[0].max_delay(), 3600);
  EXPECT_EQ(client_->sent[10].app_data(0).value(), "10");
  EXPECT_EQ(manager_->delayedMessagesQueue()->messageCount(), 0u);
}

// Follows one stored message from an offline send, through a restart and a resend, to its expiry.
TEST_F(VODMessagingDataMessageManagerTest, APersistentMessageOfflineIsReportedKeptAndResentUntilItExpires) {
  ScopedFakeClock clock(1'700'000'000.0);
  // Both are switched off: the first is what the environment reports and the second is the
  // client's own connection state.
  network_ = false;
  client_->active = false;
  manager_->sendDataMessageStanza(upstream({{"a", Value("1")}}, Value(100)));
  // Code 0 means the app is told of no error although nothing has been sent, because the message
  // is safe in the store for a later connection.
  EXPECT_EQ(delegate_->willSend, (std::vector<std::pair<std::string, int64_t>>{{"m1", 0}}));
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_EQ(storedRows(), 1u);
  // A non-persistent message offline fails with code 4.
  manager_->sendDataMessageStanza(upstream({{"a", Value("1")}}, std::nullopt, 0, "server", "m2"));
  EXPECT_EQ(delegate_->willSend.back(), std::make_pair(std::string("m2"), kVODMessagingErrorCodeNetwork));

  // A restart: the row is resent with the next connection.
  make();
  // The manager only hands back the messages; the caller sends them and then reports each one
  // through didSendDataMessageStanza().
  std::vector<std::unique_ptr<DtalkMessage>> resend = manager_->messagesToResend();
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(static_cast<DtalkDataMessageStanza&>(*resend[0]).id(), "m1");
  // Being sent does not remove the row. The same message is still found below and expires there,
  // so it would have been resent had its time not run out.
  manager_->didSendDataMessageStanza(static_cast<DtalkDataMessageStanza&>(*resend[0]));
  EXPECT_EQ(delegate_->didSend, std::vector<std::string>{"m1"});

  // Past its time to live it fails with 1001 and its row goes.
  clock->advance(std::chrono::seconds(101));
  // The message has 100 seconds to live and the clock has moved on by 101. This call does the
  // expiry itself: it returns nothing, reports the error and deletes the row.
  EXPECT_TRUE(manager_->messagesToResend().empty());
  EXPECT_EQ(delegate_->willSend.back(),
            std::make_pair(std::string("m1"), kVODMessagingErrorCodeServiceNotAvailable));
  EXPECT_EQ(storedRows(), 0u);
}

TEST_F(VODMessagingDataMessageManagerTest, AStoredRowThatNoLongerParsesIsSkipped) {
  // The row is written straight to the store, past the manager, to get a body that cannot be
  // parsed. Such a row must not stop the resend or come back as a message.
  ASSERT_TRUE(rmq_->rmq2Store().saveMessageWithRmqId(5, 8, "\xff\xff\xff", nullptr));
  EXPECT_TRUE(manager_->messagesToResend().empty());
}

// Builds a stanza as if it came from the server. The default category equals the one given to the
// manager, so a test changes only the part it wants refused.
DtalkDataMessageStanza downstream(std::vector<std::pair<std::string, std::string>> data,
                                  std::string from = "server", std::string category = "org.vod.tareas") {
  DtalkDataMessageStanza stanza;
  stanza.set_from(from);
  stanza.set_category(category);
  // The manager passes this on as the identifier in didReceiveMessage().
  stanza.set_persistent_id("p1");
  for (auto& [key, value] : data) {
    DtalkAppData* entry = stanza.add_app_data();
    entry->set_key(key);
    entry->set_value(value);
  }
  return stanza;
}

TEST_F(VODMessagingDataMessageManagerTest, DownstreamMessagesReachTheAppWithoutInternalKeys) {
  // Parsing and delivery are two steps: processPacket() returns a dictionary and
  // didReceiveParsedMessage() passes it to the delegate. "dcm.notification.title" becomes "title"
  // inside a nested "notification", and "Duzive.x" is dropped despite its capital letter.
  Dictionary parsed =
      manager_->processPacket(downstream({{"a", "1"}, {"dcm.notification.title", "T"}, {"Duzive.x", "y"}}));
  manager_->didReceiveParsedMessage(parsed);
  ASSERT_EQ(delegate_->received.size(), 1u);
  EXPECT_EQ(delegate_->received[0].first,
            (Dictionary{{"from", Value("server")},
                        {"a", Value("1")},
                        {"notification", Value(Dictionary{{"title", Value("T")}})}}));
  EXPECT_EQ(delegate_->received[0].second, "p1");

  // This message type goes to its own callback, so the count of received messages stays at one.
  manager_->didReceiveParsedMessage(
      manager_->processPacket(downstream({{"message_type", "deleted_messages"}})));
  EXPECT_EQ(delegate_->deleted, 1);
  EXPECT_EQ(delegate_->received.size(), 1u);
  // Either mark is enough for refusal: the category "com.duzive.dcm", or a sender equal to the
  // socket host given in make(). An empty dictionary means there is nothing to deliver.
  for (const auto& stanza : {downstream({{"a", "1"}}, "server", "com.duzive.dcm"),
                             downstream({{"a", "1"}}, "pushsocket.localhost")}) {
    EXPECT_TRUE(manager_->processPacket(stanza).empty());
  }
}

TEST_F(VODMessagingDataMessageManagerTest, OnlyTheServersOwnIIDCommandsReachInstanceIdentity) {
  std::vector<Value> commands;
  // `commands` is read right after processPacket() without pumping the loop, so the notification
  // has to be posted and handled within that call.
  auto token = NotificationCenter::defaultCenter().addObserver(
      kVODMessagingIIDCommandNotification, nullptr, nullptr, [&](const Notification& n) {
        if (const Value* object = n.userInfo.find("object")) commands.push_back(*object);
      });
  // The sender name matches the iidSender set in make(), but the stanza lacks the trusted-server
  // flag, so the name by itself must not be enough.
  DtalkDataMessageStanza untrusted = downstream({{"CMD", "SYNC"}}, "duzive.com/iid");
  EXPECT_TRUE(manager_->processPacket(untrusted).empty());
  EXPECT_TRUE(commands.empty());
  // A copy with just the flag changed, so nothing else can explain the different outcome.
  DtalkDataMessageStanza trusted = untrusted;
  trusted.set_from_trusted_server(true);
  // The result is empty here too, since the command is not meant for the app. Only the
  // notification tells an accepted command from a refused one.
  EXPECT_TRUE(manager_->processPacket(trusted).empty());
  // Removed before the fatal assert: leaving the test early would keep an observer that refers to
  // the local `commands`.
  NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], Value(Dictionary{{"CMD", Value("SYNC")}}));
}

// Uses the messaging fixture because this test goes through the shared facade instead of a manager
// built by hand.
class VODMessagingSendTest : public testing::MessagingTest {};

TEST_F(VODMessagingSendTest, AMessageSentBeforeLoginIsReportedAsASendErrorWith501) {
  std::vector<std::pair<std::string, Value>> errors;
  auto token = NotificationCenter::defaultCenter().addObserver(
      kVODMessagingSendErrorNotification, nullptr, nullptr, [&](const Notification& n) {
        errors.emplace_back(n.userInfo.find("messageID")->asString(), *n.userInfo.find("error"));
      });
  auto messaging = VODMessaging::messaging();
  // No instance identity component is registered in this test, so the facade has no login to send
  // with.
  messaging->sendMessage(Dictionary{{"a", Value("1")}}, "server", "up-1", 60);
  // The error arrives later through the main loop, so the loop is pumped until the observer has
  // seen it.
  EXPECT_TRUE(pumpUntil([&] { return !errors.empty(); }, kMainWait));
  NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "up-1");
  // The notification carries the error as a plain Value, which has to be turned back into an Error
  // before its domain and code can be checked.
  OptionalError error = Error::fromValue(errors[0].second);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kVODMessagingErrorDomain);
  EXPECT_EQ(error->code, kVODMessagingErrorCodeMissingSecret);
}

} // namespace
} // namespace vod
