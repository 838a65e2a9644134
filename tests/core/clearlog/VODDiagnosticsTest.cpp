/*
 * Follows a diagnostics notification from the moment it is posted to the report that arrives at a
 * fake network. The fixture installs a logger as the shared instance and then loads the
 * diagnostics observer, which turns a notification's dictionary into a configuration report and
 * hands it to that logger. Tests decode the posted request and check single fields, or call the
 * diagnostics functions directly. The component registry, the information list, the service
 * configuration and the install identifier file feed the report, so tests prepare these before
 * triggering it.
 */
#include "core/clearlog/VODDiagnostics.h"

#include "core/VODAppEnvironmentUtil.h"
#include "core/nano/DiagnosticsMessages.h"
#include "platform/stores/Files.h"
#include "tests/core/VODAppTestSupport.h"
#include "tests/core/clearlog/ClearlogTestSupport.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace {

class VODDiagnosticsTest : public VODAppFixture {
 protected:
  // The shared logger must be in place before the observer is loaded, since a notification may
  // produce a report as soon as something observes it. The reset first clears what an earlier test
  // may have left.
  void SetUp() override {
    VODAppFixture::SetUp();
    network_ = std::make_shared<FakeClearlogNetwork>();
    VODClearlogLogger::Settings settings;
    settings.network = network_;
    // One hour in milliseconds, far longer than a test runs, so a post seen here was not released
    // by this delay.
    settings.sendDelayMillis = 3'600'000;
    logger_ = VODClearlogLogger::init(settings);
    VODClearlogLogger::setSharedInstanceForTesting(logger_);
    VODDiagnostics::resetForTesting();
    VODDiagnostics::load();
  }
  // Observing stops first, so that no notification can start a report while the logger is being
  // taken down.
  void TearDown() override {
    VODDiagnostics::resetForTesting();
    VODClearlogLogger::setSharedInstanceForTesting(nullptr);
    EXPECT_TRUE(releaseLogger(logger_));
    VODAppFixture::TearDown();
  }

  // Posts a diagnostics notification and returns the report the uploader posted for it.
  clearlog::ICoreConfiguration reportFor(Dictionary userInfo) {
    // Taken before the notification is posted, because the count of earlier posts is also the
    // zero-based index of the new one.
    size_t before = network_->postCount();
    // The answer has to be scripted first; the upload may start as soon as the notification is
    // posted.
    network_->script({200});
    NotificationCenter::defaultCenter().post(kVODAppDiagnosticsNotification, nullptr, std::move(userInfo));
    return nextReport(before);
  }
  // With two earlier posts it waits for a third and decodes posts[2]. A failed expectation does
  // not stop the test, so the early returns give back an empty report instead of indexing past the
  // end.
  clearlog::ICoreConfiguration nextReport(size_t before) {
    clearlog::ICoreConfiguration report;
    EXPECT_TRUE(network_->waitForPosts(before + 1));
    auto posts = network_->posts();
    if (posts.size() <= before) return report;
    clearlog::LogRequest request = decodeRequest(posts[before].payload);
    EXPECT_EQ(request.log_source(), 137);
    std::vector<clearlog::LogEvent> events = eventsOf(request);
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return report;
    // The report is a serialized message nested inside the event's payload, so it needs a second
    // parse after the request is decoded.
    EXPECT_TRUE(report.ParseFromString(events[0].event_payload()));
    return report;
  }
  std::filesystem::path installFile() {
    return Sandbox::applicationSupport() / "Duzive" / "VODApp" / "RIVUDIZA_UNIQUE_INSTALL";
  }

  std::shared_ptr<FakeClearlogNetwork> network_;
  std::shared_ptr<VODClearlogLogger> logger_;
};

