// VODReachabilityChecker: watches whether one host can be reached and tells its delegate when the
// status changes.
//
// The platform's reachability service is reached only through a table of five functions
// (VODReachabilityApi), so tests can replace it while the checker is stopped. A started checker is
// scheduled on the main run loop; its callbacks, the status change and the delegate call all run
// there. start() and stop() are called by the owner; the accessors may be called from any thread.
#pragma once

#include "core/VODNetworkConstants.h"
#include "platform/network/Reachability.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vod {

class RunLoop;
class VODReachabilityChecker;

enum VODReachabilityStatus : int32_t {
  kVODReachabilityUnknown = 0,
  kVODReachabilityNotReachable = 1,
  kVODReachabilityViaWifi = 2,
  kVODReachabilityViaCellular = 3,
};

// The functions the checker uses, in this order: create a handle for a host name; set the
// callback; schedule on a run loop; unschedule from a run loop; release the handle.
struct VODReachabilityApi {
  ReachabilityTarget* (*createWithNameFn)(const char* host);
  bool (*setCallbackFn)(ReachabilityTarget* target, ReachabilityCallback callback, void* info);
  bool (*scheduleWithRunLoopFn)(ReachabilityTarget* target, RunLoop* loop);
  bool (*unscheduleFromRunLoopFn)(ReachabilityTarget* target, RunLoop* loop);
  void (*releaseFn)(ReachabilityTarget* target);
};

// The platform's functions (platform/network/Reachability.h).
const VODReachabilityApi* VODDefaultReachabilityApi();

// Told on the main run loop when the status changes.
class VODReachabilityDelegate {
 public:
  virtual ~VODReachabilityDelegate() = default;
  virtual void reachability(VODReachabilityChecker& checker, VODReachabilityStatus status) = 0;
};

class VODReachabilityChecker {
 public:
  // Nullptr (after error line 902001) for an empty host. The delegates are held weakly.
  static std::unique_ptr<VODReachabilityChecker>
  initWithReachabilityDelegate(std::weak_ptr<VODReachabilityDelegate> reachabilityDelegate,
                               std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate,
                               const std::string& host);
  // Clears both delegates, then stops.
  ~VODReachabilityChecker();
  VODReachabilityChecker(const VODReachabilityChecker&) = delete;
  VODReachabilityChecker& operator=(const VODReachabilityChecker&) = delete;

  const VODReachabilityApi* reachabilityApi() const;
  // Replaces the table only while stopped; otherwise logs 902000 and keeps the old one.
  // REQUIRES: `api` outlives its use by this checker.
  void setReachabilityApi(const VODReachabilityApi* api);
  bool isActive() const;

  // Both accept an empty pointer.
  void setReachabilityDelegate(std::weak_ptr<VODReachabilityDelegate> delegate);
  void setLoggerDelegate(std::weak_ptr<VODNetworkLoggerDelegate> delegate);

  // Starts watching on the main run loop; true when watching (also when already watching).
  bool start();
  // Stops watching and returns to status 0 without telling the delegate.
  void stop();

  // 2 or 3 when the flags say reachable (3 over a cellular link), else 1.
  static VODReachabilityStatus statusForFlags(ReachabilityFlags flags);
  // The platform callback's work. REQUIRES: on the main run loop.
  void reachabilityFlagsChanged(ReachabilityFlags flags);

  ReachabilityTarget* reachability() const;
  void setReachability(ReachabilityTarget* reachability);
  VODReachabilityStatus reachabilityStatus() const;
  void setReachabilityStatus(VODReachabilityStatus status);
  std::string host() const;
  void setHost(const std::string& host);
  std::weak_ptr<VODReachabilityDelegate> reachabilityDelegate() const;
  std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate() const;

 private:
  VODReachabilityChecker() = default;
  void log(VODNetworkLogLevel level, int64_t code, const std::string& message,
           const std::vector<Value>& contexts);

  mutable std::mutex mutex_;
  const VODReachabilityApi* api_ = nullptr;
  ReachabilityTarget* reachability_ = nullptr;
  VODReachabilityStatus status_ = kVODReachabilityUnknown;
  std::string host_;
  std::weak_ptr<VODReachabilityDelegate> reachabilityDelegate_;
  std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate_;
};

} // namespace vod
