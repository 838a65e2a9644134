/*
 * Sends device check-ins over HTTPS to a running backend and checks the ids it hands out, how it
 * recognises a returning device and how it refuses bad input. Requests go through post(), which
 * checkin() calls with a body built from an id and a token. The service object of the same backend
 * sets the clock, the next ids and the failures, and its counters show what a request left behind.
 */
#include "backend/devices/CheckinService.h"

#include "platform/text/Json.h"
#include "tests/backend/BackendFixture.h"

namespace vod::backend::testing {
namespace {

class CheckinServiceTest : public BackendTest {
 protected:
  // POSTs a check-in body; the status and the parsed reply (null when not JSON).
  std::pair<int, Value> checkin(int64_t id, int64_t secret) {
    std::string body = "{\"id\":" + std::to_string(id) + ",\"security_token\":" + std::to_string(secret) +
                       ",\"digest\":\"\"}";
    return post(body);
  }
  std::pair<int, Value> post(const std::string& body) {
    std::optional<ClientResponse> response =
        request(backend_->httpsPort(), &tls_, "POST", "/checkin", body, {"Content-Type: application/json"});
    // Status 0 means that no response arrived, which no HTTP status can be mistaken for.
    if (!response) return {0, Value()};
    Result<Value> json = parseJson(response->body);
    return {response->status, json.ok() ? json.value() : Value()};
  }
  CheckinService& service() { return backend_->checkin(); }
};

TEST_F(CheckinServiceTest, ANewDeviceGetsRandomExactIdsAndKeepsThem) {
  auto [status, reply] = checkin(0, 0);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(reply["device_id"].isInteger());
  ASSERT_TRUE(reply["security_token"].isInteger());
  int64_t id = reply["device_id"].asInt64();
  int64_t secret = reply["security_token"].asInt64();
  EXPECT_GE(id, 1);
  EXPECT_GE(secret, 1);
  for (const char* key : {"digest", "version_info", "device_data_version_info"})
    EXPECT_TRUE(reply[key].isString()) << key;
  EXPECT_TRUE(reply["setting"].isArray());

  service().setTimeMillis(1'800'000'000'000);
  auto [again, known] = checkin(id, secret);
  ASSERT_EQ(again, 200);
  EXPECT_EQ(known["device_id"].asInt64(), id);
  EXPECT_EQ(known["security_token"].asInt64(), secret);
  EXPECT_EQ(known["time_msec"].asInt64(), 1'800'000'000'000);

  // Flipping the lowest bit gives a token that surely differs, so a known id with a wrong token is
  // refused and not registered anew.
  EXPECT_EQ(checkin(id, secret ^ 1).first, 401);
  // An id the service does not know is a new device.
  auto [fresh, other] = checkin(id ^ 0x55, 7);
  ASSERT_EQ(fresh, 200);
  EXPECT_NE(other["device_id"].asInt64(), id);
  // Two devices come from the first check-in and the unknown id. The refused request adds no
  // device but still counts among the four requests.
  EXPECT_EQ(service().deviceCount(), 2u);
  EXPECT_EQ(service().requestCount(), 4u);
}

TEST_F(CheckinServiceTest, FixedIdsAreWrittenExactlyAndSurviveARestart) {
  // 2^53 + 1 = 9007199254740993 is the first positive integer that a double cannot hold. A reply
  // that passed through a double would show ...992, so this catches lost digits.
  const int64_t big = (int64_t{1} << 53) + 1;
  service().fixNextIds({{big, 0x7FFFFFFFFFFFFFFF}});
  auto [status, reply] = checkin(0, 0);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(reply["device_id"].asInt64(), big);
  EXPECT_EQ(reply["security_token"].asInt64(), 0x7FFFFFFFFFFFFFFF);

  // The old backend stops first, because make_unique builds the new one before the assignment
  // destroys the old, and both use the same data directory. The CA file is then read again from
  // the new backend.
  backend_->stop();
  backend_ = std::make_unique<Backend>(optionsFor(temp_.path() / "data"));
  ASSERT_FALSE(backend_->start());
  tls_.caFile = backend_->caFile().string();
  auto [known, same] = checkin(big, 0x7FFFFFFFFFFFFFFF);
  ASSERT_EQ(known, 200);
  EXPECT_EQ(same["device_id"].asInt64(), big);
  EXPECT_EQ(checkin(big, 1).first, 401);
}

TEST_F(CheckinServiceTest, BadBodiesAndInjectedFailures) {
  for (const char* body :
       {"", "[]", "{\"id\":\"1\",\"security_token\":0}", "{\"id\":1.5,\"security_token\":0}", "{\"id\":0}",
        "{\"id\":0,\"security_token\":0,\"x\":'; DROP TABLE devices; --'}"}) {
    EXPECT_EQ(post(body).first, 400) << body;
  }
  service().failNext(2, 503);
  EXPECT_EQ(checkin(0, 0).first, 503);
  EXPECT_EQ(checkin(0, 0).first, 503);
  EXPECT_EQ(checkin(0, 0).first, 200);
  // Six bad bodies, two injected failures and one success make nine: refused bodies are recorded
  // too, but only the success creates a device.
  EXPECT_EQ(service().bodies().size(), 9u);
  EXPECT_EQ(service().deviceCount(), 1u);
}

} // namespace
} // namespace vod::backend::testing
