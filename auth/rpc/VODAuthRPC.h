// The shared parts of every authentication RPC: the per-app request configuration, the request and
// response contracts the backend pipeline speaks (VODAuthRPCRequest, VODAuthRPCResponse), and the
// base of the account-service requests (VODIdentityServiceRequest).
//
// The account-service and secure-token hosts are process-wide settings. Until setHost() is called
// they are read once from the client configuration ("DuziveService-Info": keys
// kVODAuthAccountHostConfigKey and kVODAuthSecureTokenHostConfigKey); no host is built in, and an
// unset host gives URLs that fail as a network error.
//
// Requests are filled by their caller and not changed once handed to the backend; responses are
// filled once by setWithDictionary() and then only read. The configuration's two settable fields
// and the host settings are locked, so any thread may read them.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

inline constexpr const char* kVODAuthSDKVersion = "4.2.0";
inline constexpr const char* kVODAuthDefaultFrameworkMarker = "RivudizaCore-iOS";
inline constexpr const char* kVODAuthRPCContentType = "application/json";
// Client-configuration keys of the two hosts ("host[:port]").
inline constexpr const char* kVODAuthAccountHostConfigKey = "LocalBackendAccountHost";
inline constexpr const char* kVODAuthSecureTokenHostConfigKey = "LocalBackendSecureTokenHost";

class VODAuthRequestConfiguration {
 public:
  explicit VODAuthRequestConfiguration(std::string APIKey) : APIKey_(std::move(APIKey)) {}
  VODAuthRequestConfiguration(const VODAuthRequestConfiguration&) = delete;
  VODAuthRequestConfiguration& operator=(const VODAuthRequestConfiguration&) = delete;

  const std::string& APIKey() const { return APIKey_; }
  std::optional<std::string> languageCode() const;
  void setLanguageCode(std::optional<std::string> languageCode);
  std::optional<std::string> additionalFrameworkMarker() const;
  void setAdditionalFrameworkMarker(std::optional<std::string> marker);

 private:
  const std::string APIKey_;
  mutable std::mutex mutex_;
  std::optional<std::string> languageCode_;              // guarded by mutex_
  std::optional<std::string> additionalFrameworkMarker_; // guarded by mutex_
};

// What the pipeline asks of every request.
class VODAuthRPCRequest {
 public:
  virtual ~VODAuthRPCRequest() = default;
  // The whole URL the request goes to.
  virtual std::string requestURL() const = 0;
  // true: the request carries the JSON body of unencodedHTTPRequestBody(); false: no body (a GET).
  virtual bool containsPostBody() const { return true; }
  // The body as a plain value (a dictionary for every request of ours), or the error that stops
  // the request.
  virtual Result<Value> unencodedHTTPRequestBody() const = 0;
  virtual std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration() const = 0;
};

// What the pipeline asks of every response.
class VODAuthRPCResponse {
 public:
  virtual ~VODAuthRPCResponse() = default;
  // Fills the response from the decoded reply; nullopt when it is accepted, else why not.
  virtual OptionalError setWithDictionary(const Dictionary& dictionary) = 0;
  // A response's own reading of a server error; nullopt leaves it to the common error map.
  virtual OptionalError clientErrorWithShortErrorMessage(std::string_view /*shortMessage*/,
                                                         const std::optional<std::string>& /*detail*/) const {
    return std::nullopt;
  }
};

// The base of the account-service requests:
// "https://<host>/identityservice/v3/relyingparty/<endpoint>?key=<API key, percent-encoded>".
class VODIdentityServiceRequest : public VODAuthRPCRequest {
 public:
  VODIdentityServiceRequest(std::string endpoint, std::shared_ptr<VODAuthRequestConfiguration> configuration);

  std::string requestURL() const override;
  std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration() const override {
    return configuration_;
  }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& APIKey() const { return APIKey_; }

  static std::string host();
  static void setHost(std::string host);

 private:
  std::string endpoint_;
  std::string APIKey_;
  std::shared_ptr<VODAuthRequestConfiguration> configuration_;
};

// "https://<host><path>?key=<key percent-encoded>" (shared by both URL builders).
std::string VODAuthRPCURL(std::string_view host, std::string_view path, std::string_view APIKey);
// A host setting: the value set, else the client configuration's entry under `configKey` (read
// once), else empty.
class VODAuthHostSetting {
 public:
  explicit VODAuthHostSetting(const char* configKey) : configKey_(configKey) {}
  std::string get();
  void set(std::string host);

 private:
  const char* configKey_;
  std::mutex mutex_;
  std::optional<std::string> host_; // guarded by mutex_
};

} // namespace vod
