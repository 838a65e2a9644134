/*
 * Keeps small typed values in a user-defaults suite, with one serial queue ordering access to the
 * suite and to the pending synchronisation timer. The typed getters and setters funnel into
 * objectForKey and setObject; a write then calls scheduleSynchronizeToDisk, whose timer ends in
 * synchronizeOnQueue. The random midnight offset is created lazily on its first read, and
 * VODADayNumber turns a time and that offset into a day index. Instances come from
 * initWithSuiteName and must be owned by a shared pointer, because the timer refers back to them
 * weakly.
 */
#include "analytics/engine/VODAPersistedConfig.h"

#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"

#include <cmath>

namespace vod {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kMillisecondsPerDay = 86'400'000;

// A number read as a persisted number: bools count, as they do in a property list read back.
bool isStoredNumber(const Value& value) {
  return value.isNumber() || value.isBool();
}

// C++ division rounds toward zero, so a negative value with a remainder needs one less: -1 / 86400
// gives 0 and is corrected to -1, while -86400 divides evenly and stays -1.
int64_t floorDivide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

} // namespace

int64_t VODADayNumber(double time, double midnightOffset) {
  // A NaN or infinity has no floor to convert to an integer, so it is answered with day 0 before
  // any arithmetic.
  if (!std::isfinite(time) || !std::isfinite(midnightOffset)) return 0;
  // Each double splits exactly into a whole part and a fraction in [0, 1). The whole parts subtract
  // exactly as integers; the fractions differ by less than one and their difference is exact too
  // (both are multiples of the finer fraction's last bit, and fit in 53 bits). With the fraction
  // brought into [0, 1), floor((whole + fraction) / 86400) = floor(whole / 86400).
  constexpr double kLimit = 9.0e15; // whole seconds stay exact and far from overflow
  double timeWhole = std::floor(time);
  double offsetWhole = std::floor(midnightOffset);
  if (std::fabs(timeWhole) > kLimit || std::fabs(offsetWhole) > kLimit) {
    return static_cast<int64_t>(std::floor((time - midnightOffset) / kSecondsPerDay));
  }
  double fraction = (time - timeWhole) - (midnightOffset - offsetWhole);
  int64_t whole = static_cast<int64_t>(timeWhole) - static_cast<int64_t>(offsetWhole);
  // Borrows one second when the fractions subtract to less than zero. For time 90000.25 and offset
  // 3600.5 the whole parts give 86400 and the fractions -0.25, so whole becomes 86399 and the day
  // is 0; without the borrow it would be day 1.
  if (fraction < 0) --whole;
  return floorDivide(whole, kSecondsPerDay);
}

std::shared_ptr<VODAPersistedConfig> VODAPersistedConfig::sharedInstance() {
  // A function-local static is initialised once even when several threads arrive together, and a
  // null result would be kept just like an instance.
  static const std::shared_ptr<VODAPersistedConfig> shared = [] {
    std::shared_ptr<VODAPersistedConfig> instance = initWithSuiteName(kVODAPersistedConfigSuiteName);
    if (!instance) VODALog(1, 27001, "PersistedConfig's shared instance is nil");
    return instance;
  }();
  return shared;
}

std::shared_ptr<VODAPersistedConfig> VODAPersistedConfig::initWithSuiteName(std::string_view name,
                                                                            Environment environment) {
  if (name.empty()) return nullptr;
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<VODAPersistedConfig>(
      new VODAPersistedConfig(std::string(name), std::move(environment)));
}

// The suite path is built from name_ and not from the parameter, which has been moved from by
// then. name_ must therefore stay declared before userDefaults_.
VODAPersistedConfig::VODAPersistedConfig(std::string name, Environment environment)
    : name_(std::move(name)),
      userDefaults_(environment.suite ? std::move(environment.suite)
                                      : std::make_shared<UserDefaults>(VODAPreferencesPlistPath(name_))),
      standardDefaults_(environment.standardDefaults ? std::move(environment.standardDefaults)
                                                     : UserDefaults::standard()),
      timers_(environment.timers ? std::move(environment.timers) : VODATimerSource::system()),
      randomBelow_(environment.randomBelow
                       ? std::move(environment.randomBelow)
                       : std::function<uint32_t(uint32_t)>(VODANumericUtil::randomUniform)),
      serialQueue_(DispatchQueue::serial(kVODAPersistedConfigQueueLabel)) {}

// The timer block holds only a weak pointer, so a pending request does not keep the instance alive
// and would do nothing once it is gone. Only the synchronisation is made up for here; the backup
// exclusion is not attempted.
VODAPersistedConfig::~VODAPersistedConfig() {
  // Nothing else can reach the instance now: the pending request is flushed here, off the queue.
  if (pendingSynchronize_ && !pendingSynchronize_->isCancelled()) {
    pendingSynchronize_->cancel();
    userDefaults_->synchronize();
  }
}

Value VODAPersistedConfig::objectForKey(std::string_view key) const {
  Value value;
  serialQueue_->sync([&] { value = userDefaults_->objectForKey(key); });
  return value;
}

