/*
 * Asks the attribution client whether a search ad led to the installation, retries on a timer, and
 * logs one "_cmp" event if the answer is yes. start leads to scheduleSearchAdReport, whose alarm
 * runs maybeLogIAdCampaignEvent and the look-up; the answer then either schedules another try or
 * is stored and ends the scheduling. The try count, the last look-up time and the answer live in
 * the persisted config, which scheduling consults each time. Scheduling belongs to the worker
 * queue, so answers are sent back there through onWorker.
 */
#include "analytics/reporters/VODASearchAdReporter.h"

#include "analytics/engine/VODAAlarm.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/monitor/VODALog.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <cmath>

namespace vod {
namespace {

struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<VODASearchAdAttributionClient> client; // guarded by mutex
};

ClientSlot& clientSlot() {
  static ClientSlot* slot = new ClientSlot; // asked until the process ends
  return *slot;
}

std::string stringEntry(const Dictionary& campaign, std::string_view key) {
  const Value* value = campaign.find(key);
  return value && value->isString() ? value->asString() : std::string();
}

} // namespace

void VODASearchAdReporter::setAttributionClient(std::shared_ptr<VODASearchAdAttributionClient> client) {
  std::lock_guard lock(clientSlot().mutex);
  clientSlot().client = std::move(client);
}

// Returns a shared copy, so a look-up in progress keeps its client alive even if another one is
// set meanwhile.
std::shared_ptr<VODASearchAdAttributionClient> VODASearchAdReporter::adClientInstance() {
  std::lock_guard lock(clientSlot().mutex);
  return clientSlot().client;
}

