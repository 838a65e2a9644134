// Test support for the RPC suites: an issuer that answers from a script and records what it was
// given, and readers of the errors the pipeline reports.
#pragma once

#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "platform/network/FetcherService.h"
#include "platform/text/Json.h"

#include <gtest/gtest.h>
#include <mutex>

namespace vod::testing {

// Answers every post at once, on the calling thread, with the scripted body and error.
class ScriptedIssuer : public VODAuthBackendRPCIssuer {
 public:
  void asyncPostToURLWithRequestConfiguration(const std::shared_ptr<VODAuthRequestConfiguration>&,
                                              const std::string& URL, std::optional<Bytes> body,
                                              const std::string& contentType,
                                              Completion completion) override {
    {
      std::lock_guard lock(mutex);
      ++calls;
      lastURL = URL;
      lastBody = std::move(body);
      lastContentType = contentType;
    }
    completion(data, error);
  }

  // An HTTP reply: `status` 200 answers with no error, any other with the fetcher's status error.
  void replyText(int status, std::string_view text) {
    data = Bytes(text.begin(), text.end());
    error.reset();
    if (status < 200 || status > 299) error = Error(kFetcherStatusDomain, status);
  }
  void reply(int status, const Value& json) { replyText(status, writeJson(json).value()); }

  std::mutex mutex;
  int calls = 0;
  std::string lastURL;
  std::optional<Bytes> lastBody;
  std::string lastContentType;
  std::optional<Bytes> data;
  OptionalError error;
};

// The internal error under a 17999, or nullopt when `error` is not one.
inline OptionalError internalErrorOf(const Error& error) {
  if (error.domain != kVODAuthErrorDomain || error.code != 17999) return std::nullopt;
  OptionalError inner = error.underlyingError();
  if (!inner || inner->domain != kVODAuthInternalErrorDomain) return std::nullopt;
  return inner;
}

// Runs one RPC whose callback is called before it returns (a scripted issuer, or an encoding
// failure) and returns what the callback saw.
template <class Response> struct Outcome {
  int calls = 0;
  std::shared_ptr<const Response> response;
  OptionalError error;
};

template <class Response> VODAuthRPCCallback<Response> recordInto(Outcome<Response>& outcome) {
  return [&outcome](std::shared_ptr<const Response> response, OptionalError error) {
    ++outcome.calls;
    outcome.response = std::move(response);
    outcome.error = std::move(error);
  };
}

inline std::shared_ptr<VODAuthRequestConfiguration> testConfiguration(std::string key = "local-api-key") {
  return std::make_shared<VODAuthRequestConfiguration>(std::move(key));
}

} // namespace vod::testing
