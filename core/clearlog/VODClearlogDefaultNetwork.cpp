// The clearlog logger's network: the core's VODNetwork.
#include "core/VODNetwork.h"
#include "core/clearlog/VODClearlogNetwork.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <mutex>

namespace vod {
namespace {

// Forwards reachability changes of the facade to the logger's block.
class ReachabilityForwarder final : public VODNetworkReachabilityDelegate {
 public:
  explicit ReachabilityForwarder(std::function<void()> block) : block_(std::move(block)) {}
  // Calls the block unchecked, so a forwarder must be built with a non-empty one;
  // setReachabilityDelegate() sees to that.
  void reachabilityDidChange() override { block_(); }

 private:
  std::function<void()> block_;
};

// Adapts the facade to the logger's interface. network_ may be null: the object then reports no
// connection and no upload, ignores delegates and fails each post through its completion.
class DefaultNetwork final : public VODClearlogNetwork {
 public:
  explicit DefaultNetwork(std::shared_ptr<VODNetwork> network) : network_(std::move(network)) {}

  bool isNetworkConnected() override { return network_ && network_->isNetworkConnected(); }

  void setReachabilityDelegate(std::function<void()> reachabilityDidChange) override {
    if (!network_) return;
    // Stays null for an empty block, which clears the facade's delegate.
    std::shared_ptr<ReachabilityForwarder> forwarder;
    if (reachabilityDidChange)
      forwarder = std::make_shared<ReachabilityForwarder>(std::move(reachabilityDidChange));
    // Held over both assignments so that concurrent calls cannot leave forwarder_ and the facade's
    // delegate pointing at different objects. Replacing forwarder_ drops this object's hold on the
    // previous one.
    std::lock_guard lock(mutex_);
    forwarder_ = forwarder; // the facade holds its delegate weakly; this object keeps it alive
    network_->setReachabilityDelegate(forwarder);
  }

  bool hasUploadInProgress() override { return network_ && network_->hasUploadInProgress(); }

  void postURL(const std::string& url, std::vector<uint8_t> payload, std::shared_ptr<DispatchQueue> queue,
               bool usingBackgroundSession, PostCompletion completion) override {
    if (!network_) {
      // Queued rather than called directly, so the completion does not run inside the caller's
      // postURL() call.
      queue->async([completion = std::move(completion)] {
        completion(std::nullopt,
                   Error(kVODNetworkErrorDomain, 2,
                         Dictionary{{kVODNetworkErrorContext, "Cannot create network session"}}));
      });
      return;
    }
    network_->postURL(url, payload, std::move(queue), usingBackgroundSession,
                      [completion = std::move(completion)](const std::optional<HttpResponse>& response,
                                                           const std::optional<Bytes>&,
                                                           const OptionalError& error) {
                        // Stays nullopt when no response came, which separates that case from an
                        // HTTP failure: a 503 response passes on 503 with whatever error came
                        // along. The response body is dropped.
                        std::optional<int64_t> status;
                        if (response) status = response->statusCode;
                        completion(status, error);
                      });
  }

 private:
  const std::shared_ptr<VODNetwork> network_;
  std::mutex mutex_;
  std::shared_ptr<ReachabilityForwarder> forwarder_;
};

} // namespace

// Returns an object even if init() gives null, so callers need no null check and learn of the
// failure from the methods.
std::shared_ptr<VODClearlogNetwork> VODClearlogMakeDefaultNetwork() {
  return std::make_shared<DefaultNetwork>(VODNetwork::init());
}

} // namespace vod
