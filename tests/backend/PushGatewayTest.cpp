// The push gateway over the wire: a raw TLS device (OpenSSL, blocking) registers, proves itself,
// receives what "POST /notify" queued and confirms it; the queue and the devices survive a restart.
#include "backend/push/PushGateway.h"

#include "backend/devices/RegistrationService.h"
#include "backend/tls/Certificates.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "tests/backend/BackendFixture.h"
#include "tests/backend/BackendProcess.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend::testing {
namespace {

using namespace std::chrono_literals;

// Puts the body length in front as four bytes, highest byte first. A body of 258 bytes (0x0102)
// gets the header 00 00 01 02, which is the order Device::read() puts back together.
std::string frameOf(const std::string& json) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((json.size() >> (24 - 8 * i)) & 0xff);
  return frame + json;
}

// One device connection speaking the gateway's frames.
class Device {
 public:
  // A failed EXPECT does not stop the constructor, so a Device can exist without a connection.
  // That is why the methods below test connection_ first: sends then report false and reads report
  // nothing, instead of crashing the test.
  Device(uint16_t port, const std::string& caFile) {
    TlsSettings tls{caFile, "localhost"};
    std::string error;
    connection_ = TestConnection::open(port, &tls, &error);
    EXPECT_TRUE(connection_) << error;
  }
  bool sendRaw(const std::string& bytes) { return connection_ && connection_->send(bytes); }
  bool send(const Dictionary& message) { return sendRaw(frameOf(writeJson(Value(message)).value())); }
  // Reads the header, then exactly as many bytes as it announces, so a following frame stays
  // buffered in the connection for the next call. A closed or timed-out connection, a body that is
  // not JSON and JSON that is not an object all give nullopt.
  std::optional<Dictionary> read() {
    if (!connection_) return std::nullopt;
    std::optional<std::string> header = connection_->readBytes(4);
    if (!header) return std::nullopt;
    size_t size = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0x80 would otherwise widen
    // to a negative number and set all the upper bits of the size. Header 00 00 01 02 builds up 0,
    // 0, 1, 258.
    for (char c : *header) size = (size << 8) | static_cast<uint8_t>(c);
    std::optional<std::string> body = connection_->readBytes(size);
    if (!body) return std::nullopt;
    Result<Value> parsed = parseJson(*body);
    if (!parsed.ok() || !parsed.value().isDictionary()) return std::nullopt;
    return parsed.value().asDictionary();
  }
  // The type of the next frame ("" when none comes).
  std::string readType() {
    // Replaces last_ even when no frame comes, so a failed read also discards the previous
    // message.
    last_ = read();
    const Value* type = last_ ? last_->find("type") : nullptr;
    return type && type->isString() ? type->asString() : std::string();
  }
  // Must only be called after a readType() that got a frame, since it dereferences last_
  // unchecked. The tests therefore ASSERT the type first; lastString() has no such condition and
  // gives "" instead.
  const Dictionary& last() const { return *last_; }
  std::string lastString(std::string_view key) const {
    const Value* value = last_ ? last_->find(key) : nullptr;
    return value && value->isString() ? value->asString() : std::string();
  }
  bool closedByPeer() { return connection_ && connection_->closedByPeer(); }

 private:
  std::unique_ptr<TestConnection> connection_;
  std::optional<Dictionary> last_;
};

struct Credentials {
  std::string token;  // hex
  std::string secret; // base64
};

