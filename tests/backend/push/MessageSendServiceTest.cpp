// "POST /send" and "POST /iid-command" over verified TLS: what a caller may not say is refused and
// queues nothing; what the service says itself (sender, app, persistent id, the server's mark)
// reaches the device as the raw push socket client reads it; a topic reaches its subscribers only.
#include "backend/push/MessageSendService.h"

#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "backend/devices/RegistrationService.h"
#include "backend/devices/TopicService.h"
#include "backend/push/PushGateway.h"
#include "backend/push/PushSocketService.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "tests/backend/TestClient.h"
#include "tests/backend/push/RawPushSocketClient.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::backend {
namespace {

using vod::testing::pushSocketFrame;
using vod::testing::RawPushSocketClient;

// Shared by the three devices, so readOnDevice and subscribe need only be told which device is
// meant.
constexpr int64_t kSecret = 987654321987654321;
// The order matters: SetUp fills tokens_ in the same order, and the tests pair the two arrays by
// index.
constexpr int64_t kDevices[] = {4000000001, 4000000002, 4000000003};
constexpr const char* kApp = "org.vod.tareas";
constexpr const char* kSender = "123456789012";

// Runs a whole backend on a temporary folder, with three devices checked in and a token for each.
// Tests send over real HTTPS, then look at the result from inside, through pendingDownstream, or
// from outside, by signing in as the device.
class MessageSendServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<Backend>(options);
    // What start() returns is true only when it failed.
    ASSERT_FALSE(backend_->start());
    std::vector<std::pair<int64_t, int64_t>> ids;
    for (int64_t device : kDevices) ids.emplace_back(device, kSecret);
    // The check-in body below names no device (its id is 0), so the ids are lined up first and
    // each request takes the next one. Without this the devices would not have the ids in
    // kDevices.
    backend_->checkin().fixNextIds(ids);
    for (int64_t device : kDevices) {
      HttpRequest checkin;
      checkin.method = "POST";
      checkin.path = checkin.target = "/checkin";
      checkin.body = R"({"id":0,"security_token":0})";
      ASSERT_EQ(backend_->checkin().handle(checkin).status, 200);
      tokens_.push_back(backend_->registration().issueTokenForTesting(device, kApp, kSender));
    }
  }
  // The backend goes first because its data folder lies under root_. An error while removing the
  // folder is dropped and does not fail the test.
  void TearDown() override {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // An empty key leaves the Authorization header out altogether, which lets a test tell a missing
  // key from a wrong one. The certificate is checked against the backend's own CA and the name
  // localhost.
  std::optional<testing::ClientResponse> post(const std::string& path, const std::string& body,
                                              const std::string& key) {
    testing::TlsSettings tls{backend_->caFile().string(), "localhost"};
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!key.empty()) headers.push_back("Authorization: key=" + key);
    return testing::request(backend_->httpsPort(), &tls, "POST", path, body, headers);
  }
  // Adds the right server key, for tests in which the key is not the question.
  std::optional<testing::ClientResponse> post(const std::string& path, const Dictionary& body) {
    return post(path, writeJson(Value(body)).value(), backend_->pushGateway().serverKey());
  }
  // A device of kDevices signed in on the push socket; the next data message it reads.
  DtalkDataMessageStanza readOnDevice(int64_t device) {
    // A message must already be waiting for the device, or the read finds none. Nothing is
    // confirmed here, so the message stays owed and a second call for the same device would read
    // it again.
    RawPushSocketClient client;
    EXPECT_TRUE(client.open(backend_->pushSocket().port(), backend_->caFile().string()));
    DtalkLoginRequest login = VODMessagingConnection::loginRequestWithToken(
        std::to_string(kSecret), std::to_string(device), "pushsocket.localhost", 1);
    // 0x28 is 40, the version the server answers with below. The version byte comes before the
    // login frame, whose tag is 2.
    EXPECT_TRUE(client.write(std::string(1, '\x28') + pushSocketFrame(2, login.SerializeAsString())));
    EXPECT_EQ(client.readVersion(), 40);
    DtalkDataMessageStanza stanza;
    // The login response and a selective ack come before the first data message, so frames are
    // skipped until tag 8.
    std::optional<std::string> body = client.readUntilTag(8);
    EXPECT_TRUE(body && stanza.ParseFromString(*body));
    return stanza;
  }
  // Subscribes the device's token by calling the topic service directly. The ASSERT at the end
  // leaves only this helper, so after a failure the test itself goes on.
  void subscribe(size_t index, const std::string& topic) {
    HttpRequest request;
    request.method = "POST";
    request.path = request.target = "/iid/register";
    request.headers = {
        {"Authorization", "DeviceLogin " + std::to_string(kDevices[index]) + ":" + std::to_string(kSecret)},
        {"app", kApp}};
    // The values go into the form body unescaped, so a topic holding "&" or "=" would not arrive
    // whole.
    request.body = "device=" + std::to_string(kDevices[index]) + "&app=" + kApp +
                   "&sender=" + tokens_[index] + "&X-dcm.topic=" + topic;
    ASSERT_EQ(backend_->topics().handle(request).status, 200);
  }
  // Turns whatever the field holds into text, so a number can be compared as well: 2 recipients
  // read as "2". A body that is no object, or a missing field, gives a text in parentheses that
  // shows up in the failed comparison.
  static std::string field(const testing::ClientResponse& response, const char* name) {
    Result<Value> body = parseJson(response.body);
    if (!body.ok() || !body.value().isDictionary()) return "(not an object)";
    const Value* value = body.value().asDictionary().find(name);
    return value ? (value->isString() ? value->asString() : value->description()) : "(missing)";
  }

  std::filesystem::path root_;
  // Held by pointer so that TearDown can end the backend before its folder is removed.
  std::unique_ptr<Backend> backend_;
  // tokens_[i] belongs to kDevices[i], issued for kApp and kSender.
  std::vector<std::string> tokens_;
};

