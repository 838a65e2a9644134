// With no network at all, every request fails as "not connected to the internet" (-1009), whatever
// the address: the retry rules of the callers look at that code only. Checked in a network
// namespace of its own (nothing but a loopback interface that is down), where the system refuses
// IPv4 connections as unreachable and loopback and IPv6 ones for want of an address to send from;
// and at the seam where the system's error of a failed connect becomes the URL error.
#include "platform/network/ConnectFailure.h"
#include "platform/network/Http.h"
#include "platform/threads/DispatchQueue.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

namespace vod {
namespace {

TEST(HttpConnectFailureTest, TheSystemErrorOfAFailedConnectNamesTheURLError) {
  struct Case {
    const char* name;
    long osError;
    int64_t code;
  };
  const Case cases[] = {
      {"no address to send from (loopback or IPv6 with no network)", EADDRNOTAVAIL,
       kURLErrorNotConnectedToInternet},
      {"network unreachable", ENETUNREACH, kURLErrorNotConnectedToInternet},
      {"host unreachable", EHOSTUNREACH, kURLErrorNotConnectedToInternet},
      {"network down", ENETDOWN, kURLErrorNotConnectedToInternet},
      {"refused", ECONNREFUSED, kURLErrorCannotConnectToHost},
      {"timed out", ETIMEDOUT, kURLErrorCannotConnectToHost},
      {"reset", ECONNRESET, kURLErrorCannotConnectToHost},
      {"unknown", 0, kURLErrorCannotConnectToHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::UrlErrorText text = detail::errorForFailedConnect(c.osError);
    EXPECT_EQ(text.code, c.code);
    EXPECT_NE(text.description, nullptr);
  }
}

constexpr int kNoNamespaceHere = 77;

// In a process of its own that has just left the test's network for an empty one: each request's
// error, written to stderr; exits 0 when every one is "not connected".
int requestEveryAddressWithoutNetwork() {
  const char* urls[] = {
      "http://[::1]:1/",         "http://localhost:1/", "http://127.0.0.1:1/",
      "http://[2001:db8::1]:1/", "http://192.0.2.1:1/",
  };
  auto queue = DispatchQueue::serial("test.http.no-network");
  int wrong = 0;
  for (const char* url : urls) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    HttpTaskOptions options;
    options.queue = queue;
    std::promise<HttpResult> done;
    auto started =
        Http::start(request, options, [&done](HttpResult result) { done.set_value(std::move(result)); });
    if (!started.ok()) {
      std::fprintf(stderr, "%s: did not start\n", url);
      ++wrong;
      continue;
    }
    HttpResult result = done.get_future().get();
    int64_t code = result.error ? result.error->code : 0;
    std::fprintf(stderr, "%s: %lld\n", url, static_cast<long long>(code));
    if (code != kURLErrorNotConnectedToInternet) ++wrong;
  }
  return wrong == 0 ? 0 : 1;
}

TEST(HttpNoNetworkTest, EveryAddressFailsAsNotConnected) {
  // A fresh process (the test binary run again for this test alone), so that the HTTP thread is
  // started inside the empty network.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int status = -1;
  auto exited = [&status](int s) {
    status = s;
    return WIFEXITED(s) && (WEXITSTATUS(s) == 0 || WEXITSTATUS(s) == kNoNamespaceHere);
  };
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNET) != 0) std::_Exit(kNoNamespaceHere);
        std::fflush(nullptr);
        std::_Exit(requestEveryAddressWithoutNetwork());
      },
      exited, "");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaceHere) {
    GTEST_SKIP() << "no network namespace can be made here (needs CAP_SYS_ADMIN)";
  }
}

} // namespace
} // namespace vod
