// The HTTP server as a peer sees it: routing, keep-alive, limits, and bad input that must never
// stop it.
#include "backend/http/HttpServer.h"

#include "backend/http/Router.h"
#include "backend/tls/Certificates.h"
#include "tests/backend/BackendFixture.h"
#include "tests/support/WaitUntil.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace vod::backend::testing {
namespace {

using HttpServerTest = BackendTest;

class SmallLimitsTest : public BackendTest {
  void adjust(BackendOptions& options) override { options.maxBodyBytes = 1024; }
};

// A server of its own, with an echo route, whose bodies together may hold one body of the largest
// size at most.
class BodyRoomTest : public ::testing::Test {
 protected:
  // The room for all bodies equals the largest single body, 1024 bytes, so even one byte that a
  // refused request failed to give back would keep a full-sized body out.
  void SetUp() override {
    std::variant<TlsFiles, Error> files = ensureTlsFiles(temp_.path());
    ASSERT_TRUE(std::holds_alternative<TlsFiles>(files));
    router_.addRoute("POST", "/echo",
                     [](const HttpRequest& request) { return HttpResponse::text(200, request.body); });
    HttpServerConfig config;
    config.certificateFile = std::get<TlsFiles>(files).serverCertificate;
    config.keyFile = std::get<TlsFiles>(files).serverKey;
    config.maxBodyBytes = 1024;
    config.maxBodyBytesInFlight = 1024;
    OptionalError error = server_.start(config);
    ASSERT_FALSE(error) << error->localizedDescription();
    tls_.caFile = std::get<TlsFiles>(files).caCertificate.string();
    tls_.host = "localhost";
  }

  // The order of these members matters: server_ is built from router_ and so comes after it, and
  // destruction runs in reverse, ending the server before the router and the directory with its
  // certificates.
  TempDir temp_;
  Router router_{1024};
  HttpServer server_{router_};
  TlsSettings tls_;
};

// The server still answers an ordinary request on both listeners.
void expectServing(Backend& backend, const TlsSettings& tls) {
  // An ASSERT in a helper returns from the helper alone: the calling test is marked failed but
  // runs on.
  auto plain = request(backend.httpPort(), nullptr, "GET", "/test/status/200");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  auto secure = request(backend.httpsPort(), &tls, "GET", "/test/status/200");
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->status, 200);
}