TEST_F(VODDiagnosticsTest, AnSDKLogWithoutAppCarriesTheCommonFacts) {
  clearlog::ICoreConfiguration report = reportFor(
      Dictionary{{"ConfigType", Value(2)}, {"SDKName", Value("Messaging")}, {"SDKVersion", Value("1.2.3")}});
  EXPECT_EQ(report.configuration_type(), 2u);
  EXPECT_EQ(report.sdk_name(), 17u);
  EXPECT_EQ(report.sdk_version(), "1.2.3");
  EXPECT_FALSE(report.has_app_id());
  EXPECT_FALSE(report.has_bundle_id());
  EXPECT_FALSE(report.has_library_version_id());
  EXPECT_FALSE(report.has_error_info());
  EXPECT_EQ(report.field_16(), 2u);
  // Presence is checked apart from the value: a count of 0 and a flag of false must be sent
  // explicitly, not left out.
  EXPECT_TRUE(report.has_app_count());
  EXPECT_EQ(report.app_count(), 0);
  EXPECT_TRUE(report.has_field_29());
  EXPECT_FALSE(report.field_29());
  // These values depend on the machine running the test, so they are compared with what the
  // environment reports instead of constants.
  EXPECT_EQ(report.from_app_store(), VODAppEnvironmentUtil::isFromAppStore());
  EXPECT_EQ(report.device_model(), VODAppEnvironmentUtil::deviceModel().value_or(""));
  EXPECT_EQ(report.os_version(), VODAppEnvironmentUtil::systemVersion());
  // With neither build value available, only the separator between them remains.
  EXPECT_EQ(report.xcode_and_sdk_build(), "-");
  EXPECT_FALSE(report.has_minimum_os_version());
  EXPECT_TRUE(report.has_linked_framework_count());
  EXPECT_EQ(report.sdk_service_installed_size(), 0);
  EXPECT_EQ(report.install_string(), readFileBytes(installFile()));
  EXPECT_EQ(report.install_string().size(), 36u);
}

struct TypeCase {
  Value configType;
  bool present;
};

TEST_F(VODDiagnosticsTest, OnlyConfigTypesOneAndTwoAreReported) {
  // The type matters as well as the number: the string "1" and the boolean true are not accepted
  // as 1.
  const TypeCase cases[] = {{Value(1), true},  {Value(2), true},    {Value(3), false},
                            {Value(0), false}, {Value("1"), false}, {Value(true), false}};
  for (const auto& c : cases) {
    clearlog::ICoreConfiguration report = reportFor(Dictionary{{"ConfigType", c.configType}});
    EXPECT_EQ(report.has_configuration_type(), c.present) << c.configType.description();
    if (c.present) {
      // The unsigned field is widened to a signed 64-bit integer so that it can be compared as a
      // Value with the input.
      EXPECT_EQ(Value(static_cast<int64_t>(report.configuration_type())), c.configType);
    }
  }
}

TEST_F(VODDiagnosticsTest, ServiceStringsMapToTheirNumbers) {
  EXPECT_EQ(reportFor(Dictionary{{"SDKName", Value("Unknown")}}).sdk_name(), 0u);
  EXPECT_EQ(VODDiagnostics::mapFromServiceStringToTypeEnum("Auth"), 14);
  EXPECT_EQ(VODDiagnostics::mapFromServiceStringToTypeEnum("Storage"), 16);
  // Matching is case-sensitive; a name that is not in the table maps to 0.
  EXPECT_EQ(VODDiagnostics::mapFromServiceStringToTypeEnum("auth"), 0);
}

TEST_F(VODDiagnosticsTest, AnErrorBecomesAnErrorRecord) {
  clearlog::ICoreConfiguration report = reportFor(
      Dictionary{{"ConfigType", Value(1)}, {"Error", VODAppErrorValue(Error("com.rivudiza.core", -100))}});
  ASSERT_TRUE(report.has_error_info());
  EXPECT_TRUE(report.error_info().error_flag());
  EXPECT_EQ(report.error_info().error_code(), -100);
  EXPECT_EQ(report.error_info().error_domain(), "com.rivudiza.core");
}