TEST_F(MessageSendServiceTest, WhatACallerMayNotSayIsRefusedAndQueuesNothing) {
  const std::string key = backend_->pushGateway().serverKey();
  const std::string to = tokens_[0];
  // With its one-letter key "k" this makes 4,097 bytes, one more than the largest message accepted
  // at the end of this test.
  const std::string bigValue(4096, 'x');
  struct Case {
    const char* path;
    std::string body;
    std::string key;
    int status;
    const char* error;
  };
  // The bodies are written as text because some, such as "[1]", are not an object the Dictionary
  // overload of post could build. Each row carries its own key: the first three have none, the
  // right one with a letter too many, and a wrong one. The rest use the right key, so they are
  // refused for what they say.
  const Case cases[] = {
      {"/send", R"({"to":")" + to + R"(","data":{"a":"1"}})", "", 401, "Unauthorized"},
      {"/send", R"({"to":")" + to + R"(","data":{"a":"1"}})", key + "x", 401, "Unauthorized"},
      {"/iid-command", R"({"to":")" + to + R"(","CMD":"SYNC"})", "wrong", 401, "Unauthorized"},
      {"/send", "[1]", key, 400, "InvalidJson"},
      {"/send", R"({"data":{"a":"1"}})", key, 400, "MissingRegistration"},
      {"/send", R"({"to":")" + to + R"(","from":"duzive.com/iid"})", key, 400, "ReservedField"},
      {"/send", R"({"to":")" + to + R"(","category":"other.app"})", key, 400, "ReservedField"},
      {"/send", R"({"to":")" + to + R"(","persistentId":"0:1%1"})", key, 400, "ReservedField"},
      {"/send", R"({"to":")" + to + R"(","fromTrustedServer":true})", key, 400, "ReservedField"},
      {"/send", R"({"to":")" + to + R"(","data":{"dcm.message_id":"m"}})", key, 400, "ReservedField"},
      {"/send", R"({"to":")" + to + R"(","data":{"from":"x"}})", key, 400, "ReservedField"},
      {"/send", R"({"to":")" + to + R"(","data":{"n":1}})", key, 400, "InvalidData"},
      {"/send", R"({"to":")" + to + R"(","duplex":"yes"})", key, 400, "InvalidData"},
      {"/send", R"({"to":")" + to + R"(","data":{"k":")" + bigValue + R"("}})", key, 413, "MessageTooBig"},
      // The collapse key counts toward the size: alone, and with data that fits by itself.
      {"/send", R"({"to":")" + to + R"(","collapse_key":")" + std::string(4097, 'c') + R"("})", key, 413,
       "MessageTooBig"},
      {"/send",
       R"({"to":")" + to + R"(","collapse_key":")" + std::string(4000, 'c') + R"(","data":{"k":")" +
           std::string(96, 'x') + R"("}})",
       key, 413, "MessageTooBig"},
      {"/send", R"({"to":")" + to + R"(","collapse_key":7})", key, 400, "InvalidData"},
      {"/send", R"({"to":"not-a-token","data":{"a":"1"}})", key, 404, "NotRegistered"},
      {"/send", R"({"to":"/topics/a b","data":{"a":"1"}})", key, 400, "InvalidTopic"},
      {"/iid-command", R"({"to":")" + to + R"(","CMD":"DROP_ALL"})", key, 400, "InvalidCommand"},
      {"/iid-command", R"({"to":"not-a-token","CMD":"SYNC"})", key, 404, "NotRegistered"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters, or the oversized bodies would fill the trace.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 120));
    auto response = post(c.path, c.body, c.key);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(field(*response, "error"), c.error);
  }
  // Checked before the accepted message below is sent: up to here nothing valid went out, so
  // anything queued would come from a refused request.
  for (int64_t device : kDevices) EXPECT_TRUE(backend_->pushSocket().pendingDownstream(device).empty());

  // Exactly at the size, collapse key included, the message goes.
  auto atTheSize = post("/send",
                        R"({"to":")" + to + R"(","collapse_key":")" + std::string(4000, 'c') +
                            R"(","data":{"k":")" + std::string(95, 'x') + R"("}})",
                        key);
  // 4,000 bytes of collapse key, 1 of data key and 95 of value make 4,096. The row above with one
  // more "x" makes 4,097 and gets 413.
  ASSERT_TRUE(atTheSize);
  EXPECT_EQ(atTheSize->status, 200) << atTheSize->body;
}

