// The diagnostics messages: the report `ICoreConfiguration` (which travels as the `event_payload`
// bytes of a LogEvent) with its error record `ErrorInfo`, and the `ServiceType` numbers of the SDK
// parts.
//
// Thread safety: none; a message is used by one thread at a time. The tables are constant.
#pragma once

#include "core/nano/NANOAccessors.h"
#include "core/nano/NANOMessageBase.h"
#include "core/nano/NANOMessageFamily.h"

#include <cstdint>
#include <string_view>

namespace vod {

extern const NANOMessageType kVODPBErrorInfoMessageType;
extern const NANOMessageType kVODPBICoreConfigurationMessageType;

NANO_DECLARE_MESSAGE_FAMILY(VODPBErrorInfo)
NANO_DECLARE_MESSAGE_FAMILY(VODPBICoreConfiguration)

// "ErrorInfo": a reported error.
class VODPBErrorInfo final : public NANOMessageOf<VODPBErrorInfo> {
 public:
  enum Field : int32_t {
    error_flag = 0,   // tag 1, bool; YES in every error record built
    error_code = 1,   // tag 2, int32; the error's code
    error_domain = 2, // tag 3, string; the error's domain
  };
  static const NANOMessageType& staticMessageType() { return kVODPBErrorInfoMessageType; }

 private:
  friend class NANOMessageOf<VODPBErrorInfo>;
  using NANOMessageOf::NANOMessageOf;
};

// "ICoreConfiguration": one diagnostics report.
class VODPBICoreConfiguration final : public NANOMessageOf<VODPBICoreConfiguration> {
 public:
  enum Field : int32_t {
    field_16 = 0,                          // tag 16, enum; always 2
    configuration_type = 1,                // tag 1, enum; a ConfigurationType
    field_2 = 2,                           // tag 2, string; not set
    library_version_id = 3,                // tag 18, string
    sdk_version = 4,                       // tag 19, string
    field_3 = 5,                           // tag 3, int64; not set
    field_4 = 6,                           // tag 4, enum; not set
    field_5 = 7,                           // tag 5, string; not set
    sdk_service_enabled = 8,               // tag 6, repeated enum; not set
    sdk_service_installed = 9,             // tag 7, repeated enum; ServiceType of each part present
    sdk_name = 10,                         // tag 20, enum; ServiceType of the reporting part
    error_info = 11,                       // tag 15, message ErrorInfo
    subspec_error_info = 12,               // tag 17, repeated message ErrorInfo; not set
    device_model = 13,                     // tag 9, string
    os_version = 14,                       // tag 22, string
    app_id = 15,                           // tag 10, string
    field_11 = 16,                         // tag 11, int64; not set
    bundle_id = 17,                        // tag 12, string
    field_13 = 18,                         // tag 13, string; not set
    field_23 = 19,                         // tag 23, string; not set
    minimum_os_version = 20,               // tag 24, string
    install_string = 21,                   // tag 14, string
    using_options_from_default_plist = 22, // tag 25, bool
    app_count = 23,                        // tag 21, int32
    from_app_store = 24,                   // tag 26, bool
    linked_framework_count = 25,           // tag 27, int32
    xcode_and_sdk_build = 26,              // tag 28, string
    field_29 = 27,                         // tag 29, bool; always NO
  };
  static const NANOMessageType& staticMessageType() { return kVODPBICoreConfigurationMessageType; }

 private:
  friend class NANOMessageOf<VODPBICoreConfiguration>;
  using NANOMessageOf::NANOMessageOf;
};

// Values of `configuration_type`.
enum ConfigurationType : int32_t {
  kConfigurationTypeCore = 1,
  kConfigurationTypeSDKLog = 2,
};

// Values of `sdk_service_installed` and `sdk_name`.
enum ServiceType : int32_t {
  kServiceTypeOther = 0,
  kServiceTypeAdUnits = 2,
  kServiceTypeSignIn = 5,
  kServiceTypeAnalytics = 9,
  kServiceTypeCrash = 13,
  kServiceTypeAuth = 14,
  kServiceTypeDatabase = 15,
  kServiceTypeStorage = 16,
  kServiceTypeMessaging = 17,
  kServiceTypeMeasurement = 18,
  kServiceTypeRemoteConfig = 19,
  kServiceTypeDynamicLinks = 20,
  kServiceTypeInvites = 21,
  kServiceTypeAuthUI = 22,
};

struct ServiceTypeEntry {
  const char* serviceString;
  ServiceType type;
};

// The service strings that select a ServiceType; any other string selects kServiceTypeOther.
inline constexpr ServiceTypeEntry kServiceTypeTable[] = {
    {"AdUnits", kServiceTypeAdUnits},
    {"SignIn", kServiceTypeSignIn},
    {"Analytics", kServiceTypeAnalytics},
    {"Crash", kServiceTypeCrash},
    {"Auth", kServiceTypeAuth},
    {"Database", kServiceTypeDatabase},
    {"Storage", kServiceTypeStorage},
    {"Messaging", kServiceTypeMessaging},
    {"Measurement", kServiceTypeMeasurement},
    {"RemoteConfig", kServiceTypeRemoteConfig},
    {"DynamicLinks", kServiceTypeDynamicLinks},
    {"Invites", kServiceTypeInvites},
    {"AuthUI", kServiceTypeAuthUI},
};

// The ServiceType a service string selects (exact, case-sensitive match); kServiceTypeOther for
// any other string.
ServiceType serviceTypeForServiceString(std::string_view serviceString);

} // namespace vod
