/*
 * Answers each query from the running engine's identity when there is one, and from process-wide
 * defaults otherwise. The fallback depends on whether that identity exists, not on whether it has
 * an answer: an engine identity without an ID ends in nullopt and the defaults are not tried. The
 * ad event counter is the one piece of state kept here and needs no lock, being a single atomic.
 */
#include "analytics/engine/VODAIdentifiers.h"

#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "core/VODOptions.h"

namespace vod {

std::shared_ptr<VODAIdentifiers> VODAIdentifiers::sharedInstance() {
  static const std::shared_ptr<VODAIdentifiers> shared = std::make_shared<VODAIdentifiers>();
  return shared;
}

// The seed itself is not handed out: with 41 here, the first adEventID() is "42".
VODAIdentifiers::VODAIdentifiers(std::optional<int64_t> adEventSeed)
    : adEventCounter_(adEventSeed ? *adEventSeed : VODANumericUtil::randomInt64()) {}

std::optional<std::string> VODAIdentifiers::duziveAppID() const {
  if (std::shared_ptr<VODAIdentity> identity = VODAMeasurement::engineIdentity()) {
    std::optional<std::string> appID = identity->appIDFromDMP();
    if (!appID) VODALog(1, 37000, "Unable to fetch Duzive App ID from identity");
    return appID;
  }
  std::shared_ptr<VODOptions> options = VODOptions::defaultOptions();
  std::optional<std::string> appID = options ? options->duziveAppID() : std::nullopt;
  if (!appID) {
    VODALog(1, 37001, "Unable to fetch Duzive App ID from default options");
  }
  return appID;
}

std::optional<std::string> VODAIdentifiers::appInstanceID() const {
  if (std::shared_ptr<VODAIdentity> identity = VODAMeasurement::engineIdentity()) {
    std::string appInstanceID = identity->appInstanceID();
    if (appInstanceID.empty()) {
      VODALog(1, 37002, "Unable to fetch App Instance ID from identity");
      return std::nullopt;
    }
    return appInstanceID;
  }
  std::shared_ptr<VODAIdentity> shared = VODAIdentity::sharedInstance();
  // A null shared identity is turned into an empty ID, so both cases end in the same log and
  // nullopt below.
  std::string appInstanceID = shared ? shared->appInstanceID() : std::string();
  if (appInstanceID.empty()) {
    VODALog(1, 37003, "Unable to fetch App Instance ID from identity shared instance");
    return std::nullopt;
  }
  return appInstanceID;
}

std::string VODAIdentifiers::adEventID() {
  // Wraps around at the 64-bit limit, as the atomic add does.
  int64_t previous = adEventCounter_.fetch_add(1);
  // fetch_add returns the value before the add, so one is added again for the answer. The sum is
  // unsigned because signed overflow would be undefined.
  return std::to_string(static_cast<int64_t>(static_cast<uint64_t>(previous) + 1));
}

std::string VODAIdentifiers::libraryVersion() const {
  return std::to_string(VODAIdentity::rivudizaAnalyticsLibraryVersion());
}

} // namespace vod
