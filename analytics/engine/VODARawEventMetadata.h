// The metadata stored beside raw events: the measurement bundle header of the app, the installation,
// the device and the user properties in force when the events were logged. Raw events logged between
// two property changes share one metadata row, because the same attributes, identity and device give
// byte-identical metadata (and so the same fingerprint).
//
// Thread safety: reads the identity and the environment, both safe from any thread; called on the
// engine's worker queue.
#pragma once

#include "analytics/proto/VODAPBMessages.h"

#include <memory>
#include <vector>

namespace vod {

class VODAEnvironmentInfo;
class VODAIdentity;
class VODAUserAttribute;

// The platform the bundles report, on the wire.
inline constexpr const char* kVODAMetadataPlatform = "ios";

// Fields set in a fixed order: platform, protocol version 1, app ID, app store ("manual_install"
// when not installed from the store), app instance ID, app version, DMP app ID, library version,
// instance ID, the three numeric version parts (each when present), the advertising identifier with
// its limit flag (when tracking is limited and the identifier exists) or else the vendor identifier
// (when it exists), device model, OS version, time-zone offset, default language, and the user
// attributes in the given order (when there are any).
std::shared_ptr<VODAPBMeasurementBundle> VODACreateRawEventMetadataWithUserAttributes(
    VODAIdentity& identity, VODAEnvironmentInfo& environment,
    const std::vector<std::shared_ptr<VODAUserAttribute>>& userAttributes);

} // namespace vod
