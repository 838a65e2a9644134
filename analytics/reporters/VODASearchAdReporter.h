// VODASearchAdReporter: asks the platform's search-ad attribution client once per install whether
// the install came from a search-ad campaign and, when it did, logs "_cmp" with source "Apple" and
// medium "search" (origin "auto"). The answer is kept in the persisted state, so the question is
// settled once; until then the reporter retries about once a day ("Search Ad campaign report
// alarm"), at most ten times over the life of the install. The placeholder answer (campaign id
// "1234567890" with name "CampaignName") counts as none.
//
// The client is a registration (setAttributionClient): Linux has none, so `start` logs 32003 and
// the reporter idles; tests register a scripted one.
//
// Thread safety: made, started and scheduled on the engine's worker queue, where its alarm lives.
// The client answers on any thread; the answers hop to the worker queue before they touch the
// alarm. Storing the answer and testing for it are done under one lock, so two answers arriving
// together log at most one event.
#pragma once

#include "analytics/model/VODAEvent.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class DispatchQueue;
class VODAAlarm;
class VODAPersistedConfig;
class VODATimerSource;

inline constexpr int64_t kVODASearchAdMaxRetries = 10;
inline constexpr double kVODASearchAdRetryPeriod = 86400;

// The platform's attribution client. Each way of asking answers false when the client does not
// offer it; the reporter uses the first one offered, in this order.
class VODASearchAdAttributionClient {
 public:
  virtual ~VODASearchAdAttributionClient() = default;
  // Details per answer version: {"Version3.1": {"iad-attribution": true, "iad-campaign-name": ...}}.
  using DetailsHandler = std::function<void(std::optional<Dictionary> details, OptionalError error)>;
  virtual bool requestAttributionDetails(DetailsHandler handler) { return false; }
  // Purchase and impression dates (seconds since 1970); an impression means attributed.
  using ConversionHandler =
      std::function<void(std::optional<double> purchaseDate, std::optional<double> impressionDate)>;
  virtual bool lookupAdConversionDetails(ConversionHandler handler) { return false; }
  virtual bool determineAppInstallationAttribution(std::function<void(bool attributed)> handler) {
    return false;
  }
};

class VODASearchAdReporter : public std::enable_shared_from_this<VODASearchAdReporter> {
 public:
  using EventLogger =
      std::function<void(const std::string& origin, const std::string& name, const VODAObjectParameters&)>;

  // The client of the process (none unless registered).
  static void setAttributionClient(std::shared_ptr<VODASearchAdAttributionClient> client);
  static std::shared_ptr<VODASearchAdAttributionClient> adClientInstance();

  // Null (logged) without a queue (32000) or persisted state (32001); null after ten attempts, and
  // once the answer is stored (32002). Empty `logEvent` / `timers`: the interface's entry and the
  // system timers.
  static std::shared_ptr<VODASearchAdReporter>
  initWithWorkerQueue(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<VODAPersistedConfig> persisted,
                      EventLogger logEvent = nullptr, std::shared_ptr<VODATimerSource> timers = nullptr);
  ~VODASearchAdReporter();
  VODASearchAdReporter(const VODASearchAdReporter&) = delete;
  VODASearchAdReporter& operator=(const VODASearchAdReporter&) = delete;

  bool isSearchAdReporterEnabled() const { return enabled_; }
  // Worker queue.
  void setSearchAdReporterEnabled(bool enabled) { enabled_ = enabled; }
  void start();
  void maybeLogIAdCampaignEvent();
  void scheduleSearchAdReport();
  void cancelScheduling();
  void lookUpAdConversionDetails();
  // Any thread.
  void logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign,
                                            const std::string& term);

 private:
  struct PrivateTag {};

 public:
  VODASearchAdReporter(PrivateTag, std::shared_ptr<DispatchQueue> queue,
                       std::shared_ptr<VODAPersistedConfig> persisted, EventLogger logEvent,
                       std::shared_ptr<VODATimerSource> timers);

 private:
  void handleDetails(const std::optional<Dictionary>& details, const OptionalError& error);
  // Runs `task` on the worker queue with this reporter, unless it is gone by then.
  void onWorker(std::function<void(VODASearchAdReporter&)> task);

  const std::shared_ptr<DispatchQueue> queue_;
  const std::shared_ptr<VODAPersistedConfig> persisted_;
  EventLogger logEvent_;
  std::unique_ptr<VODAAlarm> alarm_; // worker queue; null once released
  bool enabled_ = false;             // worker queue
  std::mutex answerMutex_;           // around storing and testing the answer
};

} // namespace vod