TEST_F(VODDiagnosticsTest, InstalledServicesComeFromTheComponentRegistry) {
  // Registered deliberately out of report order: storage comes first here, yet its number, 16, is
  // the last one reported.
  for (const char* name : {"VODStorage", "VODAuth", "VODDatabase", "ZEDUrazodivu", "VODMessaging", "DAI"}) {
    VODComponentRegistry::registerComponent(name, VODComponent{});
  }
  clearlog::ICoreConfiguration report = reportFor(Dictionary{});
  std::vector<uint32_t> installed(report.sdk_service_installed().begin(),
                                  report.sdk_service_installed().end());
  // Table order; "DAI" counts only together with "DGLContext".
  EXPECT_EQ(installed, (std::vector<uint32_t>{17, 18, 15, 14, 16}));

  VODComponentRegistry::registerComponent("DGLContext", VODComponent{});
  // A second report picks up the new component, so the registry is read per report. The pair adds
  // a single entry, 9, at the end.
  report = reportFor(Dictionary{});
  installed.assign(report.sdk_service_installed().begin(), report.sdk_service_installed().end());
  EXPECT_EQ(installed, (std::vector<uint32_t>{17, 18, 15, 14, 16, 9}));
}

TEST_F(VODDiagnosticsTest, TheInstallIdentifierIsMadeOnceAndKept) {
  // Loading the observer in the set-up must not create the identifier; the first request for it
  // does.
  ASSERT_FALSE(std::filesystem::exists(installFile()));
  std::optional<std::string> first = VODDiagnostics::installString();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(readFileBytes(installFile()), *first);
  EXPECT_EQ((std::filesystem::status(installFile()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(isExcludedFromBackup(installFile()));
  EXPECT_EQ(countLogCode("I-COR100003"), 0u);
  EXPECT_EQ(VODDiagnostics::installString(), first);
  EXPECT_EQ(reportFor(Dictionary{}).install_string(), *first);

  // A file this code did not write as text is replaced by a new identifier.
  std::ofstream(installFile(), std::ios::binary | std::ios::trunc) << std::string("\xff\xfe", 2);
  // The two bytes are not valid UTF-8. Getting a new identifier also shows that the file is
  // consulted on each call, not just a value remembered from the first one.
  std::optional<std::string> replaced = VODDiagnostics::installString();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(readFileBytes(installFile()), *replaced);
}

TEST_F(VODDiagnosticsTest, AnUnusableStorageFolderGivesNoIdentifierAndAWarning) {
  std::filesystem::create_directories(Sandbox::applicationSupport());
  // A regular file with the folder's name prevents the storage folder from being created.
  std::ofstream(Sandbox::applicationSupport() / "Duzive") << "a file where a folder should be";
  EXPECT_EQ(VODDiagnostics::installString(), std::nullopt);
  EXPECT_EQ(countLogCode("I-COR100001"), 1u);
  // A missing identifier does not hold back the report; only that field is absent. The warning is
  // counted before this line because the report asks for the identifier again.
  EXPECT_FALSE(reportFor(Dictionary{}).has_install_string());
}

TEST_F(VODDiagnosticsTest, LinkedFrameworksCountOnlyNonSystemImagesBesideTheProgram) {
  // An empty image list gives -1, which keeps "unknown" apart from a program with no frameworks,
  // which gives 0.
  EXPECT_EQ(VODDiagnostics::linkedFrameworkCount({}), -1);
  EXPECT_EQ(VODDiagnostics::linkedFrameworkCount({"/opt/app/Tareas"}), 0);
  // Of seven images only libvod.so counts. The first is the program itself and the last five lie
  // under system folders. The match is on the start of the path, since "/opt/app/lib/" also
  // contains "/lib/".
  EXPECT_EQ(VODDiagnostics::linkedFrameworkCount(
                {"/opt/app/Tareas", "/opt/app/lib/libvod.so", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                 "/lib/libm.so.6", "/lib64/ld-linux-x86-64.so.2", "/System/Library/Frameworks/UIKit",
                 "/Developer/Library/X"}),
            1);
}

TEST_F(VODDiagnosticsTest, TheInformationListGivesBuildAndMinimumVersion) {
  writeInfoPlist(Dictionary{{"CFBundleIdentifier", Value(kTestBundleID)},
                            {"DTXcodeBuild", Value("15A240")},
                            {"DTSDKBuild", Value("21A325")},
                            {"MinimumOSVersion", Value("12.0")}});
  clearlog::ICoreConfiguration report = reportFor(Dictionary{});
  EXPECT_EQ(report.xcode_and_sdk_build(), "15A240-21A325");
  EXPECT_EQ(report.minimum_os_version(), "12.0");
  // Rewriting the list without the Xcode build leaves an empty first half, so the separator stays
  // in front. The next report already shows the change.
  writeInfoPlist(Dictionary{{"CFBundleIdentifier", Value(kTestBundleID)}, {"DTSDKBuild", Value("21A325")}});
  EXPECT_EQ(reportFor(Dictionary{}).xcode_and_sdk_build(), "-21A325");
}

TEST_F(VODDiagnosticsTest, ConfiguringTheDefaultAppReportsTheAppAndSendsAtOnce) {
  VODApp::configure();
  // Configuring posts the notification itself, so the test waits for the first post directly
  // instead of going through reportFor.
  clearlog::ICoreConfiguration report = nextReport(0);
  EXPECT_EQ(report.configuration_type(), 1u);
  EXPECT_EQ(report.app_id(), kTestAppID);
  EXPECT_EQ(report.bundle_id(), kTestBundleID);
  EXPECT_EQ(report.library_version_id(), "40007000");
  EXPECT_TRUE(report.using_options_from_default_plist());
  EXPECT_EQ(report.app_count(), 1);
  EXPECT_EQ(logger_->serverURL(), kVODClearlogDefaultServerURL) << "no endpoint in the configuration";
}

TEST_F(VODDiagnosticsTest, TheConfiguredEndpointIsUsedWhenItIsHttps) {
  Dictionary info = defaultServiceInfo();
  info.set("LocalBackendLogURL", Value("https://localhost:4443/log"));
  // Must be written before configuring, which is when the endpoint is taken from the service
  // configuration.
  writeServiceInfo(info);
  network_->script({200});
  VODApp::configure();
  ASSERT_TRUE(network_->waitForPosts(1));
  EXPECT_EQ(network_->posts()[0].url, "https://localhost:4443/log");
}

TEST_F(VODDiagnosticsTest, APlainHttpEndpointIsNotUsed) {
  Dictionary info = defaultServiceInfo();
  info.set("LocalBackendLogURL", Value("http://localhost:8080/log"));
  writeServiceInfo(info);
  network_->script({200});
  VODApp::configure();
  ASSERT_TRUE(network_->waitForPosts(1));
  // The plain HTTP address is ignored, but the report still goes out, to the default server.
  EXPECT_EQ(network_->posts()[0].url, kVODClearlogDefaultServerURL);
}

TEST_F(VODDiagnosticsTest, LoadIsExplicitAndIdempotent) {
  // Undoes the load done in the set-up, so that the first notification finds no observer.
  VODDiagnostics::resetForTesting();
  NotificationCenter::defaultCenter().post(kVODAppDiagnosticsNotification, nullptr, Dictionary{});
  // Waits for work already on the logger's queue; without it a count of zero could merely mean
  // that a report was still pending.
  logger_->queue()->sync([] {});
  EXPECT_EQ(network_->postCount(), 0u) << "nothing observes before load()";
  VODDiagnostics::load();
  VODDiagnostics::load();
  // Two answers are scripted although one report is expected, so a duplicate from a second
  // observer would also succeed and show up in the count.
  network_->script({200, 200});
  NotificationCenter::defaultCenter().post(kVODAppDiagnosticsNotification, nullptr, Dictionary{});
  ASSERT_TRUE(network_->waitForPosts(1));
  logger_->queue()->sync([] {});
  // The second wait covers work that blocks run before the first one may have queued in turn.
  logger_->queue()->sync([] {});
  EXPECT_EQ(network_->postCount(), 1u) << "one observer, one report";
}

} // namespace
} // namespace vod::testing