std::shared_ptr<VODASearchAdReporter>
VODASearchAdReporter::initWithWorkerQueue(std::shared_ptr<DispatchQueue> queue,
                                          std::shared_ptr<VODAPersistedConfig> persisted,
                                          EventLogger logEvent, std::shared_ptr<VODATimerSource> timers) {
  if (!queue) {
    VODALog(1, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persisted) {
    VODALog(1, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Null is also a normal result, not just an error: it means the tries are used up or an answer
  // is already stored. With a limit of N, a count of N - 1 still allows one more try.
  if (persisted->searchAdRetryCount() > kVODASearchAdMaxRetries - 1) return nullptr;
  if (persisted->searchAdCampaignValue()) {
    VODALog(7, 32002,
            "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  if (!logEvent)
    logEvent = [](const std::string& origin, const std::string& name,
                  const VODAObjectParameters& parameters) {
      VODAInterfaceHooks::logInternalEventWithOrigin(origin, name, parameters);
    };
  return std::make_shared<VODASearchAdReporter>(PrivateTag{}, std::move(queue), std::move(persisted),
                                                std::move(logEvent), std::move(timers));
}

VODASearchAdReporter::VODASearchAdReporter(PrivateTag, std::shared_ptr<DispatchQueue> queue,
                                           std::shared_ptr<VODAPersistedConfig> persisted,
                                           EventLogger logEvent, std::shared_ptr<VODATimerSource> timers)
    : queue_(std::move(queue)), persisted_(std::move(persisted)), logEvent_(std::move(logEvent)),
      alarm_(std::make_unique<VODAAlarm>(queue_, "Search Ad campaign report alarm", std::move(timers))) {}

VODASearchAdReporter::~VODASearchAdReporter() = default; // the alarm cancels its timer as it goes

void VODASearchAdReporter::onWorker(std::function<void(VODASearchAdReporter&)> task) {
  // The queued task holds the reporter weakly, so it neither keeps it alive nor runs once it is
  // gone. This needs an object owned by a shared_ptr, which initWithWorkerQueue provides.
  std::weak_ptr<VODASearchAdReporter> weak = weak_from_this();
  queue_->async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void VODASearchAdReporter::start() {
  VOD_DCHECK_ON_QUEUE(queue_);
  if (!adClientInstance()) {
    VODALog(7, 32003, "iAd framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

void VODASearchAdReporter::cancelScheduling() {
  VOD_DCHECK_ON_QUEUE(queue_);
  if (alarm_) alarm_->cancel();
  // Dropping the alarm makes the cancellation final for this object, since nothing creates another
  // one and scheduleSearchAdReport gives up without it.
  alarm_.reset();
}

void VODASearchAdReporter::scheduleSearchAdReport() {
  VOD_DCHECK_ON_QUEUE(queue_);
  if (!enabled_) {
    // Unlike cancelScheduling, this keeps the alarm object, so it can be scheduled again.
    if (alarm_) alarm_->cancel();
    return;
  }
  if (persisted_->searchAdCampaignValue()) {
    VODALog(7, 32004, "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  // Expected after a failed answer: maybeLogIAdCampaignEvent has usually set the next alarm by the
  // time the retry asks for one.
  if (alarm_ && alarm_->scheduledTimestamp()) {
    VODALog(4, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persisted_->searchAdRetryCount() >= kVODASearchAdMaxRetries) {
    VODALog(5, 32007,
            "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
    cancelScheduling();
    return;
  }
  if (!alarm_) {
    VODALog(4, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  VODALog(7, 32006, "Scheduling Search Ad Report timer");
  // Waits out what is left of the retry period: 10 seconds after the last look-up, the delay is
  // the period less 10. The absolute value treats a stored time 10 seconds ahead of the clock the
  // same way, so the delay never exceeds the period. A look-up older than the period gives a
  // negative delay, one already due.
  double delay = kVODASearchAdRetryPeriod -
                 std::fabs(Clock::shared()->now() - persisted_->lastSearchAdLookUpTimestamp());
  std::weak_ptr<VODASearchAdReporter> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void VODASearchAdReporter::maybeLogIAdCampaignEvent() {
  VOD_DCHECK_ON_QUEUE(queue_);
  if (!adClientInstance()) return;
  // Stored before scheduling, which measures the next delay from this time; with the old time the
  // next try would come too early.
  persisted_->setLastSearchAdLookUpTimestamp(Clock::shared()->now());
  lookUpAdConversionDetails();
  // The next try is scheduled without waiting for the answer, so a client that never replies does
  // not end the retries. A usable answer cancels it later.
  scheduleSearchAdReport();
}

void VODASearchAdReporter::lookUpAdConversionDetails() {
  VOD_DCHECK_ON_QUEUE(queue_);
  std::shared_ptr<VODASearchAdAttributionClient> client = adClientInstance();
  if (!client) return;
  // Counted before the request goes, so an attempt cut short by the app's end counts too.
  persisted_->setSearchAdRetryCount(persisted_->searchAdRetryCount() + 1);
  std::weak_ptr<VODASearchAdReporter> weak = weak_from_this();
  // The client calls are tried in turn: true means the request was taken, and false moves on to
  // the next one, which reports less.
  if (client->requestAttributionDetails([weak](std::optional<Dictionary> details, OptionalError error) {
        if (auto self = weak.lock()) self->handleDetails(details, error);
      }))
    return;
  // These answers carry no campaign or keyword. Yes and no both end the scheduling; there is no
  // retry on this path.
  auto answered = [weak](bool attributed) {
    auto self = weak.lock();
    if (!self) return;
    self->logCampaignEventWithSearchAdCampaign(attributed, "", "");
    self->onWorker([](VODASearchAdReporter& reporter) { reporter.cancelScheduling(); });
  };
  if (client->lookupAdConversionDetails(
          [answered](std::optional<double>, std::optional<double> impressionDate) {
            // Only the presence of an impression date matters; its value is not used.
            answered(impressionDate.has_value());
          }))
    return;
  client->determineAppInstallationAttribution(answered);
}

void VODASearchAdReporter::handleDetails(const std::optional<Dictionary>& details,
                                         const OptionalError& error) {
  // Goes through onWorker because scheduleSearchAdReport must run on the worker queue, whichever
  // thread the client answers on.
  auto retry = [this] {
    onWorker([](VODASearchAdReporter& reporter) { reporter.scheduleSearchAdReport(); });
  };
  if (error) {
    VODALog(1, 32010, "Cannot send request for Search Ad campaign attribution. Error", *error);
    retry();
    return;
  }
  if (!details || details->empty()) {
    VODALog(1, 32011, "Cannot get Search Ad campaign attribution. Search Ad details are empty");
    retry();
    return;
  }
  // Only the first entry is read, whatever its key.
  const Value& first = details->begin()->second;
  if (!first.isDictionary() || first.asDictionary().empty()) {
    retry();
    return;
  }
  const Dictionary& campaign = first.asDictionary();
  // Both values must match, so a campaign that shares just the name is treated as real.
  if (stringEntry(campaign, "iad-campaign-id") == "1234567890" &&
      stringEntry(campaign, "iad-campaign-name") == "CampaignName") {
    VODALog(2, 32012, "Search Ad Reporter returns dummy data. Will retry next time.");
    retry();
    return;
  }
  const Value* attribution = campaign.find("iad-attribution");
  // Accepts the boolean true or the exact string "true". A missing value, a number or "True"
  // counts as no, and that is a final answer, not a reason to retry.
  bool attributed = attribution && ((attribution->isBool() && attribution->asBool()) ||
                                    (attribution->isString() && attribution->asString() == "true"));
  logCampaignEventWithSearchAdCampaign(attributed, stringEntry(campaign, "iad-campaign-name"),
                                       stringEntry(campaign, "iad-keyword"));
  onWorker([](VODASearchAdReporter& reporter) { reporter.cancelScheduling(); });
}

void VODASearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign,
                                                                const std::string& term) {
  {
    // Checking and storing under one lock lets only the first of two answers arriving together go
    // on to the event. The lock is released before anything is logged.
    std::lock_guard lock(answerMutex_);
    if (persisted_->searchAdCampaignValue()) {
      VODALog(5, 32008, "Search Ad Campaign is already tracked");
      return;
    }
    // A no is stored as well, though only a yes leads to an event.
    persisted_->setSearchAdCampaignValue(Value(attributed));
  }
  if (!attributed) return;
  VODAObjectParameters parameters{{"source", VODAObject("Apple")}, {"medium", VODAObject("search")}};
  if (!campaign.empty()) parameters.emplace_back("campaign", VODAObject(campaign));
  if (!term.empty()) parameters.emplace_back("term", VODAObject(term));
  int64_t firstOpen = persisted_->firstOpenTimestampMilliseconds();
  // The click is placed one millisecond before the first open, so 5000 gives 4999. Below 2 the
  // result would not be positive, and the event goes out without the parameter.
  if (firstOpen < 2)
    VODALog(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  else
    parameters.emplace_back("click_timestamp", VODAObject(Value(firstOpen - 1)));
  logEvent_("auto", "_cmp", parameters);
}

} // namespace vod
