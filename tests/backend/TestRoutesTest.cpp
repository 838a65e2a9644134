/*
 * Exercises the backend's /test routes over real connections: echo, status, redirect, slow and
 * drop. The tests send requests to the ports of the fixture's running backend_ and judge it by the
 * answers that come back. Echo and drop run over plain HTTP and again over TLS with the fixture's
 * tls_. The slow route is also tried on a backend with a single thread, where a wait that blocked
 * the thread would stall other clients.
 */
#include "backend/TestRoutes.h"

#include "tests/backend/BackendFixture.h"

namespace vod::backend::testing {
namespace {

using TestRoutesTest = BackendTest;

class SingleThreadTest : public BackendTest {
  void adjust(BackendOptions& options) override { options.threads = 1; }
};

TEST_F(TestRoutesTest, EchoDescribesTheRequest) {
  for (bool secure : {false, true}) {
    auto response =
        request(secure ? backend_->httpsPort() : backend_->httpPort(), secure ? &tls_ : nullptr, "PUT",
                "/test/echo/sub?x=1&y=%20", "line \"one\"\n", {"X-Custom: v1", "X-Custom: v2"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "application/json; charset=utf-8");
    const std::string& body = response->body;
    EXPECT_NE(body.find("\"method\":\"PUT\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"target\":\"/test/echo/sub?x=1&y=%20\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"path\":\"/test/echo/sub\""), std::string::npos) << body;
    // The query comes back still percent-encoded: %20 is not turned into a space.
    EXPECT_NE(body.find("\"query\":\"x=1&y=%20\""), std::string::npos) << body;
    EXPECT_NE(body.find(secure ? "\"secure\":true" : "\"secure\":false"), std::string::npos) << body;
    // A repeated header must stay as separate pairs in the order sent, not be merged into one
    // value.
    EXPECT_NE(body.find("[\"X-Custom\",\"v1\"],[\"X-Custom\",\"v2\"]"), std::string::npos) << body;
    // The quotes and the newline of the body arrive JSON-escaped, hence the second layer of
    // backslashes in this literal.
    EXPECT_NE(body.find("\"body\":\"line \\\"one\\\"\\n\""), std::string::npos) << body;
  }
}

TEST_F(TestRoutesTest, EchoEncodesBinaryBodiesInBase64) {
  // The length is given because the zero byte would otherwise end the string after 0xff. The bytes
  // ff 00 01 split into the 6-bit values 63, 48, 0 and 1, which base64 writes as "/wAB".
  std::string binary("\xff\x00\x01", 3);
  auto response = request(backend_->httpPort(), nullptr, "POST", "/test/echo", binary);
  ASSERT_TRUE(response);
  EXPECT_NE(response->body.find("\"bodyBase64\":\"/wAB\""), std::string::npos) << response->body;
}

TEST_F(TestRoutesTest, StatusAnswersTheCodeAsked) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/test/status/200", 200, "status 200\n"},
      {"/test/status/201", 201, "status 201\n"},
      {"/test/status/204", 204, ""},
      {"/test/status/404", 404, "status 404\n"},
      {"/test/status/418", 418, "status 418\n"},
      {"/test/status/503", 503, "status 503\n"},
      {"/test/status/599", 599, "status 599\n"},
      {"/test/status/199", 400, ""},
      {"/test/status/600", 400, ""},
      {"/test/status/abc", 400, ""},
      {"/test/status/", 400, ""},
      {"/test/status/20x", 400, ""},
  };
  // The cases probe both edges of the accepted range, 200 to 599, with 199 and 600 just outside,
  // and text that is empty or not wholly digits, such as 20x.
  for (const Case& c : cases) {
    auto response = get(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    // For refused codes the body is left unchecked, so the empty string in their rows expects
    // nothing.
    if (c.status != 400) {
      EXPECT_EQ(response->body, c.body) << c.target;
    }
  }
}

TEST_F(TestRoutesTest, RedirectSendsLocation) {
  for (int code : {301, 302, 303, 307, 308}) {
    // The target is percent-encoded so that its own ? and = stay part of the `to` value; Location
    // must carry it decoded.
    auto response =
        get("/test/redirect/" + std::to_string(code) + "?to=https%3A%2F%2Flocalhost%2Fa%3Fb%3Dc", true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, code);
    EXPECT_EQ(response->header("Location"), "https://localhost/a?b=c");
  }
  struct Case {
    std::string target;
  } bad[] = {{"/test/redirect/200?to=/x"},
             {"/test/redirect/302"},
             {"/test/redirect/302?to="},
             {"/test/redirect/302?to=/x%0d%0aSet-Cookie:%20a=b"},
             {"/test/redirect/x?to=/x"}};
  for (const Case& c : bad) {
    auto response = get(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 400) << c.target;
    // %0d%0a decodes to a line break: copied into Location, it would start a Set-Cookie header of
    // its own.
    EXPECT_FALSE(response->header("Set-Cookie")) << c.target;
  }
}

TEST_F(TestRoutesTest, SlowAnswersAfterTheDelay) {
  auto response = get("/test/slow?ms=30");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "slow\n");
  // Refused are a missing delay, a negative one, one past 60000, and a number in exponent form.
  for (const char* target : {"/test/slow", "/test/slow?ms=-1", "/test/slow?ms=60001", "/test/slow?ms=1e3"}) {
    auto bad = get(target);
    ASSERT_TRUE(bad) << target;
    EXPECT_EQ(bad->status, 400) << target;
  }
}

TEST_F(SingleThreadTest, SlowAnswerDoesNotHoldUpOthers) {
  // One network thread only: a waiting answer must not occupy it.
  auto slow = TestConnection::open(backend_->httpPort(), nullptr);
  ASSERT_TRUE(slow);
  // The long delay keeps this answer pending while the next request runs on its own connection.
  ASSERT_TRUE(slow->send("GET /test/slow?ms=60000 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto fast = get("/test/status/200");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
}

TEST_F(TestRoutesTest, DropClosesWithoutAnswer) {
  for (bool secure : {false, true}) {
    auto connection =
        TestConnection::open(secure ? backend_->httpsPort() : backend_->httpPort(), secure ? &tls_ : nullptr);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send("GET /test/drop HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // nullopt means no whole response arrived before the connection ended or the read timed out.
    EXPECT_FALSE(connection->readResponse());
  }
  // A new connection is still answered, so the drop ended one connection and not the server.
  auto after = get("/test/status/200");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

} // namespace
} // namespace vod::backend::testing
