/*
 * Checks the small helpers around the analytics model: environment probes, error codes and their
 * names, the error event sink, file paths and the printed form of parameters. Most tests act on
 * state that the whole process shares, such as the store build flag, the shared application, the
 * error sink and the monitor's debug mode. A test that changes such state sets it again before it
 * ends, so the order of those calls matters. Log checks first drop what was printed earlier, then
 * start a capture and compare the exact lines.
 */
#include "analytics/model/VODAAEU.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODANameTables.h"
#include "core/VODAppEnvironmentUtil.h"
#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace vod {
namespace {

using analyticstest::MonitorTest;

TEST_F(MonitorTest, EnvironmentProbes) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The expected model comes from uname at run time, so the test holds on whatever machine runs
  // it.
  EXPECT_EQ(VODAAEU::deviceModel(), std::string(names.machine));
  EXPECT_FALSE(VODAAEU::isNOD());
  EXPECT_FALSE(VODAAEU::systemVersion().empty());
  VODAppEnvironmentUtil::setStoreBuildForTesting(true);
  EXPECT_TRUE(VODAAEU::isFAS());
  // Reading isFAS after each change shows that the answer follows the flag and isn't kept from the
  // first call.
  VODAppEnvironmentUtil::setStoreBuildForTesting(false);
  EXPECT_FALSE(VODAAEU::isFAS());
  EXPECT_FALSE(VODAAEU::isAEX());
  EXPECT_FALSE(VODAAEU::isASRS());
  // The application object is the platform's own, the one the rest of the process sees.
  auto application = std::make_shared<Application>(NotificationCenter::defaultCenter());
  Application::setSharedForTesting(application);
  EXPECT_EQ(VODAAEU::sharedApplication(), application);
  // The shared slot is static and outlives this test, so it is cleared to keep later tests from
  // finding this application.
  Application::setSharedForTesting(nullptr);
}

TEST_F(MonitorTest, ErrorCodesAndNameChecks) {
  // Codes are indexes into the list: 18 names mean codes 0 to 17, and the check on 17 below pins
  // the last one.
  EXPECT_EQ(VODAErrorCodeNames().size(), 18u);
  EXPECT_EQ(VODAErrorCodeNames().at(6), "InvalidUserPropertyName");
  EXPECT_EQ(VODAErrorCodeNames().at(17), "TooManyExtraParamEvents");

  VODAParameters parameters;
  VODASetErrorCodeParameter(parameters, 4);
  // The first error wins. With 4 already stored, setting 9 changes nothing, so the original cause
  // isn't hidden by a later one.
  VODASetErrorCodeParameter(parameters, 9);
  EXPECT_EQ(parameters.find("_err")->int64Value(), 4);

  auto error = VODAEvent::initWithOrigin("auto", false, "_err", 1, 0, {});
  auto other = VODAEvent::initWithOrigin("auto", false, "_vs", 1, 0, {});
  EXPECT_TRUE(VODAIsErrorEvent(*error));
  EXPECT_FALSE(VODAIsErrorEvent(*other));
  EXPECT_TRUE(VODAHasArrayParameter({{"a", Value(1)}, {"items", Value(Array{Value(1)})}}));
  EXPECT_FALSE(VODAHasArrayParameter({{"a", Value(1)}}));

  VODAMonitor& monitor = *VODAMeasurement::monitor();
  // The result is dropped on purpose: this call and startCapture keep earlier output out of the
  // comparison below.
  lines(monitor);
  LogSink::startCapture();
  EXPECT_TRUE(VODAIsPublicName("name"));
  EXPECT_FALSE(VODAIsPublicName("_name"));
  EXPECT_FALSE(VODAIsPublicName(""));
  // The whole list is compared, so this also proves that refusing "_name" prints nothing; only the
  // empty name leaves a line.
  EXPECT_EQ(lines(monitor), std::vector<std::string>{
                                "[Rivudiza/Analytics][I-ACS018003] Unable to check the name. Name is empty"});
}

} // namespace
} // namespace vod

