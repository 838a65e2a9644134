#include "analytics/model/VODAAEU.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODANameTables.h"
#include "core/VODAppEnvironmentUtil.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace vod {
namespace {

using analyticstest::MonitorTest;

TEST_F(MonitorTest, EnvironmentProbes) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(VODAAEU::deviceModel(), std::string(names.machine));
  EXPECT_FALSE(VODAAEU::isNOD());
  EXPECT_FALSE(VODAAEU::systemVersion().empty());
  VODAppEnvironmentUtil::setStoreBuildForTesting(true);
  EXPECT_TRUE(VODAAEU::isFAS());
  VODAppEnvironmentUtil::setStoreBuildForTesting(false);
  EXPECT_FALSE(VODAAEU::isFAS());
  EXPECT_FALSE(VODAAEU::isAEX());
  EXPECT_FALSE(VODAAEU::isASRS());
}

TEST_F(MonitorTest, ErrorCodesAndNameChecks) {
  EXPECT_EQ(VODAErrorCodeNames().size(), 18u);
  EXPECT_EQ(VODAErrorCodeNames().at(6), "InvalidUserPropertyName");
  EXPECT_EQ(VODAErrorCodeNames().at(17), "TooManyExtraParamEvents");

  VODAParameters parameters;
  VODASetErrorCodeParameter(parameters, 4);
  VODASetErrorCodeParameter(parameters, 9);
  EXPECT_EQ(parameters.find("_err")->int64Value(), 4);

  auto error = VODAEvent::initWithOrigin("auto", false, "_err", 1, 0, {});
  auto other = VODAEvent::initWithOrigin("auto", false, "_vs", 1, 0, {});
  EXPECT_TRUE(VODAIsErrorEvent(*error));
  EXPECT_FALSE(VODAIsErrorEvent(*other));
  EXPECT_TRUE(VODAHasArrayParameter({{"a", Value(1)}, {"items", Value(Array{Value(1)})}}));
  EXPECT_FALSE(VODAHasArrayParameter({{"a", Value(1)}}));

  VODAMonitor& monitor = *VODAMeasurement::monitor();
  lines(monitor);
  LogSink::startCapture();
  EXPECT_TRUE(VODAIsPublicName("name"));
  EXPECT_FALSE(VODAIsPublicName("_name"));
  EXPECT_FALSE(VODAIsPublicName(""));
  EXPECT_EQ(lines(monitor), std::vector<std::string>{
                                "[Rivudiza/Analytics][I-ACS018003] Unable to check the name. Name is empty"});
}

} // namespace
} // namespace vod