// The request gives only the token, the data and two options. The sender and app expected on the
// device are the ones the token was issued for in SetUp.
TEST_F(MessageSendServiceTest, TheServiceNamesSenderAppAndIdOfWhatItSends) {
  auto response = post("/send", Dictionary{{"to", Value(tokens_[1])},
                                           {"data", Value(Dictionary{{"a", Value("1")}, {"b", Value("2")}})},
                                           {"collapse_key", Value("scores")},
                                           {"immediateAck", Value(true)}});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  // The id in the answer is the message's persistent id, so the same string must turn up in the
  // queue and in the stanza.
  std::string id = field(*response, "message_id");
  EXPECT_EQ(backend_->pushSocket().pendingDownstream(kDevices[1]), std::vector<std::string>{id});

  DtalkDataMessageStanza stanza = readOnDevice(kDevices[1]);
  EXPECT_EQ(stanza.from(), kSender);
  EXPECT_EQ(stanza.category(), kApp);
  EXPECT_EQ(stanza.persistent_id(), id);
  // The collapse key travels in the stanza's token field, not to be confused with the registration
  // token in "to".
  EXPECT_EQ(stanza.token(), "scores");
  EXPECT_TRUE(stanza.immediate_ack());
  EXPECT_FALSE(stanza.from_trusted_server());
  // An ASSERT, because the lines below index the items. They are expected in the order a, b.
  ASSERT_EQ(stanza.app_data_size(), 2);
  EXPECT_EQ(stanza.app_data(0).key() + "=" + stanza.app_data(0).value(), "a=1");
  EXPECT_EQ(stanza.app_data(1).key() + "=" + stanza.app_data(1).value(), "b=2");
}

// The caller supplies only a token and a command. The special sender and the mark are added by the
// service, and a /send that names either itself is refused as ReservedField.
TEST_F(MessageSendServiceTest, InstanceIdentityCommandsComeFromTheIIDSenderWithTheServersMark) {
  auto response = post("/iid-command", Dictionary{{"to", Value(tokens_[0])}, {"CMD", Value("SYNC")}});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  DtalkDataMessageStanza stanza = readOnDevice(kDevices[0]);
  EXPECT_EQ(stanza.from(), kIIDSenderValue);
  // The mark separates this message from one sent through /send, where it is false.
  EXPECT_TRUE(stanza.from_trusted_server());
  EXPECT_EQ(stanza.category(), kApp);
  // The command reaches the device as an ordinary app data item with the key CMD, and nothing else
  // is sent with it.
  ASSERT_EQ(stanza.app_data_size(), 1);
  EXPECT_EQ(stanza.app_data(0).key() + "=" + stanza.app_data(0).value(), "CMD=SYNC");
  EXPECT_EQ(stanza.persistent_id(), field(*response, "message_id"));
}