namespace vod {
namespace {

using analyticstest::MonitorTest;

TEST_F(MonitorTest, ErrorEventsGoToTheInstalledSink) {
  std::vector<std::pair<std::string, VODAParameters>> logged;
  // The sink holds a reference to the local list, so the previous sink must be back in place
  // before this test returns.
  auto previous = VODASetErrorEventSink(
      [&](const std::string& origin, const std::string& name, const VODAParameters& parameters) {
        EXPECT_EQ(origin, "auto");
        logged.emplace_back(name, parameters);
      });
  VODALogErrorEvent(0); // never logged
  VODALogErrorEvent(8);
  // The name and the limit of 36 are separate from the value: "nickname" is logged whole as _ev,
  // while _el gives the length of the 40-letter value.
  VODALogErrorEventWithValue(7, "nickname", 36, VODAObject(std::string(40, 'n')));
  // The name of 45 letters is cut to the limit of 40 and gets "...", but _el still reports the
  // full 45.
  VODALogErrorEventWithValue(2, std::string(45, 'e'), 40, VODAObject(std::string(45, 'e')));
  // Five letters fit within 40, so _el is left out altogether.
  VODALogErrorEventWithValue(2, "short", 40, VODAObject("short"));
  VODASetErrorEventSink(previous);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].first, "_err");
  EXPECT_EQ(logged[0].second.find("_err")->int64Value(), 8);
  EXPECT_EQ(logged[0].second.size(), 1u);
  EXPECT_EQ(*logged[1].second.find("_ev")->stringValue(), "nickname");
  EXPECT_EQ(logged[1].second.find("_el")->int64Value(), 40);
  EXPECT_EQ(*logged[2].second.find("_ev")->stringValue(), std::string(40, 'e') + "...");
  EXPECT_EQ(logged[2].second.find("_el")->int64Value(), 45);
  EXPECT_EQ(*logged[3].second.find("_ev")->stringValue(), "short");
  EXPECT_FALSE(logged[3].second.contains("_el"));
}

TEST_F(MonitorTest, PathsAndBackupExclusion) {
  // An empty suite name gives an empty path, not a file called ".plist" in the preferences folder.
  EXPECT_EQ(VODAPreferencesPlistPath(""), std::filesystem::path());
  EXPECT_EQ(VODAPreferencesPlistPath("suite"), root_ / "Library/Preferences/suite.plist");
  EXPECT_EQ(VODAApplicationSupportFilePath("duzive-app-measurement.sql"),
            root_ / "Library/Application Support/Duzive/Measurement/duzive-app-measurement.sql");
  auto file = VODAApplicationSupportFilePath("db.sql");
  // An ofstream doesn't create folders, so without this step the file would never exist and the
  // exclusion below would fail.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  Error error;
  EXPECT_TRUE(VODAExcludePathFromBackup(file, &error));
  EXPECT_FALSE(VODAExcludePathFromBackup(root_ / "missing", &error));
  EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
  EXPECT_TRUE(VODADeleteDatabaseFile("db.sql", &error));
  EXPECT_FALSE(std::filesystem::exists(file));
  // An empty name is refused with the measurement domain and code 1, which a caller can tell apart
  // from the POSIX error of a missing file.
  EXPECT_FALSE(VODADeleteDatabaseFile("", &error));
  EXPECT_EQ(error.domain, kVODAMeasurementErrorDomain);
  EXPECT_EQ(error.code, 1);
}

TEST_F(MonitorTest, LoggableParametersNameErrorCodesInDebugMode) {
  VODAParameters parameters;
  parameters.set("_ai", VODAValue(std::string("unit")));
  parameters.set("_err", VODAValue(int64_t{3}));
  auto monitor = VODAMeasurement::monitor();
  monitor->setDebugModeEnabled(true);
  EXPECT_EQ(VODALoggableParameters(parameters),
            "{\n    ad_unit_id (_ai) = unit;\n    rivudiza_error (_err) = InvalidParameterName (3);\n}");
  // Turning debug mode off both sets up the plain form checked next and leaves the shared monitor
  // as later tests expect it.
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(VODALoggableParameters(parameters), "{\n    _ai = unit;\n    _err = 3;\n}");
}

} // namespace
} // namespace vod
