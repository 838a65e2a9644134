// Shared vocabulary of the SDK's HTTP networking: the error domain and codes handed to completion
// handlers, the network log levels and message codes, and the two delegate protocols
// (VODNetworkLoggerDelegate, VODNetworkReachabilityDelegate).
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vod {

inline constexpr const char* kVODNetworkErrorDomain = "com.rivudiza.network.ErrorDomain";
// User-info key of the error's context text.
inline constexpr const char* kVODNetworkErrorContext = "Context";

enum VODNetworkErrorCode : int64_t {
  kVODNetworkErrorCodeEmptyURL = 1,            // "Failed to create network request"
  kVODNetworkErrorCodeCannotCreateSession = 2, // "Cannot create network session"
  kVODNetworkErrorCodeCompressionFailed = 3,   // "Failed to create network request"
  kVODNetworkErrorCodeRequestFailed = 4,       // "Failed to create network request"
  kVODNetworkErrorCodeEmptyResponse = 5,       // "Network Error: Empty network response"
};

// Network log levels (syslog numbering).
enum class VODNetworkLogLevel : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// "ERROR", "WARNING", "INFO", "DEBUG"; "" for other values.
const char* VODNetworkLogLevelName(VODNetworkLogLevel level);

// Message codes, written "I-NET%06ld" in the core logger.
enum VODNetworkMessageCode : int64_t {
  // VODNetwork
  kVODNetworkMessageCodeUploadingData = 900000,
  kVODNetworkMessageCodeDownloadingData = 900001,
  kVODNetworkMessageCodeRequestCreationFailed = 900002,
  kVODNetworkMessageCodeBackgroundSessionMissing = 900003,
  // VODNetworkURLSession
  kVODNetworkMessageCodeWriteRequestDataFailed = 901000,
  kVODNetworkMessageCodeEmptyDownloadPath = 901001,
  kVODNetworkMessageCodeReadDownloadFailed = 901002,
  kVODNetworkMessageCodeBackgroundSessionFinished = 901003,
  kVODNetworkMessageCodeEmptyServerTrust = 901004,
  kVODNetworkMessageCodeCannotVerifyServer = 901005,
  kVODNetworkMessageCodeServerTrustChallenge = 901006,
  kVODNetworkMessageCodeCancellingChallenge = 901007,
  kVODNetworkMessageCodeTrustEvaluationFailed = 901008,
  kVODNetworkMessageCodeNilSystemCompletionHandler = 901009,
  kVODNetworkMessageCodeEmptySessionIDForHandler = 901010,
  kVODNetworkMessageCodeMultipleSystemHandlers = 901011,
  kVODNetworkMessageCodeCannotListTempFiles = 901012,
  kVODNetworkMessageCodeRemoveTempFileFailed = 901013,
  kVODNetworkMessageCodeTempFolderAccessFailed = 901014,
  kVODNetworkMessageCodeCreateTempFolderFailed = 901015,
  kVODNetworkMessageCodeExcludeFromBackupFailed = 901016,
  kVODNetworkMessageCodeNetworkError = 901017,
  // VODReachabilityChecker
  kVODNetworkMessageCodeReachabilityApiChangeWhileRunning = 902000,
  kVODNetworkMessageCodeInvalidReachabilityHost = 902001,
  kVODNetworkMessageCodeReachabilityStartFailed = 902002,
  kVODNetworkMessageCodeMonitoringNetwork = 902003,
  kVODNetworkMessageCodeReachabilityStatusChanged = 902004,
  kVODNetworkMessageCodeReachabilityDelegateRefused = 902005,
  kVODNetworkMessageCodeLoggerDelegateRefused = 902006,
};

// Receives every log line of the network classes it is set on. A context is any value; a null
// Value inside a context list stands for a missing object and prints as "(nil)".
// Threading: called on whatever thread logs (the caller's thread or the main queue).
class VODNetworkLoggerDelegate {
 public:
  virtual ~VODNetworkLoggerDelegate() = default;
  // A line with a list of contexts. A missing message is std::nullopt.
  virtual void vodNetwork_logWithLevel(VODNetworkLogLevel level, int64_t messageCode,
                                       const std::optional<std::string>& message,
                                       const std::vector<Value>& contexts) = 0;
  // A line with one context (a null Value for none).
  virtual void vodNetwork_logWithLevelContext(VODNetworkLogLevel level, int64_t messageCode,
                                              const std::optional<std::string>& message,
                                              const Value& context) = 0;
  // A line without context.
  virtual void vodNetwork_logWithLevelMessage(VODNetworkLogLevel level, int64_t messageCode,
                                              const std::optional<std::string>& message) = 0;
};

// Told after every change of the network's reachability (VODNetwork::isNetworkConnected is already
// up to date). Threading: called on the main queue.
class VODNetworkReachabilityDelegate {
 public:
  virtual ~VODNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

} // namespace vod
