// The persistent connection tests' side of the scripted database server: the doubles and the peer
// (ScriptedDatabasePeer.h) with the test's expectations on what the client sends.
#pragma once

#include "tests/database/transport/ScriptedDatabasePeer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vod::testing {

// A database server played by the test on one websocket connection; a request that is not a
// well-formed data message fails the test.
class ScriptedServer : public ScriptedDatabasePeer {
 public:
  using ScriptedDatabasePeer::ScriptedDatabasePeer;

  // The next request {"r", "a", "b"} the client sent (keep-alives skipped); null on time-out.
  Value nextRequest(std::chrono::milliseconds timeout = kConnWait) {
    std::string problem;
    Value request = ScriptedDatabasePeer::nextRequest(timeout, &problem);
    EXPECT_TRUE(problem.empty()) << problem;
    return request;
  }
  // The next request, which must have action `action`.
  Value expect(const std::string& action) {
    Value request = nextRequest();
    EXPECT_EQ(request["a"], Value(action)) << request.description();
    return request;
  }
};

} // namespace vod::testing
