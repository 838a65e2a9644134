/*
 * Provides the shared configuration object, built on first request, and passes logger level
 * changes on to the logger.
 */
#include "core/VODConfiguration.h"

#include "core/VODLogger.h"
#include "core/ZEDUrazodivuConfiguration.h"

namespace vod {

std::shared_ptr<VODConfiguration> VODConfiguration::sharedInstance() {
  static const std::shared_ptr<VODConfiguration> instance = std::make_shared<VODConfiguration>();
  return instance;
}

VODConfiguration::VODConfiguration() : analyticsConfiguration_(ZEDUrazodivuConfiguration::sharedInstance()) {}

void VODConfiguration::setLoggerLevel(int level) {
  VODLoggerSetLevel(level);
}

std::shared_ptr<ZEDUrazodivuConfiguration> VODConfiguration::analyticsConfiguration() const {
  std::lock_guard lock(mutex_);
  return analyticsConfiguration_;
}

// Swaps the pointer only: callers that fetched the earlier configuration keep it, and a null
// pointer is stored and returned as it is.
void VODConfiguration::setAnalyticsConfiguration(std::shared_ptr<ZEDUrazodivuConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  analyticsConfiguration_ = std::move(configuration);
}

} // namespace vod