TEST_F(HttpServerTest, RoutesByMethodAndLongestPrefix) {
  auto answer = [](std::string text) {
    return [text](const HttpRequest& request) { return HttpResponse::text(200, text + " " + request.path); };
  };
  // The prefixes overlap on purpose. GET /svc/deep/y fits both /svc and /svc/deep and goes to the
  // longer; DELETE /svc/deep finds no route of its own method and falls to "*". A prefix matches
  // whole path segments, so /svcx is 404, while POST /svc is 405 because the path is known but not
  // for that method.
  backend_->addRoute("GET", "/svc", answer("svc"));
  backend_->addRoute("GET", "/svc/deep", answer("deep"));
  backend_->addRoute("*", "/svc/deep", answer("any-deep"));
  backend_->addRoute("POST", "/other/", answer("other"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/svc", 200, "svc /svc"},
      {"GET", "/svc/x?q=1", 200, "svc /svc/x"},
      {"GET", "/svc/deep/y", 200, "deep /svc/deep/y"},
      {"DELETE", "/svc/deep", 200, "any-deep /svc/deep"},
      {"POST", "/svc", 405, ""},
      {"GET", "/svcx", 404, ""},
      {"POST", "/other/thing", 200, "other /other/thing"},
      {"GET", "/logs", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const Case& c : cases) {
    auto response = request(backend_->httpPort(), nullptr, c.method, c.target);
    ASSERT_TRUE(response) << c.method << " " << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    // For refusals only the status is compared; the empty body in the table is a filler.
    if (c.status == 200) {
      EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
    }
  }

  // A later route for the same method and prefix replaces the earlier one.
  backend_->addRoute("GET", "/svc", answer("replaced"));
  // The route was swapped while the server runs, and the very next request already sees the new
  // handler.
  auto replaced = get("/svc");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->body, "replaced /svc");
}

TEST_F(HttpServerTest, HandlerSeesHeadersQueryAndTransport) {
  std::mutex mutex;
  HttpRequest seen;
  backend_->addRoute("POST", "/probe", [&](const HttpRequest& request) {
    std::lock_guard lock(mutex);
    // The request is copied because the reference is only good during the handler, and under the
    // lock because the handler may run on a thread of the server.
    seen = request;
    return HttpResponse::text(201, "made").setHeader("X-Answer", "42");
  });
  // The target covers each form of a parameter: an escape, a plus sign, a name without "=", and,
  // by asking for d, one that is absent.
  auto response =
      request(backend_->httpsPort(), &tls_, "POST", "/probe?a=x%20y&b=1+2&c", "payload", {"X-Token: abc"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("X-Answer"), "42");
  EXPECT_EQ(response->header("Server"), "local-backend");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/probe");
  // The raw query stays as it was sent; only queryParameter() decodes, turning both %20 and "+"
  // into a space. A name without a value gives an empty string, which differs from the nothing
  // given for d.
  EXPECT_EQ(seen.query, "a=x%20y&b=1+2&c");
  EXPECT_EQ(seen.queryParameter("a"), "x y");
  EXPECT_EQ(seen.queryParameter("b"), "1 2");
  EXPECT_EQ(seen.queryParameter("c"), "");
  EXPECT_FALSE(seen.queryParameter("d"));
  // Sent as X-Token and looked up in lower case: header names compare without regard to case.
  EXPECT_EQ(seen.header("x-token"), "abc");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_TRUE(seen.secure);
  EXPECT_EQ(seen.localPort, backend_->httpsPort());
}

TEST_F(HttpServerTest, HandlerFailuresBecome500) {
  backend_->addRoute("GET", "/throws",
                     [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  // The value carries a line break, which written out as it stands would start a second header.
  // The whole answer has to become a 500, and the loop below also checks that no Injected header
  // reaches the client.
  backend_->addRoute("GET", "/bad-header", [](const HttpRequest&) {
    return HttpResponse::text(200, "x").setHeader("X-Bad", "a\r\nInjected: yes");
  });
  // 42 is not a three-digit HTTP status, so the answer cannot be sent as the handler made it.
  backend_->addRoute("GET", "/bad-status", [](const HttpRequest&) { return HttpResponse::text(42, "x"); });
  for (const char* target : {"/throws", "/bad-header", "/bad-status"}) {
    auto response = get(target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 500) << target;
    EXPECT_FALSE(response->header("Injected")) << target;
  }
  // A failed handler must cost its own request only.
  expectServing(*backend_, tls_);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  for (bool secure : {false, true}) {
    auto connection =
        TestConnection::open(secure ? backend_->httpsPort() : backend_->httpPort(), secure ? &tls_ : nullptr);
    ASSERT_TRUE(connection);
    for (int i = 0; i < 3; ++i) {
      // The status differs on each round (200, 201, 202), so an answer left over from an earlier
      // request would be noticed.
      std::string target = "/test/status/" + std::to_string(200 + i);
      // No Connection header is needed: HTTP/1.1 keeps a connection open unless one side asks to
      // close it.
      ASSERT_TRUE(connection->send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      auto response = connection->readResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200 + i);
    }
    // Two pipelined requests, the last asking to close.
    ASSERT_TRUE(connection->send("GET /test/status/200 HTTP/1.1\r\nHost: l\r\n\r\n"
                                 "GET /test/status/202 HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n"));
    // Answers to pipelined requests must come in the order of the requests; the different statuses
    // show it.
    auto first = connection->readResponse();
    auto second = connection->readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 202);
    EXPECT_TRUE(connection->closedByPeer());
  }
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  auto connection = TestConnection::open(backend_->httpPort(), nullptr);
  ASSERT_TRUE(connection);
  // Only the head goes out here. The five bytes of the body wait for the interim answer, so a
  // server that waited for the body first would leave both sides stuck.
  ASSERT_TRUE(connection->send("POST /test/echo HTTP/1.1\r\nHost: l\r\nContent-Length: 5\r\n"
                               "Expect: 100-continue\r\n\r\n"));
  auto interim = connection->readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection->send("hello"));
  auto response = connection->readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("\"body\":\"hello\""), std::string::npos);
}

TEST_F(HttpServerTest, HeadGetsLengthButNoBody) {
  auto connection = TestConnection::open(backend_->httpPort(), nullptr);
  ASSERT_TRUE(connection);
  // Both requests go out together, so any body bytes wrongly sent for the HEAD would stand where
  // the second answer should begin.
  ASSERT_TRUE(connection->send("HEAD /test/status/200 HTTP/1.1\r\nHost: l\r\n\r\n"
                               "GET /test/status/201 HTTP/1.1\r\nHost: l\r\n\r\n"));
  // The flag tells the reader not to wait for the body that Content-Length announces.
  auto head = connection->readResponse(/*forHead=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body a GET would get: "status 200" and a newline, 11 bytes.
  EXPECT_EQ(head->header("Content-Length"), "11");
  // The next answer follows directly: nothing of the HEAD body was sent.
  auto next = connection->readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 201);
  EXPECT_EQ(next->body, "status 201\n");
}

TEST_F(HttpServerTest, ChunkedBodiesAreAccepted) {
  auto connection = TestConnection::open(backend_->httpPort(), nullptr);
  ASSERT_TRUE(connection);
  // Two chunks of 3 and 2 bytes and the closing empty one; the handler must see them joined,
  // without the chunk framing.
  ASSERT_TRUE(connection->send("POST /test/echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto response = connection->readResponse();
  ASSERT_TRUE(response);
  EXPECT_NE(response->body.find("\"body\":\"abcde\""), std::string::npos) << response->body;
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  struct Case {
    std::string name;
    // A std::string, since the binary noise holds zero bytes that would end a C string; its length
    // of 12 is therefore given by hand.
    std::string bytes;
    int status; // 0: the connection is closed without an answer
  } cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.x\r\n\r\n", 400},
      {"space in header name", "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
      {"bad content length", "POST /test/echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"two content lengths", "POST /test/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"bad chunk size", "POST /test/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"absolute target", "GET http://localhost/test/status/200 HTTP/1.1\r\nHost: l\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: l\r\n\r\n", 400},
      {"binary noise", std::string("\x16\x03\x01\x00\xff\x00\x00\x00\r\n\r\n", 12), 400},
      {"unknown content encoding",
       "POST /test/echo HTTP/1.1\r\nContent-Encoding: br\r\nContent-Length: 1\r\n\r\nx", 415},
      {"truncated head", "GET /test/status/200 HTTP/1.1\r\nHost:", 0},
      {"truncated body", "POST /test/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", 0},
  };
  for (const Case& c : cases) {
    auto connection = TestConnection::open(backend_->httpPort(), nullptr);
    ASSERT_TRUE(connection) << c.name;
    ASSERT_TRUE(connection->send(c.bytes)) << c.name;
    if (c.status == 0) {
      // Dropping the connection is the whole test step here: no answer can be read, so only the
      // check after it tells whether the server coped.
      connection.reset(); // the client gives up half-way
    } else {
      auto response = connection->readResponse();
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->status, c.status) << c.name;
    }
    // Checked after each case and not once at the end, so that a failure points near the input
    // that caused it.
    expectServing(*backend_, tls_);
  }
}

TEST_F(HttpServerTest, PlainTextOnTheTlsPortIsDropped) {
  auto connection = TestConnection::open(backend_->httpsPort(), nullptr);
  ASSERT_TRUE(connection);
  // The TLS listener expects a handshake, and these bytes are none, so the connection yields no
  // HTTP answer at all, not even an error status.
  ASSERT_TRUE(connection->send("GET /test/status/200 HTTP/1.1\r\nHost: l\r\n\r\n"));
  EXPECT_FALSE(connection->readResponse());
  expectServing(*backend_, tls_);
}

TEST_F(HttpServerTest, OversizedHeaderBlockIsRefused) {
  // 70 KiB in a single header value; the refusal is 431, for the header block, and not the 413
  // used for bodies.
  std::string big(70 * 1024, 'a');
  auto response = request(backend_->httpPort(), nullptr, "GET", "/test/status/200", "", {"X-Big: " + big});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 431);
  expectServing(*backend_, tls_);
}

TEST_F(SmallLimitsTest, OversizedBodiesAreRefused) {
  // The limit is inclusive: 1024 bytes pass and 1025 do not.
  auto atLimit = request(backend_->httpPort(), nullptr, "POST", "/test/echo", std::string(1024, 'a'));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 200);

  auto over = request(backend_->httpPort(), nullptr, "POST", "/test/echo", std::string(1025, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  // A large body sent whole without waiting: the answer still arrives, not a reset.
  for (bool secure : {false, true}) {
    // The client writes 4 MiB against a limit of 1 KiB. If the server closed with unread data
    // still arriving, a reset could destroy the 413 before the client reads it.
    auto large = request(secure ? backend_->httpsPort() : backend_->httpPort(), secure ? &tls_ : nullptr,
                         "POST", "/test/echo", std::string(4 << 20, 'c'));
    ASSERT_TRUE(large) << secure;
    EXPECT_EQ(large->status, 413);
  }

  // A small gzip body that inflates past the limit.
  auto bomb = request(backend_->httpsPort(), &tls_, "POST", "/log", gzip(std::string(1 << 20, '\0')),
                      {"Content-Encoding: gzip"});
  ASSERT_TRUE(bomb);
  EXPECT_EQ(bomb->status, 413);
  // The refused body must not have reached the log collector either.
  EXPECT_EQ(backend_->logCollector().receivedCount(), 0u);

  // A chunked body over the limit, declared nowhere up front.
  auto connection = TestConnection::open(backend_->httpPort(), nullptr);
  ASSERT_TRUE(connection);
  // 800 bytes is 320 in hexadecimal, the chunk size sent below. Each chunk alone is within the
  // limit of 1024; only their sum of 1600 is over, so the server has to count as it reads.
  std::string chunk(800, 'b');
  ASSERT_TRUE(connection->send("POST /test/echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "320\r\n" +
                               chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto chunked = connection->readResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  expectServing(*backend_, tls_);
}

TEST_F(BodyRoomTest, RefusedBodiesGiveTheirRoomBackAtOnce) {
  // Chunk sizes are hexadecimal: 1f4 is 500 and 258 is 600. The first chunk fits the limit of
  // 1024, and both together, 1100, exceed it.
  std::string half = "1f4\r\n" + std::string(500, 'b') + "\r\n";
  std::string more = "258\r\n" + std::string(600, 'b') + "\r\n";
  // The refused connections are kept here to the end of the test, so that closing them cannot be
  // what frees the room.
  std::vector<std::unique_ptr<TestConnection>> refused;
  for (bool secure : {false, true}) {
    uint16_t port = secure ? server_.httpsPort() : server_.httpPort();
    const TlsSettings* tls = secure ? &tls_ : nullptr;
    refused.push_back(TestConnection::open(port, tls));
    ASSERT_TRUE(refused.back()) << secure;
    TestConnection& connection = *refused.back();
    ASSERT_TRUE(
        connection.send("POST /echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n" + half));
    // Waits until the server really holds the first 500 bytes; without this the refusal might have
    // nothing to give back and the check would prove little.
    ASSERT_TRUE(
        vod::testing::waitUntil([&] { return server_.bodyBytesInFlight() >= 500; }, std::chrono::seconds(30)))
        << secure;
    // The body goes past its limit and is refused; the connection stays open.
    ASSERT_TRUE(connection.send(more)) << secure;
    auto refusal = connection.readResponse();
    ASSERT_TRUE(refusal) << secure;
    EXPECT_EQ(refusal->status, 413) << secure;
    // What it held is free again before the connection ends: a body of the largest size passes.
    EXPECT_EQ(server_.bodyBytesInFlight(), 0u) << secure;
    // 1024 bytes fill the room for all bodies exactly, so this passes only if the refused body
    // left nothing behind, on this listener or the one tried before it.
    auto other = request(port, tls, "POST", "/echo", std::string(1024, 'e'));
    ASSERT_TRUE(other) << secure;
    EXPECT_EQ(other->status, 200) << secure;
  }
}

TEST_F(HttpServerTest, StopClosesConnectionsWaitingForAnAnswer) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool seen = false;
  backend_->addRoute("GET", "/hold", [&](const HttpRequest&) {
    {
      std::lock_guard lock(mutex);
      // Set under the lock, so that the waiting test cannot miss the change between testing the
      // flag and going to sleep.
      seen = true;
    }
    arrived.notify_all();
    HttpResponse response = HttpResponse::text(200, "late");
    // The handler itself returns at once; the ten minutes are spent holding the finished answer,
    // which is the state that stop() must be able to cut short.
    response.delay = std::chrono::minutes(10);
    return response;
  });
  auto connection = TestConnection::open(backend_->httpsPort(), &tls_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send("GET /hold HTTP/1.1\r\nHost: l\r\n\r\n"));
  {
    std::unique_lock lock(mutex);
    // Stopping earlier could close the connection before the request was even read, and the test
    // would then say nothing about answers being held.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return seen; }));
  }
  // Taken before the stop, so that the last check does not depend on what a stopped backend
  // reports as its port.
  uint16_t port = backend_->httpsPort();
  backend_->stop();
  // The held answer is dropped, not sent early: the client sees the connection end without a
  // response.
  EXPECT_FALSE(connection->readResponse());
  // The listener is gone as well, so a new connection to the same port fails.
  EXPECT_FALSE(TestConnection::open(port, nullptr));
}

} // namespace
} // namespace vod::backend::testing