void VODAPersistedConfig::setObject(std::string_view key, Value value, bool synchronize) {
  // Capturing by reference is valid only because sync returns after the block has run. An async
  // call would leave key and value dangling.
  serialQueue_->sync([&] {
    userDefaults_->setObject(key, std::move(value));
    if (synchronize) scheduleSynchronizeToDisk();
  });
}

int64_t VODAPersistedConfig::int64ForKey(std::string_view key) const {
  int64_t result = 0;
  serialQueue_->sync([&] { result = int64ForKey(key, *userDefaults_); });
  return result;
}

// Takes no queue itself: the member overload calls it from inside the serial queue, and
// measurementEnabledState calls it directly on the standard defaults.
int64_t VODAPersistedConfig::int64ForKey(std::string_view key, const UserDefaults& defaults) {
  Value value = defaults.objectForKey(key);
  return isStoredNumber(value) ? value.asInt64() : 0;
}

double VODAPersistedConfig::doubleForKey(std::string_view key) const {
  Value value = objectForKey(key);
  return isStoredNumber(value) ? value.asDouble() : 0.0;
}

std::optional<std::string> VODAPersistedConfig::stringForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

void VODAPersistedConfig::setInt64(int64_t value, std::string_view key) {
  setObject(key, Value(value), true);
}

void VODAPersistedConfig::setDouble(double value, std::string_view key) {
  setObject(key, Value(value), true);
}

void VODAPersistedConfig::setString(const std::optional<std::string>& value, std::string_view key) {
  setObject(key, value ? Value(*value) : Value(), true);
}

std::optional<Value> VODAPersistedConfig::searchAdCampaignValue() const {
  Value value = objectForKey(kVODASearchAdCampaignKey);
  if (!isStoredNumber(value)) return std::nullopt;
  return value;
}

void VODAPersistedConfig::setSearchAdCampaignValue(const Value& value) {
  if (!value.isNumber() && !value.isBool()) return;
  setObject(kVODASearchAdCampaignKey, value, true);
}

bool VODAPersistedConfig::startNewSession() const {
  return objectForKey(kVODAStartNewSessionKey).asBool();
}

void VODAPersistedConfig::setStartNewSession(bool value) {
  setObject(kVODAStartNewSessionKey, Value(value), true);
}

int64_t VODAPersistedConfig::measurementEnabledState() const {
  return int64ForKey(kVODAMeasurementEnabledStateKey, *standardDefaults_);
}

double VODAPersistedConfig::midnightOffset() {
  double offset = 0;
  serialQueue_->sync([&] {
    Value stored = userDefaults_->objectForKey(kVODAMidnightOffsetKey);
    // Stricter than the other reads: a stored boolean is not accepted as an offset. NaN fails both
    // comparisons and is replaced like an out-of-range number such as 90000.
    if (stored.isNumber()) {
      offset = stored.asDouble();
      if (offset >= 0 && offset < kSecondsPerDay) return;
    }
    // The draw is below 86,400,000, so the largest offset is 86399999 / 1000 = 86399.999, still
    // inside the day. Reading and storing in one queue block makes concurrent first callers agree
    // on one offset.
    offset = randomBelow_(kMillisecondsPerDay) / 1000.0;
    userDefaults_->setObject(kVODAMidnightOffsetKey, Value(offset));
    scheduleSynchronizeToDisk();
  });
  return offset;
}

void VODAPersistedConfig::scheduleSynchronizeToDisk() {
  serialQueue_->sync([&] {
    // Each request cancels the one before, so writes at 0.0, 0.4 and 0.9 seconds lead to one
    // synchronisation at 1.9.
    if (pendingSynchronize_) pendingSynchronize_->cancel();
    std::weak_ptr<VODAPersistedConfig> weakSelf = weak_from_this();
    pendingSynchronize_ =
        timers_->scheduleOnQueue(serialQueue_, kVODAPersistedConfigSynchronizeDelay, [weakSelf] {
          // The timer fires on the serial queue, hence the direct call to synchronizeOnQueue and
          // not to synchronizeToDisk, which would enter the queue again.
          if (std::shared_ptr<VODAPersistedConfig> self = weakSelf.lock()) self->synchronizeOnQueue();
        });
  });
}

void VODAPersistedConfig::synchronizeToDisk() {
  serialQueue_->sync([&] { synchronizeOnQueue(); });
}

// Must run on the serial queue. Dropping the pending timer first also tells the destructor that
// nothing is left to flush.
void VODAPersistedConfig::synchronizeOnQueue() {
  if (pendingSynchronize_) {
    pendingSynchronize_->cancel();
    pendingSynchronize_.reset();
  }
  userDefaults_->synchronize();
  if (excludedFromBackup_) return;
  // Set before the attempt, so a failed exclusion is logged once and not tried again by this
  // instance.
  excludedFromBackup_ = true;
  Error error;
  if (!VODAExcludePathFromBackup(userDefaults_->path(), &error)) {
    VODALog(4, 27000, "Failed to exclude preferences file from backup", error);
  }
}

// Asks for no synchronisation of its own. The midnight offset goes too, so the next midnightOffset
// call draws a new one and the day boundary moves.
void VODAPersistedConfig::clearValues() {
  serialQueue_->sync([&] { userDefaults_->removeAllObjects(); });
}

} // namespace vod