// Devices 0 and 2 take one topic and device 1 another, so delivery to everyone and delivery to the
// first device alone would both be noticed.
TEST_F(MessageSendServiceTest, ATopicReachesItsSubscribersOnly) {
  subscribe(0, "/topics/a");
  subscribe(2, "/topics/a");
  subscribe(1, "/topics/b");
  auto response =
      post("/send", Dictionary{{"to", Value("/topics/a")}, {"data", Value(Dictionary{{"k", Value("v")}})}});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  // The count comes back as a JSON number, which field turns into text.
  EXPECT_EQ(field(*response, "recipients"), "2");
  EXPECT_EQ(backend_->pushSocket().pendingDownstream(kDevices[0]).size(), 1u);
  EXPECT_TRUE(backend_->pushSocket().pendingDownstream(kDevices[1]).empty());
  EXPECT_EQ(backend_->pushSocket().pendingDownstream(kDevices[2]).size(), 1u);
  DtalkDataMessageStanza stanza = readOnDevice(kDevices[2]);
  // For a topic message the device sees the topic as the sender instead of kSender, while the app
  // is still the one its token belongs to.
  EXPECT_EQ(stanza.from(), "/topics/a");
  EXPECT_EQ(stanza.category(), kApp);

  // A topic nobody took is no error: nobody gets it.
  response = post("/send", Dictionary{{"to", Value("/topics/none")}, {"data", Value(Dictionary{})}});
  // The empty data object is accepted too. The count of 0 is what tells the caller that nobody was
  // reached.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(field(*response, "recipients"), "0");
}

// The server key is a credential: over plain HTTP every sender route refuses it before looking at
// it, and nothing is queued; the same requests over HTTPS go through.
TEST_F(MessageSendServiceTest, TheServerKeyIsTakenOnlyOverHttps) {
  const std::string key = backend_->pushGateway().serverKey();
  struct Case {
    const char* path;
    Dictionary body;
  };
  // One row for each route that takes the server key. All three name the same device, so the queue
  // checked below is the one a message would land in.
  const Case cases[] = {
      {"/send", Dictionary{{"to", Value(tokens_[0])}, {"data", Value(Dictionary{{"k", Value("v")}})}}},
      {"/iid-command", Dictionary{{"to", Value(tokens_[0])}, {"CMD", Value("SYNC")}}},
      {"/notify", Dictionary{{"to", Value(tokens_[0])}, {"payload", Value(Dictionary{})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> headers{"Content-Type: application/json", "Authorization: key=" + key};
    std::string body = writeJson(Value(c.body)).value();
    // Counted anew for each route, because the HTTPS half of an earlier row may have left a
    // message in this queue. After /send it need not be empty, so a comparison with zero would not
    // do.
    size_t pending = backend_->pushSocket().pendingDownstream(kDevices[0]).size();
    auto plain = testing::request(backend_->httpPort(), nullptr, "POST", c.path, body, headers);
    ASSERT_TRUE(plain);
    // The key sent is the right one, so the 403 comes from the plain connection, not from a failed
    // check of the key.
    EXPECT_EQ(plain->status, 403);
    EXPECT_EQ(plain->body, R"({"error":"HttpsRequired"})");
    EXPECT_EQ(backend_->pushSocket().pendingDownstream(kDevices[0]).size(), pending);
    // Over HTTPS the key is taken (whatever the gateway then says of the device).
    auto secure = post(c.path, body, key);
    ASSERT_TRUE(secure);
    // Only the two statuses that would mean a refused connection or key are ruled out. The rest is
    // left open, since a route may still turn the request down for other reasons.
    EXPECT_NE(secure->status, 403);
    EXPECT_NE(secure->status, 401) << secure->body;
  }
}

} // namespace
} // namespace vod::backend