// Adds the device's side of the protocol and the sender's HTTP side to the running backend of the
// fixture it derives from. Helpers that return a value use EXPECT, because gtest's ASSERT macros
// only work in functions returning void.
class PushGatewayTest : public BackendTest {
 protected:
  std::unique_ptr<Device> device() {
    return std::make_unique<Device>(backend_->pushGateway().port(), backend_->caFile().string());
  }
  // The connection is dropped on return, so the caller gets a device that is registered but away.
  // Notifications sent to it then wait in the queue until prove() connects it again.
  Credentials registerDevice() {
    auto d = device();
    EXPECT_TRUE(d->send(Dictionary{{"type", Value("register")}}));
    EXPECT_EQ(d->readType(), "registered");
    return {d->lastString("token"), d->lastString("secret")};
  }
  // The caller has to keep the returned Device for as long as the device should be connected;
  // letting go of it closes the connection.
  std::unique_ptr<Device> prove(const Credentials& credentials) {
    auto d = device();
    EXPECT_TRUE(d->send(Dictionary{{"type", Value("hello")},
                                   {"token", Value(credentials.token)},
                                   {"secret", Value(credentials.secret)}}));
    EXPECT_EQ(d->readType(), "welcome");
    return d;
  }
  std::optional<ClientResponse> notify(const std::string& body,
                                       std::optional<std::string> key = std::nullopt) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    // Three cases: no key argument sends the gateway's real server key, an empty one sends no
    // Authorization header at all, and anything else is sent word for word, so a test can try
    // another scheme too.
    std::string authorization = key ? *key : "key=" + backend_->pushGateway().serverKey();
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return request(backend_->httpsPort(), &tls_, "POST", "/notify", body, headers);
  }
  // Pastes payloadJson in as it stands, so a test can pass something that is not an object, such
  // as a quoted string. Nothing is escaped in either argument.
  static std::string notification(const std::string& to, const std::string& payloadJson) {
    return "{\"to\":\"" + to + "\",\"payload\":" + payloadJson + "}";
  }
  // A registration token whose recorded push token names this device.
  std::string registrationFor(const Credentials& credentials) {
    return backend_->registration().issueTokenForTesting("p_" + credentials.token);
  }
  // Gives -1 when the id is absent or not an integer.
  static int64_t idOf(const Dictionary& message) {
    const Value* id = message.find("id");
    return id && id->isInteger() ? id->asInt64() : -1;
  }
  // The payload is written out again from the parsed value, not cut from the frame, so the strings
  // it is compared with must have exactly the form writeJson gives, without spaces.
  static std::string payloadOf(const Dictionary& message) {
    const Value* payload = message.find("payload");
    return payload ? writeJson(*payload).value() : std::string();
  }
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(PushGatewayTest, RegisteredDeviceProvesItsSecretWhichIsKeptOnlyAsItsHash) {
  Credentials credentials = registerDevice();
  std::optional<Bytes> token = hexDecode(credentials.token);
  std::optional<Bytes> secret = base64Decode(credentials.secret);
  ASSERT_TRUE(token && secret);
  EXPECT_EQ(token->size(), 32u);
  // Encoding the decoded bytes again and comparing catches uppercase digits, which hexDecode alone
  // might let through.
  EXPECT_EQ(credentials.token, hexEncode(*token)); // lowercase
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(backend_->pushGateway().deviceCount(), 1u);

  prove(credentials);
  // A wrong secret, and a token the gateway never gave, are refused alike, and the connection ends.
  Bytes otherSecret = *secret;
  // Flipping a single bit keeps the secret at 32 bytes and valid base64, so the refusal can only
  // come from comparing its value, not from a malformed message.
  otherSecret[0] ^= 1;
  // The first pair has a real token with the wrong secret, the second an unknown random token with
  // a real secret. Both must give the same reason, so the answer does not reveal whether a token
  // exists.
  for (const Credentials& wrong : {Credentials{credentials.token, base64Encode(otherSecret)},
                                   Credentials{hexEncode(randomBytes(32)), credentials.secret}}) {
    auto d = device();
    ASSERT_TRUE(d->send(Dictionary{
        {"type", Value("hello")}, {"token", Value(wrong.token)}, {"secret", Value(wrong.secret)}}));
    EXPECT_EQ(d->readType(), "error");
    EXPECT_EQ(d->lastString("reason"), "unknown-device");
    EXPECT_TRUE(d->closedByPeer());
  }

  // The secret is nowhere in the gateway's folder, neither as bytes nor as text.
  std::filesystem::path folder = backend_->dataDir() / "push-gateway";
  // The raw bytes are searched for as well as the base64 text, since a store could hold the secret
  // in either form.
  std::string secretBytes(secret->begin(), secret->end());
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string content = fileBytes(entry.path());
    EXPECT_EQ(content.find(secretBytes), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(credentials.secret), std::string::npos) << entry.path();
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder / "server-key").c_str(), &info), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: read and
  // write for the owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(backend_->clientConfig().pushGatewayHost(),
            "localhost:" + std::to_string(backend_->pushGateway().port()));
}

