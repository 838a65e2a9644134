#include "analytics/engine/VODARawEventMetadata.h"

#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAUtilities.h"
#include "core/VODOptions.h"
#include "core/nano/NANOAccessors.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

// A device without an advertising identifier.
class NoAdvertisingID : public VODAAdvertisingIdentifierProvider {
 public:
  std::optional<std::string> advertisingIdentifier() const override { return std::nullopt; }
  bool isAdvertisingTrackingEnabled() const override { return false; }
};

class VODARawEventMetadataTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    VODAIdentity::Environment environment;
    environment.identifierManager =
        std::make_shared<VODAASIdentifierManager>(std::make_shared<NoAdvertisingID>());
    environment.vendorIdentifier = [] {
      return std::optional<std::string>("0D5F37A2-6D1C-4E4B-9F00-3C9B5E0F1A22");
    };
    environment.adIDCacheTime = [] { return 1.0; };
    identity_ = VODAIdentity::initWithPersistedConfig(
        VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName),
        VODOptions::initWithDuziveAppID("1:1234:ios:abcd", "1234"), environment);
    ASSERT_NE(identity_, nullptr);
    VODAEnvironmentInfo::Environment device;
    device.preferredLanguages = [] { return std::vector<std::string>{"es-ES"}; };
    device.timeZoneOffset = VODANamedTimeZoneOffset("GMT-03:00");
    device.deviceModel = [] { return std::optional<std::string>("x86_64"); };
    environment_ = std::make_shared<VODAEnvironmentInfo>(device);
  }
  std::shared_ptr<VODAUserAttribute> attribute(const std::string& name, int64_t value) {
    return VODAUserAttribute::initWithOrigin("app", name, VODAValue(value), 1'700'000'000.0);
  }
  int64_t fingerprint(const std::vector<std::shared_ptr<VODAUserAttribute>>& attributes) {
    auto metadata = VODACreateRawEventMetadataWithUserAttributes(*identity_, *environment_, attributes);
    return voda_64LSBMD5(ByteView(*metadata->protoBuffer()));
  }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<VODAIdentity> identity_;
  std::shared_ptr<VODAEnvironmentInfo> environment_;
};

TEST_F(VODARawEventMetadataTest, CarriesTheAppTheInstallationTheDeviceAndThePropertiesInOrder) {
  using B = VODAPBMeasurementBundle;
  auto metadata = VODACreateRawEventMetadataWithUserAttributes(*identity_, *environment_,
                                                               {attribute("tier", 2), attribute("level", 9)});
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(NANOGetString(metadata.get(), B::platform), "ios");
  EXPECT_EQ(NANOGetInt32(metadata.get(), B::protocol_version), 1);
  EXPECT_EQ(NANOGetString(metadata.get(), B::dmp_app_id), "1:1234:ios:abcd");
  EXPECT_EQ(NANOGetString(metadata.get(), B::app_instance_id), identity_->appInstanceID());
  EXPECT_EQ(NANOGetInt64(metadata.get(), B::dmp_version), 40003);
  EXPECT_EQ(NANOGetString(metadata.get(), B::app_store), "manual_install");
  // No advertising identifier: the vendor's stands in.
  EXPECT_FALSE(NANOHasField(metadata.get(), B::resettable_device_id));
  EXPECT_EQ(NANOGetString(metadata.get(), B::vendor_device_id), "0D5F37A2-6D1C-4E4B-9F00-3C9B5E0F1A22");
  EXPECT_EQ(NANOGetString(metadata.get(), B::device_model), "x86_64");
  EXPECT_EQ(NANOGetInt32(metadata.get(), B::timezone_offset_minutes), -180);
  auto attributes = NANOGetArray<VODAPBUserAttribute>(metadata.get(), B::user_attributes);
  ASSERT_TRUE(attributes && attributes->size() == 2);
  EXPECT_EQ(NANOGetString((*attributes)[0].get(), VODAPBUserAttribute::name), "tier");
  EXPECT_EQ(NANOGetString((*attributes)[1].get(), VODAPBUserAttribute::name), "level");
  auto none = NANOGetArray<VODAPBUserAttribute>(
      VODACreateRawEventMetadataWithUserAttributes(*identity_, *environment_, {}).get(), B::user_attributes);
  EXPECT_TRUE(!none || none->empty());
}

TEST_F(VODARawEventMetadataTest, EqualPropertiesGiveEqualFingerprints) {
  int64_t first = fingerprint({attribute("tier", 2)});
  EXPECT_EQ(fingerprint({attribute("tier", 2)}), first);
  EXPECT_NE(fingerprint({attribute("tier", 3)}), first);
  EXPECT_NE(fingerprint({}), first);
}

} // namespace
} // namespace vod
