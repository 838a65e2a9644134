/*
 * Checks gzip decoding alone and as the router applies it to request bodies. Bodies are packed by
 * the test client's gzip() and unpacked by gunzip(), which takes a cap on the output and reports a
 * status: done, corrupt, or too large. The last test calls a Router directly, with no server or
 * socket, to show how a route's own cap and the router's general one decide between the handler
 * and a 413.
 */
#include "backend/http/Gzip.h"

#include "backend/http/Router.h"
#include "tests/backend/TestClient.h"

#include <gtest/gtest.h>

namespace vod::backend::testing {
namespace {

TEST(GzipTest, InflatesOneOrMoreMembers) {
  std::string large;
  // The numbers 0 to 49999 with their commas make 288,890 bytes, under the 1 MiB cap used below.
  for (int i = 0; i < 50000; ++i) large += std::to_string(i) + ",";
  struct Case {
    std::string name;
    std::string compressed;
    std::string expected;
  } cases[] = {
      {"text", gzip("hello"), "hello"},
      {"empty content", gzip(""), ""},
      {"larger than one buffer", gzip(large), large},
      {"two members", gzip("ab") + gzip("cd"), "abcd"},
  };
  for (const Case& c : cases) {
    InflateResult result = gunzip(c.compressed, 1 << 20);
    EXPECT_EQ(result.status, InflateStatus::kOk) << c.name;
    EXPECT_EQ(result.data, c.expected) << c.name;
  }
}

TEST(GzipTest, RefusesBrokenData) {
  std::string good = gzip("some text that is long enough to matter");
  std::string flipped = good;
  // The last four bytes hold the length, lowest byte first, and this flips bits in the second: 39
  // bytes of text are declared as 39 + 0x5500 = 21799.
  flipped[good.size() - 3] ^= 0x55; // the length trailer
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"nothing", ""},
      {"not gzip", "plain text"},
      {"truncated", good.substr(0, good.size() - 4)},
      {"header only", good.substr(0, 10)},
      {"trailing garbage", good + "xyz"},
      {"bad trailer", flipped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gunzip(c.data, 1 << 20).status, InflateStatus::kCorrupt) << c.name;
  }
}

TEST(GzipTest, StopsAtTheOutputCap) {
  std::string bomb = gzip(std::string(10 << 20, '\0'));
  EXPECT_LT(bomb.size(), 20000u);
  EXPECT_EQ(gunzip(bomb, 1 << 20).status, InflateStatus::kTooLarge);
  // The cap is inclusive: five bytes pass a cap of 5, six do not.
  EXPECT_EQ(gunzip(gzip("12345"), 5).status, InflateStatus::kOk);
  EXPECT_EQ(gunzip(gzip("123456"), 5).status, InflateStatus::kTooLarge);
}

TEST(GzipTest, ARouteInflatesNoFurtherThanItsOwnCap) {
  // The 64 MiB given here holds for a route added without a cap, such as /open; /capped lowers it
  // to 1024 bytes for itself.
  Router router(64 << 20);
  int capped = 0;
  int open = 0;
  router.addRoute(
      "POST", "/capped",
      [&](const HttpRequest& request) {
        ++capped;
        return HttpResponse::text(200, std::to_string(request.body.size()));
      },
      1024);
  router.addRoute("POST", "/open", [&](const HttpRequest& request) {
    ++open;
    return HttpResponse::text(200, std::to_string(request.body.size()));
  });
  auto post = [&](const std::string& path, size_t inflated) {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = path;
    request.headers = {{"Content-Encoding", "gzip"}};
    // The cap applies to the inflated size: the 8 MiB body packs into far fewer bytes, and is
    // still refused by /capped while /open takes it.
    request.body = gzip(std::string(inflated, 'x'));
    return router.handle(request);
  };
  struct Case {
    std::string path;
    size_t inflated;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"/capped", 1024, 200},
                                         {"/capped", 1025, 413},
                                         {"/capped", 8 << 20, 413},
                                         {"/open", 8 << 20, 200}}) {
    HttpResponse response = post(c.path, c.inflated);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.inflated;
    if (c.status == 200) {
      EXPECT_EQ(response.body, std::to_string(c.inflated));
    }
  }
  EXPECT_EQ(capped, 1); // the handler never saw a body over its cap
  EXPECT_EQ(open, 1);
}

} // namespace
} // namespace vod::backend::testing