TEST_F(PushGatewayTest, NotifyAnswers) {
  Credentials credentials = registerDevice();
  // A valid registration is used in the authorization and payload cases, so that the one thing
  // wrong in each is what its name says.
  std::string to = registrationFor(credentials);
  // Has the shape of a push token, 64 hex digits, but was not handed out to a device; the next
  // one, "p_zz", is not even hex. Both end as NotRegistered.
  std::string noDevice = backend_->registration().issueTokenForTesting("p_" + std::string(64, '0'));
  std::string notAPushToken = backend_->registration().issueTokenForTesting("p_zz");
  std::string key = "key=" + backend_->pushGateway().serverKey();
  struct Case {
    std::string name;
    std::string authorization;
    std::string body;
    int status;
    std::string error;
  };
  // The size limit is approached from both sides. The wrapping {"x":""} adds 8 bytes, so the
  // payload refused here has 4108 bytes, while the one accepted at the end of the test has 4008.
  const std::vector<Case> cases = {
      {"no key", "", notification(to, "{}"), 401, "Unauthorized"},
      {"wrong key", "key=nope", notification(to, "{}"), 401, "Unauthorized"},
      {"other scheme", "Bearer " + backend_->pushGateway().serverKey(), notification(to, "{}"), 401,
       "Unauthorized"},
      {"not json", key, "to=" + to, 400, "InvalidJson"},
      {"no to", key, "{\"payload\":{}}", 400, "MissingRegistration"},
      {"empty to", key, notification("", "{}"), 400, "MissingRegistration"},
      {"payload not an object", key, notification(to, "\"hola\""), 400, "InvalidPayload"},
      {"payload too big", key, notification(to, "{\"x\":\"" + std::string(4100, 'x') + "\"}"), 413,
       "MessageTooBig"},
      {"unknown registration", key, notification("nadie", "{}"), 404, "NotRegistered"},
      {"push token of no device", key, notification(noDevice, "{}"), 404, "NotRegistered"},
      {"not a push token", key, notification(notAPushToken, "{}"), 404, "NotRegistered"},
  };
  for (const Case& c : cases) {
    std::optional<ClientResponse> response = notify(c.body, c.authorization);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, "{\"error\":\"" + c.error + "\"}") << c.name;
  }
  // A refused request must leave nothing in the queue, whichever check stopped it.
  EXPECT_EQ(backend_->pushGateway().pendingCount(), 0u);

  std::optional<ClientResponse> accepted =
      notify(notification(to, "{\"x\":\"" + std::string(4000, 'x') + "\"}"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  // rfind with position 0 works as "starts with"; the id itself is not predictable, so only the
  // text before it is checked.
  EXPECT_EQ(accepted->body.rfind("{\"message_id\":", 0), 0u) << accepted->body;
  EXPECT_EQ(backend_->pushGateway().pendingCount(credentials.token), 1u);
}

TEST_F(PushGatewayTest, QueuedWhileAwayArriveInOrderAndStayUntilConfirmed) {
  Credentials credentials = registerDevice();
  std::string to = registrationFor(credentials);
  const std::vector<std::string> payloads = {"{\"dcm.message_id\":\"1\",\"aps\":{\"alert\":\"Hola\"}}",
                                             "{\"dcm.message_id\":\"2\",\"n\":2}"};
  for (const std::string& payload : payloads) ASSERT_EQ(notify(notification(to, payload))->status, 200);

  std::vector<int64_t> ids;
  {
    auto d = prove(credentials);
    for (const std::string& payload : payloads) {
      ASSERT_EQ(d->readType(), "notification");
      EXPECT_EQ(payloadOf(d->last()), payload);
      ids.push_back(idOf(d->last()));
    }
    EXPECT_LT(ids[0], ids[1]);
    // Only the first of the two is confirmed, so that the second connection can tell a confirmed
    // notification from one merely delivered.
    ASSERT_TRUE(d->send(Dictionary{{"type", Value("ack")}, {"id", Value(ids[0])}}));
    // The test has no reply to wait for after an ack, so it polls the queue. This must happen
    // before the scope ends and closes the connection, or the ack might not have been handled yet.
    EXPECT_TRUE(vod::testing::waitUntil([&] { return backend_->pushGateway().pendingCount() == 1; }, 10s));
  }
  // The one not confirmed comes again, alone, on the next connection.
  auto d = prove(credentials);
  ASSERT_EQ(d->readType(), "notification");
  // The same id comes back on redelivery, so a device can recognise a notification it has already
  // seen.
  EXPECT_EQ(idOf(d->last()), ids[1]);
  EXPECT_EQ(payloadOf(d->last()), payloads[1]);
  ASSERT_TRUE(d->send(Dictionary{{"type", Value("ack")}, {"id", Value(ids[1])}}));
  EXPECT_TRUE(vod::testing::waitUntil([&] { return backend_->pushGateway().pendingCount() == 0; }, 10s));
}

TEST_F(PushGatewayTest, ConnectedDeviceGetsNotificationsAtOnceAndANewConnectionReplacesTheOld) {
  Credentials credentials = registerDevice();
  std::string to = registrationFor(credentials);
  auto first = prove(credentials);
  // The connection used for registering may still be winding down. Waiting for exactly one
  // connected device makes sure the notification below goes to a live connection and not just into
  // the queue.
  ASSERT_TRUE(
      vod::testing::waitUntil([&] { return backend_->pushGateway().connectedDeviceCount() == 1; }, 10s));
  ASSERT_EQ(notify(notification(to, "{\"n\":1}"))->status, 200);
  ASSERT_EQ(first->readType(), "notification");
  EXPECT_EQ(payloadOf(first->last()), "{\"n\":1}");

  auto second = prove(credentials);
  // closedByPeer() answers false while unread bytes remain, so this relies on the notification
  // having been read from the first connection above.
  EXPECT_TRUE(first->closedByPeer());
  // Not confirmed on the first connection, so the second gets it too.
  ASSERT_EQ(second->readType(), "notification");
  EXPECT_EQ(payloadOf(second->last()), "{\"n\":1}");
}

TEST_F(PushGatewayTest, ADeviceCannotConfirmAnotherDevicesNotification) {
  Credentials a = registerDevice();
  Credentials b = registerDevice();
  ASSERT_NE(a.token, b.token);
  ASSERT_EQ(notify(notification(registrationFor(b), "{\"for\":\"b\"}"))->status, 200);
  auto deviceB = prove(b);
  ASSERT_EQ(deviceB->readType(), "notification");
  int64_t id = idOf(deviceB->last());

  auto deviceA = prove(a);
  // A is properly connected and the id is real; the one thing wrong is that the notification
  // belongs to B.
  ASSERT_TRUE(deviceA->send(Dictionary{{"type", Value("ack")}, {"id", Value(id)}}));
  // A frame after the confirmation shows it was handled: a bad one is answered, then the end.
  ASSERT_TRUE(deviceA->send(Dictionary{{"type", Value("register")}}));
  EXPECT_EQ(deviceA->readType(), "error");
  EXPECT_EQ(backend_->pushGateway().pendingCount(b.token), 1u);
}

TEST_F(PushGatewayTest, BadFramesAreRefused) {
  // The oversized case announces 0x00010001, or 65537 bytes, and sends no body, so the gateway has
  // to refuse it on the header alone. Its length 4 is given explicitly because the literal begins
  // with a NUL, which would otherwise end the string at once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty frame", std::string(4, '\0')},
      {"oversized frame", std::string("\x00\x01\x00\x01", 4)},
      {"not json", frameOf("abc")},
      {"ack before hello", frameOf("{\"type\":\"ack\",\"id\":1}")},
  };
  for (const auto& [name, bytes] : cases) {
    auto d = device();
    ASSERT_TRUE(d->sendRaw(bytes)) << name;
    EXPECT_EQ(d->readType(), "error") << name;
    EXPECT_EQ(d->lastString("reason"), "bad-frame") << name;
    EXPECT_TRUE(d->closedByPeer()) << name;
  }
}

