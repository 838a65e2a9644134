// The local backend's push socket driven byte by byte with a raw TLS client: framing faults close
// the connection, the login is checked against the check-in records, stream ids and
// acknowledgements are kept, downstream messages wait for confirmation and upstream ones are kept
// once. Bodies are made with the client's message classes, read back by the server's own.
#include "backend/push/PushSocketService.h"

#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/RunLoop.h"
#include "tests/backend/push/RawPushSocketClient.h"
#include "tests/support/WaitUntil.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::backend {
namespace {

using testing::pushSocketFrame;
using testing::RawPushSocketClient;

constexpr int64_t kDevice = 4000000000;
constexpr int64_t kSecret = 987654321987654321;
// A second and a third device, beside the first.
constexpr int64_t kOtherDevice = 4000000001;
constexpr int64_t kOtherSecret = 123456789123456789;
constexpr int64_t kThirdDevice = 4000000002;
constexpr int64_t kThirdSecret = 555555555555555555;
const std::string kVersion(1, '\x28');

DtalkLoginRequest loginFor(int64_t device, int64_t secret) {
  return VODMessagingConnection::loginRequestWithToken(std::to_string(secret), std::to_string(device),
                                                       "pushsocket.localhost", 1);
}

DtalkLoginRequest validLogin() {
  return loginFor(kDevice, kSecret);
}

class PushSocketServiceTest : public ::testing::Test {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<Backend>(options);
    ASSERT_FALSE(backend_->start());
    ASSERT_NO_FATAL_FAILURE(checkIn(kDevice, kSecret));
  }
  void TearDown() override {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Checks a new device in with the given id and secret.
  void checkIn(int64_t id, int64_t secret) {
    backend_->checkin().fixNextIds({{id, secret}});
    HttpRequest checkin;
    checkin.method = "POST";
    checkin.path = checkin.target = "/checkin";
    checkin.body = R"({"id":0,"security_token":0})";
    ASSERT_EQ(backend_->checkin().handle(checkin).status, 200);
  }
  // Stops the backend and starts it again on the same data folder, `beforeStart` (when given) run on
  // the new push socket first.
  void restart(const std::function<void(PushSocketService&)>& beforeStart = nullptr) {
    backend_->stop();
    BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<Backend>(options);
    if (beforeStart) beforeStart(backend_->pushSocket());
    ASSERT_FALSE(backend_->start());
  }

  std::unique_ptr<RawPushSocketClient> open() {
    auto client = std::make_unique<RawPushSocketClient>();
    EXPECT_TRUE(client->open(service().port(), backend_->caFile().string()));
    return client;
  }
  // Opens and logs in with `login`; answers the login response.
  DtalkLoginResponse login(RawPushSocketClient& client, const DtalkLoginRequest& login) {
    EXPECT_TRUE(client.write(kVersion + pushSocketFrame(2, login.SerializeAsString())));
    EXPECT_EQ(client.readVersion(), 40);
    DtalkLoginResponse response;
    std::optional<std::pair<int, std::string>> frame = client.readFrame();
    EXPECT_TRUE(frame && frame->first == 3 && response.ParseFromString(frame->second));
    return response;
  }
  // The next frame, parsed as `Message`, which its tag must name.
  template <typename Message> Message next(RawPushSocketClient& client, int tag) {
    Message message;
    std::optional<std::pair<int, std::string>> frame = client.readFrame();
    EXPECT_TRUE(frame);
    if (!frame) return message;
    EXPECT_EQ(frame->first, tag);
    EXPECT_TRUE(message.ParseFromString(frame->second));
    return message;
  }
  static std::vector<std::string> selectiveAckIds(const DtalkIqStanza& iq) {
    EXPECT_EQ(iq.extension().id(), kVODMessagingExtensionSelectiveAck);
    DtalkSelectiveAck ack;
    EXPECT_TRUE(ack.ParseFromString(iq.extension().data()));
    return {ack.id().begin(), ack.id().end()};
  }
  PushSocketService& service() { return backend_->pushSocket(); }
  // How many messages the device, the other and the third device are owed.
  std::vector<size_t> owedCounts() {
    return {service().pendingDownstream(kDevice).size(), service().pendingDownstream(kOtherDevice).size(),
            service().pendingDownstream(kThirdDevice).size()};
  }
  // Confirms what the server sent through its stream id `streamId` with a heartbeat ping, and reads
  // the ping's ack.
  void confirmThrough(RawPushSocketClient& client, int streamId) {
    DtalkHeartbeatPing ping;
    ping.set_last_stream_id_received(streamId);
    ASSERT_TRUE(client.write(pushSocketFrame(0, ping.SerializeAsString())));
    next<DtalkHeartbeatAck>(client, 1);
  }
  // Sends an upstream data message with persistent id `id` (and `size` bytes of app data) and reads
  // its selective ack.
  void sendUpstream(RawPushSocketClient& client, const std::string& id, size_t size = 0) {
    DtalkDataMessageStanza up;
    up.set_from("device");
    up.set_category("app");
    up.set_persistent_id(id);
    if (size > 0) {
      DtalkAppData* item = up.add_app_data();
      item->set_key("texto");
      item->set_value(std::string(size, 'x'));
    }
    ASSERT_TRUE(client.write(pushSocketFrame(8, up.SerializeAsString())));
    EXPECT_EQ(selectiveAckIds(next<DtalkIqStanza>(client, 7)), std::vector<std::string>{id});
  }
  // Signs the device in and reads the data messages it is owed (as many as the service says),
  // confirming none of them.
  std::vector<DtalkDataMessageStanza> receiveOwed(int64_t device, int64_t secret) {
    size_t owed = service().pendingDownstream(device).size();
    std::unique_ptr<RawPushSocketClient> client = open();
    EXPECT_FALSE(login(*client, loginFor(device, secret)).has_error());
    next<DtalkIqStanza>(*client, 7);
    std::vector<DtalkDataMessageStanza> received;
    for (size_t i = 0; i < owed; ++i) received.push_back(next<DtalkDataMessageStanza>(*client, 8));
    return received;
  }
  // Whether `data` is the notice that messages owed to its device were deleted.
  static bool isDeletedNotice(const DtalkDataMessageStanza& data) {
    return data.app_data_size() == 1 && data.app_data(0).key() == "message_type" &&
           data.app_data(0).value() == "deleted_messages";
  }
  // A message from an app's server to the device, `size` bytes of app data.
  static PushSocketDataMessage appMessage(const std::string& text, size_t size = 0) {
    PushSocketDataMessage message;
    message.from = "123456789012";
    message.category = "org.vod.tareas";
    message.appData = {{"texto", text + std::string(size, 'x')}};
    return message;
  }
  // The kept upstream messages' devices and persistent ids, oldest first.
  using Kept = std::vector<std::pair<int64_t, std::string>>;
  Kept kept() {
    Kept result;
    for (const PushSocketUpstreamMessage& message : service().upstreamMessages())
      result.emplace_back(message.deviceId, message.persistentId);
    return result;
  }

  std::filesystem::path root_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(PushSocketServiceTest, FramingFaultsAndAnythingBeforeTheLoginClose) {
  const std::string login = pushSocketFrame(2, validLogin().SerializeAsString());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"first byte not 40", "\x29" + login},
      {"a ping before the login", kVersion + pushSocketFrame(0, "")},
      {"a login that does not parse", kVersion + pushSocketFrame(2, "\x0a")},
      {"tag 128", kVersion + login + std::string("\x80\x00", 2)},
      {"length 2^31", kVersion + login + std::string("\x07\x80\x80\x80\x80\x08", 6)},
      {"body over 1 MiB", kVersion + login + std::string("\x08\x81\x80\x40", 4)},
      {"body that does not parse", kVersion + login + pushSocketFrame(8, "\xff")},
      {"required field missing", kVersion + login + pushSocketFrame(7, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawPushSocketClient> client = open();
    ASSERT_TRUE(client->write(c.bytes));
    EXPECT_TRUE(client->closedByServer());
  }
}

TEST_F(PushSocketServiceTest, TheLoginIsCheckedAgainstTheCheckinRecords) {
  struct Case {
    const char* name;
    std::function<void(DtalkLoginRequest&)> change;
  };
  const Case cases[] = {
      {"wrong secret", [](DtalkLoginRequest& l) { l.set_auth_token("123"); }},
      {"secret not a number", [](DtalkLoginRequest& l) { l.set_auth_token("secret"); }},
      {"unknown device",
       [](DtalkLoginRequest& l) {
         l.set_user("42");
         l.set_resource("42");
         l.set_device_id("device-2a");
       }},
      {"auth service 1",
       [](DtalkLoginRequest& l) { l.set_auth_service(DtalkLoginRequest::CLOUD_TO_DEVICE_MESSAGE); }},
      {"resource names another device", [](DtalkLoginRequest& l) { l.set_resource("42"); }},
      {"device id not the user's", [](DtalkLoginRequest& l) { l.set_device_id("device-2a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DtalkLoginRequest request = validLogin();
    c.change(request);
    std::unique_ptr<RawPushSocketClient> client = open();
    DtalkLoginResponse response = login(*client, request);
    EXPECT_TRUE(response.has_error());
    EXPECT_EQ(response.id(), "ios-2.0.3");
    // Not signed in: a ping goes unanswered (the connection stays until the client goes).
    ASSERT_TRUE(client->write(pushSocketFrame(0, DtalkHeartbeatPing().SerializeAsString())));
    service().sendToDevice(kDevice, "app", {});
    client->setReadTimeout(std::chrono::milliseconds(300));
    EXPECT_FALSE(client->readFrame());
  }
  std::vector<PushSocketLogin> logins = service().logins();
  ASSERT_EQ(logins.size(), std::size(cases));
  for (const PushSocketLogin& record : logins) EXPECT_FALSE(record.accepted);

  std::unique_ptr<RawPushSocketClient> client = open();
  DtalkLoginResponse accepted = login(*client, validLogin());
  EXPECT_FALSE(accepted.has_error());
  EXPECT_EQ(accepted.last_stream_id_received(), 1);
  EXPECT_GT(accepted.server_timestamp(), 0);
  // Then the upstream ids already kept (none), then what waited for the device, with stream ids.
  EXPECT_TRUE(selectiveAckIds(next<DtalkIqStanza>(*client, 7)).empty());
  EXPECT_EQ(next<DtalkDataMessageStanza>(*client, 8).category(), "app");
}

TEST_F(PushSocketServiceTest, AStreamAckAfterTenClientMessagesAndPingsAnswered) {
  std::unique_ptr<RawPushSocketClient> client = open();
  login(*client, validLogin());
  next<DtalkIqStanza>(*client, 7); // the selective ack of the login
  DtalkIqStanza streamAck = VODMessagingConnection::createStreamAck();
  // The selective ack reported the login (stream id 1); ten client messages later comes a report.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->write(pushSocketFrame(7, streamAck.SerializeAsString())));
  DtalkIqStanza report = next<DtalkIqStanza>(*client, 7);
  EXPECT_EQ(report.extension().id(), kVODMessagingExtensionStreamAck);
  EXPECT_EQ(report.last_stream_id_received(), 11);

  ASSERT_TRUE(client->write(pushSocketFrame(0, DtalkHeartbeatPing().SerializeAsString())));
  DtalkHeartbeatAck ack = next<DtalkHeartbeatAck>(*client, 1);
  EXPECT_EQ(ack.last_stream_id_received(), 12);
  EXPECT_EQ(service().pingsReceived(), 1u);
  EXPECT_EQ(service().streamAcksReceived(), 10u);
}

TEST_F(PushSocketServiceTest, DownstreamWaitsForConfirmationAndUpstreamIsKeptOnce) {
  std::string first = service().sendToDevice(kDevice, "app", {{"tarea", "7"}});
  {
    std::unique_ptr<RawPushSocketClient> client = open();
    login(*client, validLogin());                         // server stream id 1
    next<DtalkIqStanza>(*client, 7);                      // 2
    auto data = next<DtalkDataMessageStanza>(*client, 8); // 3
    EXPECT_EQ(data.persistent_id(), first);
    ASSERT_EQ(data.app_data_size(), 1);
    EXPECT_EQ(data.app_data(0).value(), "7");
    // Confirmed only up to stream id 2: the message stays.
    ASSERT_NO_FATAL_FAILURE(confirmThrough(*client, 2));
    EXPECT_EQ(service().pendingDownstream(kDevice), std::vector<std::string>{first});

    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(sendUpstream(*client, "9"));
    EXPECT_EQ(service().upstreamMessages().size(), 1u);
  }
  // Again after a new login; confirmed by stream id this time.
  std::unique_ptr<RawPushSocketClient> client = open();
  login(*client, validLogin());
  EXPECT_EQ(selectiveAckIds(next<DtalkIqStanza>(*client, 7)), std::vector<std::string>{"9"});
  EXPECT_EQ(next<DtalkDataMessageStanza>(*client, 8).persistent_id(), first);
  ASSERT_NO_FATAL_FAILURE(confirmThrough(*client, 3));
  EXPECT_TRUE(service().pendingDownstream(kDevice).empty());
}

// A device that sends upstream message after upstream message keeps only its most recent ones (in
// memory, in the store and in what its next login hears); past the total the oldest of any device's
// go; an id kept already is not kept twice, and a dropped one is kept again when resent.
TEST_F(PushSocketServiceTest, KeptUpstreamMessagesAreBoundedPerDeviceAndInTotal) {
  ASSERT_NO_FATAL_FAILURE(checkIn(kOtherDevice, kOtherSecret));
  service().setUpstreamLimits(4, size_t{1} << 20, 6, size_t{16} << 20);
  {
    std::unique_ptr<RawPushSocketClient> device = open();
    login(*device, validLogin());
    next<DtalkIqStanza>(*device, 7);
    for (int i = 0; i < 10; ++i) sendUpstream(*device, "a" + std::to_string(i));
    EXPECT_EQ(kept(), (Kept{{kDevice, "a6"}, {kDevice, "a7"}, {kDevice, "a8"}, {kDevice, "a9"}}));
    std::unique_ptr<RawPushSocketClient> other = open();
    login(*other, loginFor(kOtherDevice, kOtherSecret));
    next<DtalkIqStanza>(*other, 7);
    for (int i = 0; i < 3; ++i) sendUpstream(*other, "b" + std::to_string(i));
    sendUpstream(*device, "a9"); // kept already
  }
  const Kept expected{{kDevice, "a7"},      {kDevice, "a8"},      {kDevice, "a9"},
                      {kOtherDevice, "b0"}, {kOtherDevice, "b1"}, {kOtherDevice, "b2"}};
  EXPECT_EQ(kept(), expected);

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(kept(), expected);
  std::unique_ptr<RawPushSocketClient> device = open();
  login(*device, validLogin());
  EXPECT_EQ(selectiveAckIds(next<DtalkIqStanza>(*device, 7)), (std::vector<std::string>{"a7", "a8", "a9"}));
  sendUpstream(*device, "a0"); // dropped, so kept again
  Kept again = expected;
  again.emplace_back(kDevice, "a0");
  EXPECT_EQ(kept(), again);
}

// The same by size: past a device's bytes its oldest go, past the total bytes anyone's oldest go,
// and the newest message stays even when it alone is over both.
TEST_F(PushSocketServiceTest, KeptUpstreamMessagesAreBoundedInBytes) {
  ASSERT_NO_FATAL_FAILURE(checkIn(kOtherDevice, kOtherSecret));
  // Each message is a little over 1,000 bytes: two fit a device, three all of them.
  service().setUpstreamLimits(64, 2500, 64, 3500);
  std::unique_ptr<RawPushSocketClient> device = open();
  login(*device, validLogin());
  next<DtalkIqStanza>(*device, 7);
  std::unique_ptr<RawPushSocketClient> other = open();
  login(*other, loginFor(kOtherDevice, kOtherSecret));
  next<DtalkIqStanza>(*other, 7);
  for (int i = 0; i < 4; ++i) sendUpstream(*device, "a" + std::to_string(i), 1000);
  EXPECT_EQ(kept(), (Kept{{kDevice, "a2"}, {kDevice, "a3"}}));
  for (int i = 0; i < 2; ++i) sendUpstream(*other, "b" + std::to_string(i), 1000);
  EXPECT_EQ(kept(), (Kept{{kDevice, "a3"}, {kOtherDevice, "b0"}, {kOtherDevice, "b1"}}));
  sendUpstream(*device, "grande", 4000);
  EXPECT_EQ(kept(), (Kept{{kDevice, "grande"}}));
  device.reset();
  other.reset();
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(kept(), (Kept{{kDevice, "grande"}}));
}

// A device away while more than its bound is sent to it: at its login it hears one notice that
// messages were deleted (from the sender its token belongs to, for its app, as any other message)
// and the message that came after it, no more; then what is sent arrives as usual. The store holds
// the same.
TEST_F(PushSocketServiceTest, ADeviceAwayPastItsBoundGetsTheDeletedMessagesNoticeAndThenWhatFollows) {
  // The messages it misses: its app's server's, then a topic's, then instance identity's.
  service().sendDataMessage(kDevice, appMessage("0"));
  for (int i = 1; i < 99; ++i) {
    PushSocketDataMessage topic = appMessage(std::to_string(i));
    topic.from = "/topics/avisos";
    service().sendDataMessage(kDevice, topic);
  }
  PushSocketDataMessage command;
  command.from = "duzive.com/iid";
  command.category = "org.vod.tareas";
  command.appData = {{"CMD", "SYNC"}};
  command.fromTrustedServer = true;
  service().sendDataMessage(kDevice, command);
  ASSERT_EQ(service().pendingDownstream(kDevice).size(), 100u);
  std::string after = service().sendDataMessage(kDevice, appMessage("100"));
  std::vector<std::string> owed = service().pendingDownstream(kDevice);
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[1], after);

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(service().pendingDownstream(kDevice), owed);
  std::unique_ptr<RawPushSocketClient> client = open();
  ASSERT_FALSE(login(*client, validLogin()).has_error());
  next<DtalkIqStanza>(*client, 7);
  DtalkDataMessageStanza notice = next<DtalkDataMessageStanza>(*client, 8);
  EXPECT_TRUE(isDeletedNotice(notice));
  EXPECT_EQ(notice.persistent_id(), owed[0]);
  EXPECT_EQ(notice.from(), "123456789012");
  EXPECT_EQ(notice.category(), "org.vod.tareas");
  EXPECT_FALSE(notice.from_trusted_server());
  DtalkDataMessageStanza next100 = next<DtalkDataMessageStanza>(*client, 8);
  EXPECT_EQ(next100.persistent_id(), after);
  ASSERT_EQ(next100.app_data_size(), 1);
  EXPECT_EQ(next100.app_data(0).value(), "100");

  // Confirmed (by stream id), and what follows arrives at once.
  ASSERT_NO_FATAL_FAILURE(confirmThrough(*client, 4));
  EXPECT_TRUE(service().pendingDownstream(kDevice).empty());
  std::string later = service().sendDataMessage(kDevice, appMessage("101"));
  DtalkDataMessageStanza arrived = next<DtalkDataMessageStanza>(*client, 8);
  EXPECT_EQ(arrived.persistent_id(), later);
  EXPECT_FALSE(isDeletedNotice(arrived));
}

// Past the totals, the device owed the most messages has them replaced by a notice, until the totals
// hold; in memory, in the store, and again when a start loads more than its bounds allow.
TEST_F(PushSocketServiceTest, WhatAllDevicesAreOwedIsBoundedAndTheDeviceOwedTheMostGetsTheNotice) {
  ASSERT_NO_FATAL_FAILURE(checkIn(kOtherDevice, kOtherSecret));
  ASSERT_NO_FATAL_FAILURE(checkIn(kThirdDevice, kThirdSecret));

  service().setPendingLimits(50, 8, size_t{1} << 20);
  for (int i = 0; i < 4; ++i) service().sendDataMessage(kDevice, appMessage("a" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) service().sendDataMessage(kOtherDevice, appMessage("b" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) service().sendDataMessage(kThirdDevice, appMessage("c" + std::to_string(i)));
  EXPECT_EQ(owedCounts(), (std::vector<size_t>{1, 3, 2}));

  // Started with a smaller total: the device owed the most now is the one replaced.
  ASSERT_NO_FATAL_FAILURE(
      restart([](PushSocketService& socket) { socket.setPendingLimits(50, 4, 1 << 20); }));
  EXPECT_EQ(owedCounts(), (std::vector<size_t>{1, 1, 2}));
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(owedCounts(), (std::vector<size_t>{1, 1, 2}));
  for (auto [device, secret] : {std::pair{kDevice, kSecret}, std::pair{kOtherDevice, kOtherSecret}}) {
    std::vector<DtalkDataMessageStanza> received = receiveOwed(device, secret);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(isDeletedNotice(received[0]));
    EXPECT_EQ(received[0].from(), "123456789012");
  }
  std::vector<DtalkDataMessageStanza> third = receiveOwed(kThirdDevice, kThirdSecret);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].app_data(0).value(), "c0");
  EXPECT_EQ(third[1].app_data(0).value(), "c1");
}

// The same by bytes: past them the device owed the most gives way, and when each is owed a single
// message the largest that is no notice gives way too.
TEST_F(PushSocketServiceTest, WhatAllDevicesAreOwedIsBoundedInBytes) {
  ASSERT_NO_FATAL_FAILURE(checkIn(kOtherDevice, kOtherSecret));
  ASSERT_NO_FATAL_FAILURE(checkIn(kThirdDevice, kThirdSecret));
  // Each message a little over 1,000 bytes: three fit, four do not.
  service().setPendingLimits(50, 50, 3500);
  for (int i = 0; i < 3; ++i) service().sendDataMessage(kDevice, appMessage("a", 1000));
  service().sendDataMessage(kOtherDevice, appMessage("b", 1000));
  EXPECT_EQ(owedCounts(), (std::vector<size_t>{1, 1, 0}));
  service().sendDataMessage(kThirdDevice, appMessage("c", 3000));
  EXPECT_EQ(owedCounts(), (std::vector<size_t>{1, 1, 1}));
  ASSERT_NO_FATAL_FAILURE(restart());
  std::vector<DtalkDataMessageStanza> first = receiveOwed(kDevice, kSecret);
  std::vector<DtalkDataMessageStanza> other = receiveOwed(kOtherDevice, kOtherSecret);
  std::vector<DtalkDataMessageStanza> third = receiveOwed(kThirdDevice, kThirdSecret);
  ASSERT_EQ(first.size() + other.size() + third.size(), 3u);
  EXPECT_TRUE(isDeletedNotice(first[0]));
  EXPECT_EQ(other[0].app_data(0).value().size(), 1001u);
  EXPECT_TRUE(isDeletedNotice(third[0]));
}

TEST_F(PushSocketServiceTest, WhatIsOwedAndWhatWasKeptSurviveARestart) {
  std::string owed = service().sendToDevice(kDevice, "app", {{"tarea", "8"}});
  {
    std::unique_ptr<RawPushSocketClient> client = open();
    login(*client, validLogin());
    next<DtalkIqStanza>(*client, 7);
    next<DtalkDataMessageStanza>(*client, 8);
    DtalkDataMessageStanza up;
    up.set_from("device");
    up.set_category("app");
    up.set_persistent_id("11");
    ASSERT_TRUE(client->write(pushSocketFrame(8, up.SerializeAsString())));
    next<DtalkIqStanza>(*client, 7);
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(service().pendingDownstream(kDevice), std::vector<std::string>{owed});
  ASSERT_EQ(service().upstreamMessages().size(), 1u);

  std::unique_ptr<RawPushSocketClient> client = open();
  login(*client, validLogin());
  EXPECT_EQ(selectiveAckIds(next<DtalkIqStanza>(*client, 7)), std::vector<std::string>{"11"});
  DtalkDataMessageStanza again = next<DtalkDataMessageStanza>(*client, 8);
  EXPECT_EQ(again.persistent_id(), owed);
  ASSERT_EQ(again.app_data_size(), 1);
  EXPECT_EQ(again.app_data(0).value(), "8");
}

} // namespace
} // namespace vod::backend

namespace vod::backend {
namespace {

// How long a test waits for what must happen; reads give up after as long.
constexpr std::chrono::milliseconds kWait(10000);

// A plain TCP connection to the push socket that never sends a byte, not even a TLS hello.
class SilentConnection {
 public:
  explicit SilentConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{kWait.count() / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;
  ~SilentConnection() { ::close(fd_); }

  // True when the server ends the connection (not a read time-out).
  bool closedByServer() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
};

// Connections that do not finish TLS and sign in within the login time-out are closed by the
// service; a signed-in one stays.
TEST_F(PushSocketServiceTest, ConnectionsThatDoNotSignInInTimeAreClosed) {
  service().setLoginTimeout(std::chrono::milliseconds(300));
  std::unique_ptr<RawPushSocketClient> signedIn = open();
  login(*signedIn, validLogin());
  next<DtalkIqStanza>(*signedIn, 7);

  // Only TCP: nothing is sent, not even a TLS hello.
  SilentConnection plain(service().port());
  EXPECT_TRUE(plain.closedByServer()) << "the server did not close a connection without TLS";

  struct Case {
    const char* name;
    std::string bytes; // sent after the TLS handshake
  };
  DtalkLoginRequest refused = validLogin();
  refused.set_auth_token("123");
  const Case cases[] = {
      {"TLS, then silence", ""},
      {"the version byte only", kVersion},
      {"half a login frame", kVersion + pushSocketFrame(2, validLogin().SerializeAsString()).substr(0, 5)},
      {"a refused login", kVersion + pushSocketFrame(2, refused.SerializeAsString())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawPushSocketClient> client = open();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client->write(c.bytes));
    }
    EXPECT_TRUE(client->closedByServer());
  }

  // Long past the time-out, the signed-in connection still answers.
  ASSERT_TRUE(signedIn->write(pushSocketFrame(0, DtalkHeartbeatPing().SerializeAsString())));
  EXPECT_EQ(next<DtalkHeartbeatAck>(*signedIn, 1).last_stream_id_received(), 2);
}

// The connections one device, and everyone together, may hold open; and a signed-in connection
// that falls silent is pinged, then closed.
TEST_F(PushSocketServiceTest, ConnectionsAreBoundedPerDeviceAndInTotalAndSilentOnesEnd) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a newer login of the device closes the older connection",
       [this] {
         service().setConnectionLimits(16, 1, std::chrono::minutes(5));
         std::unique_ptr<RawPushSocketClient> first = open();
         login(*first, validLogin());
         next<DtalkIqStanza>(*first, 7);
         std::unique_ptr<RawPushSocketClient> second = open();
         login(*second, validLogin());
         next<DtalkIqStanza>(*second, 7);
         EXPECT_TRUE(vod::testing::waitUntil([this] { return service().openConnections() == 1; }, kWait));
         EXPECT_TRUE(first->closedByServer());
         ASSERT_TRUE(second->write(pushSocketFrame(0, DtalkHeartbeatPing().SerializeAsString())));
         next<DtalkHeartbeatAck>(*second, 1);
       }},
      {"past the total of signed-in connections, a new connection is closed at once",
       [this] {
         service().setConnectionLimits(3, 3, std::chrono::minutes(5));
         std::vector<std::unique_ptr<RawPushSocketClient>> held;
         for (int i = 0; i < 3; ++i) {
           held.push_back(open());
           login(*held.back(), validLogin());
           next<DtalkIqStanza>(*held.back(), 7);
         }
         auto refused = std::make_unique<RawPushSocketClient>();
         EXPECT_FALSE(refused->open(service().port(), backend_->caFile().string()));
         held.clear();
         ASSERT_TRUE(vod::testing::waitUntil([this] { return service().openConnections() == 0; }, kWait));
         std::unique_ptr<RawPushSocketClient> later = open();
         login(*later, validLogin());
       }},
      {"silent connections give way to a device that signs in",
       [this] {
         service().setConnectionLimits(3, 1, std::chrono::minutes(5));
         std::vector<std::unique_ptr<SilentConnection>> tcpOnly;
         for (int i = 0; i < 2; ++i) tcpOnly.push_back(std::make_unique<SilentConnection>(service().port()));
         std::unique_ptr<RawPushSocketClient> tlsOnly = open();
         ASSERT_TRUE(vod::testing::waitUntil([this] { return service().openConnections() == 3; }, kWait));
         // Full of connections that have not signed in: the oldest goes, the device signs in.
         std::unique_ptr<RawPushSocketClient> device = open();
         EXPECT_FALSE(login(*device, validLogin()).has_error());
         next<DtalkIqStanza>(*device, 7);
         EXPECT_TRUE(tcpOnly[0]->closedByServer());
         // More silent ones take the places of the others that have not signed in, never the device's.
         std::vector<std::unique_ptr<SilentConnection>> later;
         for (int i = 0; i < 2; ++i) later.push_back(std::make_unique<SilentConnection>(service().port()));
         EXPECT_TRUE(tcpOnly[1]->closedByServer());
         EXPECT_TRUE(tlsOnly->closedByServer());
         ASSERT_TRUE(device->write(pushSocketFrame(0, DtalkHeartbeatPing().SerializeAsString())));
         next<DtalkHeartbeatAck>(*device, 1);
       }},
      {"a silent signed-in connection is pinged, then closed; one that answers stays",
       [this] {
         // An idle time long enough for the answering client to read each ping and answer in time
         // on a loaded machine.
         service().setConnectionLimits(16, 2, std::chrono::seconds(2));
         std::unique_ptr<RawPushSocketClient> silent = open();
         login(*silent, validLogin());
         next<DtalkIqStanza>(*silent, 7);
         std::unique_ptr<RawPushSocketClient> answering = open();
         login(*answering, validLogin());
         next<DtalkIqStanza>(*answering, 7);
         for (int i = 0; i < 3; ++i) {
           next<DtalkHeartbeatPing>(*answering, 0);
           ASSERT_TRUE(answering->write(pushSocketFrame(1, DtalkHeartbeatAck().SerializeAsString())));
         }
         next<DtalkHeartbeatPing>(*silent, 0);
         EXPECT_TRUE(vod::testing::waitUntil([this] { return service().openConnections() == 1; }, kWait));
         EXPECT_TRUE(silent->closedByServer());
         next<DtalkHeartbeatPing>(*answering, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    ASSERT_TRUE(vod::testing::waitUntil([this] { return service().openConnections() == 0; }, kWait));
  }
}

// A signed-in device that keeps pinging but never reads the answers is closed once they pass its
// connection's bound on unwritten bytes, while a device beside it that reads gets each of its
// messages; what was sent to the closed one meanwhile reaches it at its next login.
TEST_F(PushSocketServiceTest, ADeviceThatNeverReadsIsClosedAndGetsWhatItIsOwedAtItsNextLogin) {
  ::signal(SIGPIPE, SIG_IGN); // writing to the closed connection must fail, not end the test
  ASSERT_NO_FATAL_FAILURE(checkIn(kOtherDevice, kOtherSecret));

  std::unique_ptr<RawPushSocketClient> silent = open();
  ASSERT_FALSE(login(*silent, validLogin()).has_error());
  next<DtalkIqStanza>(*silent, 7);
  std::unique_ptr<RawPushSocketClient> reader = open();
  ASSERT_FALSE(login(*reader, loginFor(kOtherDevice, kOtherSecret)).has_error());
  next<DtalkIqStanza>(*reader, 7);

  // Empty heartbeat pings, each answered with an ack the device never reads: in all far more than
  // the sockets' buffers and the bound hold together.
  std::string pings;
  for (int i = 0; i < 8192; ++i) pings += pushSocketFrame(0, "");
  std::vector<std::string> owed;
  for (int round = 0; round < 256 && service().openConnections() == 2; ++round) {
    if (!silent->write(pings)) break; // closed by the service
    if (round % 16 != 0) continue;
    owed.push_back(service().sendToDevice(kDevice, "app", {{"ronda", std::to_string(round)}}));
    std::string id = service().sendToDevice(kOtherDevice, "app", {{"ronda", std::to_string(round)}});
    EXPECT_EQ(next<DtalkDataMessageStanza>(*reader, 8).persistent_id(), id);
  }
  ASSERT_TRUE(vod::testing::waitUntil([this] { return service().openConnections() == 1; }, kWait))
      << "the connection that never reads is still open";
  ASSERT_FALSE(owed.empty());
  EXPECT_EQ(service().pendingDownstream(kDevice), owed);
  std::string last = service().sendToDevice(kOtherDevice, "app", {{"ronda", "fin"}});
  EXPECT_EQ(next<DtalkDataMessageStanza>(*reader, 8).persistent_id(), last);

  std::unique_ptr<RawPushSocketClient> again = open();
  ASSERT_FALSE(login(*again, validLogin()).has_error());
  next<DtalkIqStanza>(*again, 7);
  std::vector<std::string> delivered;
  while (delivered.size() < owed.size()) {
    DtalkDataMessageStanza data = next<DtalkDataMessageStanza>(*again, 8);
    if (data.persistent_id().empty()) break;
    delivered.push_back(data.persistent_id());
  }
  EXPECT_EQ(delivered, owed);
}

} // namespace
} // namespace vod::backend
