#include "core/nano/DiagnosticsMessages.h"

namespace vod {
namespace {

constexpr int32_t kOptional = kNANOFlagSingular;
constexpr int32_t kRepeated = kNANOFlagRepeated;

constexpr auto kErrorInfoTable = NANOMakeFieldTable<3>({
    {.tag = 1, .flags = kOptional | kNANOFlagBool, .name = "error_flag"},
    {.tag = 2, .flags = kOptional | kNANOFlagInt32, .name = "error_code"},
    {.tag = 3, .flags = kOptional | kNANOFlagString, .name = "error_domain"},
});

constexpr auto kICoreConfigurationTable = NANOMakeFieldTable<28>({
    {.tag = 16, .flags = kOptional | kNANOFlagEnum, .name = "field_16"},
    {.tag = 1, .flags = kOptional | kNANOFlagEnum, .name = "configuration_type"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "field_2"},
    {.tag = 18, .flags = kOptional | kNANOFlagString, .name = "library_version_id"},
    {.tag = 19, .flags = kOptional | kNANOFlagString, .name = "sdk_version"},
    {.tag = 3, .flags = kOptional | kNANOFlagInt64, .name = "field_3"},
    {.tag = 4, .flags = kOptional | kNANOFlagEnum, .name = "field_4"},
    {.tag = 5, .flags = kOptional | kNANOFlagString, .name = "field_5"},
    {.tag = 6, .flags = kRepeated | kNANOFlagEnum, .name = "sdk_service_enabled"},
    {.tag = 7, .flags = kRepeated | kNANOFlagEnum, .name = "sdk_service_installed"},
    {.tag = 20, .flags = kOptional | kNANOFlagEnum, .name = "sdk_name"},
    {.tag = 15,
     .flags = kOptional | kNANOFlagMessage,
     .name = "error_info",
     .messageType = &kVODPBErrorInfoMessageType},
    {.tag = 17,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "subspec_error_info",
     .messageType = &kVODPBErrorInfoMessageType},
    {.tag = 9, .flags = kOptional | kNANOFlagString, .name = "device_model"},
    {.tag = 22, .flags = kOptional | kNANOFlagString, .name = "os_version"},
    {.tag = 10, .flags = kOptional | kNANOFlagString, .name = "app_id"},
    {.tag = 11, .flags = kOptional | kNANOFlagInt64, .name = "field_11"},
    {.tag = 12, .flags = kOptional | kNANOFlagString, .name = "bundle_id"},
    {.tag = 13, .flags = kOptional | kNANOFlagString, .name = "field_13"},
    {.tag = 23, .flags = kOptional | kNANOFlagString, .name = "field_23"},
    {.tag = 24, .flags = kOptional | kNANOFlagString, .name = "minimum_os_version"},
    {.tag = 14, .flags = kOptional | kNANOFlagString, .name = "install_string"},
    {.tag = 25, .flags = kOptional | kNANOFlagBool, .name = "using_options_from_default_plist"},
    {.tag = 21, .flags = kOptional | kNANOFlagInt32, .name = "app_count"},
    {.tag = 26, .flags = kOptional | kNANOFlagBool, .name = "from_app_store"},
    {.tag = 27, .flags = kOptional | kNANOFlagInt32, .name = "linked_framework_count"},
    {.tag = 28, .flags = kOptional | kNANOFlagString, .name = "xcode_and_sdk_build"},
    {.tag = 29, .flags = kOptional | kNANOFlagBool, .name = "field_29"},
});

} // namespace

constinit const NANOMessageType kVODPBErrorInfoMessageType =
    NANO_MESSAGE_TYPE(VODPBErrorInfo, "ErrorInfo", kErrorInfoTable);
constinit const NANOMessageType kVODPBICoreConfigurationMessageType =
    NANO_MESSAGE_TYPE(VODPBICoreConfiguration, "ICoreConfiguration", kICoreConfigurationTable);

NANO_DEFINE_MESSAGE_FAMILY(VODPBErrorInfo, kVODPBErrorInfoMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODPBICoreConfiguration, kVODPBICoreConfigurationMessageType)

ServiceType serviceTypeForServiceString(std::string_view serviceString) {
  for (const ServiceTypeEntry& entry : kServiceTypeTable) {
    if (serviceString == entry.serviceString) return entry.type;
  }
  return kServiceTypeOther;
}

} // namespace vod