// Once the gateway has closed a connection, the device's writes fail (from the moment the gateway's
// reset is back) and never end the process with SIGPIPE.
TEST_F(PushGatewayTest, WritesAfterTheGatewayClosedFailWithoutEndingTheProcess) {
  auto d = device();
  ASSERT_TRUE(d->sendRaw(frameOf("abc")));
  ASSERT_EQ(d->readType(), "error");
  bool refused = false;
  // The first writes after the close can still succeed, because the kernel accepts them before the
  // peer's reset arrives. The loop keeps writing until one fails, for 20 seconds at most.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !refused && std::chrono::steady_clock::now() < until;) {
    refused = !d->send(Dictionary{{"type", Value("register")}});
  }
  EXPECT_TRUE(refused);
}

TEST_F(PushGatewayTest, DevicesAndQueueSurviveARestart) {
  Credentials credentials = registerDevice();
  std::string to = registrationFor(credentials);
  ASSERT_EQ(notify(notification(to, "{\"kept\":true}"))->status, 200);
  // Both are read before the stop, to compare with what the restarted gateway uses: clients hold
  // the port and senders hold the key, so neither may change.
  uint16_t port = backend_->pushGateway().port();
  std::string key = backend_->pushGateway().serverKey();

  // The stop has to come first: make_unique builds the new Backend before the assignment destroys
  // the old one, and both use the same data folder.
  backend_->stop();
  backend_ = std::make_unique<Backend>(optionsFor(temp_.path() / "data"));
  // start() gives something that tests true when it fails, hence ASSERT_FALSE for success.
  ASSERT_FALSE(backend_->start());
  EXPECT_EQ(backend_->pushGateway().port(), port);
  EXPECT_EQ(backend_->pushGateway().serverKey(), key);
  auto d = prove(credentials);
  ASSERT_EQ(d->readType(), "notification");
  EXPECT_EQ(payloadOf(d->last()), "{\"kept\":true}");
}

