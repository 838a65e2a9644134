// The push socket endpoint and its override by RCM_MCS_HOST.
#include "messaging/socket/VODMessagingEndpoint.h"

#include "tests/instance_id/IIDTestSupport.h"
#include "tests/support/ScopedEnvironment.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vod {
namespace {

// Each row pairs an override text with the endpoint it parses to, and std::nullopt marks a text
// that is refused as a whole, not partly used. A host without a port gets 5228. After a colon
// there must be a complete port number: "h:", "h:0", "h:65536" and "h:44x" all fail.
TEST(VODMessagingEndpointTest, OverrideIsAHostOrHostAndPort) {
  struct Case {
    const char* text;
    std::optional<VODMessagingPushSocketEndpoint> endpoint;
  };
  const Case cases[] = {
      {"h:443", VODMessagingPushSocketEndpoint{"h", 443}},
      {"h", VODMessagingPushSocketEndpoint{"h", 5228}},
      {"push.localhost:5229", VODMessagingPushSocketEndpoint{"push.localhost", 5229}},
      {"127.0.0.1:1", VODMessagingPushSocketEndpoint{"127.0.0.1", 1}},
      {"https://h", std::nullopt},
      {"h/x", std::nullopt},
      {"h:", std::nullopt},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:44x", std::nullopt},
      {"h:1:2", std::nullopt},
      {"user@h", std::nullopt},
      {"", std::nullopt},
      {":443", std::nullopt},
      {"h x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(VODMessagingParsePushSocketEndpoint(c.text), c.endpoint) << c.text;
}

// With no override, the host passed in comes back with port 5228. A valid override replaces host
// and port together, while a refused one falls back to that same default, so the caller gets a
// usable endpoint either way and only the logged code tells the cases apart.
TEST(VODMessagingEndpointTest, EnvironmentOverridesWithAWarningOrIsRefused) {
  {
    testing::ScopedEnvironment unset("RCM_MCS_HOST", nullptr);
    EXPECT_EQ(VODMessagingPushSocketEndpointFromEnvironment("pushsocket.localhost"),
              (VODMessagingPushSocketEndpoint{"pushsocket.localhost", 5228}));
  }
  struct Case {
    const char* value;
    VODMessagingPushSocketEndpoint endpoint;
    const char* code;
  };
  const Case cases[] = {
      {"other.localhost:443", {"other.localhost", 443}, "I-RCM004012"},
      {"https://evil.example", {"pushsocket.localhost", 5228}, "I-RCM004013"},
  };
  for (const Case& c : cases) {
    // Made before the call so that its log line is caught, and anew for each row so that one row's
    // code cannot satisfy the next.
    testing::CapturedLogs logs;
    testing::ScopedEnvironment host("RCM_MCS_HOST", c.value);
    EXPECT_EQ(VODMessagingPushSocketEndpointFromEnvironment("pushsocket.localhost"), c.endpoint) << c.value;
    std::vector<std::string> lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(c.code) != std::string::npos;
    })) << c.value;
  }
}

} // namespace
} // namespace vod
