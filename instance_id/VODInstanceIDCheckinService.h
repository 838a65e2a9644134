// The one device check-in exchange: a JSON POST to "<server>/checkin" and the parsing of the reply
// into a check-in record.
//
// The reply must be 2xx JSON whose "device_id" and "security_token" are integers that fit a signed
// 64-bit number (read exactly, never through a double); otherwise the completion gets an error
// (status: code 0; credentials: code 7; both "com.rivudiza.iid"). The secret never reaches a log:
// the request body is logged with "security_token" redacted.
//
// Thread safety: safe for concurrent use. Completions run on the service's serial queue
// "com.duzive.iid-checkin" (or on the test block's thread).
#pragma once

#include "instance_id/VODInstanceIDCheckinPreferences.h"
#include "platform/network/Http.h"
#include "platform/text/Error.h"

#include <functional>
#include <memory>
#include <mutex>

namespace vod {

class DispatchQueue;

class VODInstanceIDCheckinService {
 public:
  using Completion =
      std::function<void(std::shared_ptr<VODInstanceIDCheckinPreferences> preferences, OptionalError error)>;
  // Receives the request and the completion of the transfer in place of the network.
  using TestBlock =
      std::function<void(const HttpRequest& request, std::function<void(HttpResult)> completion)>;

  VODInstanceIDCheckinService();
  ~VODInstanceIDCheckinService(); // clears the test block and cancels the transfer
  VODInstanceIDCheckinService(const VODInstanceIDCheckinService&) = delete;
  VODInstanceIDCheckinService& operator=(const VODInstanceIDCheckinService&) = delete;

  static void setCheckinTestBlock(TestBlock block);

  // Checks in with the existing record's credentials (or as a new device for nullptr). The
  // completion is called exactly once.
  void checkinWithExistingCheckin(const std::shared_ptr<const VODInstanceIDCheckinPreferences>& existing,
                                  Completion completion);
  static Dictionary checkinParametersWithExistingCheckin(
      const std::shared_ptr<const VODInstanceIDCheckinPreferences>& existing);
  // Parses a finished transfer (exposed for tests of the reply rules).
  static std::pair<std::shared_ptr<VODInstanceIDCheckinPreferences>, OptionalError>
  parseCheckinResult(const HttpResult& result);
  // Cancels the transfer in flight.
  void stopFetching();

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::mutex mutex_;
  std::shared_ptr<HttpTask> task_;
};

} // namespace vod
