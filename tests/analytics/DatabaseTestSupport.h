// The analytics database in a fresh sandbox, with fixed settings and persisted values, for the
// suites of its table areas.
#pragma once

#include "analytics/storage/VODADatabase.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <memory>
#include <string>

namespace vod::analyticstest {

class FixedDatabaseSettings : public VODADatabaseSettings, public VODADatabasePersistedValues {
 public:
  int64_t maxEventsStored() const override { return maxEvents; }
  double maxQueueTime() const override { return 28 * 24 * 3600.0; }
  double databaseDeleteStaleBundlesInterval() const override { return 24 * 3600.0; }
  double lastDeleteStaleBundlesTimestamp() const override { return lastStale; }
  void setLastDeleteStaleBundlesTimestamp(double timestamp) override { lastStale = timestamp; }
  double midnightOffset() override { return midnight; }
  int64_t maxEvents = 1000;
  double lastStale = 0;
  double midnight = 0;
};

// Opens the database before each test.
class DatabaseTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    database_ = VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings_, settings_);
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    database_.reset();
    MonitorTest::TearDown();
  }
  // Whether the monitor wrote a line with this code ("I-ACS012036") since the test began.
  bool logged(const char* code) {
    for (const auto& line : lines(*VODAMeasurement::monitor())) {
      if (line.find(code) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<FixedDatabaseSettings> settings_ = std::make_shared<FixedDatabaseSettings>();
  std::unique_ptr<VODADatabase> database_;
};

// The error's own description text; "" when it carries none.
inline std::string errorText(const Error& error) {
  const Value* text = error.userInfo.find(kLocalizedDescriptionKey);
  return text ? text->asString() : std::string();
}

} // namespace vod::analyticstest
