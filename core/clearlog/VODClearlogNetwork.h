// VODClearlogNetwork: what the clearlog logger needs of the HTTP network facade: reachability, the
// in-flight check and a gzip POST. The logger's default implementation is the core's `VODNetwork`;
// tests put a scripted one in its place.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;

class VODClearlogNetwork {
 public:
  // The outcome of one POST: the HTTP status code when a response arrived, and the error when the
  // transfer failed.
  using PostCompletion = std::function<void(std::optional<int64_t> statusCode, OptionalError error)>;

  virtual ~VODClearlogNetwork() = default;

  // Whether the network is reachable now.
  virtual bool isNetworkConnected() = 0;
  // Installs the block told of every reachability change; an empty block removes it.
  virtual void setReachabilityDelegate(std::function<void()> reachabilityDidChange) = 0;
  // Whether a POST of this network object is still running (its completion has not run yet).
  virtual bool hasUploadInProgress() = 0;
  // Posts `payload` gzip-compressed to `url`. `completion` runs on `queue`; it runs once, except
  // that a network object may report a POST that could not start more than once (the logger
  // takes the first report).
  virtual void postURL(const std::string& url, std::vector<uint8_t> payload,
                       std::shared_ptr<DispatchQueue> queue, bool usingBackgroundSession,
                       PostCompletion completion) = 0;
};

// The core's network facade (VODNetwork watching its default host) behind this interface. When
// the facade cannot start, the result reports no network, and posts fail at once.
std::shared_ptr<VODClearlogNetwork> VODClearlogMakeDefaultNetwork();

} // namespace vod