// A device away keeps its most recent notifications only, all devices together too (the oldest
// go first); a start trims a queue left over smaller bounds; what stays arrives in order.
TEST_F(PushGatewayTest, TheQueueKeepsEachDevicesMostRecentAndAllDevicesMostRecent) {
  Credentials a = registerDevice();
  Credentials b = registerDevice();
  std::string toA = registrationFor(a);
  std::string toB = registrationFor(b);
  // At most 3 for one device and 5 for all together. Of A's five, 0 to 4, the notifications 2, 3
  // and 4 remain.
  backend_->pushGateway().setQueueLimits(3, 5);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(notify(notification(toA, "{\"a\":" + std::to_string(i) + "}"))->status, 200);
  EXPECT_EQ(backend_->pushGateway().pendingCount(a.token), 3u);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(notify(notification(toB, "{\"b\":" + std::to_string(i) + "}"))->status, 200);
  // B's third notification makes 3 + 3 = 6, one over the total of 5, so the oldest of all, A's 2,
  // goes. A's loss comes from B's traffic, not from its own limit.
  EXPECT_EQ(backend_->pushGateway().pendingCount(a.token), 2u);
  EXPECT_EQ(backend_->pushGateway().pendingCount(b.token), 3u);

  backend_->stop();
  backend_ = std::make_unique<Backend>(optionsFor(temp_.path() / "data"));
  // Set before start(), because the trimming under test happens there. Left over are A's 3 and 4
  // and B's 0, 1 and 2. The limit of 2 per device drops B's 0, then the total of 3 drops A's 3.
  // Applying the total first would drop both of A's and then B's 0, leaving two instead of three.
  backend_->pushGateway().setQueueLimits(2, 3);
  ASSERT_FALSE(backend_->start());
  EXPECT_EQ(backend_->pushGateway().pendingCount(), 3u);
  auto deviceA = prove(a);
  ASSERT_EQ(deviceA->readType(), "notification");
  EXPECT_EQ(payloadOf(deviceA->last()), "{\"a\":4}");
  auto deviceB = prove(b);
  for (const char* payload : {"{\"b\":1}", "{\"b\":2}"}) {
    ASSERT_EQ(deviceB->readType(), "notification");
    EXPECT_EQ(payloadOf(deviceB->last()), payload);
  }
}

