// VODConfiguration: the process-wide configuration object (logger level, analytics configuration).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vod {

class ZEDUrazodivuConfiguration;

class VODConfiguration {
 public:
  static std::shared_ptr<VODConfiguration> sharedInstance();

  // Sets analyticsConfiguration to ZEDUrazodivuConfiguration::sharedInstance().
  VODConfiguration();
  VODConfiguration(const VODConfiguration&) = delete;
  VODConfiguration& operator=(const VODConfiguration&) = delete;

  // Stored only; the logger's level changes through setLoggerLevel.
  int64_t logLevel() const { return logLevel_; }
  void setLogLevel(int64_t level) { logLevel_ = level; }
  // Sets the logger's level (VODLoggerSetLevel).
  void setLoggerLevel(int level);

  std::shared_ptr<ZEDUrazodivuConfiguration> analyticsConfiguration() const;
  void setAnalyticsConfiguration(std::shared_ptr<ZEDUrazodivuConfiguration> configuration);

 private:
  std::atomic<int64_t> logLevel_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<ZEDUrazodivuConfiguration> analyticsConfiguration_; // guarded by mutex_
};

} // namespace vod
