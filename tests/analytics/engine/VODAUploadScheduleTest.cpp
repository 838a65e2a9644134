// The due time of the next upload, the compatible run of a batch and the kept "Last-Modified".
#include "analytics/engine/VODAUploader.h"
#include "analytics/proto/VODAPBMessages.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

constexpr double kNow = 1'700'000'000.0;

TEST(VODAUploadScheduleTest, DueTimesFollowDataSuccessAndFailure) {
  struct Case {
    const char* name;
    double success;
    double failure;
    double newest;
    bool realtime;
    bool debug;
    double expected;
  };
  const double data = kNow - 10; // the newest data, 10 s old
  const double base = data + 15; // the initial delay after it
  const std::vector<Case> cases = {
      {"nothing stored", 0, 0, 0, false, false, 0},
      {"data 10 s old, success 2 h ago", kNow - 7200, 0, data, false, false, data + 15},
      {"success 20 min ago", kNow - 1200, 0, data, false, false, kNow - 1200 + 3600},
      {"real-time data, success 5 s ago", kNow - 5, 0, data, true, false, kNow - 5 + 10},
      {"debug mode", kNow - 7200, 0, data, true, true, data + 1},
      {"a future newest time is mirrored", kNow - 7200, 0, kNow + 10, false, false, kNow - 10 + 15},
      {"failure older than the data", kNow - 7200, data - 1, data, false, false, base},
      {"failure just after the data", kNow - 7200, data + 1, data, false, false, base + 1800},
      {"failure past the first step", kNow - 7200, base + 1800, data, false, false, base + 5400},
      {"failure past the fifth step", kNow - 7200, base + 55800, data, false, false, base + 113400},
      {"failure at the end of the steps", kNow - 7200, base + 113400, data, false, false, 0},
  };
  for (const Case& c : cases) {
    VODAUploadScheduleInputs in;
    in.now = kNow;
    in.lastSuccessfulUpload = c.success;
    in.lastFailedUpload = c.failure;
    in.newestData = c.newest;
    in.realtime = c.realtime;
    in.debugMode = c.debug;
    EXPECT_DOUBLE_EQ(VODANextUploadingTime(in), c.expected) << c.name;
  }
}

TEST(VODAUploadScheduleTest, NoRetryStepsMeansNoUploadAfterAFailure) {
  VODAUploadScheduleInputs in;
  in.now = kNow;
  in.newestData = kNow - 10;
  in.lastFailedUpload = kNow;
  in.uploadingRetryCount = 0;
  EXPECT_EQ(VODANextUploadingTime(in), 0);
}

TEST(VODAUploadScheduleTest, OnlyPrintableShortLastModifiedValuesAreKept) {
  EXPECT_EQ(VODASanitizedLastModified("Tue, 14 Nov 2023 22:13:20 GMT"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(VODASanitizedLastModified(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_FALSE(VODASanitizedLastModified(std::string(129, 'a')));
  EXPECT_FALSE(VODASanitizedLastModified(std::string("a\r\nX-Injected: 1")));
  EXPECT_FALSE(VODASanitizedLastModified(std::string("fecha\xc3\xb1")));
  EXPECT_FALSE(VODASanitizedLastModified(std::nullopt));
}

class VODACompatibleRunTest : public analyticstest::MonitorTest {
 protected:
  VODAUploader::BundleWithRowID bundle(int64_t row, const std::string& app,
                                       const std::string& resettable = "", const std::string& vendor = "") {
    auto b = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(b.get(), VODAPBMeasurementBundle::app_id, app);
    if (!resettable.empty())
      NANOSetString(b.get(), VODAPBMeasurementBundle::resettable_device_id, resettable);
    if (!vendor.empty()) NANOSetString(b.get(), VODAPBMeasurementBundle::vendor_device_id, vendor);
    return {b, row};
  }
  static std::vector<int64_t> rows(const std::vector<VODAUploader::BundleWithRowID>& run) {
    std::vector<int64_t> out;
    for (const auto& entry : run) out.push_back(entry.second);
    return out;
  }
};

TEST_F(VODACompatibleRunTest, TheRunEndsAtAnotherAppOrDevice) {
  std::vector<VODAUploader::BundleWithRowID> twoApps = {bundle(1, "a"), bundle(2, "a"), bundle(3, "b"),
                                                        bundle(4, "a")};
  EXPECT_EQ(rows(VODAUploader::filteredBundlesWithCompatibleAppID("a", "", "", twoApps)),
            (std::vector<int64_t>{1, 2}));
  std::vector<VODAUploader::BundleWithRowID> devices = {bundle(1, "a", "R1"), bundle(2, "a"),
                                                        bundle(3, "a", "R1"), bundle(4, "a", "R2")};
  EXPECT_EQ(rows(VODAUploader::filteredBundlesWithCompatibleAppID("a", "R1", "", devices)),
            (std::vector<int64_t>{1, 2, 3}));
  std::vector<VODAUploader::BundleWithRowID> vendors = {bundle(1, "a", "", "V1"), bundle(2, "a", "", "V2")};
  EXPECT_EQ(rows(VODAUploader::filteredBundlesWithCompatibleAppID("a", "", "V1", vendors)),
            (std::vector<int64_t>{1}));
  EXPECT_TRUE(VODAUploader::filteredBundlesWithCompatibleAppID("a", "R1", "V1", devices).empty());
}

TEST(VODAUploadScheduleTest, TheBatchDumpHidesIdentifiers) {
  auto b = VODAPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(b.get(), VODAPBMeasurementBundle::app_id, "com.example.tareas");
  NANOSetString(b.get(), VODAPBMeasurementBundle::app_instance_id, "INSTANCE-SECRET");
  NANOSetString(b.get(), VODAPBMeasurementBundle::resettable_device_id, "AD-SECRET");
  NANOSetString(b.get(), VODAPBMeasurementBundle::vendor_device_id, "VENDOR-SECRET");
  NANOSetString(b.get(), VODAPBMeasurementBundle::rivudiza_instance_id, "IID-SECRET");
  auto batch = VODAPBMeasurementBatch::initWithMessageInfo();
  NANOSetArray(batch.get(), VODAPBMeasurementBatch::bundles,
               std::vector<std::shared_ptr<VODAPBMeasurementBundle>>{b});
  std::string text = VODARedactedBatchDescription(*batch);
  EXPECT_NE(text.find("com.example.tareas"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("app_instance_id: <redacted>"), std::string::npos);
}

} // namespace
} // namespace vod