TEST_F(PushGatewayTest, WhatAKilledBackendAcceptedIsStillQueued) {
  Credentials credentials = registerDevice();
  std::string to = registrationFor(credentials);
  std::filesystem::path dataDir = temp_.path() / "data";
  // The separate process below works on the same data folder, so the backend in this process has
  // to let go of it first.
  backend_->stop();
  {
    vod::testing::BackendProcess process(dataDir);
    ASSERT_NE(process.httpsPort(), 0);
    // The whole file is used as the key, with nothing trimmed, so it must hold the key and no line
    // end.
    std::string key = fileBytes(dataDir / "push-gateway" / "server-key");
    std::optional<ClientResponse> response =
        request(process.httpsPort(), &tls_, "POST", "/notify", notification(to, "{\"durable\":1}"),
                {"Content-Type: application/json", "Authorization: key=" + key});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    // SIGKILL leaves no chance for a flush at exit, so the notification must already have been
    // stored when the 200 was sent.
    process.kill(); // SIGKILL right after the answer
  }
  backend_ = std::make_unique<Backend>(optionsFor(dataDir));
  ASSERT_FALSE(backend_->start());
  auto d = prove(credentials);
  ASSERT_EQ(d->readType(), "notification");
  EXPECT_EQ(payloadOf(d->last()), "{\"durable\":1}");
}

TEST(PushGatewayAloneTest, AKeptPortTakenMeanwhileGivesWayToAFreeOneButAnAskedPortDoesNot) {
  TempDir temp;
  auto tls = std::get<TlsFiles>(ensureTlsFiles(temp.path()));
  PushGatewayOptions options;
  options.dataDir = temp.path();
  options.certificateFile = tls.serverCertificate;
  options.keyFile = tls.serverKey;
  options.keepPort = true;
  uint16_t kept = 0;
  {
    // The callback finds no push token for any registration; that is enough here, as these tests
    // never send a notification.
    PushGateway first([](const std::string&) { return std::nullopt; });
    ASSERT_FALSE(first.start(options));
    kept = first.port();
    first.stop();
  }
  // Another program listens on the kept port now.
  uint16_t held = kept;
  int squatter = vod::testing::listenOnLoopback(held);
  ASSERT_GE(squatter, 0);

  PushGateway second([](const std::string&) { return std::nullopt; });
  // Same options and folder as the first gateway, so it would take the kept port if it could. No
  // port was asked for, so a different one is acceptable.
  ASSERT_FALSE(second.start(options));
  EXPECT_NE(second.port(), 0);
  EXPECT_NE(second.port(), kept);
  Device device(second.port(), tls.caCertificate.string());
  // Registering over the new port shows that the gateway really serves there, beyond merely
  // reporting a number.
  ASSERT_TRUE(device.send(Dictionary{{"type", Value("register")}}));
  EXPECT_EQ(device.readType(), "registered");
  second.stop();

  PushGateway asked([](const std::string&) { return std::nullopt; });
  // Naming the port turns it into a demand: a sender configured for it could not find a gateway
  // that had quietly moved, so start() must fail while the squatter holds it.
  options.port = kept;
  EXPECT_TRUE(asked.start(options));
  ::close(squatter);
}

TEST(PushGatewayAloneTest, AConnectionThatNeverSaysWhoItIsIsClosed) {
  TempDir temp;
  auto tls = std::get<TlsFiles>(ensureTlsFiles(temp.path()));
  PushGateway gateway([](const std::string&) { return std::nullopt; });
  PushGatewayOptions options;
  options.dataDir = temp.path();
  options.certificateFile = tls.serverCertificate;
  options.keyFile = tls.serverKey;
  // Long enough for a device on a busy machine to finish its handshake and speak in time.
  options.helloTimeout = std::chrono::seconds(3);
  ASSERT_FALSE(gateway.start(options));
  Device silent(gateway.port(), tls.caCertificate.string());
  // The client's own read gives up after 60 seconds and counts as "not closed", so a true answer
  // here means the gateway ended the connection after its 3 seconds.
  EXPECT_TRUE(silent.closedByPeer());
  // A device that registers in time stays.
  Device prompt(gateway.port(), tls.caCertificate.string());
  ASSERT_TRUE(prompt.send(Dictionary{{"type", Value("register")}}));
  EXPECT_EQ(prompt.readType(), "registered");
  // A silent device that came after it is closed only once its own time-out has run, so by then the
  // prompt device's has run too.
  Device late(gateway.port(), tls.caCertificate.string());
  EXPECT_TRUE(late.closedByPeer());
  // Just the prompt device is left: registering counts as saying who it is, without a hello, and
  // both silent connections are gone.
  EXPECT_EQ(gateway.connectedDeviceCount(), 1u);
  gateway.stop();
}

} // namespace
} // namespace vod::backend::testing
