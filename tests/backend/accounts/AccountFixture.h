// The local backend with its account service, in-process on ephemeral ports in a fresh folder,
// called over verified TLS by the platform's HTTP client at the hosts the client configuration
// names. The service runs on a fake clock that starts at the real time.
#pragma once

#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "platform/network/Http.h"
#include "platform/text/Json.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/backend/BackendFixture.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace vod::backend::testing {

struct ApiReply {
  int status = 0;
  Value json; // the decoded body (null when it is not JSON)
  std::string body;

  // The error message of a failure reply ("" when there is none).
  std::string message() const {
    const Value& text = json["error"]["message"];
    return text.isString() ? text.asString() : std::string();
  }
  std::string text(std::string_view key) const {
    const Value& value = json[key];
    return value.isString() ? value.asString() : std::string();
  }
};

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start();
    Http::setExtraTrustedCAFile(backend_->caFile());
  }

  void TearDown() override {
    backend_.reset();
    Http::setExtraTrustedCAFile({});
  }

  virtual void adjust(BackendOptions&) {}

  void start() {
    BackendOptions options;
    options.dataDir = temp_.path() / "data";
    options.accounts = true;
    options.passwordHashCost.log2N = 10; // cheap for tests; the default is for real use
    // A restart takes free ports again: between the stop and the start another suite's
    // connection may take the port of the last start (the accounts and the key are what stay).
    options.keepPorts = false;
    adjust(options);
    backend_ = std::make_unique<Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
    accounts().setClock(clock_);
  }

  void restart() {
    backend_.reset();
    start();
  }

  AccountService& accounts() { return backend_->accounts(); }
  const std::string& apiKey() const { return backend_->clientConfig().identity.apiKey; }

  ApiReply send(const std::string& method, const std::string& url, const std::string& body,
                const std::string& contentType = "application/json") {
    vod::HttpRequest request;
    request.url = url;
    request.method = method;
    if (method != "GET") {
      request.headers.set("Content-Type", contentType);
      request.bodyData = std::make_shared<const Bytes>(body.begin(), body.end());
    }
    vod::HttpTaskOptions options;
    options.queue = queue_;
    std::promise<vod::HttpResult> done;
    auto task =
        Http::start(request, options, [&done](vod::HttpResult result) { done.set_value(std::move(result)); });
    EXPECT_TRUE(task.ok());
    if (!task.ok()) return {};
    auto future = done.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << url;
      return {};
    }
    vod::HttpResult result = future.get();
    EXPECT_FALSE(result.error) << result.error->localizedDescription();
    ApiReply reply;
    if (!result.response) return reply;
    reply.status = result.response->statusCode;
    reply.body.assign(result.body.begin(), result.body.end());
    Result<Value> json = parseJson(reply.body);
    if (json.ok()) reply.json = json.value();
    return reply;
  }

  std::string accountUrl(const std::string& endpoint, std::optional<std::string> key) {
    std::string url =
        "https://" + backend_->clientConfig().accountHost() + "/identityservice/v3/relyingparty/" + endpoint;
    if (key) url += "?key=" + *key;
    return url;
  }

  std::string tokenUrl(std::optional<std::string> key) {
    std::string url = "https://" + backend_->clientConfig().secureTokenHost() + "/v1/token";
    if (key) url += "?key=" + *key;
    return url;
  }

  ApiReply call(const std::string& endpoint, const Dictionary& body) {
    return send("POST", accountUrl(endpoint, apiKey()), json(body));
  }

  ApiReply refresh(const std::string& refreshToken) {
    return send("POST", tokenUrl(apiKey()),
                json(Dictionary{{"grantType", "refresh_token"}, {"refreshToken", refreshToken}}));
  }

  ApiReply signUp(const std::string& email, const std::string& password) {
    return call("signupNewUser",
                Dictionary{{"email", email}, {"password", password}, {"returnSecureToken", true}});
  }

  ApiReply signIn(const std::string& email, const std::string& password) {
    return call("verifyPassword",
                Dictionary{{"email", email}, {"password", password}, {"returnSecureToken", true}});
  }

  static std::string json(const Dictionary& body) {
    Result<std::string> text = writeJson(Value(body));
    return text.ok() ? text.value() : std::string();
  }

  // The messages in the outbox, oldest first.
  std::vector<std::filesystem::path> outbox() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(accounts().outboxDirectory()))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The value of `name` in the link of an outbox message.
  static std::string linkParameter(const std::string& message, const std::string& name) {
    size_t at = message.find(name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    size_t end = message.find_first_of("&\r\n ", at);
    return message.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  TempDir temp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(SystemClock().now());
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.accounts.http");
};

} // namespace vod::backend::testing
