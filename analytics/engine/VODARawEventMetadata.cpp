/*
 * Builds the measurement bundle header from the identity, the environment and the given user
 * properties, in one pass and without keeping state.
 */
#include "analytics/engine/VODARawEventMetadata.h"

#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/model/VODAEvent.h"
#include "core/nano/NANOAccessors.h"

namespace vod {

std::shared_ptr<VODAPBMeasurementBundle> VODACreateRawEventMetadataWithUserAttributes(
    VODAIdentity& identity, VODAEnvironmentInfo& environment,
    const std::vector<std::shared_ptr<VODAUserAttribute>>& userAttributes) {
  using B = VODAPBMeasurementBundle;
  std::shared_ptr<B> bundle = B::initWithMessageInfo();
  if (!bundle) return nullptr;
  B* m = bundle.get();
  NANOSetString(m, B::platform, kVODAMetadataPlatform);
  NANOSetInt32(m, B::protocol_version, 1);
  NANOSetString(m, B::app_id, identity.appID());
  // Written only for installations from outside the store; for a store installation the field
  // stays unset.
  if (!identity.isFromAppStore()) NANOSetString(m, B::app_store, "manual_install");
  NANOSetString(m, B::app_instance_id, identity.appInstanceID());
  NANOSetString(m, B::app_version, identity.appVersion());
  NANOSetString(m, B::dmp_app_id, identity.appIDFromDMP());
  NANOSetInt64(m, B::dmp_version, VODAIdentity::rivudizaAnalyticsLibraryVersion());
  NANOSetString(m, B::rivudiza_instance_id, identity.rivudizaInstanceID());
  // A version part that is absent leaves its field unset, which keeps it distinct from a part
  // equal to 0.
  if (auto major = identity.appVersionMajor()) NANOSetInt32(m, B::app_version_major, *major);
  if (auto minor = identity.appVersionMinor()) NANOSetInt32(m, B::app_version_minor, *minor);
  if (auto release = identity.appVersionRelease()) NANOSetInt32(m, B::app_version_release, *release);
  // Remembers whether the advertising identifier was really written. A known limit flag without an
  // identifier writes neither field and falls through to the vendor identifier, so the bundle
  // carries at most one of the two identifiers.
  bool wroteAdvertisingID = false;
  if (identity.hasLimitedAdTracking()) {
    if (std::optional<std::string> adID = identity.resettableDeviceID()) {
      NANOSetBool(m, B::limited_ad_tracking, identity.limitedAdTracking());
      NANOSetString(m, B::resettable_device_id, *adID);
      wroteAdvertisingID = true;
    }
  }
  if (!wroteAdvertisingID) {
    if (std::optional<std::string> vendorID = identity.identifierForVendor())
      NANOSetString(m, B::vendor_device_id, *vendorID);
  }
  NANOSetString(m, B::device_model, environment.deviceModel());
  NANOSetString(m, B::os_version, environment.deviceOSVersion());
  // Part of the bytes like the other fields, so a changed time-zone offset produces different
  // metadata even when the user properties stay the same.
  NANOSetInt32(m, B::timezone_offset_minutes, environment.timeZoneOffsetMinutes());
  NANOSetString(m, B::user_default_language, environment.userDefaultLanguage());
  if (!userAttributes.empty()) {
    std::vector<std::shared_ptr<VODAPBUserAttribute>> protos;
    for (const auto& attribute : userAttributes) {
      // Null entries, and attributes that yield no message, are left out; the others keep their
      // order.
      if (!attribute) continue;
      if (auto proto = attribute->protoUserAttribute()) protos.push_back(std::move(proto));
    }
    NANOSetArray(m, B::user_attributes, protos);
  }
  return bundle;
}

} // namespace vod
